#include "jobs/userdb_backup_thread_p.h"

#include "platform/log.h"
#include "platform/secret_wipe_p.h"
#include "platform/tsan_p.h"
#include "service/user_database_service.h"

UserDbBackupThread::UserDbBackupThread() : QThread(nullptr) { }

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
    if (!isFinished())
        return false;
    // Pairs with the release at the end of run(): QThread's own locks are
    // invisible to ThreadSanitizer.
    USERDB_TSAN_ACQUIRE(this);
    return true;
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
    USERDB_TSAN_RELEASE(this);
}
