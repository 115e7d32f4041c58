#ifndef USERDB_DEVICE_LIST_H
#define USERDB_DEVICE_LIST_H

#include "platform/userdb_global.h"

#include <QtCore/QList>
#include <QtCore/QString>

namespace userdb {

struct DeviceInfo
{
    QString udid;
    QString name;
    QString productVersion;
    QString backend; // "simulated", "usb"
};

// Every device a connect() could reach now, simulated ones first.
USERDB_EXPORT QList<DeviceInfo> listDevices();

// False when this build reaches simulated devices only: it was built without
// libimobiledevice, as every Windows build is. A real device's UDID then
// fails at connect() with a log line saying so.
USERDB_EXPORT bool realDevicesSupported();

} // namespace userdb

#endif // USERDB_DEVICE_LIST_H
