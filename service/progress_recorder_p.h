#ifndef USERDB_PROGRESS_RECORDER_P_H
#define USERDB_PROGRESS_RECORDER_P_H

// Not part of the public API: how UserDatabaseService keeps the progress of
// its extraction.

#include "platform/device_service.h"
#include "platform/log_p.h"
#include "service/extraction_progress.h"

#include <QtCore/QElapsedTimer>

#include <functional>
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
    ProgressRecorder() { m_clock.start(); }

    // Starts an extraction's figures from zero.
    void start();
    // Marks the extraction ended; the figures stay readable.
    void finish();
    void setReused();
    // The receiver the backup's calls go to. Set on the extraction's thread
    // only, while no backup runs.
    void setReceiver(UserDBBackupCB *receiver);
    // Replaces the observer; returns once no call of the previous one is
    // under way.
    void setObserver(ExtractionObserver *observer);
    // Hears every change as the observer does, outside the observer's lock.
    // Set once, before any extraction.
    void setRelay(std::function<void(const ExtractionProgress &)> relay);
    // Enters phase; Backup also starts the clocks of the stall and the time
    // left.
    void setPhase(ExtractionProgress::Phase phase);
    // Tells the observer and the relay the current figures again: the
    // receiver has learnt something they read from it (what the device
    // holds, at a backup's end).
    void refresh();
    // The current figures, told to the relay again: for the stall's clock,
    // which grows while nothing else changes.
    void tick();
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
    void onDatabasesHeld(const QStringList &devicePaths) override;
    int progress(int percent) override;
    // A file read from a backup folder rather than delivered by a backup
    // went into the output tree with bytes bytes; counted as a delivered one.
    void fileStored(const QString &devicePath, qint64 bytes);
    int lowestLevel() const override { return 2; }
    void lineLogged(const char *tag, int level, const char *text, bool userAction) override;

private:
    Q_DISABLE_COPY(ProgressRecorder)
    void notify();
    // snapshot() of the current receiver, from any thread.
    ExtractionProgress current();
    // Notes that the device has just sent something; m_mutex held.
    void deviceSent();

    // Guards m_state and the two times below. Not held while the receiver
    // or the observer runs.
    mutable std::mutex m_mutex;
    ExtractionProgress m_state;
    QElapsedTimer m_clock; // started at construction, read under m_mutex
    qint64 m_backupStartMs = 0; // on m_clock
    qint64 m_lastSentMs = 0; // on m_clock
    std::function<void(const ExtractionProgress &)> m_relay; // set before any thread uses it
    // Held while m_receiver is replaced and while a snapshot reads through
    // it: the heartbeat and the requests to the user read it from other
    // threads, and a receiver may live on the extraction's stack.
    std::mutex m_receiverMutex;
    UserDBBackupCB *m_receiver = nullptr; // not owned; set on the extraction's thread
    // Held while the observer runs, so setObserver() can wait for it.
    std::mutex m_observerMutex;
    ExtractionObserver *m_observer = nullptr; // not owned; guarded by m_observerMutex
    // Held while the receiver runs, so setDetached() can wait for it; taken
    // before m_receiverMutex and m_observerMutex.
    mutable std::mutex m_receiverCallMutex;
    // Guarded by m_receiverCallMutex and m_observerMutex, set under both.
    bool m_detached = false;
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
