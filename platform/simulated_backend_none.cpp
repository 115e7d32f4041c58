#include "platform/device_backend_p.h"

// Picked by CMake when the build has no backend of this kind.
namespace userdb {

DeviceBackend *simulatedDeviceBackend()
{
    return nullptr;
}

} // namespace userdb
