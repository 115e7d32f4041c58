#ifndef USERDB_USB_USB_ERRORS_P_H
#define USERDB_USB_USB_ERRORS_P_H

#include "platform/device_backend_p.h"

namespace userdb {
namespace usb {

// Failure codes of the real-device backend, beside the shared ones; each is
// negative and apart from them, so a log can tell what went wrong.
enum UsbError : int {
    DeviceRefused = -8, // the device answered with an error code of its own
    DeviceTimedOut = -9,
    DeviceProtocolError = -10, // the device sent something malformed
    DeviceDiskFull = -11,
    DeviceLocked = -12, // the device waited for its passcode in vain
    DeviceTrustPending = -13,
    DeviceTrustDenied = -14,
    DevicePasscodeLocked = -15,
    DeviceBadBackupFolder = -16,
};

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_USB_ERRORS_P_H
