#include "service/user_database_service.h"
#include "service/user_database_service_p.h"

#include "platform/backup/backup_crypto_p.h"
#include "platform/device_list.h"
#include "platform/device_service.h"
#include "platform/log.h"
#include "platform/tsan_p.h"
#include "receiver/backup_receiver.h"
#include "service/backup_encryption_off_p.h"
#include "service/backup_folder_extraction_p.h"
#include "service/extraction_lock_p.h"
#include "service/extraction_records_p.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

using userdb::ExtractionRecord;
using userdb::MutexLocker;
using userdb::SemaphoreLocker;

namespace {

// One extraction at a time in the whole process, whatever the device: the
// backup of a second device waits until the first has been delivered.
QMutex s_extractMutex;

// The iOS version the device reports, empty when it cannot be asked.
QString productVersion(const QString &udid)
{
    userdb::DeviceInfo device;
    return userdb::findDevice(udid, &device) ? device.productVersion : QString();
}

// Keeps an encrypted backup as the device sends it: every file at its local
// path in the backup folder, nothing copied anywhere, since its bytes are
// ciphertext until the whole backup is there to be decrypted.
// With wants set (the extraction keeps the wanted files only), a file the
// extraction's receiver has no use for is not kept: a backend that can tell
// where a file comes from leaves it unwritten, and one that names it at its
// begin gets FileSkipped.
class EncryptedBackupWriter : public UserDBBackupCB
{
public:
    explicit EncryptedBackupWriter(UserDBBackupCB *wants) : m_wants(wants) { }
    QString targetPath(const QString &) override { return QString(); }
    bool shouldSkip(const QString &, const QString &) override { return false; }
    // A file the backend has put in place already is just what is wanted.
    bool takesPlacedFiles() const override { return true; }
    int onFilePlaced(const QString &, const QString &) override { return FileAccepted; }
    bool dropsUnseen(const QString &devicePath) override
    {
        return m_wants && !devicePath.isEmpty() && m_wants->dropsUnseen(devicePath);
    }
    bool dropsUnseenFiles() const override { return m_wants && m_wants->dropsUnseenFiles(); }
    int onFileBegin(const QString &devicePath, const QString &localPath) override
    {
        if (dropsUnseen(devicePath))
            return FileSkipped;
        return UserDBBackupCB::onFileBegin(devicePath, localPath);
    }

private:
    UserDBBackupCB *const m_wants;
};

// Left in a device's backup folder when its encrypted backup was made but
// the password given could not open it: only such a backup is decrypted
// again instead of being made anew, so a retry with the right password needs
// no new backup while an older backup is never taken for a new one.
QString awaitingPasswordMark(const QString &deviceBackup)
{
    return deviceBackup + QLatin1String("/.userdb-awaiting-password");
}

// Whether folder holds a finished backup (its manifest appears only once
// the last file is in) that waits for its password.
bool holdsBackupAwaitingPassword(const QString &folder)
{
    return QFileInfo(folder + QLatin1String("/Manifest.db")).isFile()
        && QFileInfo(awaitingPasswordMark(folder)).isFile();
}

} // namespace

void UserDatabaseService::setEncryptedBackups(EncryptedBackups how)
{
    d->m_encryptedBackups.store(int(how));
}

UserDatabaseService::EncryptedBackups UserDatabaseService::encryptedBackups() const
{
    return EncryptedBackups(d->m_encryptedBackups.load());
}

void UserDatabaseService::setWantedFilesOnly(bool on)
{
    d->m_wantedFilesOnly.store(on);
}

bool UserDatabaseService::wantedFilesOnly() const
{
    return d->m_wantedFilesOnly.load();
}

bool UserDatabaseService::isWantedFilesOnlyBackup(const QString &backupDir, const QString &udid)
{
    return ExtractionRecord::wantedFilesOnly(backupDir, udid).isPresent();
}

EX_RET UserDatabaseService::extractFromBackup(const QString &password, const QString &backupFolder,
                                              const QString &dstDir)
{
    SemaphoreLocker hold(&d->m_semaphore);
    AllDBBackupCB *receiver = new AllDBBackupCB;
    {
        MutexLocker lock(&d->m_pointerMutex);
        delete d->m_pBackupCB;
        d->m_pBackupCB = receiver;
        d->m_progress.setReceiver(receiver);
        d->m_progress.start();
    }
    EX_RET result = EX_FAILED;
    {
        const ThreadLogScope watchLog(&d->m_progress);
        if (backupFolder.isEmpty() || dstDir.isEmpty())
            Log("DBSER", 2, "No backup or output folder given");
        else
            result = userdb::extractBackupFolder(backupFolder, password, dstDir, receiver,
                                                 d->m_bQuit, userdb::KeptFiles::All,
                                                 [this](const QString &devicePath, qint64 bytes) {
                                                     d->m_progress.fileStored(devicePath, bytes);
                                                 });
    }
    if (result != EX_SUCCESS)
        Log("DBSER", 0, "Can not extract contact database");
    d->m_progress.finish();
    return d->m_bQuit.load() ? EX_CANCELED : result;
}

UserDatabaseService::UserDatabaseService(const QString &udid)
    : d(new UserDatabaseServicePrivate(udid))
{ }

UserDatabaseService::~UserDatabaseService()
{
    Log("USERDB", 1, "des-construct");
    d->m_bQuit.store(true);
    d->cancelBackup();
    {
        SemaphoreLocker hold(&d->m_semaphore);
        delete d->m_pFileRelay;
        d->m_pFileRelay = nullptr;
        MutexLocker lock(&d->m_pointerMutex);
        delete d->m_pBackup;
        d->m_pBackup = nullptr;
    }
    {
        MutexLocker lock(&d->m_pointerMutex);
        delete d->m_pBackupCB;
        d->m_pBackupCB = nullptr;
    }
    delete d;
    d = nullptr;
    Log("USERDB", 1, "finished");
}

void UserDatabaseServicePrivate::cancelBackup()
{
    MutexLocker lock(&m_pointerMutex);
    if (m_pBackup)
        m_pBackup->cancel();
}

bool UserDatabaseService::startService()
{
    d->m_bQuit.store(true);
    d->cancelBackup();
    SemaphoreLocker hold(&d->m_semaphore);
    d->m_bQuit.store(false);
    d->m_progress.setDetached(false);
    delete d->m_pFileRelay;
    d->m_pFileRelay = new DeviceFileRelayService;
    if (d->m_pFileRelay->connect(d->m_udid.toUtf8().constData(), false) != userdb::DeviceOk) {
        // Not fatal: only a later download needs the file relay.
        delete d->m_pFileRelay;
        d->m_pFileRelay = nullptr;
    }
    return true;
}

bool UserDatabaseService::shutdownService()
{
    d->m_bQuit.store(true);
    d->cancelBackup();
    return true;
}

void UserDatabaseService::detachExtraction()
{
    // A stop already asked for has reached the backup; a second cancel
    // would only wait out the backend's grace again.
    if (!d->m_bQuit.exchange(true))
        d->cancelBackup();
    d->m_progress.setDetached(true);
}

int UserDatabaseService::progress(int percent)
{
    Q_UNUSED(percent);
    return d->m_bQuit.load() ? ProgressStopRequested : ProgressGoesOn;
}

bool UserDatabaseService::isStopRequested() const
{
    return d->m_bQuit.load();
}

bool UserDatabaseService::checkFinished(const QString &category) const
{
    MutexLocker lock(&d->m_pointerMutex);
    return d->m_pBackupCB && d->m_pBackupCB->isCategoryFinished(category);
}

QStringList UserDatabaseService::unstoredFiles() const
{
    MutexLocker lock(&d->m_pointerMutex);
    return d->m_pBackupCB ? d->m_pBackupCB->unstoredFiles() : QStringList();
}

QVector<UnstoredFile> UserDatabaseService::unstoredFileCauses() const
{
    MutexLocker lock(&d->m_pointerMutex);
    return d->m_pBackupCB ? d->m_pBackupCB->unstoredFileCauses() : QVector<UnstoredFile>();
}

AttachmentReport UserDatabaseService::attachmentReport() const
{
    MutexLocker lock(&d->m_pointerMutex);
    return d->m_pBackupCB ? d->m_pBackupCB->attachmentReport() : AttachmentReport();
}

ExtractionProgress UserDatabaseService::extractionProgress() const
{
    MutexLocker lock(&d->m_pointerMutex);
    return d->m_progress.snapshot(d->m_pBackupCB);
}

void UserDatabaseService::setProgressObserver(ExtractionObserver *observer)
{
    d->m_progress.setObserver(observer);
}

EX_RET UserDatabaseService::extractAllDb(const QString &password, const QString &dstDir,
                                         const QString &backupDir, bool force)
{
    // The answer is settled while the semaphore is held: once it is
    // released, a destructor waiting on another thread may free d, and a
    // startService() may clear the stop flag of the cancel it caused.
    SemaphoreLocker hold(&d->m_semaphore);
    {
        MutexLocker lock(&d->m_pointerMutex);
        delete d->m_pBackupCB;
        d->m_pBackupCB = new AllDBBackupCB;
        d->m_progress.setReceiver(d->m_pBackupCB);
        d->m_progress.start();
    }
    EX_RET result;
    {
        // The extraction's own failures and requests to the user are logged
        // on this thread.
        const ThreadLogScope watchLog(&d->m_progress);
        result = extractUserDB(password, dstDir, backupDir, force);
    }
    if (result != EX_SUCCESS)
        Log("DBSER", 0, "Can not extract contact database");
    d->m_progress.finish();
    return d->m_bQuit.load() ? EX_CANCELED : result;
}

EX_RET UserDatabaseService::extractUserDB(const QString &password, const QString &dstDir,
                                          const QString &backupDir, bool force)
{
    MutexLocker extracting(&s_extractMutex);
    d->m_passwordRestored.store(true);

    // A stop that came while this extraction waited its turn: nobody wants
    // the backup any more, so the device is not even contacted.
    if (d->m_bQuit.load())
        return EX_CANCELED;
    // An empty folder would turn the reuse markers into "/var" and "/UDID"
    // and put the output tree at the file-system root.
    if (dstDir.isEmpty() || backupDir.isEmpty()) {
        Log("DBSER", 2, "No output or backup folder given");
        return EX_FAILED;
    }
    userdb::ExtractionLock running(d->m_udid);
    if (!d->lock(running))
        return EX_FAILED;
    const ExtractionRequest request {password,
                                     dstDir,
                                     backupDir,
                                     force,
                                     encryptedBackups() == EncryptedBackups::DecryptOnHost,
                                     wantedFilesOnly(),
                                     ExtractionRecord::completion(dstDir, d->m_udid)};

    // Comes before the reuse rule: an earlier result must never hide a
    // device whose backups an interrupted extraction left unencrypted.
    DeviceBackupService *backup = nullptr;
    userdb::BackupEncryptionOff encryptionOff(d->m_udid, d->m_passwordRestored);
    if (encryptionOff.isLeftOff()) {
        backup = d->connectBackup();
        const EX_RET takenOver = encryptionOff.takeOverLeftOff(backup, password);
        if (takenOver != EX_SUCCESS)
            return takenOver;
    }
    if (!force && d->reusesEarlierResult(request))
        return EX_SUCCESS;
    if (!d->startAfresh(request))
        return EX_FAILED;
    // In host-side mode the encrypted backup that a wrong password stopped
    // is decrypted rather than made again; force makes a new one.
    if (request.decryptOnHost && !force && !encryptionOff.isSwitchedOff()
        && holdsBackupAwaitingPassword(backupDir + QLatin1Char('/') + d->m_udid)) {
        Log("DBSER", 1, "The encrypted backup kept for its password is decrypted");
        return d->extractKeptBackup(request);
    }
    if (!backup && !(backup = d->connectBackup()))
        return EX_FAILED;
    if (!encryptionOff.isSwitchedOff()
        && backup->changePassword(QString(), QString()) != userdb::DeviceOk) {
        if (password.isEmpty())
            return EX_NEED_PASSWORD;
        if (request.decryptOnHost)
            return d->extractEncryptedBackup(backup, request);
        // A cancelled backup would fail at once; the device's encryption is
        // better left untouched than switched off and back for nothing.
        if (d->m_bQuit.load())
            return EX_CANCELED;
        const EX_RET off = encryptionOff.switchOff(backup, password);
        if (off != EX_SUCCESS)
            return off;
    }
    return d->extractPlainBackup(backup, request, encryptionOff);
}

bool UserDatabaseServicePrivate::lock(userdb::ExtractionLock &running) const
{
    QString error;
    switch (running.tryLock(&error)) {
    case userdb::ExtractionLock::Result::Locked:
        return true;
    case userdb::ExtractionLock::Result::Held:
        Log("DBSER", 2,
            "Another extraction of this device is running (%s); try again once it has ended",
            error.toLocal8Bit().constData());
        return false;
    case userdb::ExtractionLock::Result::Unavailable:
        // Nothing worse than before the lock existed: go on without it.
        Log("DBSER", 1, "Can not tell whether another extraction of this device runs: %s",
            error.toLocal8Bit().constData());
        return true;
    }
    return true;
}

bool UserDatabaseServicePrivate::reusesEarlierResult(const ExtractionRequest &request)
{
    if (!request.completion.isPresent())
        return false;
    const bool outputHasVar = QFileInfo(request.dstDir + QLatin1String("/var")).isDir();
    if (!outputHasVar && !QFileInfo(request.backupDir + QLatin1Char('/') + m_udid).isDir())
        return false;
    Log("DBSER", 1, outputHasVar ? "var dir exist, so use it" : "udid dir exist, so use it");
    m_progress.setReused();
    return true;
}

bool UserDatabaseServicePrivate::startAfresh(const ExtractionRequest &request) const
{
    // From here on the folder holds work in progress, which no later run
    // may take for a result.
    QString error;
    if (request.completion.remove(&error))
        return true;
    Log("DBSER", 2, "Can not start the extraction: %s", error.toLocal8Bit().constData());
    return false;
}

EX_RET UserDatabaseServicePrivate::extractEncryptedBackup(DeviceBackupService *backup,
                                                          const ExtractionRequest &request)
{
    if (!userdb::backupcrypto::isAvailable()) {
        // A backup that could never be read is not worth making.
        Log("DBSER", 2,
            "The device's backups are encrypted, and this library was %s; switch its "
            "backup encryption off for the backup instead",
            userdb::backupcrypto::unavailableReason().toLocal8Bit().constData());
        return EX_FAILED;
    }
    // The probe before is all the device is asked about its encryption:
    // nothing on it changes.
    UserDBBackupCB *receiver = preparedReceiver(request.dstDir, request.wantedOnly);
    EncryptedBackupWriter writer(request.wantedOnly ? receiver : nullptr);
    // The backup's files and the device's figure count as in any backup,
    // though the files are kept as sent.
    m_progress.setReceiver(&writer);
    const int made = backup->startEncryptedBackup(request.backupDir, &m_progress);
    m_progress.setReceiver(receiver);
    if (made != userdb::DeviceOk) {
        if (made == userdb::DeviceUnsupported)
            Log("DBSER", 2,
                "This device cannot hand over its encrypted backup for decryption on the host; "
                "switch its backup encryption off for the backup instead");
        else
            Log("DBSER", 2, "The encrypted backup failed: %d", made);
        return m_bQuit.load() ? EX_CANCELED : EX_FAILED;
    }
    markBackupKind(request.backupDir, request.wantedOnly);
    return extractKeptBackup(request, request.wantedOnly);
}

EX_RET UserDatabaseServicePrivate::extractPlainBackup(DeviceBackupService *backup,
                                                      const ExtractionRequest &request,
                                                      userdb::BackupEncryptionOff &encryptionOff)
{
    UserDBBackupCB *receiver = preparedReceiver(request.dstDir, request.wantedOnly);
    const QString version = productVersion(m_udid);
    receiver->onBackupStart(version);
    m_progress.setReceiver(receiver);
    const int backupResult = backup->startBackup(request.backupDir, &m_progress);
    if (backupResult == userdb::DeviceOk) {
        // A device that could not be asked: the backup's Info.plist tells.
        if (version.isEmpty())
            receiver->onBackupStart(
                userdb::backupProductVersion(request.backupDir + QLatin1Char('/') + m_udid));
        receiver->onBackupEnd();
    }
    encryptionOff.setBack();

    if (backupResult == userdb::DeviceNeedsPassword && request.password.isEmpty())
        return EX_NEED_PASSWORD;
    if (backupResult != userdb::DeviceOk)
        return EX_FAILED;
    markBackupKind(request.backupDir, request.wantedOnly);
    // The backup went on to its end so that everything else arrived; a file
    // missing from the output tree still fails the extraction, and the
    // output is not marked complete.
    const int unstored = receiver->unstoredFiles().size();
    if (unstored != 0) {
        Log("DBSER", 2, "%d files could not be stored in the output folder", unstored);
        return EX_FAILED;
    }
    markComplete(request.completion);
    return EX_SUCCESS;
}

void UserDatabaseServicePrivate::markComplete(const ExtractionRecord &completion) const
{
    QString error;
    if (!completion.write(&error))
        Log("DBSER", 1, "Can not mark the output as complete, so it is not reused: %s",
            error.toLocal8Bit().constData());
}

DeviceBackupService *UserDatabaseServicePrivate::connectBackup()
{
    DeviceBackupService *backup = new DeviceBackupService;
    {
        MutexLocker lock(&m_pointerMutex);
        delete m_pBackup;
        m_pBackup = backup;
        // shutdownService() sets the flag before it looks for a backup to
        // cancel, so a stop that missed this object is seen here.
        if (m_bQuit.load())
            backup->cancel();
    }
    const QByteArray udid = m_udid.toUtf8();
    const int connected = backup->connect(udid.constData(), false);
    if (connected != userdb::DeviceOk) {
        Log("DBSER", 2, "Can not connect to the backup service of the device: %d", connected);
        return nullptr;
    }
    return backup;
}

UserDBBackupCB *UserDatabaseServicePrivate::preparedReceiver(const QString &dstDir, bool wantedOnly)
{
    UserDBBackupCB *receiver = m_pBackupCB;
    if (!receiver) {
        // Called by a subclass without extractAllDb(), which creates it.
        MutexLocker lock(&m_pointerMutex);
        receiver = m_pBackupCB = new AllDBBackupCB;
    }
    receiver->setOutputDir(dstDir);
    receiver->setWantedFilesOnly(wantedOnly);
    return receiver;
}

void UserDatabaseServicePrivate::markBackupKind(const QString &backupDir, bool wantedOnly) const
{
    const ExtractionRecord marker = ExtractionRecord::wantedFilesOnly(backupDir, m_udid);
    QString error;
    if (!wantedOnly) {
        if (!marker.remove(&error))
            Log("DBSER", 1, "Can not mark the backup folder as a whole backup: %s",
                error.toLocal8Bit().constData());
        return;
    }
    if (marker.write(&error))
        return;
    // Without its mark the folder would pass for a whole backup; without its
    // manifest it passes for none.
    Log("DBSER", 2,
        "Can not mark the backup folder as holding the wanted files only (%s), so "
        "its Manifest.db is removed",
        error.toLocal8Bit().constData());
    const QString folder = backupDir + QLatin1Char('/') + m_udid + QLatin1String("/Manifest.db");
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(folder + QLatin1String(suffix));
}

bool UserDatabaseService::isPasswordRestored() const
{
    return d->m_passwordRestored.load();
}

bool UserDatabaseService::isBackupEncryptionLeftOff(const QString &udid)
{
    return userdb::BackupEncryptionOff::isLeftOff(udid);
}

EX_RET UserDatabaseServicePrivate::extractKeptBackup(const ExtractionRequest &request,
                                                     bool dropUnwanted)
{
    UserDBBackupCB *current = nullptr;
    {
        MutexLocker lock(&m_pointerMutex);
        if (!m_pBackupCB)
            m_pBackupCB = new AllDBBackupCB;
        current = m_pBackupCB;
    }
    auto *receiver = dynamic_cast<AllDBBackupCB *>(current);
    if (!receiver) {
        Log("DBSER", 2, "The receiver cannot store the files of a kept backup");
        return EX_FAILED;
    }
    const QString deviceBackup = request.backupDir + QLatin1Char('/') + m_udid;
    const EX_RET result = userdb::extractBackupFolder(
        deviceBackup, request.password, request.dstDir, receiver, m_bQuit,
        dropUnwanted ? userdb::KeptFiles::Wanted : userdb::KeptFiles::All);
    const QString mark = awaitingPasswordMark(deviceBackup);
    if (result == EX_NEED_PASSWORD) {
        QFile file(mark);
        if (!file.open(QIODevice::WriteOnly))
            Log("DBSER", 1, "Can not mark the encrypted backup as kept for its password: %s",
                file.errorString().toLocal8Bit().constData());
    } else {
        QFile::remove(mark);
    }
    if (result == EX_SUCCESS)
        markComplete(request.completion);
    return result;
}
