#ifndef USERDB_SIMULATED_DEVICE_H
#define USERDB_SIMULATED_DEVICE_H

#include "platform/userdb_global.h"

#include <QtCore/QString>

// Simulated devices: folders that act as iPhones through the same device
// services as a real one (see docs/simulated-device.md for the folder
// format). Besides the devices registered here, every sub-folder of the
// folder named by the environment variable USERDB_SIMULATED_DEVICES is a
// device whose UDID is the sub-folder's name; the variable is read at every
// lookup.
namespace userdb {

// Makes udid a simulated device served from imageDir from now on, replacing
// an earlier registration. False when udid cannot name a device (empty, ".",
// "..", or holding "/", "\\", ":" or control characters) or imageDir is not
// a folder. Safe to call from any thread.
USERDB_EXPORT bool registerSimulatedDevice(const QString &udid, const QString &imageDir);

// Ends a registration; sessions already open keep working. False when udid
// was not registered.
USERDB_EXPORT bool unregisterSimulatedDevice(const QString &udid);

} // namespace userdb

#endif // USERDB_SIMULATED_DEVICE_H
