#include "readers/phone_numbers_p.h"

// Builds without libphonenumber (the Windows kit) compare digits only; see
// docs/readers.md for what that misses.

namespace userdb {

bool phoneNumbersUnderstood()
{
    return false;
}

QString internationalPhoneNumber(const QString &, const QString &)
{
    return QString();
}

QString regionOfPhoneNumber(const QString &)
{
    return QString();
}

} // namespace userdb
