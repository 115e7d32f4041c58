#ifndef USERDB_USB_DEVICE_CONTROL_P_H
#define USERDB_USB_DEVICE_CONTROL_P_H

#include "platform/userdb_global.h"

#include "platform/usb/transport_p.h"

#include <QtCore/QString>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace userdb {
namespace usb {

// What the device says about itself, for the backup's Info.plist, and its
// backup-encryption setting as it was when these were read (none: it could
// not be read then).
struct DeviceFacts
{
    QString name;
    QString productVersion;
    QString productType;
    QString serialNumber;
    QString buildVersion;
    std::optional<bool> willEncrypt;
};

// Held while a backup runs so that no other host syncs the device; the
// destructor releases it and tells the device the sync is over.
class USERDB_AUTOTEST_EXPORT SyncLock
{
public:
    virtual ~SyncLock();
};

// Held while the device's passcode prompt is watched; the destructor stops
// watching.
class DeviceWatch
{
public:
    virtual ~DeviceWatch();
};

// The device-side services a backup session needs besides its own link.
// Over USB these go through lockdown; the tests script them.
class USERDB_AUTOTEST_EXPORT DeviceControl
{
public:
    virtual ~DeviceControl();

    // The device's identifier, as the backup's paths spell it.
    virtual QString udid() const = 0;
    // The device's backup-encryption setting; false when it cannot be read.
    virtual bool willEncrypt(bool *on) = 0;
    // A new connection to the backup service; null with *error set on
    // failure.
    virtual std::unique_ptr<Transport> openBackupTransport(int *error) = 0;
    // Takes the sync lock; gives up when canceled turns true. onDeviceCancel
    // runs (on any thread) when the user cancels on the device. While the
    // lock is held the device's passcode prompts are logged as well.
    virtual std::unique_ptr<SyncLock> lockForSync(const std::atomic<bool> &canceled,
                                                  std::function<void()> onDeviceCancel,
                                                  int *error) = 0;
    virtual DeviceFacts facts() = 0;
    // Whether the device is still attached; asked while its link is quiet.
    // True when it cannot be told.
    virtual bool stillConnected() { return true; }
    // Logs the device's passcode prompts while the object lives; null when
    // they cannot be watched.
    virtual std::unique_ptr<DeviceWatch> watchPasscodePrompt() { return nullptr; }
};

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_DEVICE_CONTROL_P_H
