#ifndef USERDB_USERDB_BACKUP_THREAD_P_H
#define USERDB_USERDB_BACKUP_THREAD_P_H

// Not part of the public API: the worker of one job of UserDbHelper.

#include "receiver/attachment_report.h"
#include "service/extraction_progress.h"
#include "service/user_database_service.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QThread>

#include <QtCore/QElapsedTimer>

#include <atomic>
#include <memory>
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

    // Before start() only: see UserDatabaseService::setForceFullBackup().
    void setForceFullBackup(bool on) { m_bForceFullBackup = on; }

    // How long a stopped job's thread is given to end before the job counts
    // as ended without it (see detach()).
    static constexpr int DetachAfterMs = 500;

    // Before start() only: an earlier job of the same device, detached but
    // still ending, that run() waits for before it contacts the device.
    void setPredecessor(std::shared_ptr<UserDbBackupThread> predecessor);
    QString udid() const { return m_udid; }

    // Cancels the job from any thread: a running backup is cancelled, and a
    // job that has not reached its extraction yet ends without contacting
    // the device. Does not wait.
    void requestStop();
    // Cuts the job off from the host while its thread may still wait on
    // the device (a lockdown call libimobiledevice does not let go, setting
    // a password back): once it returns, the job writes nothing more into
    // its output folder, calls no observer, and answers EX_CANCELED. The
    // thread ends on its own; the object must live until it has. Implies
    // requestStop(). Any thread.
    void detach();
    // Whether the job has ended: run() has returned, or a stop was asked
    // for DetachAfterMs ago, the job then being detached first. Once true,
    // result() is complete.
    bool hasEnded() const;
    // Whether the job's thread has returned (true also before start()).
    bool threadEnded() const;
    // Whether the job was cut off from the host (detach(), or hasEnded()
    // after a stop the device held up): it then emits nothing more.
    bool isDetached() const { return m_detached.load(); }
    // True the first time only: whether the registry is yet to tell that
    // this cut-off job has ended, in its place.
    bool takeCutOffReport() { return !m_cutOffReported.exchange(true); }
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
    // The service's lastBackupWasIncremental() and
    // lastBackupBytesReceived(); any thread.
    bool lastBackupWasIncremental() const;
    qint64 lastBackupBytesReceived() const;

protected:
    void run() override;

private:
    Q_DISABLE_COPY(UserDbBackupThread)
    // detach() for the const answers: what it changes is the service's and
    // the flag's, both guarded.
    void cutOff() const;
    // Waits for m_predecessor; false when this job was stopped meanwhile.
    bool waitForPredecessor();

    UserDatabaseService *m_pUserDBService = nullptr; // owned; guarded by m_serviceMutex
    QString m_udid;
    QString m_password; // wiped once the extraction has used it
    QString m_dstDir;
    QString m_backupDir;
    bool m_bForce = false;
    UserDatabaseService::EncryptedBackups m_encryptedBackups =
        UserDatabaseService::EncryptedBackups::SwitchEncryptionOff;
    bool m_bWantedFilesOnly = false;
    bool m_bForceFullBackup = false;
    // The registry whose signals the job emits; null once the job is cut off
    // (cutOff()), when the registry may go while the thread still runs.
    // Guarded by m_registryMutex, held while a signal is emitted, so a cut
    // waits for one under way. Recursive: a slot connected directly may ask
    // the job again on its thread.
    mutable UserDbHelper *m_registry;
    mutable std::recursive_mutex m_registryMutex;
    // Emits through the registry, unless the job is cut off from it.
    template<typename Emit>
    void toRegistry(Emit &&emitOn)
    {
        std::lock_guard<std::recursive_mutex> lock(m_registryMutex);
        if (m_registry)
            emitOn(m_registry);
    }
    int m_result = 0; // written by run(), read after hasEnded() or wait()
    // Set once run() has its result, before the registry's finished(); what
    // hasEnded() answers.
    std::atomic<bool> m_ended {false};
    bool m_passwordRestored = true; // as m_result
    bool m_passwordGiven = false; // as m_result

    std::shared_ptr<UserDbBackupThread> m_predecessor; // run() only, after setPredecessor()

    // Guards m_pUserDBService, which run() sets while requestStop() may come
    // from a host thread, m_bStopRequested and m_stopAsked.
    mutable std::mutex m_serviceMutex;
    bool m_bStopRequested = false;
    QElapsedTimer m_stopAsked; // valid once a stop was requested
    // Set once, by detach(); read without the lock by the answers.
    mutable std::atomic<bool> m_detached {false};
    std::atomic<bool> m_cutOffReported {false}; // see takeCutOffReport()
};

#endif // USERDB_USERDB_BACKUP_THREAD_P_H
