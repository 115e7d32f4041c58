#ifndef USERDB_APPLE_TIME_P_H
#define USERDB_APPLE_TIME_P_H

// Not part of the public API: the device's clock values.

#include <QtCore/QDateTime>

namespace userdb {

// Returns the UTC time of a message-store date: seconds after 2001-01-01 up
// to iOS 10, nanoseconds from iOS 11 on, told apart per value by magnitude.
// 0 means "never" and, like a value out of range, answers an invalid QDateTime.
QDateTime appleTimeToUtc(qint64 value);

// Returns the UTC time of a Core Data timestamp (seconds after 2001-01-01,
// fractions allowed); invalid for 0, NaN and values out of range.
QDateTime appleSecondsToUtc(double seconds);

} // namespace userdb

#endif // USERDB_APPLE_TIME_P_H
