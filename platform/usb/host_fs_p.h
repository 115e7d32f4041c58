#ifndef USERDB_USB_HOST_FS_P_H
#define USERDB_USB_HOST_FS_P_H

#include <QtCore/QFile>
#include <QtCore/QString>

namespace userdb {
namespace usb {

// Opens path without following a link in its last component (where the
// platform offers that); WriteOnly creates and truncates.
bool openNoFollow(QFile *file, const QString &path, QIODevice::OpenMode mode);

// Names this platform's file system gives a special meaning to, beyond
// what every platform refuses.
bool hostRejectsComponent(const QString &component);

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_HOST_FS_P_H
