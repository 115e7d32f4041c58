#ifndef USERDB_USB_UDID_P_H
#define USERDB_USB_UDID_P_H

#include <QtCore/QString>

namespace userdb {
namespace usb {

// 40 hex digits (older devices) or 8 hex, '-', 16 hex (newer ones).
bool isValidUdid(const QString &udid);

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_UDID_P_H
