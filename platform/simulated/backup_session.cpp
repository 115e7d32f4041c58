#include "platform/backup/backup_encryption_p.h"
#include "platform/backup/backup_format_p.h"
#include "platform/backup/earlier_backup_p.h"
#include "platform/backup/held_databases_p.h"
#include "platform/fs/host_fs_p.h"
#include "platform/log.h"
#include "platform/log_p.h"
#include "platform/plist/plist_p.h"
#include "platform/secret_wipe_p.h"
#include "platform/simulated/backup_manifest_p.h"
#include "platform/simulated/backup_session_p.h"
#include "platform/simulated/image_tree_p.h"
#include "platform/simulated/seeded_random_p.h"
#include "platform/user_action_text_p.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <bitset>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace userdb {

namespace {

const char Tag[] = "SIMDEV";
// Where the earlier backup waits while the next one is made; the same name
// as a real device's staging folder, so hosts that skip one skip both.
const char EarlierPrefix[] = ".userdb-staging-";
constexpr qint64 ChunkBytes = 64 * 1024;
constexpr int KeyBytes = 32;
// The protection classes of an encrypted backup's files and of its
// Manifest.db, as on a device.
constexpr quint32 FileClass = 3;
constexpr quint32 ManifestClass = 4;

QByteArray local8(const QString &text)
{
    return text.toLocal8Bit();
}

// The bytes a file of size plain bytes takes in the backup: an encrypted
// one is padded to the next whole block, a full block when it fills its last.
qint64 storedSize(qint64 plain, bool encrypted)
{
    constexpr qint64 Block = backupcrypto::CbcStream::BlockSize;
    return encrypted ? (plain / Block + 1) * Block : plain;
}

// The wrapped key that the earlier manifest records for fileId, when the
// device's file class key still opens it; empty otherwise.
QByteArray keptFileKey(const DeviceFileStates &earlier, const QString &fileId,
                       const QByteArray &fileClassKey)
{
    const QByteArray wrapped = earlier.wrappedKey(fileId);
    QByteArray key;
    if (wrapped.isEmpty() || !unwrapClassedKey(FileClass, fileClassKey, wrapped, &key))
        return QByteArray();
    wipe(&key);
    return wrapped;
}

// The files of the image in the order the settings ask for. Sorted and
// reverse walk the tree lazily; only a shuffle needs the whole list, kept
// as one block of UTF-8 paths (some 100 bytes a file).
class DeliveryOrder
{
public:
    // counted: the number of files is needed before the first is sent, so
    // the one walk of the tree is kept, not walked again to count it.
    DeliveryOrder(const SimulatedDeviceImage &image, bool counted)
        : m_root(image.rootPath()),
          m_walker(m_root, QStringLiteral("/"),
                   image.settings().order == SimulatedDeviceSettings::Order::Reverse
                       ? ImageTreeWalker::Order::Descending
                       : ImageTreeWalker::Order::Ascending,
                   false)
    {
        const bool shuffled = image.settings().order == SimulatedDeviceSettings::Order::Shuffle;
        if (!shuffled && !counted)
            return;
        m_listed = true;
        ImageTreeWalker::Entry entry;
        while (m_walker.next(&entry)) {
            m_offsets.push_back(m_paths.size());
            const QByteArray utf8 = entry.devicePath.toUtf8();
            m_paths.append(utf8.constData(), size_t(utf8.size()));
            m_paths.push_back('\0');
        }
        if (!shuffled)
            return;
        SeededRandom random(image.settings().shuffleSeed);
        for (size_t i = m_offsets.size(); i > 1; --i)
            std::swap(m_offsets[i - 1], m_offsets[size_t(random.bounded(i))]);
    }

    bool next(ImageTreeWalker::Entry *entry)
    {
        if (!m_listed)
            return m_walker.next(entry);
        if (m_index >= m_offsets.size())
            return false;
        entry->devicePath = QString::fromUtf8(m_paths.c_str() + m_offsets[m_index++]);
        entry->hostPath = m_root + entry->devicePath;
        entry->isDirectory = false;
        return true;
    }

    // The files to deliver; only when constructed counted.
    qint64 count() const { return qint64(m_offsets.size()); }

private:
    const QString m_root;
    ImageTreeWalker m_walker;
    bool m_listed = false; // the files are in m_paths, not left to m_walker
    std::string m_paths;
    std::vector<size_t> m_offsets;
    size_t m_index = 0;
};

} // namespace

SimulatedBackupSession::SimulatedBackupSession(const SimulatedDeviceImage &image) : m_image(image)
{ }

void SimulatedBackupSession::cancel()
{
    {
        // The flag is set under the mutex so that it cannot slip in between pause() testing it and
        // going to sleep, which would lose the wake-up and let the pause run its full length.
        std::lock_guard<std::mutex> lock(m_wakeMutex);
        m_canceled.store(true);
    }
    m_wake.notify_all();
}

// True when the whole time has passed, false when a cancel came before or during the wait. The
// predicate also sends spurious wake-ups back to waiting.
bool SimulatedBackupSession::pause(int ms)
{
    std::unique_lock<std::mutex> lock(m_wakeMutex);
    return !m_wake.wait_for(lock, std::chrono::milliseconds(ms),
                            [this] { return m_canceled.load(); });
}

int SimulatedBackupSession::canceled(qint64 delivered) const
{
    Log(Tag, 1, "Simulated device %s: backup canceled after %lld files",
        local8(m_image.udid()).constData(), delivered);
    return DeviceCanceled;
}

int SimulatedBackupSession::changePassword(const QString &oldPassword, const QString &newPassword)
{
    // Two empty passwords only ask whether one is set: DeviceWrongPassword means yes, DeviceOk
    // means no. A probe skips the delay and the forced answers.
    const bool probe = oldPassword.isEmpty() && newPassword.isEmpty();
    const SimulatedDeviceFaults &faults = m_image.settings().faults;
    // A copy, since the callback below may fill it from faults.setPassword. The logging afterwards
    // uses it to tell a forced answer from a real one.
    std::optional<int> forced = faults.changePassword;
    // A device takes its time over a change: a process killed meanwhile
    // leaves it unchanged. Not cut short by cancel(), which ends backups,
    // not password changes.
    if (!probe && faults.delayMsPerPasswordChange > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(faults.delayMsPerPasswordChange));
    QString error;
    const char *outcome = nullptr;
    const int answer = m_image.updateBackupPassword(
        [&](std::optional<BackupPasswordHash> *state) -> int {
            if (probe)
                return *state ? DeviceWrongPassword : DeviceOk;
            // Comes before the passwords are looked at, so the fault answers right and wrong ones
            // alike and leaves the state untouched.
            if (forced)
                return *forced;
            if (!*state) {
                // Encryption is off: there is no old password to give,
                // only a first one to set.
                if (!oldPassword.isEmpty())
                    return DeviceWrongPassword;
                // At this point the old password is empty and the call is no probe, so newPassword
                // cannot be empty. This fault concerns setting a first password only.
                if (faults.setPassword) {
                    forced = faults.setPassword;
                    return *forced;
                }
                *state =
                    BackupPasswordHash::fromPassword(newPassword, m_image.settings().keyRounds);
                outcome = "backup encryption switched on";
                return DeviceOk;
            }
            // Encryption is on: removing or changing needs the password,
            // and setting a first one is refused.
            if (oldPassword.isEmpty() || !(*state)->matches(oldPassword))
                return DeviceWrongPassword;
            if (newPassword.isEmpty()) {
                state->reset();
                outcome = "backup encryption switched off";
            } else {
                *state =
                    BackupPasswordHash::fromPassword(newPassword, m_image.settings().keyRounds);
                outcome = "backup password changed";
            }
            return DeviceOk;
        },
        DeviceIoError, &error);
    const QByteArray udid = local8(m_image.udid());
    // An error wins over the other messages. A refused password leaves outcome null and is not
    // logged here.
    if (!error.isEmpty())
        Log(Tag, 2, "Simulated device %s: %s", udid.constData(), local8(error).constData());
    else if (forced && !probe)
        Log(Tag, 1, "Simulated device %s: password change answered %d (fault)", udid.constData(),
            answer);
    else if (outcome)
        Log(Tag, 1, "Simulated device %s: %s", udid.constData(), outcome);
    return answer;
}

int SimulatedBackupSession::readPassword(std::optional<BackupPasswordHash> *password) const
{
    if (m_canceled.load())
        return canceled(0);
    QString error;
    if (!m_image.readBackupPassword(password, &error)) {
        Log(Tag, 2, "Simulated device %s: %s", local8(m_image.udid()).constData(),
            local8(error).constData());
        return DeviceIoError;
    }
    return DeviceOk;
}

int SimulatedBackupSession::startBackup(const QString &backupDir,
                                        DeviceBackupService::BackupCallback *callback)
{
    const QByteArray udid = local8(m_image.udid());
    std::optional<BackupPasswordHash> password;
    if (const int failed = readPassword(&password))
        return failed;
    if (password) {
        Log(Tag, 1, "Simulated device %s: backups are encrypted, a password is needed",
            udid.constData());
        return DeviceNeedsPassword;
    }
    return backupInto(backupDir, callback, nullptr);
}

int SimulatedBackupSession::startEncryptedBackup(const QString &backupDir,
                                                 DeviceBackupService::BackupCallback *callback)
{
    const QByteArray udid = local8(m_image.udid());
    std::optional<BackupPasswordHash> password;
    if (const int failed = readPassword(&password))
        return failed;
    if (!password)
        return backupInto(backupDir, callback, nullptr);
    // Checked before backupInto() removes the old manifest, so a password without usable keys does
    // not cost an earlier backup its Manifest.db.
    if (password->keybag().isEmpty() || password->classKey(FileClass).isEmpty()
        || password->classKey(ManifestClass).isEmpty()) {
        Log(Tag, 2,
            "Simulated device %s: the backup password has no key bag (set it again on the "
            "device), so no encrypted backup can be made",
            udid.constData());
        return DeviceIoError;
    }
    return backupInto(backupDir, callback, &*password);
}

int SimulatedBackupSession::backupInto(const QString &backupDir,
                                       DeviceBackupService::BackupCallback *callback,
                                       const BackupPasswordHash *encryption)
{
    const QByteArray udid = local8(m_image.udid());
    m_lastIncremental = false;
    m_lastBytes = 0;
    // Newer devices ask for the passcode before a backup starts; the user's
    // typing is the wait, which a cancel ends as it ends a real prompt's.
    const int askPasscodeMs = m_image.settings().faults.askPasscodeMs;
    if (askPasscodeMs > 0) {
        logUserAction(Tag, 2, "%s", userdb::PasscodePromptText);
        if (!pause(askPasscodeMs))
            return canceled(0);
        Log(Tag, 1, "Simulated device %s: the passcode prompt has closed", udid.constData());
    }
    const QString deviceBackupDir = backupDir + QLatin1Char('/') + m_image.udid();
    const QString earlierDir =
        backupDir + QLatin1Char('/') + QLatin1String(EarlierPrefix) + m_image.udid();
    if (!QDir().mkpath(backupDir)
        || (QFileInfo::exists(earlierDir) && !QDir(earlierDir).removeRecursively())) {
        Log(Tag, 2, "Simulated device %s: cannot create the backup folder %s", udid.constData(),
            local8(backupDir).constData());
        return DeviceIoError;
    }
    // The earlier backup is in there only while this one runs: should it
    // fail, the earlier one goes too, and the next backup is a full one.
    struct EarlierCleanup
    {
        const QString &path;
        ~EarlierCleanup()
        {
            if (QFileInfo::exists(path))
                QDir(path).removeRecursively();
        }
    } cleanup {earlierDir};
    DeviceFileStates states;
    const bool incremental =
        takeEarlierBackup(deviceBackupDir, earlierDir, encryption, callback, &states);
    if (!QDir().mkpath(deviceBackupDir)) {
        Log(Tag, 2, "Simulated device %s: cannot create the backup folder %s", udid.constData(),
            local8(deviceBackupDir).constData());
        return DeviceIoError;
    }
    // An earlier manifest would describe files this backup may overwrite or
    // never send; the new one appears only when the backup is complete.
    const QString manifest = BackupManifestWriter::manifestPath(deviceBackupDir);
    if (QFileInfo::exists(manifest) && !QFile::remove(manifest)) {
        Log(Tag, 2, "Simulated device %s: cannot remove the old %s", udid.constData(),
            local8(manifest).constData());
        return DeviceIoError;
    }
    const int delivered =
        deliver(deviceBackupDir, callback, encryption, incremental ? &states : nullptr, earlierDir);
    if (delivered != DeviceOk)
        return delivered;
    // The next backup builds on this one only if nothing changed its
    // records since.
    QString sealError;
    if (!EarlierBackup(deviceBackupDir, m_image.udid()).seal(&sealError))
        Log(Tag, 1, "Simulated device %s: the next backup cannot build on this one: %s",
            udid.constData(), local8(sealError).constData());
    m_lastIncremental = incremental;
    Log(Tag, 1, "Simulated device %s: backup finished (%s)", udid.constData(),
        incremental ? "incremental" : "full");
    return DeviceOk;
}

bool SimulatedBackupSession::readEarlierStates(const QString &earlierDir,
                                               const BackupPasswordHash *encryption,
                                               DeviceFileStates *states, QString *error) const
{
    const QString manifest = earlierDir + QLatin1String("/Manifest.db");
    if (!encryption)
        return states->read(manifest, false, error);
    // The device reads its own encrypted manifest as it wrote it: with the
    // manifest key that Manifest.plist keeps wrapped in the device's class key.
    QFile plistFile;
    constexpr qint64 MaxRecordBytes = 16 * 1024 * 1024;
    if (!HostFs::openNoFollow(&plistFile, earlierDir + QLatin1String("/Manifest.plist"),
                              QIODevice::ReadOnly)
        || plistFile.size() > MaxRecordBytes) {
        *error = QStringLiteral("Manifest.plist cannot be read");
        return false;
    }
    const PlistPtr plist = parsePlist(plistFile.readAll());
    const QByteArray wrapped =
        dataValue(dictItem(plist.get(), "ManifestKey")).value_or(QByteArray());
    QByteArray key;
    if (!unwrapClassedKey(ManifestClass, encryption->classKey(ManifestClass), wrapped, &key)) {
        *error = QStringLiteral("Manifest.db key does not open with the device's current backup "
                                "keys (the backup password was set again since, or the key is "
                                "damaged)");
        return false;
    }
    // The plain manifest names every file of the phone: a private folder
    // outside the backup holds it while it is read.
    const QTemporaryDir scratch(QDir::tempPath() + QLatin1String("/userdb-simdev-XXXXXX"));
    const QString plain = scratch.filePath(QStringLiteral("Manifest.db"));
    QString why = QStringLiteral("no private temporary folder");
    const bool decrypted = scratch.isValid() && decryptFile(manifest, plain, key, &why);
    wipe(&key);
    if (!decrypted) {
        *error =
            QStringLiteral("Manifest.db does not decrypt with the device's keys (%1)").arg(why);
        return false;
    }
    return states->read(plain, true, error);
}

bool SimulatedBackupSession::takeEarlierBackup(const QString &deviceBackupDir,
                                               const QString &earlierDir,
                                               const BackupPasswordHash *encryption,
                                               DeviceBackupService::BackupCallback *callback,
                                               DeviceFileStates *states)
{
    const EarlierBackup earlier(deviceBackupDir, m_image.udid());
    QString why;
    if (earlier.mayBuildOn(m_forceFull, encryption != nullptr, callback, &why)) {
        QString error;
        if (!earlier.breakSeal() || !QDir().rename(deviceBackupDir, earlierDir)) {
            why = QStringLiteral("the earlier backup cannot be moved aside");
        } else if (!readEarlierStates(earlierDir, encryption, states, &error)) {
            why = QStringLiteral("the earlier backup's %1").arg(error);
            QDir().rename(earlierDir, deviceBackupDir);
        } else {
            Log(Tag, 1,
                "Simulated device %s: an incremental backup: the device sends what changed "
                "since the earlier backup in the backup folder",
                local8(m_image.udid()).constData());
            return true;
        }
    }
    earlier.breakSeal();
    Log(Tag, 1, "Simulated device %s: a full backup: %s", local8(m_image.udid()).constData(),
        local8(why).constData());
    return false;
}

bool SimulatedBackupSession::deliverKept(const QString &keptPath, const QString &devicePath,
                                         const QString &localPath, qint64 storedSize,
                                         DeviceBackupService::BackupCallback *callback, int *sent,
                                         QString *error)
{
    const QFileInfo kept(keptPath);
    if (!kept.isFile() || kept.isSymLink() || kept.size() != storedSize)
        return false;
    if (callback->takesPlacedFiles()) {
        if (!QFile::rename(keptPath, localPath))
            return false;
        // A file the callback does not take stays out of the folder, as in
        // a full backup, where it would not have been written.
        if (callback->onFilePlaced(devicePath, localPath)
                != DeviceBackupService::BackupCallback::FileAccepted
            && QFileInfo::exists(localPath))
            QFile::remove(localPath);
        *sent = DeviceOk;
        return true;
    }
    QFile source;
    if (!HostFs::openNoFollow(&source, keptPath, QIODevice::ReadOnly))
        return false;
    if (callback->onFileBegin(devicePath, localPath)
        != DeviceBackupService::BackupCallback::FileAccepted) {
        *sent = DeviceOk;
        return true;
    }
    qint64 copied = 0;
    *sent = sendBytes(&source, devicePath, callback, nullptr, &copied, error);
    if (*sent == DeviceOk)
        callback->onFileEnd();
    return true;
}

int SimulatedBackupSession::sendBytes(QFile *source, const QString &devicePath,
                                      DeviceBackupService::BackupCallback *callback,
                                      BackupFileEncryptor *encryptor, qint64 *size, QString *error)
{
    if (m_chunk.size() != int(ChunkBytes))
        m_chunk = QByteArray(int(ChunkBytes), Qt::Uninitialized);
    QByteArray &chunk = m_chunk;
    QByteArray cipher;
    for (;;) {
        // A file cut short by a cancel gets no end: end means whole.
        if (m_canceled.load())
            return DeviceCanceled;
        const qint64 n = source->read(chunk.data(), ChunkBytes);
        if (n < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(devicePath, source->errorString());
            return DeviceIoError;
        }
        // QFile reads a regular file until the chunk is full or the file
        // ends, so a short chunk is the last: no read is needed to see the end.
        const bool last = n < ChunkBytes;
        if (encryptor) {
            cipher.clear();
            if (n > 0 && !encryptor->update(chunk.constData(), int(n), &cipher)) {
                *error = QStringLiteral("cannot encrypt %1").arg(devicePath);
                return DeviceIoError;
            }
            if (last && !encryptor->finish(&cipher)) {
                *error = QStringLiteral("cannot encrypt %1").arg(devicePath);
                return DeviceIoError;
            }
            if (!cipher.isEmpty())
                callback->onFileData(cipher.constData(), cipher.size());
        } else if (n > 0) {
            callback->onFileData(chunk.constData(), int(n));
        }
        *size += n;
        if (last)
            return DeviceOk;
    }
}

bool SimulatedBackupSession::finishFolder(const QString &deviceBackupDir,
                                          const BackupPasswordHash *encryption,
                                          const QByteArray &wrappedManifestKey,
                                          BackupManifestWriter *manifest, QString *error) const
{
    const SimulatedDeviceSettings &settings = m_image.settings();
    const BackupDeviceFacts facts {m_image.udid(), settings.name, settings.productVersion,
                                   settings.productType};
    BackupEncryptionFacts encrypted;
    if (encryption) {
        encrypted.keybag = encryption->keybag();
        encrypted.manifestKey = wrappedManifestKey;
    }
    return writeBackupPropertyLists(deviceBackupDir, facts, encryption ? &encrypted : nullptr,
                                    error)
        && manifest->commit(error);
}

bool SimulatedBackupSession::openManifest(BackupManifestWriter *manifest,
                                          const BackupPasswordHash *encryption,
                                          QByteArray *wrappedManifestKey, QString *error)
{
    if (encryption) {
        QByteArray manifestKey;
        const bool keyed = backupcrypto::randomBytes(KeyBytes, &manifestKey)
            && wrapClassedKey(ManifestClass, encryption->classKey(ManifestClass), manifestKey,
                              wrappedManifestKey);
        if (keyed)
            manifest->encryptWith(manifestKey);
        wipe(&manifestKey);
        if (!keyed) {
            *error = QStringLiteral("cannot make the key of Manifest.db");
            return false;
        }
    }
    manifest->setStartedMs(QDateTime::currentMSecsSinceEpoch());
    return manifest->open(error);
}

int SimulatedBackupSession::beforeFile(qint64 offered)
{
    const SimulatedDeviceFaults &faults = m_image.settings().faults;
    if (faults.failAfterFiles && offered >= *faults.failAfterFiles) {
        Log(Tag, 2,
            "Simulated device %s was disconnected during the backup: connection lost after "
            "%lld files (failAfterFiles)",
            local8(m_image.udid()).constData(), offered);
        return DeviceGone;
    }
    if (faults.delayMsPerFile > 0 && !pause(faults.delayMsPerFile))
        return canceled(offered);
    if (m_canceled.load())
        return canceled(offered);
    return DeviceOk;
}

int SimulatedBackupSession::endDelivery(DeviceBackupService::BackupCallback *callback,
                                        bool encrypted, qint64 offered, const HeldDatabases &held)
{
    const QByteArray udid = local8(m_image.udid());
    Log(Tag, 1, "Simulated device %s: backup delivered %lld files", udid.constData(), offered);
    const SimulatedDeviceFaults &faults = m_image.settings().faults;
    if (faults.backupResult) {
        Log(Tag, 1, "Simulated device %s: backup answers %d (backupResult fault)", udid.constData(),
            *faults.backupResult);
        return *faults.backupResult;
    }
    // An encrypted manifest is read by the host's decryption, as a real
    // device's is.
    if (!encrypted)
        callback->onDatabasesHeld(held.devicePaths());
    return DeviceOk;
}

int SimulatedBackupSession::deliver(const QString &deviceBackupDir,
                                    DeviceBackupService::BackupCallback *callback,
                                    const BackupPasswordHash *encryption,
                                    const DeviceFileStates *earlier, const QString &earlierDir)
{
    const QByteArray udid = local8(m_image.udid());
    QString error;
    const auto fail = [&](const QString &why) {
        Log(Tag, 2, "Simulated device %s: backup failed: %s", udid.constData(),
            local8(why).constData());
        return DeviceIoError;
    };

    BackupManifestWriter manifest(deviceBackupDir);
    QByteArray wrappedManifestKey;
    if (!openManifest(&manifest, encryption, &wrappedManifestKey, &error))
        return fail(error);
    const QByteArray fileClassKey = encryption ? encryption->classKey(FileClass) : QByteArray();
    BackupFileEncryptor encryptor;

    // A callback that watches progress gets a figure as a device's backup
    // sends one: the share of the files delivered, in per cent.
    CBackupProgress *const progress = dynamic_cast<CBackupProgress *>(callback);
    DeliveryOrder files(m_image, progress != nullptr);
    const qint64 total = progress ? files.count() : 0;
    int percent = -1;
    std::bitset<256> madeShardDirs;
    qint64 offered = 0;
    HeldDatabases held;
    ImageTreeWalker::Entry entry;
    while (files.next(&entry)) {
        const int before = beforeFile(offered);
        if (before != DeviceOk)
            return before;

        QFile source;
        qint64 modified = 0;
        qint64 modifiedMs = 0;
        if (!HostFs::openNoFollow(&source, entry.hostPath, QIODevice::ReadOnly, &modified,
                                  &modifiedMs)) {
            Log(Tag, 0, "Simulated device %s: not sending %s: not a readable regular file",
                udid.constData(), local8(entry.devicePath).constData());
            continue;
        }
        const BackupFileName name = BackupFileName::forDevicePath(entry.devicePath);
        if (!name.isValid()) {
            // A real backup carries only files of its domains.
            Log(Tag, 1, "Simulated device %s: not sending %s: it lies in no backup domain",
                udid.constData(), local8(entry.devicePath).constData());
            continue;
        }
        const int shard = name.fileId.left(2).toInt(nullptr, 16);
        const QString shardDir = deviceBackupDir + QLatin1Char('/') + name.fileId.left(2);
        if (!madeShardDirs[size_t(shard)]) {
            if (!QDir().mkpath(shardDir) || !QFileInfo(shardDir).isDir())
                return fail(QStringLiteral("cannot create %1").arg(shardDir));
            madeShardDirs.set(size_t(shard));
        }
        const QString localPath = deviceBackupDir + QLatin1Char('/') + name.storagePath();
        ++offered;
        held.note(name.fileId);
        // The host holds an unchanged file already: the device sends none of
        // it, and the host hands over its own copy. One the host lacks (it
        // kept the wanted files only) is sent, as devices send what the
        // host's folder is missing.
        // An encrypted one stays under the key it was sent with, which the
        // new manifest records again; one whose key the device's current
        // keys no longer open is sent anew.
        int keptSent = DeviceOk;
        const bool unchanged =
            earlier && earlier->isUnchanged(name.fileId, source.size(), modifiedMs);
        const QByteArray keptKey = unchanged && encryption
            ? keptFileKey(*earlier, name.fileId, fileClassKey)
            : QByteArray();
        if (unchanged && (!encryption || !keptKey.isEmpty())
            && deliverKept(earlierDir + QLatin1Char('/') + name.storagePath(), entry.devicePath,
                           localPath, storedSize(source.size(), encryption != nullptr), callback,
                           &keptSent, &error)) {
            if (keptSent == DeviceCanceled)
                return canceled(offered - 1);
            if (keptSent != DeviceOk)
                return fail(error);
            if (!QFileInfo::exists(localPath) && QDir().rmdir(shardDir))
                madeShardDirs.reset(size_t(shard));
            if (!manifest.addFile(name, source.size(), modified, modifiedMs, keptKey, &error))
                return fail(error);
            continue;
        }
        // Each file has a key of its own, kept wrapped in its manifest record.
        QByteArray fileKey;
        QByteArray wrappedFileKey;
        if (encryption
            && (!backupcrypto::randomBytes(KeyBytes, &fileKey)
                || !wrapClassedKey(FileClass, fileClassKey, fileKey, &wrappedFileKey)
                || !encryptor.start(fileKey)))
            return fail(QStringLiteral("cannot make the key of %1").arg(entry.devicePath));
        wipe(&fileKey);
        if (callback->onFileBegin(entry.devicePath, localPath)
            != DeviceBackupService::BackupCallback::FileAccepted) {
            // A receiver that drops files leaves no empty folder behind.
            if (QDir().rmdir(shardDir))
                madeShardDirs.reset(size_t(shard));
            // The device backed the file up whatever the host made of it,
            // and its manifest says so, as a real device's does.
            if (!manifest.addFile(name, source.size(), modified, modifiedMs, wrappedFileKey,
                                  &error))
                return fail(error);
            continue;
        }
        qint64 size = 0;
        const int sent = sendBytes(&source, entry.devicePath, callback,
                                   encryption ? &encryptor : nullptr, &size, &error);
        if (sent == DeviceCanceled)
            return canceled(offered - 1);
        if (sent != DeviceOk)
            return fail(error);
        callback->onFileEnd();
        m_lastBytes += size;
        if (!manifest.addFile(name, size, modified, modifiedMs, wrappedFileKey, &error))
            return fail(error);
        if (total > 0 && int(offered * 100 / total) != percent) {
            percent = int(qMin<qint64>(100, offered * 100 / total));
            progress->progress(percent);
        }
    }
    if (m_canceled.load())
        return canceled(offered);
    if (!finishFolder(deviceBackupDir, encryption, wrappedManifestKey, &manifest, &error))
        return fail(error);
    if (progress && percent != 100)
        progress->progress(100);
    return endDelivery(callback, encryption != nullptr, offered, held);
}

} // namespace userdb
