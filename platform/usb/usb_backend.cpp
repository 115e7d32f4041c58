#include "platform/device_backend_p.h"

#include "platform/log.h"
#include "platform/usb/log_text_p.h"
#include "platform/usb/udid_p.h"
#include "platform/usb/usb_device_p.h"
#include "platform/usb/usb_session_p.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

namespace userdb {

namespace {

QString lockdownText(lockdownd_client_t client, const char *key)
{
    plist_t node = nullptr;
    lockdownd_get_value(client, nullptr, key, &node);
    const PlistPtr owned(node);
    return usb::withoutControls(stringValue(node).value_or(QString()), 128);
}

// Real devices over usbmuxd. It serves every well-formed UDID that no
// simulated device has: asking usbmuxd here would make every lookup talk to
// a daemon, and a device that is not there fails at connect() with a log
// line that says so.
class UsbDeviceBackend : public DeviceBackend
{
public:
    QString name() const override { return QStringLiteral("usb"); }

    bool servesDevice(const QString &udid) const override { return usb::isValidUdid(udid); }

    QList<DeviceInfo> devices() const override
    {
        QList<DeviceInfo> found;
        idevice_info_t *list = nullptr;
        int count = 0;
        if (idevice_get_device_list_extended(&list, &count) != IDEVICE_E_SUCCESS) {
            Log("USBDEV", 0, "usbmuxd is not reachable; no real devices listed");
            return found;
        }
        for (int i = 0; i < count; ++i) {
            // Only what connect() reaches: devices over USB.
            if (!list[i] || !list[i]->udid || list[i]->conn_type != CONNECTION_USBMUXD)
                continue;
            const QString udid = QString::fromUtf8(list[i]->udid);
            bool seen = !usb::isValidUdid(udid);
            for (const DeviceInfo &d : found)
                seen = seen || d.udid == udid;
            if (seen)
                continue;
            DeviceInfo info;
            info.udid = udid;
            info.backend = name();
            idevice_t device = nullptr;
            if (idevice_new_with_options(&device, list[i]->udid, IDEVICE_LOOKUP_USBMUX)
                == IDEVICE_E_SUCCESS) {
                // A session without pairing: these values need no trust, and
                // listing must not pop up the trust dialog.
                lockdownd_client_t client = nullptr;
                if (lockdownd_client_new(device, &client, usb::ClientLabel) == LOCKDOWN_E_SUCCESS) {
                    info.name = lockdownText(client, "DeviceName");
                    info.productVersion = lockdownText(client, "ProductVersion");
                    lockdownd_client_free(client);
                }
                idevice_free(device);
            }
            found.append(info);
        }
        idevice_device_list_extended_free(list);
        return found;
    }

    // The data partition's capacity less what is free on it, as lockdown
    // reports them in its disk-usage domain; that needs the trust the
    // extraction needs anyway.
    qint64 usedBytes(const QString &udid) const override
    {
        int error = 0;
        const std::shared_ptr<usb::UsbDevice> device = usb::UsbDevice::find(udid, &error);
        if (!device)
            return -1;
        const std::unique_ptr<usb::Lockdown> lockdown = usb::Lockdown::open(*device, &error);
        if (!lockdown)
            return -1;
        const PlistPtr capacity = lockdown->value("com.apple.disk_usage", "TotalDataCapacity");
        const PlistPtr available = lockdown->value("com.apple.disk_usage", "TotalDataAvailable");
        const std::optional<uint64_t> total = uintValue(capacity.get());
        const std::optional<uint64_t> free = uintValue(available.get());
        if (!total || !free || *free > *total || *total > uint64_t(1) << 60)
            return -1;
        return qint64(*total - *free);
    }

    std::unique_ptr<ServiceSession> open(const QString &udid, DeviceService::Kind kind,
                                         int *error) override
    {
        return usb::openUsbSession(udid, kind, error);
    }
};

} // namespace

bool realDevicesSupported()
{
    return true;
}

DeviceBackend *usbDeviceBackend()
{
    static UsbDeviceBackend backend;
    return &backend;
}

} // namespace userdb
