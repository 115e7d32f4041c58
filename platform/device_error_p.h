#ifndef USERDB_DEVICE_ERROR_P_H
#define USERDB_DEVICE_ERROR_P_H

// Not part of the public API: the library's own result codes for device
// work, shared by every backend. Each failure is negative and has a value of
// its own, so a log line tells what went wrong; -2 is fixed by
// DeviceBackupService::changePassword() in platform/device_service.h.

namespace userdb {

enum DeviceError : int {
    DeviceOk = 0,
    DeviceNotFound = -1,
    DeviceWrongPassword = -2,
    DeviceConnectFailed = -3,
    DeviceNotConnected = -4,
    DeviceUnsupported = -5,
    DeviceCanceled = -6,
    DeviceIoError = -7,
    // Mostly from the real-device backend:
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

} // namespace userdb

#endif // USERDB_DEVICE_ERROR_P_H
