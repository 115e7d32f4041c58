#include "jobs/userdb_backup_thread_p.h"

#include "jobs/userdb_helper.h"
#include "platform/log.h"
#include "platform/secret_wipe_p.h"
#include "platform/tsan_p.h"
#include "service/user_database_service.h"

UserDbBackupThread::UserDbBackupThread(UserDbHelper *registry)
    : QThread(nullptr), m_registry(registry)
{ }

UserDbBackupThread::~UserDbBackupThread()
{
    // Deleting a QThread that still runs aborts the process.
    wait();
    USERDB_TSAN_ACQUIRE(this);
    delete m_pUserDBService;
    m_pUserDBService = nullptr;
}

void UserDbBackupThread::setParams(const QString &udid, const QString &password,
                                   const QString &dstDir, const QString &backupDir, bool force,
                                   UserDatabaseService::EncryptedBackups encryptedBackups,
                                   bool wantedFilesOnly)
{
    m_encryptedBackups = encryptedBackups;
    m_bWantedFilesOnly = wantedFilesOnly;
    m_udid = udid;
    m_password = password;
    m_dstDir = dstDir;
    m_backupDir = backupDir;
    m_bForce = force;
}

void UserDbBackupThread::setPredecessor(std::shared_ptr<UserDbBackupThread> predecessor)
{
    m_predecessor = std::move(predecessor);
}

void UserDbBackupThread::requestStop()
{
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    if (!m_bStopRequested)
        m_stopAsked.start();
    m_bStopRequested = true;
    if (m_pUserDBService)
        m_pUserDBService->shutdownService();
}

void UserDbBackupThread::detach()
{
    requestStop();
    cutOff();
}

void UserDbBackupThread::cutOff() const
{
    {
        // First, and outside the service's lock: a signal under way ends
        // before the registry may go, and its slot may ask the job.
        std::lock_guard<std::recursive_mutex> lock(m_registryMutex);
        m_registry = nullptr;
    }
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    if (m_detached.load())
        return;
    // Under the lock, so run() either sees the flag or finds the service
    // already cut off.
    if (m_pUserDBService)
        m_pUserDBService->detachExtraction();
    m_detached.store(true);
}

bool UserDbBackupThread::threadEnded() const
{
    if (!isFinished() && isRunning())
        return false;
    // Pairs with the release at the end of run(): QThread's own locks are
    // invisible to ThreadSanitizer.
    USERDB_TSAN_ACQUIRE(this);
    return true;
}

bool UserDbBackupThread::hasEnded() const
{
    if (m_detached.load())
        return true;
    // Not QThread::isFinished(): the registry's finished() comes from run()
    // itself, and a slot that asks must hear that the job has ended.
    if (m_ended.load(std::memory_order_acquire))
        return true;
    {
        std::lock_guard<std::mutex> lock(m_serviceMutex);
        if (!m_bStopRequested || !m_stopAsked.hasExpired(DetachAfterMs))
            return false;
    }
    // The device holds the thread in a call that a cancel cannot reach;
    // the host is answered now, and the thread ends behind its back.
    Log("UserDbBackupThread", 1,
        "The stopped extraction of %s still waits on the device; it ends in the background",
        m_udid.toLocal8Bit().constData());
    cutOff();
    return true;
}

int UserDbBackupThread::result() const
{
    // A detached job's own figures are its thread's until that ends.
    return m_detached.load() ? int(EX_CANCELED) : m_result;
}

bool UserDbBackupThread::passwordRestored() const
{
    // While a detached thread may still be setting the password back, the
    // record that a switch leaves until the password is back tells.
    if (m_detached.load())
        return !UserDatabaseService::isBackupEncryptionLeftOff(m_udid);
    return m_passwordRestored;
}

QStringList UserDbBackupThread::unstoredFiles() const
{
    if (!hasEnded() || m_detached.load())
        return QStringList();
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    return m_pUserDBService ? m_pUserDBService->unstoredFiles() : QStringList();
}

AttachmentReport UserDbBackupThread::attachmentReport() const
{
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    return m_pUserDBService ? m_pUserDBService->attachmentReport() : AttachmentReport();
}

QStringList UserDbBackupThread::categoriesNotOnDevice() const
{
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    return m_pUserDBService ? m_pUserDBService->categoriesNotOnDevice() : QStringList();
}

ExtractionProgress UserDbBackupThread::extractionProgress() const
{
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    return m_pUserDBService ? m_pUserDBService->extractionProgress() : ExtractionProgress();
}

bool UserDbBackupThread::lastBackupWasIncremental() const
{
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    return m_pUserDBService && m_pUserDBService->lastBackupWasIncremental();
}

qint64 UserDbBackupThread::lastBackupBytesReceived() const
{
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    return m_pUserDBService ? m_pUserDBService->lastBackupBytesReceived() : -1;
}

bool UserDbBackupThread::waitForPredecessor()
{
    if (!m_predecessor)
        return true;
    if (!m_predecessor->threadEnded())
        Log("UserDbBackupThread", 2,
            "An earlier extraction of this device is still ending; this one waits for it");
    for (;;) {
        if (m_predecessor->threadEnded())
            break;
        {
            std::lock_guard<std::mutex> lock(m_serviceMutex);
            if (m_bStopRequested)
                return false;
        }
        m_predecessor->wait(50);
    }
    m_predecessor.reset();
    return true;
}

void UserDbBackupThread::run()
{
    if (!waitForPredecessor()) {
        m_result = EX_CANCELED;
        userdb::wipe(&m_password);
        USERDB_TSAN_RELEASE(this);
        return;
    }
    UserDatabaseService *service = new UserDatabaseService(m_udid);
    bool stopped = false;
    {
        std::lock_guard<std::mutex> lock(m_serviceMutex);
        m_pUserDBService = service;
        stopped = m_bStopRequested;
    }
    Log("UserDbBackupThread", 1, "UserDbBackupThread init");
    {
        const QString udid = m_udid;
        // Direct: the registry re-emits on this thread, and the host's
        // connections to it decide where the slots run.
        QObject::connect(
            service, &UserDatabaseService::progressChanged, service,
            [this, udid](const ExtractionProgress &p) {
                toRegistry([&](UserDbHelper *r) { emit r->progressChanged(udid, p); });
            },
            Qt::DirectConnection);
        QObject::connect(
            service, &UserDatabaseService::categoryComplete, service,
            [this, udid](const QString &c) {
                toRegistry([&](UserDbHelper *r) { emit r->categoryComplete(udid, c); });
            },
            Qt::DirectConnection);
        QObject::connect(
            service, &UserDatabaseService::categoryNotOnDevice, service,
            [this, udid](const QString &c) {
                toRegistry([&](UserDbHelper *r) { emit r->categoryNotOnDevice(udid, c); });
            },
            Qt::DirectConnection);
        QObject::connect(
            service, &UserDatabaseService::userActionRequested, service,
            [this, udid](const QString &a) {
                toRegistry([&](UserDbHelper *r) { emit r->userActionRequested(udid, a); });
            },
            Qt::DirectConnection);
    }
    service->setEncryptedBackups(m_encryptedBackups);
    service->setWantedFilesOnly(m_bWantedFilesOnly);
    service->setForceFullBackup(m_bForceFullBackup);
    // A stopped job does not contact the device at all: the file relay's
    // lockdown calls could hold it as long as any.
    if (!stopped)
        service->startService();
    {
        // startService() clears the stop flag and joins the service to the
        // host; a stop or detach asked for before or while it ran must still
        // hold before the device is asked.
        std::lock_guard<std::mutex> lock(m_serviceMutex);
        if (m_bStopRequested)
            service->shutdownService();
        if (m_detached.load())
            service->detachExtraction();
    }
    m_result = service->extractAllDb(m_password, m_dstDir, m_backupDir, m_bForce);
    m_passwordRestored = service->isPasswordRestored();
    m_passwordGiven = !m_password.isEmpty();
    // The job has no further use for the secret.
    userdb::wipe(&m_password);
    m_ended.store(true, std::memory_order_release);
    toRegistry([this](UserDbHelper *r) { emit r->finished(m_udid, m_result); });
    // Pairs with the acquire after wait() in the destructor: QThread's own
    // locks are invisible to ThreadSanitizer.
    USERDB_TSAN_RELEASE(this);
}
