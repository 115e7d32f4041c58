#ifndef USERDB_SIMULATED_BACKUP_SESSION_P_H
#define USERDB_SIMULATED_BACKUP_SESSION_P_H

#include "platform/device_backend_p.h"
#include "platform/simulated/device_image_p.h"

#include <QtCore/QByteArray>

#include <atomic>
#include <condition_variable>
#include <mutex>

class QFile;

namespace userdb {

class BackupFileEncryptor;
class BackupManifestWriter;
class DeviceFileStates;
class HeldDatabases;

// The backup service of a simulated device: delivers every regular file of
// the image through the callback, as a device backup would, and keeps the
// backup password in the image's device.json.
class SimulatedBackupSession final : public ServiceSession
{
public:
    explicit SimulatedBackupSession(const SimulatedDeviceImage &image);

    int changePassword(const QString &oldPassword, const QString &newPassword) override;
    int startBackup(const QString &backupDir,
                    DeviceBackupService::BackupCallback *callback) override;
    // Makes the device's backup as it is: encrypted, with its key bag in
    // Manifest.plist and an encrypted Manifest.db, when a password is set.
    int startEncryptedBackup(const QString &backupDir,
                             DeviceBackupService::BackupCallback *callback) override;
    void cancel() override;
    void setForceFullBackup(bool on) override { m_forceFull = on; }
    bool lastBackupWasIncremental() const override { return m_lastIncremental; }
    qint64 lastBackupBytesReceived() const override { return m_lastBytes; }

private:
    // Reads the password state; DeviceOk, or the failure to answer (logged).
    int readPassword(std::optional<BackupPasswordHash> *password) const;
    // encryption: the device's password state when the backup is encrypted.
    int backupInto(const QString &backupDir, DeviceBackupService::BackupCallback *callback,
                   const BackupPasswordHash *encryption);
    // earlier: the states of the earlier backup moved to earlierDir, whose
    // files stand for the unchanged ones; null for a full backup.
    int deliver(const QString &deviceBackupDir, DeviceBackupService::BackupCallback *callback,
                const BackupPasswordHash *encryption, const DeviceFileStates *earlier,
                const QString &earlierDir);
    // The steps of deliver(): the manifest opened for writing, encrypted
    // under a new key when the backup is (its wrapped form into
    // *wrappedManifestKey); and the device's last word once the folder is
    // complete.
    bool openManifest(BackupManifestWriter *manifest, const BackupPasswordHash *encryption,
                      QByteArray *wrappedManifestKey, QString *error);
    // What the device does before its next file: a fault, a pause, a cancel;
    // DeviceOk to go on.
    int beforeFile(qint64 offered);
    int endDelivery(DeviceBackupService::BackupCallback *callback, bool encrypted, qint64 offered,
                    const HeldDatabases &held);
    // Moves a usable earlier backup in deviceBackupDir to earlierDir and
    // reads its states into *states, as a device downloads the host's
    // records; false, logged with why, for a full backup.
    // encryption: the device's password state when the backup is encrypted;
    // the earlier backup must then be an encrypted one of the same keys.
    bool takeEarlierBackup(const QString &deviceBackupDir, const QString &earlierDir,
                           const BackupPasswordHash *encryption,
                           DeviceBackupService::BackupCallback *callback, DeviceFileStates *states);
    // Reads the states (and, when encrypted, the files' keys) of the earlier
    // backup in earlierDir, decrypting its manifest with the device's keys;
    // false with *error set.
    bool readEarlierStates(const QString &earlierDir, const BackupPasswordHash *encryption,
                           DeviceFileStates *states, QString *error) const;
    // Hands over the earlier backup's copy kept of an unchanged file, which
    // holds storedSize bytes (its ciphertext in an encrypted backup); false
    // when that copy cannot serve (the device then sends the file).
    bool deliverKept(const QString &keptPath, const QString &devicePath, const QString &localPath,
                     qint64 storedSize, DeviceBackupService::BackupCallback *callback, int *sent,
                     QString *error);
    // Sends the bytes of source, encrypted by encryptor unless it is null,
    // and adds their plain count to size. DeviceOk at the end of source,
    // DeviceCanceled after cancel(), DeviceIoError with error set.
    int sendBytes(QFile *source, const QString &devicePath,
                  DeviceBackupService::BackupCallback *callback, BackupFileEncryptor *encryptor,
                  qint64 *size, QString *error);
    // Writes the backup's property lists and commits its manifest; false
    // with error set.
    bool finishFolder(const QString &deviceBackupDir, const BackupPasswordHash *encryption,
                      const QByteArray &wrappedManifestKey, BackupManifestWriter *manifest,
                      QString *error) const;
    int canceled(qint64 delivered) const;
    // Sleeps ms unless cancel() comes first; false when it did.
    bool pause(int ms);

    SimulatedDeviceImage m_image;
    std::atomic<bool> m_canceled {false};
    bool m_forceFull = false;
    bool m_lastIncremental = false;
    qint64 m_lastBytes = -1;
    QByteArray m_chunk; // the read buffer of sendBytes(), kept from file to file
    std::mutex m_wakeMutex; // pairs with m_wake for pause()
    std::condition_variable m_wake;
};

} // namespace userdb

#endif // USERDB_SIMULATED_BACKUP_SESSION_P_H
