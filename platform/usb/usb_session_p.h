#ifndef USERDB_USB_USB_SESSION_P_H
#define USERDB_USB_USB_SESSION_P_H

#include "platform/device_backend_p.h"

#include <memory>

namespace userdb {
namespace usb {

// Opens a service of a real device for DeviceService: the backup service
// (over the escrow bag, with the link handshake done) or the file relay.
std::unique_ptr<ServiceSession> openUsbSession(const QString &udid, DeviceService::Kind kind,
                                               int *error);

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_USB_SESSION_P_H
