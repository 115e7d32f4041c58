#ifndef USERDB_EARLIER_BACKUP_P_H
#define USERDB_EARLIER_BACKUP_P_H

#include "platform/device_service.h"
#include "platform/userdb_global.h"

#include <QtCore/QString>
#include <QtCore/QtGlobal>

#include <functional>

namespace userdb {

// A device's earlier backup in its backup folder (backupDir/UDID), as the
// base of an incremental backup: a device sends only what changed since the
// backup whose records the host gives it, so those records and the files
// they list must be the ones this library kept, whole and unchanged.
class USERDB_AUTOTEST_EXPORT EarlierBackup
{
public:
    // The largest Manifest.db, with its -wal, that is sent back to a device.
    // Devices have been seen to hang in their backup agent while reading
    // records of 1.2-1.5 GB (pymobiledevice3 #1857, libimobiledevice #1660),
    // and a full backup of such a device costs less than a hang.
    static constexpr qint64 DefaultManifestBound = qint64(512) * 1024 * 1024;

    // folder is backupDir/UDID.
    EarlierBackup(const QString &folder, const QString &udid);

    // For tests: a bound small enough to reach with a small manifest.
    void setManifestBound(qint64 bytes) { m_manifestBound = bytes; }

    // Whether the folder holds a complete backup of the device that the
    // next one can build on: Status.plist says "finished", Info.plist and
    // the seal name this device, Manifest.plist's encryption is encrypted's,
    // Manifest.db with its log is at most the manifest bound,
    // the records are the ones sealed after that backup (no other program
    // wrote them since), Manifest.db opens and every regular file it lists
    // is in the folder, unwritten since the seal, except those mayLack()
    // answers true for (the files an extraction that keeps the wanted files
    // only dropped). Fails with
    // *why saying what makes it unusable.
    bool isUsable(bool encrypted, const std::function<bool(const QString &devicePath)> &mayLack,
                  QString *why) const;
    // Whether the next backup builds on this one: not when a full one is
    // asked for (forceFull), nor when isUsable() says no for the backup's
    // encryption (asStored: an encrypted backup taken as it is stored, whose
    // earlier one must be encrypted too and is read by the device with its
    // own keys); the files callback drops need not be in the folder, and
    // the times of the files are looked at only for a callback that drops
    // files (it keeps the wanted files only, each also a name in its output
    // tree). Fails with *why saying why it is a full backup.
    bool mayBuildOn(bool forceFull, bool asStored, DeviceBackupService::BackupCallback *callback,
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
    // isUsable(), the files' times looked at only with checkWrites.
    bool usable(bool encrypted, const std::function<bool(const QString &devicePath)> &mayLack,
                bool checkWrites, QString *why) const;
    QString sealPath() const;
    bool isSealed(QString *why) const;
    QString recordsFingerprint() const;

    const QString m_folder;
    const QString m_udid;
    qint64 m_manifestBound = DefaultManifestBound;
};

} // namespace userdb

#endif // USERDB_EARLIER_BACKUP_P_H
