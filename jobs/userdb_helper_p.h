#ifndef USERDB_USERDB_HELPER_P_H
#define USERDB_USERDB_HELPER_P_H

#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QString>

#include <atomic>
#include <mutex>

class UserDbBackupThread;

class UserDbHelperPrivate
{
public:
    // Stops every job, waits for their threads up to
    // UserDbBackupThread::DetachAfterMs and deletes them, or leaves those
    // still held by a device to end on their own, leaving the table empty. Polls answer "no job"
    // meanwhile instead of waiting.
    void stopAllJobs();

    // Held by stopAllJobs() for its whole run and by backupDB(), so no job
    // starts for a device whose old job is still being stopped. Taken before
    // m_mutex.
    std::mutex m_stopMutex;
    QMap<QString, UserDbBackupThread *> m_threads; // owned; guarded by m_mutex
    QMutex m_mutex;
    std::atomic<bool> m_forceFullBackup {false};
};

#endif // USERDB_USERDB_HELPER_P_H
