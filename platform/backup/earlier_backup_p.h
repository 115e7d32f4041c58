#ifndef USERDB_EARLIER_BACKUP_P_H
#define USERDB_EARLIER_BACKUP_P_H

#include "platform/userdb_global.h"

#include <QtCore/QString>

#include <functional>

namespace userdb {

// A device's earlier backup in its backup folder (backupDir/UDID), as the
// base of an incremental backup: a device sends only what changed since the
// backup whose records the host gives it, so those records and the files
// they list must be the ones this library kept, whole and unchanged.
class USERDB_AUTOTEST_EXPORT EarlierBackup
{
public:
    // folder is backupDir/UDID.
    EarlierBackup(const QString &folder, const QString &udid);

    // Whether the folder holds a complete backup of the device that the
    // next one can build on: Status.plist says "finished", Info.plist and
    // the seal name this device, Manifest.plist's encryption is encrypted's,
    // the records are the ones sealed after that backup (no other program
    // wrote them since), Manifest.db opens and every regular file it lists
    // is in the folder, except those mayLack() answers true for (the files
    // an extraction that keeps the wanted files only dropped). Fails with
    // *why saying what makes it unusable.
    bool isUsable(bool encrypted, const std::function<bool(const QString &devicePath)> &mayLack,
                  QString *why) const;
    // Writes the seal that isUsable() checks, after a backup is complete.
    bool seal(QString *error) const;
    // Removes the seal before the folder is changed, so a folder left
    // half-changed is never built on. True when no seal is left.
    bool breakSeal() const;
    // Folds a Manifest.db-wal into Manifest.db and removes the log, so the
    // device is sent one whole database; for the copy the device reads, as
    // it changes Manifest.db. True when no log is left.
    bool foldManifestLog(QString *error) const;

private:
    QString sealPath() const;
    bool isSealed(QString *why) const;
    QString recordsFingerprint() const;

    const QString m_folder;
    const QString m_udid;
};

} // namespace userdb

#endif // USERDB_EARLIER_BACKUP_P_H
