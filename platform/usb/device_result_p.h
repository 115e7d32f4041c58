#ifndef USERDB_USB_DEVICE_RESULT_P_H
#define USERDB_USB_DEVICE_RESULT_P_H

#include "platform/userdb_global.h"

#include <QtCore/QString>

#include <plist/plist.h>

#include <cstdint>

namespace userdb {
namespace usb {

// The device's final answer to a request: the dictionary of its
// "DLMessageProcessMessage".
struct USERDB_AUTOTEST_EXPORT DeviceResult
{
    bool valid = false; // it carried a numeric ErrorCode
    uint64_t errorCode = 0;
    QString description;

    static DeviceResult fromMessage(plist_t message);

    // The result as startBackup() and changePassword() return it (see
    // platform/device_service.h); both log a failure
    // with the device's code and text.
    int backupCode() const;
    int passwordCode() const;
    // A few words on what a device error code usually means, or null.
    static const char *hint(uint64_t errorCode);
};

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_DEVICE_RESULT_P_H
