/*
 * Checks the form of a UDID by its length and characters alone, without asking any device.
 */
#include "platform/usb/udid_p.h"

namespace userdb {
namespace usb {

bool isValidUdid(const QString &udid)
{
    auto isHex = [](QChar c) {
        const ushort u = c.unicode();
        // Compared by range, so that digits of other scripts do not pass.
        return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
    };
    if (udid.size() == 40) {
        for (const QChar c : udid) {
            if (!isHex(c))
                return false;
        }
        return true;
    }
    if (udid.size() == 25) {
        for (int i = 0; i < 25; ++i) {
            // The dash is required at index 8 and refused elsewhere: 8 + 1 + 16 = 25.
            if (i == 8 ? udid.at(i) != QLatin1Char('-') : !isHex(udid.at(i)))
                return false;
        }
        return true;
    }
    return false;
}

} // namespace usb
} // namespace userdb
