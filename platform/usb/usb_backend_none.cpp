#include "platform/device_backend_p.h"

// Picked by CMake when libimobiledevice is not found: no real devices.
namespace userdb {

DeviceBackend *usbDeviceBackend()
{
    return nullptr;
}

} // namespace userdb
