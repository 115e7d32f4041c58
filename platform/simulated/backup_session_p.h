#ifndef USERDB_SIMULATED_BACKUP_SESSION_P_H
#define USERDB_SIMULATED_BACKUP_SESSION_P_H

#include "platform/device_backend_p.h"
#include "platform/simulated/device_image_p.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace userdb {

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
    int canceled(qint64 delivered) const;
    // Sleeps ms unless cancel() comes first; false when it did.
    bool pause(int ms);

    SimulatedDeviceImage m_image;
    std::atomic<bool> m_canceled {false};
    std::mutex m_wakeMutex; // pairs with m_wake for pause()
    std::condition_variable m_wake;
};

} // namespace userdb

#endif // USERDB_SIMULATED_BACKUP_SESSION_P_H
