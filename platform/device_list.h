#ifndef USERDB_DEVICE_LIST_H
#define USERDB_DEVICE_LIST_H

#include "platform/userdb_global.h"

#include <QtCore/QList>
#include <QtCore/QString>

namespace userdb {

// A device present now, as listDevices() finds it. The texts come from the
// device and may hold any character.
struct DeviceInfo
{
    QString udid; // what every other call takes to name the device
    QString name; // the name the user gave it
    QString productVersion; // its iOS version, "17.2"
    QString backend; // "simulated" or "usb"
};

// Returns every device a connect() could reach now, simulated ones first.
// Asks each backend (for real devices, the device daemon) and may take a
// moment; callable from any thread.
USERDB_EXPORT QList<DeviceInfo> listDevices();

// Returns whether the device udid names is present now, and fills *info
// (when given) with what listDevices() would say of it. Asks only the
// backend that serves such a UDID: a simulated device is found without
// asking the device daemon. Callable from any thread.
USERDB_EXPORT bool findDevice(const QString &udid, DeviceInfo *info = nullptr);

// Returns the bytes of data the device holds, which bounds what a backup of
// it needs on disk, or -1 when the device does not say or is not there. A
// simulated device answers its "usedBytes" claim, or else the size of its
// image's files. May take a moment; callable from any thread.
USERDB_EXPORT qint64 deviceUsedBytes(const QString &udid);

// False when this build reaches simulated devices only: it was built without
// libimobiledevice, as every Windows build is. A real device's UDID then
// fails at connect() with a log line saying so.
USERDB_EXPORT bool realDevicesSupported();

} // namespace userdb

#endif // USERDB_DEVICE_LIST_H
