#ifndef USERDB_EXTRACT_SIMULATED_DEVICES_H
#define USERDB_EXTRACT_SIMULATED_DEVICES_H

#include <QtCore/QString>

namespace simulated {

// Registers the simulated device image at imageDir; its folder name is its
// UDID.
bool registerImage(const QString &imageDir, QString *why);

// Generates the demo device in the demo folder, userdb-demo in the user's
// cache folder (or reuses one generated there before), and registers it;
// *folder gets the demo folder. The folder is the user's own, so no other
// user can plant anything in it.
bool makeDemoDevice(QString *folder, QString *udid, QString *why);

} // namespace simulated

#endif // USERDB_EXTRACT_SIMULATED_DEVICES_H
