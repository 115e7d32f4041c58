#ifndef USERDB_USER_DATABASE_SERVICE_P_H
#define USERDB_USER_DATABASE_SERVICE_P_H

#include <QtCore/QMutex>
#include <QtCore/QSemaphore>
#include <QtCore/QString>

#include <atomic>

class DeviceFileRelayService;
class DeviceBackupService;
class UserDBBackupCB;

class UserDatabaseServicePrivate
{
public:
    explicit UserDatabaseServicePrivate(const QString &udid) : m_udid(udid) { }

    // Cancels the running backup, if any; callable from any thread.
    void cancelBackup();
    // Sets the backup password back after a backup for which it was removed.
    void restorePassword(DeviceBackupService *backup, const QString &password) const;

    // An EncryptedBackups value; read when an extraction starts.
    std::atomic<int> m_encryptedBackups {0};
    DeviceFileRelayService *m_pFileRelay = nullptr; // owned; null until startService() connects
    const QString m_udid;
    // Set from any thread, polled by the long-running loops.
    std::atomic<bool> m_bQuit {false};
    // Held while the device objects are replaced or used by startService(),
    // extractAllDb() and the destructor.
    QSemaphore m_semaphore {1};
    // Guards the two pointers below against a cancel() or readiness question
    // from another thread while the owning thread replaces them.
    mutable QMutex m_pointerMutex;
    DeviceBackupService *m_pBackup = nullptr; // owned
    UserDBBackupCB *m_pBackupCB = nullptr; // owned
};

#endif // USERDB_USER_DATABASE_SERVICE_P_H
