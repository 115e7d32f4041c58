#include "platform/device_backend_p.h"
#include "platform/device_list.h"
#include "platform/log.h"
#include "platform/usb/log_text_p.h"
#include "platform/usb/udid_p.h"

// Picked by CMake when libimobiledevice is not found (so always on Windows,
// whose kit has none): no real devices. A UDID of a real device is still
// recognised, so the user learns why it cannot be reached.
namespace userdb {

namespace {

class NoUsbBackend : public DeviceBackend
{
public:
    QString name() const override { return QStringLiteral("usb (not built)"); }
    bool servesDevice(const QString &udid) const override { return usb::isValidUdid(udid); }
    QList<DeviceInfo> devices() const override { return {}; }
    std::unique_ptr<ServiceSession> open(const QString &udid, DeviceService::Kind,
                                         int *error) override
    {
        Log("USBDEV", 2,
            "Cannot reach device %s: this build of the library has simulated devices only "
            "(it was built without libimobiledevice, as every Windows build is)",
            usb::printable(udid, 64).constData());
        *error = DeviceNotFound;
        return nullptr;
    }
};

} // namespace

bool realDevicesSupported()
{
    return false;
}

DeviceBackend *usbDeviceBackend()
{
    static NoUsbBackend backend;
    return &backend;
}

} // namespace userdb
