#ifndef USERDB_PROGRESS_RECORDER_P_H
#define USERDB_PROGRESS_RECORDER_P_H

// Not part of the public API: how UserDatabaseService keeps the progress of
// its extraction.

#include "platform/device_service.h"
#include "platform/log_p.h"
#include "service/extraction_progress.h"

#include <mutex>

class UserDBBackupCB;

// Stands between a running backup and the receiver: passes every call on,
// counts files and bytes, keeps the device's progress figure, and, while
// installed on the extraction's thread, its last failure and the requests
// to the user. Readable from any thread.
class ProgressRecorder : public DeviceBackupService::BackupCallback,
                         public CBackupProgress,
                         public userdb::ThreadLogObserver
{
public:
    ProgressRecorder() = default;

    // Starts an extraction's figures from zero.
    void start();
    // Marks the extraction ended; the figures stay readable.
    void finish();
    void setReused();
    // The receiver the backup's calls go to. Set and used on the
    // extraction's thread only, while no backup runs.
    void setReceiver(UserDBBackupCB *receiver);
    // Replaces the observer; returns once no call of the previous one is
    // under way.
    void setObserver(ExtractionObserver *observer);
    // With detached, cuts the extraction off from the host: returns once no
    // call into the receiver or the observer is under way, and none comes
    // after it until it is joined again (detached false). Meanwhile the
    // backend's calls answer as for a file that cannot be written, and its
    // progress is told to stop.
    void setDetached(bool detached);

    // The figures with the categories and attachments of receiver (may be
    // null), which the caller keeps alive meanwhile.
    ExtractionProgress snapshot(const UserDBBackupCB *receiver) const;

    int onFileBegin(const QString &devicePath, const QString &localPath) override;
    int onFileData(const char *data, int length) override;
    int onFileEnd() override;
    QStringList wantedDevicePaths() const override;
    bool takesPlacedFiles() const override;
    int onFilePlaced(const QString &devicePath, const QString &localPath) override;
    bool dropsUnseen(const QString &devicePath) override;
    bool dropsUnseenFiles() const override;
    int progress(int percent) override;
    // A file read from a backup folder rather than delivered by a backup
    // went into the output tree with bytes bytes; counted as a delivered one.
    void fileStored(const QString &devicePath, qint64 bytes);
    void lineLogged(const char *tag, int level, const char *text, bool userAction) override;

private:
    Q_DISABLE_COPY(ProgressRecorder)
    void notify();

    // Guards m_state. Not held while the receiver or the observer runs.
    mutable std::mutex m_mutex;
    ExtractionProgress m_state;
    UserDBBackupCB *m_receiver = nullptr; // not owned; the extraction's thread only
    // Held while the observer runs, so setObserver() can wait for it.
    std::mutex m_observerMutex;
    ExtractionObserver *m_observer = nullptr; // not owned; guarded by m_observerMutex
    // Held while the receiver runs, so detach() can wait for it; taken
    // before m_observerMutex.
    mutable std::mutex m_receiverMutex;
    bool m_detached = false; // guarded by m_receiverMutex and m_observerMutex, set under both
};

// Installs a recorder as the calling thread's log observer while it lives,
// and as one that hears the requests to the user from other threads.
class ThreadLogScope
{
public:
    explicit ThreadLogScope(userdb::ThreadLogObserver *observer)
        : m_observer(observer), m_previous(userdb::setThreadLogObserver(observer))
    {
        userdb::addUserActionObserver(observer);
    }
    ~ThreadLogScope()
    {
        userdb::removeUserActionObserver(m_observer);
        userdb::setThreadLogObserver(m_previous);
    }

private:
    Q_DISABLE_COPY(ThreadLogScope)
    userdb::ThreadLogObserver *const m_observer;
    userdb::ThreadLogObserver *const m_previous;
};

#endif // USERDB_PROGRESS_RECORDER_P_H
