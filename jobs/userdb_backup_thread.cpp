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

void UserDbBackupThread::requestStop()
{
    std::lock_guard<std::mutex> lock(m_serviceMutex);
    m_bStopRequested = true;
    if (m_pUserDBService)
        m_pUserDBService->shutdownService();
}

bool UserDbBackupThread::hasEnded() const
{
    // Not QThread::isFinished(): the registry's finished() comes from run()
    // itself, and a slot that asks must hear that the job has ended.
    return m_ended.load(std::memory_order_acquire);
}

int UserDbBackupThread::result() const
{
    return m_result;
}

bool UserDbBackupThread::passwordRestored() const
{
    return m_passwordRestored;
}

QStringList UserDbBackupThread::unstoredFiles() const
{
    if (!hasEnded())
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

void UserDbBackupThread::run()
{
    UserDatabaseService *service = new UserDatabaseService(m_udid);
    {
        std::lock_guard<std::mutex> lock(m_serviceMutex);
        m_pUserDBService = service;
    }
    Log("UserDbBackupThread", 1, "UserDbBackupThread init");
    if (UserDbHelper *registry = m_registry) {
        const QString udid = m_udid;
        // Direct: the registry re-emits on this thread, and the host's
        // connections to it decide where the slots run.
        QObject::connect(
            service, &UserDatabaseService::progressChanged, service,
            [registry, udid](const ExtractionProgress &p) {
                emit registry->progressChanged(udid, p);
            },
            Qt::DirectConnection);
        QObject::connect(
            service, &UserDatabaseService::categoryComplete, service,
            [registry, udid](const QString &c) { emit registry->categoryComplete(udid, c); },
            Qt::DirectConnection);
        QObject::connect(
            service, &UserDatabaseService::categoryNotOnDevice, service,
            [registry, udid](const QString &c) { emit registry->categoryNotOnDevice(udid, c); },
            Qt::DirectConnection);
        QObject::connect(
            service, &UserDatabaseService::userActionRequested, service,
            [registry, udid](const QString &a) { emit registry->userActionRequested(udid, a); },
            Qt::DirectConnection);
    }
    service->setEncryptedBackups(m_encryptedBackups);
    service->setWantedFilesOnly(m_bWantedFilesOnly);
    service->startService();
    {
        // startService() clears the stop flag; a stop asked for before or
        // while it ran must still end this job before the device is asked.
        std::lock_guard<std::mutex> lock(m_serviceMutex);
        if (m_bStopRequested)
            service->shutdownService();
    }
    m_result = service->extractAllDb(m_password, m_dstDir, m_backupDir, m_bForce);
    m_passwordRestored = service->isPasswordRestored();
    m_passwordGiven = !m_password.isEmpty();
    // The job has no further use for the secret.
    userdb::wipe(&m_password);
    m_ended.store(true, std::memory_order_release);
    if (m_registry)
        emit m_registry->finished(m_udid, m_result);
    // Pairs with the acquire after wait() in the destructor: QThread's own
    // locks are invisible to ThreadSanitizer.
    USERDB_TSAN_RELEASE(this);
}
