#ifndef USERDB_PHONE_NUMBERS_P_H
#define USERDB_PHONE_NUMBERS_P_H

// Not part of the public API: phone numbers in a comparable form. Each build
// links one implementation: phone_numbers_libphonenumber.cpp when CMake finds
// libphonenumber, else phone_numbers_fallback.cpp.

#include <QtCore/QString>

namespace userdb {

// Whether this build understands national and international writing
// (libphonenumber); without it only phoneDigitsKey() compares numbers.
bool phoneNumbersUnderstood();

// Returns number in E.164 form ("+33612345678"), read as written in region
// (an ISO 3166 code such as "FR"; empty: only numbers written with "+" or
// an international prefix are understood). Empty when the number is not a
// possible one, or the build does not understand numbers.
QString internationalPhoneNumber(const QString &number, const QString &region);

// Returns the region whose country calling code starts an internationally
// written number ("+261 34 ..." gives "MG"); empty for other numbers, for
// codes shared by several regions and in a build that does not understand
// numbers.
QString regionOfPhoneNumber(const QString &number);

// Returns the last nine digits of number (all of them when it has fewer),
// the rule every build can apply: a national trunk prefix and a country
// code both sit before them.
QString phoneDigitsKey(const QString &number);

} // namespace userdb

#endif // USERDB_PHONE_NUMBERS_P_H
