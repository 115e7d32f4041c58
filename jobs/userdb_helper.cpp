#include "jobs/userdb_helper.h"
#include "jobs/userdb_helper_p.h"

#include "jobs/userdb_backup_thread.h"
#include "platform/tsan_p.h"

#include <mutex>

using userdb::MutexLocker;

namespace {

// Guards UserDbHelper::m_pInstance. Held while release() destroys the
// registry, so a fresh one cannot start jobs for a device whose old job is
// still being stopped.
std::mutex s_instanceMutex;

} // namespace

UserDbHelper *UserDbHelper::m_pInstance = nullptr;

UserDbHelper *UserDbHelper::instance()
{
    std::lock_guard<std::mutex> lock(s_instanceMutex);
    if (!m_pInstance)
        m_pInstance = new UserDbHelper(nullptr);
    return m_pInstance;
}

void UserDbHelper::release()
{
    std::lock_guard<std::mutex> lock(s_instanceMutex);
    delete m_pInstance;
    m_pInstance = nullptr;
}

UserDbHelper::UserDbHelper(QObject *parent) : QObject(parent), d(new UserDbHelperPrivate) { }

UserDbHelper::~UserDbHelper()
{
    MutexLocker lock(&d->m_mutex);
    // Every job is told to stop before any is waited for: a job queued
    // behind another device's backup then ends as soon as it gets its turn
    // instead of running a whole backup of its own.
    for (UserDbBackupThread *job : qAsConst(d->m_threads)) {
        if (job)
            job->requestStop();
    }
    for (UserDbBackupThread *job : qAsConst(d->m_threads))
        delete job;
    d->m_threads.clear();
}

void UserDbHelper::backupDB(QString udid, QString password, QString dstDir, QString backupDir,
                            bool force)
{
    MutexLocker lock(&d->m_mutex);
    const auto it = d->m_threads.find(udid);
    if (it != d->m_threads.end()) {
        UserDbBackupThread *old = it.value();
        if (old && !old->hasEnded())
            return;
        d->m_threads.erase(it);
        delete old;
    }
    UserDbBackupThread *job = new UserDbBackupThread;
    job->setParams(udid, password, dstDir, backupDir, force);
    d->m_threads.insert(udid, job);
    job->start();
}

bool UserDbHelper::isFinished(QString udid, QString category, int &result)
{
    Q_UNUSED(category);
    MutexLocker lock(&d->m_mutex);
    const UserDbBackupThread *job = d->m_threads.value(udid);
    if (!job || !job->hasEnded())
        return false;
    result = job->result();
    return true;
}

QStringList UserDbHelper::unstoredFiles(const QString &udid)
{
    MutexLocker lock(&d->m_mutex);
    const UserDbBackupThread *job = d->m_threads.value(udid);
    if (!job || !job->hasEnded())
        return QStringList();
    return job->unstoredFiles();
}
