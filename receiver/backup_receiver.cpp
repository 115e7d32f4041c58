#include "receiver/backup_receiver.h"
#include "receiver/backup_receiver_p.h"
#include "receiver/sms_attachments_p.h"

#include "platform/categories_p.h"
#include "platform/fs/host_fs_p.h"
#include "platform/log_p.h"
#include "platform/sql_utils_p.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

const char LogTag[] = "BAKSER";

namespace Categories = userdb::Categories;
using userdb::Category;
using userdb::CategoryStore;

const QLatin1String smsFolder(Categories::SmsDb.deviceFolder);
// The most names of missing attachments one log line carries.
constexpr int LoggedMissingNames = 10;

// Splits the part of path after the last prefix into subDir and name at its
// last "/". A remainder without an inner "/" (or with only a leading one)
// clears subDir and stays whole in name, leading "/" included. name and
// subDir are left alone when prefix does not occur.
void splitDevicePath(const QString &path, const QString &prefix, QString &name, QString &subDir)
{
    const int at = path.lastIndexOf(prefix);
    if (at < 0)
        return;
    name = path.mid(at + prefix.size());
    const int k = name.lastIndexOf(QLatin1Char('/'));
    if (k <= 0) {
        subDir.clear();
        return;
    }
    subDir = name.left(k);
    name = name.mid(k + 1);
}

// Returns the key a delivered SMS-folder file is matched with the listed
// attachments by; empty when the path names no file below the SMS folder.
QString smsFileKey(const QString &devicePath)
{
    QString name;
    QString subDir;
    splitDevicePath(devicePath, smsFolder, name, subDir);
    if (name.isEmpty())
        return QString();
    return (subDir + QLatin1Char('/') + name).toLower();
}

// dir + "/" + name, creating dir first; empty when dir cannot be made or
// name is empty. The separators are joined as they are, so doubled ones stay.
QString makeTargetPath(const QString &dir, const QString &name)
{
    if (!dir.isEmpty() && !QDir(dir).exists() && !QDir().mkpath(dir))
        return QString();
    if (name.isEmpty())
        return QString();
    return dir + QLatin1Char('/') + name;
}

// Fills target without ever leaving a half-written target: fill writes the
// bytes to a temporary file beside it, which then takes its place. A fill
// that fails leaves an earlier target as it was and says why in *why. The
// permissions are read once fill has run, so that fill may give them.
bool writeOver(const QString &target, const QFileDevice::Permissions *permissions,
               const std::function<bool(QIODevice *, QString *)> &fill, QString *why)
{
    const QFileInfo targetInfo(target);
    if (targetInfo.isDir()) {
        *why = QStringLiteral("a folder is in the way at %1").arg(target);
        return false;
    }
    userdb::HostFs::ReplacementFile out(target);
    if (!out.open()) {
        *why = QStringLiteral("cannot create a file in %1: %2")
                   .arg(targetInfo.absolutePath(), out.errorString());
        return false;
    }
    if (!fill(out.device(), why))
        return false;
    if (!out.commit(*permissions)) {
        *why = QStringLiteral("cannot write %1: %2").arg(target, out.errorString());
        return false;
    }
    return true;
}

// Copies source to target through writeOver().
bool copyOver(const QString &source, const QString &target, std::vector<char> &buffer, QString *why)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("cannot read the backup's copy %1: %2").arg(source, in.errorString());
        return false;
    }
    const auto copy = [&](QIODevice *out, QString *why) {
        buffer.resize(64 * 1024);
        for (;;) {
            const qint64 n = in.read(buffer.data(), qint64(buffer.size()));
            if (n < 0) {
                *why = QStringLiteral("cannot read the backup's copy %1: %2")
                           .arg(source, in.errorString());
                return false;
            }
            if (n == 0)
                return true;
            // A write cut short (the disk filled up) sets no error; the next
            // one fails with the cause.
            for (qint64 done = 0; done < n;) {
                const qint64 written = out->write(buffer.data() + done, n - done);
                if (written <= 0) {
                    *why = QStringLiteral("cannot write %1: %2").arg(target, out->errorString());
                    return false;
                }
                done += written;
            }
        }
    };
    const QFileDevice::Permissions permissions = userdb::HostFs::openFilePermissions(&in);
    return writeOver(target, &permissions, copy, why);
}

} // namespace

UserDBBackupCB::UserDBBackupCB() : d(std::make_unique<UserDBBackupCBPrivate>()) { }

UserDBBackupCB::~UserDBBackupCB() = default;

int UserDBBackupCB::onFileBegin(const QString &devicePath, const QString &localPath)
{
    if (shouldSkip(devicePath, localPath))
        return FileSkipped;
    Log(LogTag, 1, "Check file: %s", devicePath.toLocal8Bit().constData());

    // A begin without the end of the previous file: that file never ended,
    // so it is not kept anywhere else.
    if (d->m_file.isOpen())
        d->m_file.close();
    if (localPath.isEmpty())
        return FileUnwritable;
    // An earlier file at the local path may be a second name of an output
    // file (kept with the wanted files only): the new bytes go into a file
    // of their own, never through that name into the output.
    const userdb::HostFs::EntryKind earlier = userdb::HostFs::entryKind(localPath);
    if (earlier == userdb::HostFs::EntryKind::Link || earlier == userdb::HostFs::EntryKind::File)
        QFile::remove(localPath);
    d->m_file.setFileName(localPath);
    if (!d->m_file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return FileUnwritable;
    d->m_bWriteFailed = false;
    d->m_devicePath = devicePath;
    d->m_localPath = localPath;
    return FileAccepted;
}

int UserDBBackupCB::onFileData(const char *data, int length)
{
    if (!d->m_file.isOpen() || length <= 0)
        return 0;
    if (!data) {
        d->m_bWriteFailed = true;
        return 0;
    }
    const qint64 written = d->m_file.write(data, length);
    if (written != length)
        d->m_bWriteFailed = true;
    return written > 0 ? int(written) : 0;
}

int UserDBBackupCB::onFileEnd()
{
    closeFile();
    return 0;
}

bool UserDBBackupCB::takesPlacedFiles() const
{
    return true;
}

int UserDBBackupCB::onFilePlaced(const QString &devicePath, const QString &localPath)
{
    if (shouldSkip(devicePath, localPath))
        return FileSkipped;
    if (userdb::logWanted(1))
        Log(LogTag, 1, "Check file: %s", devicePath.toLocal8Bit().constData());
    if (d->m_file.isOpen())
        d->m_file.close();
    d->m_devicePath = devicePath;
    d->m_localPath = localPath;
    d->m_bPlaced = !localPath.isEmpty();
    onFileEnd();
    d->m_bPlaced = false;
    return FileAccepted;
}

bool UserDBBackupCB::isCategoryFinished(const QString &category) const
{
    const QString key = category.toCaseFolded();
    std::lock_guard<std::mutex> lock(d->m_finishedMutex);
    return d->m_finished.contains(key);
}

bool UserDBBackupCB::isCategoryOnDevice(const QString &category) const
{
    const QString key = category.toCaseFolded();
    std::lock_guard<std::mutex> lock(d->m_finishedMutex);
    return !d->m_notOnDevice.contains(key);
}

QStringList UserDBBackupCB::categoriesNotOnDevice() const
{
    QStringList names;
    std::lock_guard<std::mutex> lock(d->m_finishedMutex);
    for (const Category &category : Categories::All) {
        if (d->m_notOnDevice.contains(QString(category.folderName()).toCaseFolded()))
            names.append(category.folderName());
    }
    return names;
}

QStringList UserDBBackupCB::unstoredFiles() const
{
    std::lock_guard<std::mutex> lock(d->m_finishedMutex);
    QStringList paths;
    paths.reserve(d->m_unstored.size());
    for (const UserDBBackupCBPrivate::Unstored &entry : qAsConst(d->m_unstored))
        paths.append(entry.file.devicePath);
    return paths;
}

QVector<UnstoredFile> UserDBBackupCB::unstoredFileCauses() const
{
    std::lock_guard<std::mutex> lock(d->m_finishedMutex);
    QVector<UnstoredFile> files;
    files.reserve(d->m_unstored.size());
    for (const UserDBBackupCBPrivate::Unstored &entry : qAsConst(d->m_unstored))
        files.append(entry.file);
    return files;
}

void UserDBBackupCB::setOutputDir(const QString &dir)
{
    d->m_outDir = dir;
}

void UserDBBackupCB::onBackupStart(const QString &productVersion)
{
    Q_UNUSED(productVersion);
}

void UserDBBackupCB::onBackupEnd() { }

AttachmentReport UserDBBackupCB::attachmentReport() const
{
    return AttachmentReport();
}

QString UserDBBackupCB::outputDir() const
{
    return d->m_outDir;
}

void UserDBBackupCB::setWantedFilesOnly(bool on)
{
    d->m_bWantedOnly = on;
}

bool UserDBBackupCB::wantedFilesOnly() const
{
    return d->m_bWantedOnly;
}

QString UserDBBackupCB::devicePath() const
{
    return d->m_devicePath;
}

void UserDBBackupCB::setDevicePath(const QString &devicePath)
{
    d->m_devicePath = devicePath;
    d->m_localPath.clear();
}

QString UserDBBackupCB::localPath() const
{
    return d->m_localPath;
}

bool UserDBBackupCB::isReceiving() const
{
    return d->m_bPlaced || d->m_file.isOpen();
}

QString UserDBBackupCB::fileErrorString() const
{
    return d->m_file.errorString();
}

bool UserDBBackupCB::closeFile()
{
    if (d->m_bPlaced) {
        d->m_bPlaced = false;
        return true;
    }
    if (!d->m_file.isOpen())
        return false;
    // close() flushes what is still buffered; a failure there shows only in
    // error() afterwards.
    d->m_file.close();
    if (!d->m_bWriteFailed && d->m_file.error() == QFileDevice::NoError)
        return true;
    Log(LogTag, 1, "incomplete file, not copied: %s", d->m_devicePath.toLocal8Bit().constData());
    return false;
}

void UserDBBackupCB::markFinished(const QString &category)
{
    const QString key = category.toCaseFolded();
    std::lock_guard<std::mutex> lock(d->m_finishedMutex);
    if (d->m_unstoredPerCategory.value(key) > 0)
        return;
    d->m_finished.insert(key);
}

void UserDBBackupCB::markNotOnDevice(const QString &category)
{
    const QString key = category.toCaseFolded();
    std::lock_guard<std::mutex> lock(d->m_finishedMutex);
    d->m_notOnDevice.insert(key);
}

void UserDBBackupCB::markUnstored(const QString &category, const QString &devicePath,
                                  const QString &reason, UnstoredFile::Cause cause)
{
    const char *format = "Can not store %s in the output folder: %s";
    switch (cause) {
    case UnstoredFile::Cause::Output:
        break;
    case UnstoredFile::Cause::AbsentFromBackup:
        format = "%s is absent from the backup folder: %s";
        break;
    case UnstoredFile::Cause::NotDecrypted:
        format = "%s could not be decrypted: %s";
        break;
    case UnstoredFile::Cause::DamagedInBackup:
        format = "%s is damaged in the backup folder: %s";
        break;
    case UnstoredFile::Cause::DamagedDatabase:
        format = "%s is damaged: %s";
        break;
    }
    Log(LogTag, 2, format, devicePath.toLocal8Bit().constData(), reason.toLocal8Bit().constData());
    const QString key = category.toCaseFolded();
    std::lock_guard<std::mutex> lock(d->m_finishedMutex);
    d->m_finished.remove(key);
    if (d->m_unstoredPaths.contains(devicePath)) {
        // Booked before: only its cause changes, and such a second booking
        // is rare enough for a walk.
        for (UserDBBackupCBPrivate::Unstored &entry : d->m_unstored) {
            if (entry.file.devicePath == devicePath) {
                entry.file.cause = cause;
                entry.file.reason = reason;
                break;
            }
        }
        return;
    }
    d->m_unstoredPaths.insert(devicePath);
    ++d->m_unstoredPerCategory[key];
    d->m_unstored.append({key, {devicePath, cause, reason}});
}

void UserDBBackupCB::markStored(const QString &devicePath)
{
    std::lock_guard<std::mutex> lock(d->m_finishedMutex);
    if (!d->m_unstoredPaths.remove(devicePath))
        return;
    d->m_unstored.erase(std::remove_if(d->m_unstored.begin(), d->m_unstored.end(),
                                       [&](const UserDBBackupCBPrivate::Unstored &entry) {
                                           if (entry.file.devicePath != devicePath)
                                               return false;
                                           --d->m_unstoredPerCategory[entry.category];
                                           return true;
                                       }),
                        d->m_unstored.end());
}

AllDBBackupCB::AllDBBackupCB() : d(std::make_unique<AllDBBackupCBPrivate>()) { }

AllDBBackupCB::~AllDBBackupCB() = default;

int AllDBBackupCB::onFileBegin(const QString &devicePath, const QString &localPath)
{
    if (dropsFile(devicePath))
        return FileSkipped;
    const int answer = UserDBBackupCB::onFileBegin(devicePath, localPath);
    if (answer != FileUnwritable)
        return answer;
    // A wanted file that cannot even be written locally never reaches the
    // output tree.
    d->m_targetCategory.clear();
    d->m_targetFailure.clear();
    if (!targetPath(devicePath).isEmpty() || !d->m_targetFailure.isEmpty()) {
        markUnstored(d->m_targetCategory, devicePath,
                     localPath.isEmpty() ? QStringLiteral("the backup named no local file")
                                         : QStringLiteral("cannot write the backup's copy %1: %2")
                                               .arg(localPath, fileErrorString()));
    }
    return answer;
}

int AllDBBackupCB::onFileEnd()
{
    if (!isReceiving())
        return 0;
    // Only a file written whole may stand for its device file.
    const bool whole = closeFile();
    d->m_targetCategory.clear();
    d->m_targetFailure.clear();
    const QString target = targetPath(devicePath());
    if (target.isEmpty()) {
        if (!d->m_targetFailure.isEmpty())
            markUnstored(d->m_targetCategory, devicePath(), d->m_targetFailure);
        return 0;
    }
    const QString category = d->m_targetCategory;
    if (!whole) {
        markUnstored(category, devicePath(),
                     QStringLiteral("the backup's copy %1 is incomplete: %2")
                         .arg(localPath(), fileErrorString()));
        return 0;
    }
    // A file that is not in the output tree must not count as stored. The
    // backup folder of the wanted files only is no backup to keep apart from
    // the output: both names serve one file, whose bytes are then written
    // once, where the file system allows.
    QString why;
    const bool linked = wantedFilesOnly() && userdb::HostFs::linkOver(localPath(), target);
    if (!linked && !copyOver(localPath(), target, d->m_copyBuffer, &why)) {
        markUnstored(category, devicePath(), why);
        return 0;
    }
    markStored(devicePath());
    onFileStored(target);
    return 0;
}

int AllDBBackupCB::onFilePlaced(const QString &devicePath, const QString &localPath)
{
    if (dropsFile(devicePath)) {
        if (!localPath.isEmpty())
            QFile::remove(localPath);
        return FileSkipped;
    }
    return UserDBBackupCB::onFilePlaced(devicePath, localPath);
}

bool AllDBBackupCB::dropsFile(const QString &devicePath)
{
    if (!wantedFilesOnly() || shouldSkip(devicePath, QString()))
        return false;
    d->m_targetCategory.clear();
    d->m_targetFailure.clear();
    if (!targetPath(devicePath).isEmpty())
        return false;
    // Dropped or not, a file of a category that cannot reach the output
    // tree leaves the category incomplete, as in the normal mode.
    if (!d->m_targetFailure.isEmpty())
        markUnstored(d->m_targetCategory, devicePath, d->m_targetFailure);
    Log(LogTag, 1, "Dropped, not wanted: %s", devicePath.toLocal8Bit().constData());
    return true;
}

bool AllDBBackupCB::dropsUnseen(const QString &devicePath)
{
    if (!wantedFilesOnly() || shouldSkip(devicePath, QString()))
        return false;
    d->m_targetCategory.clear();
    d->m_targetFailure.clear();
    // A file of a category whose place cannot be made is not dropped
    // unseen: it comes through begin, which books it as unstored.
    return targetPath(devicePath).isEmpty() && d->m_targetFailure.isEmpty();
}

bool AllDBBackupCB::dropsUnseenFiles() const
{
    return wantedFilesOnly();
}

int AllDBBackupCB::storeFile(const QString &devicePath,
                             const std::function<bool(QIODevice *, QFileDevice::Permissions *,
                                                      QString *, UnstoredFile::Cause *)> &write)
{
    if (shouldSkip(devicePath, QString()))
        return FileSkipped;
    setDevicePath(devicePath);
    d->m_targetCategory.clear();
    d->m_targetFailure.clear();
    const QString target = targetPath(devicePath);
    if (target.isEmpty()) {
        if (d->m_targetFailure.isEmpty())
            return FileSkipped;
        markUnstored(d->m_targetCategory, devicePath, d->m_targetFailure);
        return FileUnwritable;
    }
    Log(LogTag, 1, "Check file: %s", devicePath.toLocal8Bit().constData());
    const QString category = d->m_targetCategory;
    QString why;
    UnstoredFile::Cause cause = UnstoredFile::Cause::Output;
    QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const auto fill = [&](QIODevice *out, QString *fillWhy) {
        return write(out, &permissions, fillWhy, &cause);
    };
    if (!writeOver(target, &permissions, fill, &why)) {
        markUnstored(category, devicePath, why, cause);
        return FileUnwritable;
    }
    markStored(devicePath);
    onFileStored(target);
    return FileAccepted;
}

int AllDBBackupCB::storeFile(const QString &devicePath, QFileDevice::Permissions permissions,
                             const std::function<bool(QIODevice *, QString *)> &write)
{
    return storeFile(
        devicePath,
        [&](QIODevice *out, QFileDevice::Permissions *stored, QString *why, UnstoredFile::Cause *) {
            *stored = permissions;
            return write(out, why);
        });
}

QString AllDBBackupCB::targetPath(const QString &devicePath)
{
    const QString outDir = outputDir();
    if (outDir.isEmpty())
        return QString();
    // A store apart from its category's folder (the modern notes store in the
    // notes app's group container, see docs/real-devices.md: the container's
    // identifier replaces its UUID) is taken with its sidecars alone.
    for (const Category &category : Categories::All) {
        for (const CategoryStore &store : category.stores()) {
            if (!category.isApart(store))
                continue;
            const QLatin1String folder(store.deviceFolder);
            const int at = devicePath.lastIndexOf(folder);
            if (at < 0)
                continue;
            const QString name = devicePath.mid(at + folder.size());
            if (!store.devicePathsWithSidecars().contains(QLatin1String(store.deviceFolder) + name))
                continue;
            d->m_targetCategory = category.folderName();
            const QString target = makeTargetPath(category.outputFolder(outDir), name);
            if (target.isEmpty())
                d->m_targetFailure = QStringLiteral("cannot create the folder %1")
                                         .arg(category.outputFolder(outDir));
            return target;
        }
    }
    const bool foldersMade = d->m_categoryFoldersRoot == outDir;
    bool allFoldersMade = true;
    for (const Category &category : Categories::All) {
        const QLatin1String marker(category.pathMarker);
        if (!devicePath.contains(marker)) {
            // Every folder visited is made, so all of them exist early on.
            if (!foldersMade && !QDir().mkpath(category.outputFolder(outDir) + QLatin1Char('/')))
                allFoldersMade = false;
            continue;
        }
        d->m_targetCategory = category.folderName();
        QString name;
        QString subDir;
        splitDevicePath(devicePath, marker, name, subDir);
        bool renamed = false;
        bool nameRenamed = false;
        subDir = userdb::HostFs::withoutControlCharacters(subDir, &renamed);
        name = userdb::HostFs::withoutControlCharacters(name, &nameRenamed);
        if (renamed || nameRenamed)
            Log(LogTag, 1, "control characters in a device name replaced by '_': %s",
                devicePath.toLocal8Bit().constData());
        // The device names the path: it must not lead out of the folder. A
        // name the host cannot hold is stored under its safe variant; it
        // still counts as the device file it is.
        bool safeVariant = false;
        QString storedSubDir;
        QString storedName;
        if (!userdb::HostFs::storedPath(subDir, &storedSubDir, &safeVariant)
            || !userdb::HostFs::storedPath(name, &storedName, &safeVariant)) {
            d->m_targetFailure = QStringLiteral("unsafe device path");
            return QString();
        }
        subDir = storedSubDir;
        name = storedName;
        if (safeVariant)
            Log(LogTag, 1, "stored under a name this computer can hold: %s",
                devicePath.toLocal8Bit().constData());
        // The first category whose folder the path names decides, even when
        // its folder cannot be made: the file never goes to another one.
        const QString dir = category.outputFolder(outDir) + QLatin1Char('/') + subDir;
        const QString target = makeTargetPath(dir, name);
        if (target.isEmpty() && !name.isEmpty())
            d->m_targetFailure = QStringLiteral("cannot create the folder %1").arg(dir);
        return target;
    }
    if (allFoldersMade)
        d->m_categoryFoldersRoot = outDir;
    return QString();
}

QStringList AllDBBackupCB::wantedDevicePaths() const
{
    std::lock_guard<std::mutex> lock(d->m_smsMutex);
    QStringList paths;
    paths.reserve(d->m_listed.size());
    for (const userdb::ListedAttachment &row : qAsConst(d->m_listed))
        paths << row.devicePath;
    return paths;
}

bool AllDBBackupCB::shouldSkip(const QString &devicePath, const QString &localPath)
{
    Q_UNUSED(devicePath);
    Q_UNUSED(localPath);
    return false;
}

void AllDBBackupCB::onFileStored(const QString &storedPath)
{
    // A database counts only at the top of its own category folder, so an
    // attachment called "notes.sqlite", or an older copy of the address book
    // in a sub-folder, completes nothing.
    const QString outDir = outputDir();
    const QString fileName = storedPath.mid(storedPath.lastIndexOf(QLatin1Char('/')) + 1);
    auto storedAtTopOf = [&](const QString &category) {
        const QString folder = outDir + QLatin1Char('/') + category + QLatin1Char('/');
        if (outDir.isEmpty() || !storedPath.startsWith(folder))
            return false;
        int at = folder.size();
        while (at < storedPath.size() && storedPath.at(at) == QLatin1Char('/'))
            ++at;
        return storedPath.indexOf(QLatin1Char('/'), at) < 0;
    };

    const QString key = smsFileKey(devicePath());
    const bool atSmsTop = storedAtTopOf(Categories::Sms.folderName());
    const QLatin1String smsDbName(Categories::SmsDb.fileName);
    const bool isSmsDb = atSmsTop && fileName == smsDbName;
    const bool isSmsWal = atSmsTop && fileName == smsDbName + QLatin1String("-wal");
    if (!key.isEmpty() || isSmsDb || isSmsWal) {
        bool listUnread = false;
        std::unique_lock<std::mutex> lock(d->m_smsMutex);
        if (!key.isEmpty()) {
            d->m_storedSmsKeys.insert(key);
            d->m_pendingAttachments.remove(key);
        }
        if (isSmsDb) {
            d->m_smsDbPath = storedPath;
            listUnread = !d->readSmsDatabase();
        } else if (isSmsWal) {
            d->m_smsWalPath = storedPath;
            // Rows only in the log may list attachments still to come.
            if (d->m_bSmsDbDone)
                listUnread = !d->readSmsDatabase();
        }
        d->checkAttachments();
        const QByteArray smsDbPath = d->m_smsDbPath.toLocal8Bit();
        // Logged without the lock: the progress recorder hears the line and
        // reads the attachment report, which takes it.
        lock.unlock();
        if (listUnread)
            Log(LogTag, 2, "Can not read the attachment list of %s: SMS is not complete without it",
                smsDbPath.constData());
    }

    // A file from a store's folder apart from the category's counts for that
    // store alone; any other file at the top counts for the stores of the
    // category's own folder.
    const QString from = devicePath();
    for (int i = 0; i < Categories::Count; ++i) {
        const Category &category = Categories::All[i];
        if (!storedAtTopOf(category.folderName()))
            continue;
        bool fromApart = false;
        for (const CategoryStore &store : category.stores())
            fromApart = fromApart
                || (category.isApart(store) && from.contains(QLatin1String(store.deviceFolder)));
        for (int k = 0; k < category.storeCount(); ++k) {
            const CategoryStore &store = category.storesBegin[k];
            const bool counts = category.isApart(store)
                ? from.contains(QLatin1String(store.deviceFolder))
                : !fromApart;
            if (counts)
                d->m_stores[i][k].book(fileName, QLatin1String(store.fileName), storedPath, from);
        }
    }
    updateFinished();
}

void AllDBBackupCBPrivate::Store::book(const QString &fileName, const QString &name,
                                       const QString &storedPath, const QString &devicePath)
{
    if (fileName == name) {
        stored = true;
        walExpected = userdb::isWalModeDatabase(storedPath);
        this->storedPath = storedPath;
        this->devicePath = devicePath;
        verdict = Verdict::Unchecked;
    } else if (fileName == name + QLatin1String("-wal")) {
        walStored = true;
        verdict = Verdict::Unchecked;
    }
}

bool AllDBBackupCBPrivate::readSmsDatabase()
{
    const QVector<userdb::ListedAttachment> rows = userdb::querySmsAttachments(
        m_smsDbPath, m_smsWalPath, &m_bSmsListRead, &m_bSmsUnnamedParts);
    m_listed.clear();
    m_pendingAttachments.clear();
    QSet<QString> keys;
    for (const userdb::ListedAttachment &row : rows) {
        if (keys.contains(row.key))
            continue;
        keys.insert(row.key);
        m_listed.append(row);
        if (!m_storedSmsKeys.contains(row.key))
            m_pendingAttachments.insert(row.key);
    }
    m_bSmsDbDone = true;
    m_bSmsWalExpected = userdb::isWalModeDatabase(m_smsDbPath);
    return m_bSmsListRead;
}

void AllDBBackupCBPrivate::checkAttachments()
{
    if (m_bAllAttachments || !m_bSmsDbDone || !m_bSmsListRead || !m_pendingAttachments.isEmpty())
        return;
    // A database in write-ahead-log mode keeps its newest rows in the log:
    // until that has come (or the backup is over without it) the list of
    // attachments is not known whole.
    if (m_bSmsWalExpected && m_smsWalPath.isEmpty() && !m_bBackupEnded)
        return;
    // Parts the store does not name are all in only once the backup is.
    if (m_bSmsUnnamedParts && !m_bBackupEnded)
        return;
    Log(LogTag, 1, "had got all attachment !");
    m_bAllAttachments = true;
}

std::vector<std::vector<AllDBBackupCBPrivate::Store>> AllDBBackupCBPrivate::initialStores()
{
    std::vector<std::vector<Store>> stores;
    for (const Category &category : Categories::All)
        stores.emplace_back(std::size_t(category.storeCount()));
    return stores;
}

bool AllDBBackupCBPrivate::storesWhole(int index, const std::function<bool(int)> &sound) const
{
    // A database in write-ahead-log mode counts once its log is in too. An
    // alternative to a group's first store counts where the device's version
    // uses it, or, with the version unknown, once the backup has shown that
    // the first one does not come.
    const Category &category = Categories::All[index];
    const std::vector<Store> &states = m_stores[std::size_t(index)];
    for (int k = 0; k < category.storeCount(); ++k) {
        const int group = category.storesBegin[k].group;
        bool first = true;
        bool groupWhole = false;
        for (int j = 0; j < category.storeCount() && !groupWhole; ++j) {
            const CategoryStore &store = category.storesBegin[j];
            if (store.group != group)
                continue;
            const bool used =
                first || (m_majorVersion > 0 ? store.isUsedBy(m_majorVersion) : m_bBackupEnded);
            groupWhole =
                used && states[std::size_t(j)].isWhole(m_bBackupEnded) && (!sound || sound(j));
            first = false;
        }
        // Once the backup is over and its manifest told what the device
        // holds, the group's first store the device holds decides: a device
        // of iOS 9 or 10 that never moved its notes to the modern store keeps
        // only the legacy one.
        for (int j = 0; j < category.storeCount() && !groupWhole && m_bBackupEnded && m_bHeldKnown;
             ++j) {
            const CategoryStore &store = category.storesBegin[j];
            if (store.group != group || !m_held.contains(store.devicePath()))
                continue;
            groupWhole = states[std::size_t(j)].isWhole(m_bBackupEnded) && (!sound || sound(j));
            break;
        }
        if (!groupWhole)
            return false;
    }
    return true;
}

void AllDBBackupCB::updateFinished()
{
    for (int i = 0; i < Categories::Count; ++i) {
        const Category &category = Categories::All[i];
        bool whole;
        if (category.waitsForListedAttachments) {
            {
                std::lock_guard<std::mutex> lock(d->m_smsMutex);
                whole = d->m_bAllAttachments;
            }
            // Checked once everything else is in, since the check reads the
            // whole database; without the lock, since a damaged one is
            // logged and the log's listeners ask for the attachment report.
            for (int k = 0; whole && k < category.storeCount(); ++k)
                whole = d->m_stores[std::size_t(i)][std::size_t(k)].isWhole(d->m_bBackupEnded)
                    && storeSound(i, k);
        } else {
            whole = d->storesWhole(i, [this, i](int k) { return storeSound(i, k); });
        }
        // The SMS database is of little use without the contacts it refers
        // to, unless the device has none.
        if (whole && category.needs) {
            const QLatin1String needs(category.needs);
            const int needed = Categories::indexOf(needs);
            whole =
                (d->storesWhole(needed) && isCategoryFinished(needs)) || !isCategoryOnDevice(needs);
        }
        if (whole)
            markFinished(category.folderName());
    }
}

bool AllDBBackupCB::storeSound(int index, int k)
{
    using Verdict = AllDBBackupCBPrivate::Store::Verdict;
    AllDBBackupCBPrivate::Store &store = d->m_stores[std::size_t(index)][std::size_t(k)];
    if (store.verdict == Verdict::Unchecked) {
        QString error;
        bool notChecked = false;
        const bool passed = SqlUtils::quickCheck(store.storedPath, &error, &notChecked);
        store.verdict = passed ? Verdict::Sound : Verdict::Damaged;
        if (!passed) {
            // Unchecked counts as unsound, but the file is not blamed for
            // what this computer could not do.
            if (notChecked)
                markUnstored(Categories::All[index].folderName(), store.devicePath,
                             QStringLiteral("its database could not be checked on this "
                                            "computer: the file %1")
                                 .arg(error),
                             UnstoredFile::Cause::Output);
            else
                markUnstored(
                    Categories::All[index].folderName(), store.devicePath,
                    QStringLiteral("not a readable SQLite database: the file %1").arg(error),
                    UnstoredFile::Cause::DamagedDatabase);
            store.bookedDamaged = true;
        } else if (store.bookedDamaged) {
            // The log that came later makes it whole.
            markStored(store.devicePath);
            store.bookedDamaged = false;
        }
    }
    return store.verdict == Verdict::Sound;
}

void AllDBBackupCB::onBackupStart(const QString &productVersion)
{
    // A version that says nothing leaves what is known as it is.
    bool ok = false;
    const int major = productVersion.section(QLatin1Char('.'), 0, 0).toInt(&ok);
    if (ok && major > 0)
        d->m_majorVersion = major;
}

void AllDBBackupCB::onDatabasesHeld(const QStringList &devicePaths)
{
    d->m_held = QSet<QString>(devicePaths.cbegin(), devicePaths.cend());
    d->m_bHeldKnown = true;
}

void AllDBBackupCB::onBackupEnd()
{
    if (d->m_bHeldKnown) {
        for (const Category &category : Categories::All) {
            QStringList names;
            bool held = false;
            for (const CategoryStore &store : category.stores()) {
                held = held || d->m_held.contains(store.devicePath());
                names.append(QLatin1String(store.fileName));
            }
            if (held)
                continue;
            markNotOnDevice(category.folderName());
            Log(LogTag, 2, "%s is not on the device: its backup holds none of %s", category.name,
                names.join(QLatin1String(", ")).toLocal8Bit().constData());
        }
    }
    // A listed file that came but could not be stored was in the backup: it
    // is named among the files not stored, not among those the backup lacked.
    QSet<QString> unstored;
    for (const QString &path : unstoredFiles())
        unstored.insert(smsFileKey(path));
    // Logged once the lock is released: the progress recorder hears the line
    // and reads the attachment report, which takes the same lock.
    QByteArray missingLine;
    {
        std::lock_guard<std::mutex> lock(d->m_smsMutex);
        d->m_bBackupEnded = true;
        d->m_missingAttachments.clear();
        for (const userdb::ListedAttachment &row : qAsConst(d->m_listed)) {
            if (d->m_pendingAttachments.contains(row.key) && !unstored.contains(row.key))
                d->m_missingAttachments.append(row.devicePath);
        }
        d->checkAttachments();
        const QStringList &missing = d->m_missingAttachments;
        if (!missing.isEmpty()) {
            QStringList names = missing.mid(0, LoggedMissingNames);
            if (missing.size() > names.size())
                names.append(QStringLiteral("and %1 more").arg(missing.size() - names.size()));
            missingLine = QStringLiteral("%1 of %2 attachments listed in sms.db are not in the "
                                         "backup (for example kept in iCloud): %3")
                              .arg(missing.size())
                              .arg(d->m_listed.size())
                              .arg(names.join(QLatin1String(", ")))
                              .toLocal8Bit();
        }
    }
    if (!missingLine.isEmpty())
        Log(LogTag, 2, "%s", missingLine.constData());
    // A category that cannot complete names its damaged databases too (an
    // SMS database whose list is unreadable); one that completes checked
    // those that decided it.
    for (int i = 0; i < Categories::Count; ++i) {
        const Category &category = Categories::All[i];
        if (!category.waitsForListedAttachments
            && d->storesWhole(i, [this, i](int k) { return storeSound(i, k); }))
            continue;
        for (int k = 0; k < category.storeCount(); ++k) {
            if (d->m_stores[std::size_t(i)][std::size_t(k)].isWhole(true))
                storeSound(i, k);
        }
    }
    updateFinished();
}

AttachmentReport AllDBBackupCB::attachmentReport() const
{
    std::lock_guard<std::mutex> lock(d->m_smsMutex);
    AttachmentReport report;
    report.listed = d->m_listed.size();
    report.received = report.listed - d->m_pendingAttachments.size();
    report.backupEnded = d->m_bBackupEnded;
    report.missing = d->m_missingAttachments;
    return report;
}
