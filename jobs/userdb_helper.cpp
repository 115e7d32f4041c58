#include "jobs/userdb_helper.h"
#include "jobs/userdb_helper_p.h"

#include "jobs/userdb_backup_thread_p.h"
#include "platform/tsan_p.h"
#include "service/user_database_service.h"

#include <QtCore/QDeadlineTimer>
#include <QtCore/QTimer>

#include <memory>
#include <mutex>
#include <vector>

using userdb::MutexLocker;

namespace {

// Guards the creation of UserDbHelper::m_pInstance.
std::mutex s_instanceMutex;

// Jobs cut off from their registry whose threads still wait on a device.
// Process-wide, since a job outlives the registry that stopped it, and
// never destroyed: a QThread destroyed while it runs aborts the process.
struct Stragglers
{
    std::mutex mutex; // guards jobs
    std::vector<std::shared_ptr<UserDbBackupThread>> jobs;

    // Drops the jobs whose threads have ended; they are deleted outside
    // the lock, where the last holder lets go of them.
    void sweep()
    {
        std::vector<std::shared_ptr<UserDbBackupThread>> ended;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto it = jobs.begin(); it != jobs.end();) {
                if ((*it)->threadEnded()) {
                    ended.push_back(std::move(*it));
                    it = jobs.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
};

Stragglers &stragglers()
{
    static Stragglers *const list = new Stragglers;
    return *list;
}

// Takes a job out of a registry's hands: deleted now when its thread has
// ended, otherwise once it has.
void retire(UserDbBackupThread *job)
{
    if (!job)
        return;
    Stragglers &list = stragglers();
    list.sweep();
    if (job->threadEnded()) {
        delete job;
        return;
    }
    job->detach();
    std::lock_guard<std::mutex> lock(list.mutex);
    list.jobs.push_back(std::shared_ptr<UserDbBackupThread>(job));
}

// The device's job that is still ending behind its registry's back, if any.
std::shared_ptr<UserDbBackupThread> stillEnding(const QString &udid)
{
    Stragglers &list = stragglers();
    list.sweep();
    std::lock_guard<std::mutex> lock(list.mutex);
    for (const std::shared_ptr<UserDbBackupThread> &job : list.jobs) {
        if (job->udid() == udid)
            return job;
    }
    return nullptr;
}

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
    // The shared registry is emptied, never freed: another thread may hold
    // the pointer instance() gave it and call it at any moment.
    UserDbHelper *registry;
    {
        // Held only to read the pointer: stopping the jobs waits for their threads, and instance()
        // must not block for that long.
        std::lock_guard<std::mutex> lock(s_instanceMutex);
        registry = m_pInstance;
    }
    if (registry)
        registry->d->stopAllJobs();
}

UserDbHelper::UserDbHelper(QObject *parent) : QObject(parent), d(new UserDbHelperPrivate)
{
    qRegisterMetaType<ExtractionProgress>();
}

UserDbHelper::~UserDbHelper()
{
    // Must come before d goes: the table holds plain pointers, so destroying it alone would
    // neither stop nor free the jobs.
    d->stopAllJobs();
}

void UserDbHelperPrivate::stopAllJobs()
{
    std::lock_guard<std::mutex> stopping(m_stopMutex);
    QMap<QString, UserDbBackupThread *> jobs;
    {
        MutexLocker lock(&m_mutex);
        jobs.swap(m_threads);
    }
    // Every job is told to stop before any is waited for: a job queued
    // behind another device's backup then ends as soon as it gets its turn
    // instead of running a whole backup of its own.
    // One deadline for all, counted from the stop, which itself may wait
    // out a backend's grace for bytes on their way: a job held by a device
    // that does not answer is left to end on its own rather than holding
    // the caller.
    const QDeadlineTimer deadline(UserDbBackupThread::DetachAfterMs);
    for (UserDbBackupThread *job : qAsConst(jobs)) {
        if (job)
            job->requestStop();
    }
    for (UserDbBackupThread *job : qAsConst(jobs)) {
        if (job)
            job->wait(deadline);
    }
    for (UserDbBackupThread *job : qAsConst(jobs))
        retire(job);
}

void UserDbHelper::backupDB(QString udid, QString password, QString dstDir, QString backupDir,
                            bool force)
{
    backupDB(udid, password, dstDir, backupDir, force,
             UserDatabaseService::EncryptedBackups::SwitchEncryptionOff);
}

void UserDbHelper::backupDB(QString udid, QString password, QString dstDir, QString backupDir,
                            bool force, UserDatabaseService::EncryptedBackups encryptedBackups)
{
    backupDB(udid, password, dstDir, backupDir, force, encryptedBackups, false);
}

void UserDbHelper::backupDB(QString udid, QString password, QString dstDir, QString backupDir,
                            bool force, UserDatabaseService::EncryptedBackups encryptedBackups,
                            bool wantedFilesOnly)
{
    std::lock_guard<std::mutex> stopping(d->m_stopMutex);
    MutexLocker lock(&d->m_mutex);
    const auto it = d->m_threads.find(udid);
    if (it != d->m_threads.end()) {
        UserDbBackupThread *old = it.value();
        if (old && !old->hasEnded())
            return;
        d->m_threads.erase(it);
        retire(old);
    }
    UserDbBackupThread *job = new UserDbBackupThread(this);
    job->setParams(udid, password, dstDir, backupDir, force, encryptedBackups, wantedFilesOnly);
    job->setForceFullBackup(d->m_forceFullBackup.load());
    job->setPredecessor(stillEnding(udid));
    d->m_threads.insert(udid, job);
    job->start();
}

void UserDbHelper::setForceFullBackup(bool on)
{
    d->m_forceFullBackup.store(on);
}

bool UserDbHelper::forceFullBackup() const
{
    return d->m_forceFullBackup.load();
}

bool UserDbHelper::lastBackupWasIncremental(const QString &udid)
{
    MutexLocker lock(&d->m_mutex);
    const UserDbBackupThread *job = d->m_threads.value(udid);
    return job && job->hasEnded() && job->lastBackupWasIncremental();
}

qint64 UserDbHelper::lastBackupBytesReceived(const QString &udid)
{
    MutexLocker lock(&d->m_mutex);
    const UserDbBackupThread *job = d->m_threads.value(udid);
    return job && job->hasEnded() ? job->lastBackupBytesReceived() : -1;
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

bool UserDbHelper::extractionProgress(const QString &udid, ExtractionProgress *progress)
{
    MutexLocker lock(&d->m_mutex);
    const UserDbBackupThread *job = d->m_threads.value(udid);
    if (!job)
        return false;
    *progress = job->extractionProgress();
    return true;
}

bool UserDbHelper::cancel(const QString &udid)
{
    MutexLocker lock(&d->m_mutex);
    UserDbBackupThread *job = d->m_threads.value(udid);
    if (!job || job->hasEnded())
        return false;
    job->requestStop();
    // A job whose device holds it past the stop is cut off once polled or
    // after DetachAfterMs, and such a job emits nothing itself: a host that
    // only listens still hears that it has ended. Queued to the registry's
    // thread, like the job's own finished().
    QTimer::singleShot(UserDbBackupThread::DetachAfterMs + 50, this, [this, udid] {
        UserDbBackupThread *cut = nullptr;
        {
            MutexLocker lock(&d->m_mutex);
            UserDbBackupThread *waited = d->m_threads.value(udid);
            if (waited && waited->hasEnded() && waited->isDetached() && waited->takeCutOffReport())
                cut = waited;
        }
        if (cut)
            emit finished(udid, int(EX_CANCELED));
    });
    return true;
}

AttachmentReport UserDbHelper::attachmentReport(const QString &udid)
{
    MutexLocker lock(&d->m_mutex);
    const UserDbBackupThread *job = d->m_threads.value(udid);
    // There is no hasEnded() test here: the job reads the report under its own lock, so a running
    // job can be asked too.
    return job ? job->attachmentReport() : AttachmentReport();
}

bool UserDbHelper::isOnDevice(const QString &udid, const QString &category)
{
    const QStringList absent = categoriesNotOnDevice(udid);
    return !absent.contains(category, Qt::CaseInsensitive);
}

QStringList UserDbHelper::categoriesNotOnDevice(const QString &udid)
{
    MutexLocker lock(&d->m_mutex);
    const UserDbBackupThread *job = d->m_threads.value(udid);
    return job ? job->categoriesNotOnDevice() : QStringList();
}

bool UserDbHelper::isPasswordRestored(QString udid)
{
    MutexLocker lock(&d->m_mutex);
    const UserDbBackupThread *job = d->m_threads.value(udid);
    // hasEnded() has to be tested before passwordRestored(), because run() writes that value
    // without a lock.
    return !job || !job->hasEnded() || job->passwordRestored();
}

QString UserDbHelper::passwordNotice(QString udid)
{
    bool ended = false;
    bool restored = true;
    bool given = false;
    int result = EX_SUCCESS;
    {
        MutexLocker lock(&d->m_mutex);
        const UserDbBackupThread *job = d->m_threads.value(udid);
        // While a job runs, its own switch is what the record shows.
        if (job && !job->hasEnded())
            return QString();
        if (job) {
            ended = true;
            restored = job->passwordRestored();
            given = job->passwordGiven();
            result = job->result();
        }
    }
    if (ended && !restored && result != EX_NEED_PASSWORD)
        return tr("The backup password could not be set back: the device's backups are no "
                  "longer encrypted. Extract the device again with its backup password to set it "
                  "back.");
    const bool leftOff = UserDatabaseService::isBackupEncryptionLeftOff(udid);
    if (ended && given && result == EX_NEED_PASSWORD && leftOff) {
        if (UserDatabaseService::canCheckLeftOffPassword(udid))
            return tr("The password given is not the backup password that was switched off, so "
                      "nothing was set on the device. Extract the device again with the backup "
                      "password it had.");
        return tr("An interrupted extraction of an earlier version left the device's backup "
                  "encryption switched off, and its record cannot check a password: nothing was "
                  "set. Confirm the password with the user before it is set.");
    }
    if ((ended && !restored) || leftOff)
        return tr("An interrupted extraction left the device's backup encryption switched off. "
                  "Extract the device again with its backup password to set it back.");
    return QString();
}
