#ifndef USERDB_USB_USB_SYNC_LOCK_P_H
#define USERDB_USB_USB_SYNC_LOCK_P_H

#include "platform/usb/device_control_p.h"

#include <libimobiledevice/afc.h>
#include <libimobiledevice/notification_proxy.h>

#include <atomic>
#include <functional>
#include <memory>

namespace userdb {
namespace usb {

class Lockdown;
class NotificationWatch;
class UsbDevice;

// The device's sync lock: a locked file on the device's media partition,
// announced through notifications, which tells other hosts and the device
// that a sync is running. The user cancelling on the device and the
// device's passcode prompt are reported through the notifications too.
class UsbSyncLock : public SyncLock
{
public:
    // Tries for waitMs while another program holds the lock.
    static std::unique_ptr<SyncLock> acquire(std::shared_ptr<UsbDevice> device,
                                             const std::atomic<bool> &canceled,
                                             std::function<void()> onDeviceCancel, int waitMs,
                                             int *error);
    ~UsbSyncLock() override;

private:
    explicit UsbSyncLock(std::shared_ptr<UsbDevice> device);
    Q_DISABLE_COPY(UsbSyncLock)
    void notified(const char *notification);
    void post(const char *notification);

    const std::shared_ptr<UsbDevice> m_device;
    std::unique_ptr<NotificationWatch> m_watch;
    afc_client_t m_afc = nullptr;
    uint64_t m_lockFile = 0;
    bool m_fileOpen = false;
    bool m_locked = false;
    std::function<void()> m_onDeviceCancel; // set before notifications can arrive
    // The lockdown session posts go through while the lock is being taken;
    // null otherwise.
    Lockdown *m_session = nullptr;
};

// Logs the device's passcode prompt, announced through notifications, so
// the user is told to type the passcode only when the device really asks.
class UsbPasscodeWatch : public DeviceWatch
{
public:
    // Null when the notification service cannot be reached.
    static std::unique_ptr<DeviceWatch> start(std::shared_ptr<UsbDevice> device);
    ~UsbPasscodeWatch() override;

private:
    explicit UsbPasscodeWatch(std::shared_ptr<UsbDevice> device);
    Q_DISABLE_COPY(UsbPasscodeWatch)

    const std::shared_ptr<UsbDevice> m_device;
    std::unique_ptr<NotificationWatch> m_watch;
};

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_USB_SYNC_LOCK_P_H
