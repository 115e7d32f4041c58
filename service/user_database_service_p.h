#ifndef USERDB_USER_DATABASE_SERVICE_P_H
#define USERDB_USER_DATABASE_SERVICE_P_H

#include "service/backup_folder_extraction_p.h"
#include "service/extraction_records_p.h"
#include "service/progress_recorder_p.h"
#include "service/user_database_service.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QMutex>
#include <QtCore/QSemaphore>
#include <QtCore/QString>

#include <atomic>
#include <mutex>

class DeviceFileRelayService;
class DeviceBackupService;
class UserDBBackupCB;

namespace userdb {
class BackupEncryptionOff;
class ExtractionLock;
} // namespace userdb

// What one extraction was asked for, settled when it starts.
struct ExtractionRequest
{
    const QString &password;
    const QString &dstDir;
    const QString &backupDir;
    bool force;
    bool decryptOnHost;
    bool wantedOnly;
    // Present only on a complete result in dstDir.
    userdb::ExtractionRecord completion;
};

class UserDatabaseServicePrivate
{
public:
    explicit UserDatabaseServicePrivate(const QString &udid) : m_udid(udid) { }

    // Turns a change of the progress into the service's signals, throttled;
    // from the extraction's thread or another library thread.
    void relay(UserDatabaseService *q, const ExtractionProgress &now);
    // Forgets what was signalled, for a new extraction.
    void resetRelay();
    // After a backup that ended with every file stored: the categories still
    // incomplete whose needed category is complete were not on the device.
    void noteAbsentCategories();
    // Tells the progress of a backup folder's opening: checking the
    // password while the key derivation runs, then reading the backup.
    userdb::OpeningStep openingStep(const QString &password);

    // Cancels the running backup, if any; callable from any thread.
    void cancelBackup();
    // Replaces m_pBackup with a fresh connection; null (logged) when the
    // device cannot be reached.
    DeviceBackupService *connectBackup();
    // Takes the device's extraction lock; false (logged) when another
    // extraction holds it.
    bool lock(userdb::ExtractionLock &running) const;
    // Whether the complete result of an earlier extraction is there to be
    // used instead of a backup; it is then counted as reused.
    bool reusesEarlierResult(const ExtractionRequest &request);
    // Removes the completion record before anything is written; false
    // (logged) when it cannot be removed.
    bool startAfresh(const ExtractionRequest &request) const;
    // Has the device make its encrypted backup, untouched, and decrypts it on
    // the host.
    EX_RET extractEncryptedBackup(DeviceBackupService *backup, const ExtractionRequest &request);
    // Has the device make an unencrypted backup into the receiver; sets a
    // switched off encryption back as soon as the backup has ended.
    EX_RET extractPlainBackup(DeviceBackupService *backup, const ExtractionRequest &request,
                              userdb::BackupEncryptionOff &encryptionOff);
    // Marks the backup just made in backupDir as holding the wanted files
    // only, or clears that mark after a whole one.
    void markBackupKind(const QString &backupDir, bool wantedOnly) const;
    // Writes the completion record; a failure is logged and only stops the
    // output from being reused.
    void markComplete(const userdb::ExtractionRecord &completion) const;
    // Extracts from the device's backup in the request's backup folder,
    // decrypting it when it is encrypted, into the current receiver; marks
    // the output complete on success. With dropUnwanted, the backup's files
    // the receiver does not want are removed from the folder once read past.
    EX_RET extractKeptBackup(const ExtractionRequest &request, bool dropUnwanted = false);
    // The extraction's receiver (made when there is none), set to fill dstDir
    // and to keep the wanted files only or not.
    UserDBBackupCB *preparedReceiver(const QString &dstDir, bool wantedOnly);

    // A UserDatabaseService::EncryptedBackups value; read when an
    // extraction starts.
    std::atomic<int> m_encryptedBackups {0};
    // Read when an extraction starts.
    std::atomic<bool> m_wantedFilesOnly {false};
    std::atomic<bool> m_forceFullBackup {false};
    // How the latest backup went, for hosts that report it.
    std::atomic<bool> m_lastIncremental {false};
    std::atomic<qint64> m_lastBytesReceived {-1};
    // Read when an extraction starts.
    std::atomic<bool> m_acceptUncheckedPassword {false};
    DeviceFileRelayService *m_pFileRelay = nullptr; // owned; null until startService() connects
    const QString m_udid;
    // Set from any thread, polled by the long-running loops.
    std::atomic<bool> m_bQuit {false};
    // False once the latest extraction left the backup encryption off.
    std::atomic<bool> m_passwordRestored {true};
    // Held while the device objects are replaced or used by startService(),
    // extractAllDb() and the destructor.
    QSemaphore m_semaphore {1};
    // Guards the two pointers below against a cancel() or readiness question
    // from another thread while the owning thread replaces them.
    mutable QMutex m_pointerMutex;
    DeviceBackupService *m_pBackup = nullptr; // owned
    // Counts what the backup delivers on its way to m_pBackupCB; readable
    // from any thread.
    ProgressRecorder m_progress;
    UserDBBackupCB *m_pBackupCB = nullptr; // owned

    // Guards the two below, and serialises the signals relay() emits.
    std::mutex m_relayMutex;
    ExtractionProgress m_relayed; // what the latest progressChanged() carried
    QElapsedTimer m_relayedAt; // when; invalid before the first
};

#endif // USERDB_USER_DATABASE_SERVICE_P_H
