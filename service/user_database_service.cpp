#include "service/user_database_service.h"
#include "service/user_database_service_p.h"

#include "platform/backup/backup_crypto_p.h"
#include "platform/backup/earlier_backup_p.h"
#include "platform/categories_p.h"
#include "platform/device_list.h"
#include "platform/device_service.h"
#include "platform/log.h"
#include "platform/sql_utils_p.h"
#include "platform/tsan_p.h"
#include "receiver/backup_receiver.h"
#include "service/backup_encryption_off_p.h"
#include "service/backup_folder_extraction_p.h"
#include "service/encrypted_backup_writer_p.h"
#include "service/extraction_lock_p.h"
#include "service/extraction_records_p.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <condition_variable>
#include <functional>
#include <thread>

using userdb::ExtractionRecord;
using userdb::MutexLocker;
using userdb::SemaphoreLocker;

namespace {

// One extraction at a time in the whole process, whatever the device: the
// backup of a second device waits until the first has been delivered.
QMutex s_extractMutex;

// How often progressChanged() comes at most while files arrive, and at
// least while the device is quiet.
const qint64 ProgressIntervalMs = 200;
const auto HeartbeatInterval = std::chrono::seconds(1);

// Holds the process-wide extraction turn. A stop while it waits for the
// turn ends the wait: a cancelled job queued behind another device's backup
// must not wait for that backup to end.
class ExtractionTurn
{
public:
    ExtractionTurn() = default;
    ~ExtractionTurn()
    {
        if (m_held) {
            USERDB_TSAN_RELEASE(&s_extractMutex);
            s_extractMutex.unlock();
        }
    }
    // False, without the turn, once stop is set.
    bool take(const std::atomic<bool> &stop, const std::function<void()> &waiting)
    {
        bool told = false;
        while (!s_extractMutex.tryLock(50)) {
            if (stop.load())
                return false;
            if (!told && waiting)
                waiting();
            told = true;
        }
        USERDB_TSAN_ACQUIRE(&s_extractMutex);
        m_held = true;
        return true;
    }

private:
    Q_DISABLE_COPY(ExtractionTurn)
    bool m_held = false;
};

// Calls beat about every HeartbeatInterval on a thread of its own while it
// lives: the stall's clock grows while the extraction's thread waits on a
// quiet device, and only another thread can tell of it.
class Heartbeat
{
public:
    explicit Heartbeat(std::function<void()> beat)
        : m_thread([this, beat = std::move(beat)] {
              std::unique_lock<std::mutex> lock(m_mutex);
              while (!m_cond.wait_for(lock, HeartbeatInterval, [this] { return m_stop; })) {
                  lock.unlock();
                  beat();
                  lock.lock();
              }
          })
    { }
    ~Heartbeat()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_cond.notify_all();
        m_thread.join();
    }

private:
    Q_DISABLE_COPY(Heartbeat)
    std::mutex m_mutex; // guards m_stop
    std::condition_variable m_cond;
    bool m_stop = false;
    std::thread m_thread; // last: starts once the members above exist
};

// The iOS version the device reports, empty when it cannot be asked.
QString productVersion(const QString &udid)
{
    userdb::DeviceInfo device;
    return userdb::findDevice(udid, &device) ? device.productVersion : QString();
}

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

// An encrypted backup's folder is checked only as it is decrypted: one that
// lacks a file the extraction wants, or holds it damaged, is not built on
// again, or the next backup would lack the same file, the device thinking
// the host holds it.
void distrustIfIncomplete(const QString &deviceBackup, const QString &udid,
                          const UserDBBackupCB *receiver)
{
    QString first;
    int count = 0;
    for (const UnstoredFile &file : receiver->unstoredFileCauses()) {
        if (file.cause != UnstoredFile::Cause::AbsentFromBackup
            && file.cause != UnstoredFile::Cause::DamagedInBackup
            && file.cause != UnstoredFile::Cause::NotDecrypted)
            continue;
        if (count++ == 0)
            first = file.devicePath;
    }
    if (count == 0)
        return;
    const userdb::EarlierBackup kept(deviceBackup, udid);
    if (!kept.breakSeal()) {
        Log("DBSER", 2, "Can not mark the backup folder as incomplete; remove %s",
            deviceBackup.toLocal8Bit().constData());
        return;
    }
    Log("DBSER", 1,
        "The backup folder lacks %d wanted files or holds them damaged (%s first): the next "
        "backup of the device is a full one",
        count, first.toLocal8Bit().constData());
}

// A new backup into the folder replaces the one that waited there for its
// password, whichever way it is made: left behind, the mark would make a
// later run take the new backup for the waiting one and skip the device.
// False, logged, when the mark stays.
bool endWaitForPassword(const QString &folder)
{
    const QString mark = awaitingPasswordMark(folder);
    if (!QFileInfo(mark).isFile() || QFile::remove(mark))
        return true;
    Log("DBSER", 2,
        "Can not remove %s, which marks the backup there as kept for its password; remove it "
        "and run the extraction again",
        mark.toLocal8Bit().constData());
    return false;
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

void UserDatabaseService::setForceFullBackup(bool on)
{
    d->m_forceFullBackup.store(on);
}

bool UserDatabaseService::forceFullBackup() const
{
    return d->m_forceFullBackup.load();
}

bool UserDatabaseService::lastBackupWasIncremental() const
{
    return d->m_lastIncremental.load();
}

qint64 UserDatabaseService::lastBackupBytesReceived() const
{
    return d->m_lastBytesReceived.load();
}

void UserDatabaseService::setAcceptUncheckedPassword(bool on)
{
    d->m_acceptUncheckedPassword.store(on);
}

bool UserDatabaseService::acceptsUncheckedPassword() const
{
    return d->m_acceptUncheckedPassword.load();
}

bool UserDatabaseService::isWantedFilesOnlyBackup(const QString &backupDir, const QString &udid)
{
    return ExtractionRecord::wantedFilesOnly(backupDir, udid).isPresent();
}

bool UserDatabaseService::holdsBackupAwaitingPassword(const QString &backupDir, const QString &udid)
{
    return ::holdsBackupAwaitingPassword(backupDir + QLatin1Char('/') + udid);
}

QStringList UserDatabaseService::damagedDatabases(const QString &outDir)
{
    QStringList damaged;
    for (const userdb::Category &category : userdb::Categories::All) {
        for (const userdb::CategoryStore &store : category.stores()) {
            const QString path =
                category.outputFolder(outDir) + QLatin1Char('/') + QLatin1String(store.fileName);
            if (!QFileInfo(path).isFile())
                continue;
            QString error;
            bool notChecked = false;
            if (!SqlUtils::quickCheck(path, &error, &notChecked) && !notChecked)
                damaged.append(
                    QStringLiteral("%1/%2: %3")
                        .arg(QLatin1String(category.name), QLatin1String(store.fileName), error));
        }
    }
    return damaged;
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
        d->resetRelay();
        d->m_progress.start();
    }
    EX_RET result = EX_FAILED;
    {
        const ThreadLogScope watchLog(&d->m_progress);
        const Heartbeat heartbeat([this] { d->m_progress.tick(); });
        if (backupFolder.isEmpty() || dstDir.isEmpty())
            Log("DBSER", 2, "No backup or output folder given");
        else
            result = userdb::extractBackupFolder(
                backupFolder, password, dstDir, receiver, d->m_bQuit, userdb::KeptFiles::All,
                [this](const QString &devicePath, qint64 bytes) {
                    d->m_progress.fileStored(devicePath, bytes);
                },
                d->openingStep(password));
        if (result == EX_SUCCESS)
            d->noteAbsentCategories();
    }
    if (result != EX_SUCCESS)
        Log("DBSER", 0, "Can not extract contact database");
    d->m_progress.finish();
    const EX_RET answer = d->m_bQuit.load() ? EX_CANCELED : result;
    emit finished(answer);
    return answer;
}

UserDatabaseService::UserDatabaseService(const QString &udid)
    : d(new UserDatabaseServicePrivate(udid))
{
    qRegisterMetaType<ExtractionProgress>();
    d->m_progress.setRelay([this](const ExtractionProgress &now) { d->relay(this, now); });
}

void UserDatabaseServicePrivate::resetRelay()
{
    std::lock_guard<std::mutex> lock(m_relayMutex);
    m_relayed = ExtractionProgress();
    m_relayedAt.invalidate();
}

namespace {

// A copy that shares no string with the recorder's or the relay's state. A
// queued signal's copy is released inside Qt's own library, which
// ThreadSanitizer cannot see, so a string still shared with a long-lived
// copy here would be freed on this side without an order it can follow.
QString detached(const QString &text)
{
    return QString(text.unicode(), text.size());
}

QStringList detached(const QStringList &list)
{
    QStringList copy;
    for (const QString &text : list)
        copy.append(detached(text));
    return copy;
}

ExtractionProgress detached(const ExtractionProgress &progress)
{
    ExtractionProgress copy = progress;
    copy.currentFile = detached(progress.currentFile);
    copy.completeCategories = detached(progress.completeCategories);
    copy.attachments.missing = detached(progress.attachments.missing);
    copy.lastFailure = detached(progress.lastFailure);
    copy.userAction = detached(progress.userAction);
    copy.categoriesNotOnDevice = detached(progress.categoriesNotOnDevice);
    return copy;
}

} // namespace

void UserDatabaseServicePrivate::relay(UserDatabaseService *q, const ExtractionProgress &now)
{
    std::lock_guard<std::mutex> lock(m_relayMutex);
    const auto added = [](const QStringList &after, const QStringList &before) {
        QStringList names;
        for (const QString &name : after) {
            if (!before.contains(name))
                names.append(name);
        }
        return names;
    };
    const QStringList complete = added(now.completeCategories, m_relayed.completeCategories);
    const QStringList absent = added(now.categoriesNotOnDevice, m_relayed.categoriesNotOnDevice);
    const bool asks = !now.userAction.isEmpty() && now.userAction != m_relayed.userAction;
    const bool changed = !complete.isEmpty() || !absent.isEmpty()
        || now.userAction != m_relayed.userAction || now.phase != m_relayed.phase
        || now.running != m_relayed.running;
    if (!changed && m_relayedAt.isValid() && m_relayedAt.elapsed() < ProgressIntervalMs)
        return;
    m_relayed = detached(now);
    m_relayedAt.start();
    emit q->progressChanged(detached(now));
    for (const QString &category : complete)
        emit q->categoryComplete(detached(category));
    for (const QString &category : absent)
        emit q->categoryNotOnDevice(detached(category));
    if (asks)
        emit q->userActionRequested(detached(now.userAction));
}

void UserDatabaseServicePrivate::noteAbsentCategories()
{
    // The receiver knows by now what the device holds; the hosts hear it
    // with the next progress.
    m_progress.refresh();
}

userdb::OpeningStep UserDatabaseServicePrivate::openingStep(const QString &password)
{
    // Only a password makes the opening slow: its key derivation.
    if (password.isEmpty())
        return [this](bool) { m_progress.setPhase(ExtractionProgress::Phase::ReadingBackup); };
    return [this](bool open) {
        m_progress.setPhase(open ? ExtractionProgress::Phase::ReadingBackup
                                 : ExtractionProgress::Phase::CheckingPassword);
    };
}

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

bool UserDatabaseService::isOnDevice(const QString &category) const
{
    MutexLocker lock(&d->m_pointerMutex);
    return !d->m_pBackupCB || d->m_pBackupCB->isCategoryOnDevice(category);
}

QStringList UserDatabaseService::categoriesNotOnDevice() const
{
    MutexLocker lock(&d->m_pointerMutex);
    return d->m_pBackupCB ? d->m_pBackupCB->categoriesNotOnDevice() : QStringList();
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
        d->resetRelay();
        d->m_progress.start();
    }
    d->m_lastIncremental.store(false);
    d->m_lastBytesReceived.store(-1);
    EX_RET result;
    {
        // The extraction's own failures and requests to the user are logged
        // on this thread.
        const ThreadLogScope watchLog(&d->m_progress);
        const Heartbeat heartbeat([this] { d->m_progress.tick(); });
        result = extractUserDB(password, dstDir, backupDir, force);
    }
    if (result != EX_SUCCESS)
        Log("DBSER", 0, "Can not extract contact database");
    d->m_progress.finish();
    const EX_RET answer = d->m_bQuit.load() ? EX_CANCELED : result;
    emit finished(answer);
    return answer;
}

EX_RET UserDatabaseService::extractUserDB(const QString &password, const QString &dstDir,
                                          const QString &backupDir, bool force)
{
    ExtractionTurn turn;
    // A stop that came while this extraction waited its turn: nobody wants
    // the backup any more, so the device is not even contacted.
    if (!turn.take(d->m_bQuit,
                   [this] { d->m_progress.setPhase(ExtractionProgress::Phase::Waiting); }))
        return EX_CANCELED;
    d->m_progress.setPhase(ExtractionProgress::Phase::Starting);
    d->m_passwordRestored.store(true);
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
        const EX_RET takenOver =
            encryptionOff.takeOverLeftOff(backup, password, d->m_acceptUncheckedPassword.load());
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
        && ::holdsBackupAwaitingPassword(backupDir + QLatin1Char('/') + d->m_udid)) {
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
    userdb::EncryptedBackupWriter writer(request.wantedOnly ? receiver : nullptr);
    if (!endWaitForPassword(request.backupDir + QLatin1Char('/') + m_udid))
        return EX_FAILED;
    // The backup's files and the device's figure count as in any backup,
    // though the files are kept as sent.
    m_progress.setReceiver(&writer);
    bool forceFull = m_forceFullBackup.load();
    // The backend cannot read an encrypted folder's manifest, so it cannot
    // see that the folder lacks the files an earlier extraction dropped.
    if (!forceFull && !request.wantedOnly
        && ExtractionRecord::wantedFilesOnly(request.backupDir, m_udid).isPresent()) {
        Log("DBSER", 1,
            "The earlier encrypted backup keeps the wanted files only, and this extraction keeps "
            "every file: it asks for a full backup");
        forceFull = true;
    }
    backup->setForceFullBackup(forceFull);
    m_progress.setPhase(ExtractionProgress::Phase::Backup);
    const int made = backup->startEncryptedBackup(request.backupDir, &m_progress);
    m_lastIncremental.store(made == userdb::DeviceOk && backup->lastBackupWasIncremental());
    m_lastBytesReceived.store(backup->lastBackupBytesReceived());
    m_progress.setReceiver(receiver);
    if (made != userdb::DeviceOk) {
        if (made == userdb::DeviceUnsupported)
            Log("DBSER", 2,
                "This device cannot hand over its encrypted backup for decryption on the host; "
                "switch its backup encryption off for the backup instead");
        else
            Log("DBSER", 2, "The encrypted backup failed: %s",
                userdb::deviceErrorText(made).toLocal8Bit().constData());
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
    if (!endWaitForPassword(request.backupDir + QLatin1Char('/') + m_udid)) {
        encryptionOff.setBack();
        return EX_FAILED;
    }
    backup->setForceFullBackup(m_forceFullBackup.load());
    m_progress.setPhase(ExtractionProgress::Phase::Backup);
    const int backupResult = backup->startBackup(request.backupDir, &m_progress);
    m_lastIncremental.store(backupResult == userdb::DeviceOk && backup->lastBackupWasIncremental());
    m_lastBytesReceived.store(backup->lastBackupBytesReceived());
    if (backupResult == userdb::DeviceOk) {
        // A device that could not be asked: the backup's Info.plist tells.
        if (version.isEmpty())
            receiver->onBackupStart(
                userdb::backupProductVersion(request.backupDir + QLatin1Char('/') + m_udid));
        receiver->onBackupEnd();
    }
    encryptionOff.setBack();

    // The device's own line said what happened first; this one is what the
    // user reads last.
    if (backupResult == userdb::DeviceGone)
        Log("DBSER", 2,
            "The device was disconnected during the backup: connect it again and run the "
            "extraction again");
    if (backupResult == userdb::DeviceNeedsPassword && request.password.isEmpty())
        return EX_NEED_PASSWORD;
    if (backupResult != userdb::DeviceOk)
        return EX_FAILED;
    markBackupKind(request.backupDir, request.wantedOnly);
    // The backup went on to its end so that everything else arrived; a file
    // missing from the output tree still fails the extraction, and the
    // output is not marked complete.
    if (userdb::failsOnUnstored(receiver))
        return EX_FAILED;
    noteAbsentCategories();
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
        Log("DBSER", 0, "connect answered %d", connected);
        Log("DBSER", 2, "Can not connect to the backup service of the device: %s",
            userdb::deviceErrorText(connected).toLocal8Bit().constData());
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

bool UserDatabaseService::canCheckLeftOffPassword(const QString &udid)
{
    return userdb::BackupEncryptionOff::canCheckLeftOff(udid);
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
        dropUnwanted ? userdb::KeptFiles::Wanted : userdb::KeptFiles::All, userdb::StoredFile(),
        openingStep(request.password));
    if (result == EX_FAILED)
        ::distrustIfIncomplete(deviceBackup, m_udid, receiver);
    const QString mark = awaitingPasswordMark(deviceBackup);
    if (result == EX_NEED_PASSWORD) {
        QFile file(mark);
        if (!file.open(QIODevice::WriteOnly))
            Log("DBSER", 1, "Can not mark the encrypted backup as kept for its password: %s",
                file.errorString().toLocal8Bit().constData());
    } else {
        QFile::remove(mark);
    }
    if (result == EX_SUCCESS) {
        noteAbsentCategories();
        markComplete(request.completion);
    }
    return result;
}
