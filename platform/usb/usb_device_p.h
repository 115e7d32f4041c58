#ifndef USERDB_USB_USB_DEVICE_P_H
#define USERDB_USB_USB_DEVICE_P_H

#include "platform/plist/plist_p.h"
#include "platform/usb/device_control_p.h"

#include <QtCore/QString>

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <memory>

namespace userdb {
namespace usb {

// A connected device, found through usbmuxd.
class UsbDevice
{
public:
    // Null with *error set, and the reason logged, when no such device is
    // connected.
    static std::shared_ptr<UsbDevice> find(const QString &udid, int *error);
    ~UsbDevice();

    idevice_t handle() const { return m_device; }
    QString udid() const { return m_udid; }

private:
    UsbDevice(idevice_t device, const QString &udid);
    Q_DISABLE_COPY(UsbDevice)
    const idevice_t m_device;
    const QString m_udid;
};

// A paired lockdown session, held only while services are started or
// settings read: the device drops idle ones.
class Lockdown
{
public:
    // Pairs when needed; the trust dialog, a refusal and a locked device are
    // logged so that the user knows what to do.
    static std::unique_ptr<Lockdown> open(UsbDevice &device, int *error);
    ~Lockdown();

    // A value of the device (domain and key may be null); null when absent.
    // *read, when given, tells a value the device says it does not have
    // (true) from one that could not be read at all (false: the connection
    // failed or the device refused), which is logged.
    PlistPtr value(const char *domain, const char *key, bool *read = nullptr);
    // Starts a service; the escrow-bag form lets the backup service read
    // protected data while the device is locked.
    // With mayBeStale (a session kept since an earlier use), a broken
    // connection is not logged: the caller tries a session of its own then.
    lockdownd_service_descriptor_t startService(const char *name, bool withEscrowBag, int *error,
                                                bool mayBeStale = false);

private:
    explicit Lockdown(lockdownd_client_t client, const QString &udid);
    Q_DISABLE_COPY(Lockdown)
    const lockdownd_client_t m_client;
    const QString m_udid;
};

struct ServiceDescriptorDeleter
{
    void operator()(lockdownd_service_descriptor_t d) const
    {
        lockdownd_service_descriptor_free(d);
    }
};
using ServiceDescriptor =
    std::unique_ptr<struct lockdownd_service_descriptor, ServiceDescriptorDeleter>;

DeviceFacts readFacts(Lockdown &lockdown);
// The backup-encryption setting; none when it cannot be read.
std::optional<bool> readWillEncrypt(Lockdown &lockdown);

// The name the host gives itself towards the device.
extern const char ClientLabel[];

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_USB_DEVICE_P_H
