#include "readers/apple_time_p.h"

#include <cmath>

namespace userdb {

namespace {

constexpr qint64 AppleEpochMs = 978307200000LL; // 2001-01-01 00:00:00 UTC
// Nanosecond dates after 2001-01-01 00:16:40 exceed this; second dates stay
// far below it for the next thirty thousand years.
constexpr qint64 NanosecondThreshold = 1000000000000LL;
// About 3000 years either way: anything further is junk, not a date.
constexpr double MaxSeconds = 1e11;

} // namespace

QDateTime appleTimeToUtc(qint64 value)
{
    if (value == 0)
        return QDateTime();
    const bool nanoseconds = value > NanosecondThreshold || value < -NanosecondThreshold;
    const qint64 ms = nanoseconds ? value / 1000000 : value * 1000;
    if (!nanoseconds && (value > qint64(MaxSeconds) || value < -qint64(MaxSeconds)))
        return QDateTime();
    return QDateTime::fromMSecsSinceEpoch(AppleEpochMs + ms, Qt::UTC);
}

QDateTime appleSecondsToUtc(double seconds)
{
    if (!std::isfinite(seconds) || seconds == 0 || std::fabs(seconds) > MaxSeconds)
        return QDateTime();
    return QDateTime::fromMSecsSinceEpoch(AppleEpochMs + qint64(std::llround(seconds * 1000.0)),
                                          Qt::UTC);
}

} // namespace userdb
