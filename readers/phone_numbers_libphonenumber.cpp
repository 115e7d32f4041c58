#include "readers/phone_numbers_p.h"

#include <phonenumbers/phonenumber.pb.h>
#include <phonenumbers/phonenumberutil.h>

#include <string>

namespace userdb {

namespace {

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

// Device strings can be anything; libphonenumber refuses longer input itself,
// but a cap keeps the copy small.
constexpr int MaxNumberLength = 64;

bool parse(const QString &number, const QString &region, PhoneNumber *parsed)
{
    QString trimmed = number.trimmed();
    if (trimmed.isEmpty() || trimmed.size() > MaxNumberLength)
        return false;
    // "00" is the international prefix people write in most of the world,
    // also where the dialling prefix is another (011 in North America).
    if (trimmed.startsWith(QLatin1String("00")))
        trimmed.replace(0, 2, QLatin1Char('+'));
    const PhoneNumberUtil *util = PhoneNumberUtil::GetInstance();
    // "ZZ" is the library's unknown region: only international writing parses.
    const std::string regionCode =
        region.isEmpty() ? std::string("ZZ") : region.toUpper().toStdString();
    return util->Parse(trimmed.toStdString(), regionCode, parsed)
        == PhoneNumberUtil::NO_PARSING_ERROR
        && util->IsPossibleNumber(*parsed);
}

} // namespace

bool phoneNumbersUnderstood()
{
    return true;
}

QString internationalPhoneNumber(const QString &number, const QString &region)
{
    PhoneNumber parsed;
    if (!parse(number, region, &parsed))
        return QString();
    std::string out;
    PhoneNumberUtil::GetInstance()->Format(parsed, PhoneNumberUtil::E164, &out);
    return QString::fromStdString(out);
}

QString regionOfPhoneNumber(const QString &number)
{
    const QString trimmed = number.trimmed();
    if (!trimmed.startsWith(QLatin1Char('+')) && !trimmed.startsWith(QLatin1String("00")))
        return QString();
    PhoneNumber parsed;
    if (!parse(trimmed, QString(), &parsed))
        return QString();
    std::string region;
    PhoneNumberUtil::GetInstance()->GetRegionCodeForNumber(parsed, &region);
    // "001" and "ZZ" stand for non-geographic and unknown numbers.
    if (region.size() != 2 || region == "ZZ")
        return QString();
    return QString::fromStdString(region);
}

} // namespace userdb
