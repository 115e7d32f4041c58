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

private:
    // Reads the password state; DeviceOk, or the failure to answer (logged).
    int readPassword(std::optional<BackupPasswordHash> *password) const;
    // encryption: the device's password state when the backup is encrypted.
    int backupInto(const QString &backupDir, DeviceBackupService::BackupCallback *callback,
                   const BackupPasswordHash *encryption);
    int deliver(const QString &deviceBackupDir, DeviceBackupService::BackupCallback *callback,
                const BackupPasswordHash *encryption);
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
    QByteArray m_chunk; // the read buffer of sendBytes(), kept from file to file
    std::mutex m_wakeMutex; // pairs with m_wake for pause()
    std::condition_variable m_wake;
};

} // namespace userdb

#endif // USERDB_SIMULATED_BACKUP_SESSION_P_H
