#ifndef USERDB_USERDB_BACKUP_THREAD_P_H
#define USERDB_USERDB_BACKUP_THREAD_P_H

// Not part of the public API: the worker of one job of UserDbHelper.

#include "receiver/attachment_report.h"
#include "service/extraction_progress.h"
#include "service/user_database_service.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QThread>

#include <mutex>

#include <atomic>

class UserDatabaseService;
class UserDbHelper;

// Runs one extraction for one device on its own thread. The service it
// creates stays alive after the run, until the thread object is deleted.
class UserDbBackupThread : public QThread
{
    Q_OBJECT

public:
    // registry (not owned, may be null) emits the job's signals; it outlives
    // the job.
    explicit UserDbBackupThread(UserDbHelper *registry = nullptr);
    // Waits for the thread if it still runs, then deletes the service.
    ~UserDbBackupThread() override;

    // Before start() only.
    void setParams(const QString &udid, const QString &password, const QString &dstDir,
                   const QString &backupDir, bool force,
                   UserDatabaseService::EncryptedBackups encryptedBackups,
                   bool wantedFilesOnly = false);

    // Cancels the job from any thread: a running backup is cancelled, and a
    // job that has not reached its extraction yet ends without contacting
    // the device. Does not wait.
    void requestStop();
    // Whether run() has returned; once true, result() is complete.
    bool hasEnded() const;
    // The job's EX_RET; 0 until it has ended.
    int result() const;
    // UserDatabaseService::isPasswordRestored() at the job's end; true until
    // it has ended.
    bool passwordRestored() const;
    // Whether the job was given a password; false until it has ended.
    bool passwordGiven() const { return m_passwordGiven; }
    // The files the ended job could not store; empty until it has ended.
    QStringList unstoredFiles() const;
    // The SMS attachments of the job's extraction so far; any thread.
    AttachmentReport attachmentReport() const;
    // UserDatabaseService::categoriesNotOnDevice() of the job; any thread.
    QStringList categoriesNotOnDevice() const;
    // Where the job's extraction stands; any thread.
    ExtractionProgress extractionProgress() const;

protected:
    void run() override;

private:
    Q_DISABLE_COPY(UserDbBackupThread)

    UserDatabaseService *m_pUserDBService = nullptr; // owned; guarded by m_serviceMutex
    QString m_udid;
    QString m_password; // wiped once the extraction has used it
    QString m_dstDir;
    QString m_backupDir;
    bool m_bForce = false;
    UserDatabaseService::EncryptedBackups m_encryptedBackups =
        UserDatabaseService::EncryptedBackups::SwitchEncryptionOff;
    bool m_bWantedFilesOnly = false;
    UserDbHelper *const m_registry;
    int m_result = 0; // written by run(), read after hasEnded() or wait()
    // Set once run() has its result, before the registry's finished(); what
    // hasEnded() answers.
    std::atomic<bool> m_ended {false};
    bool m_passwordRestored = true; // as m_result
    bool m_passwordGiven = false; // as m_result

    // Guards m_pUserDBService, which run() sets while requestStop() may come
    // from a host thread, and m_bStopRequested.
    mutable std::mutex m_serviceMutex;
    bool m_bStopRequested = false;
};

#endif // USERDB_USERDB_BACKUP_THREAD_P_H
