#ifndef USERDB_EXTRACT_SIMULATED_DEVICES_H
#define USERDB_EXTRACT_SIMULATED_DEVICES_H

#include <QtCore/QString>

namespace simulated {

// Registers the simulated device image at imageDir; its folder name is its
// UDID.
bool registerImage(const QString &imageDir, QString *why);

// Generates the demo device below parentDir (or reuses one generated there
// before) and registers it.
bool makeDemoDevice(const QString &parentDir, QString *udid, QString *why);

} // namespace simulated

#endif // USERDB_EXTRACT_SIMULATED_DEVICES_H
