#include "platform/backup/earlier_backup_p.h"

#include "platform/backup/backup_format_p.h"
#include "platform/backup/manifest_files_p.h"
#include "platform/plist/plist_p.h"

#include <QtCore/QDateTime>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSaveFile>

#include <sqlite3.h>

#include "platform/log.h"
#include <algorithm>
#include <array>
#include <vector>

namespace userdb {

namespace {

constexpr qint64 MaxRecordBytes = 16 * 1024 * 1024;

PlistPtr readRecord(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxRecordBytes)
        return PlistPtr();
    return parsePlist(file.readAll());
}

bool isLink(const QFileInfo &info)
{
    return info.isSymLink() || info.isJunction();
}

int lowerHexValue(QChar c)
{
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        return c.unicode() - '0';
    if (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        return c.unicode() - 'a' + 10;
    return -1;
}

// A file ID as its 20 bytes: a folder of a million files lists in some
// 20 MB, where its names as strings would take ten times that.
using FileIdBytes = std::array<unsigned char, 20>;

// Whether name is a file ID in lower case (as the device names its files)
// that starts with bucket; *id gets its bytes.
bool fileIdIn(const QString &bucket, const QString &name, FileIdBytes *id)
{
    if (name.size() != 40 || !name.startsWith(bucket))
        return false;
    for (int i = 0; i < 20; ++i) {
        const int high = lowerHexValue(name.at(2 * i));
        const int low = lowerHexValue(name.at(2 * i + 1));
        if (high < 0 || low < 0)
            return false;
        (*id)[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return true;
}

// The regular files in a backup folder's buckets (where
// BackupFormat::storagePath() puts them), found by listing each bucket once:
// 256 listings cost far less than a look at each file the manifest lists,
// and a listing tells a link from a file without following it. A bucket
// that is a link is not listed.
class StoredFiles
{
public:
    enum Found { Missing, Stored, WrittenSince };
    static constexpr qint64 NoTimes = -1;

    // With writtenAfterMs not NoTimes, each stored file's modification time
    // is read too (one look each), and a file written after it is told apart.
    StoredFiles(const QString &folder, qint64 writtenAfterMs)
    {
        QDirIterator buckets(folder,
                             QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        while (buckets.hasNext()) {
            buckets.next();
            const QFileInfo bucket = buckets.fileInfo();
            const QString name = bucket.fileName();
            if (name.size() != 2 || lowerHexValue(name.at(0)) < 0 || lowerHexValue(name.at(1)) < 0
                || isLink(bucket) || !bucket.isDir())
                continue;
            // Every kind of entry is listed, so that telling them apart
            // needs no look beyond what the listing gives.
            QDirIterator files(bucket.filePath(),
                               QDir::AllEntries | QDir::Hidden | QDir::System
                                   | QDir::NoDotAndDotDot);
            FileIdBytes id;
            while (files.hasNext()) {
                files.next();
                const QFileInfo file = files.fileInfo();
                if (!fileIdIn(name, file.fileName(), &id) || isLink(file) || !file.isFile())
                    continue;
                m_ids.push_back(id);
                if (writtenAfterMs != NoTimes
                    && file.lastModified().toMSecsSinceEpoch() > writtenAfterMs)
                    m_written.push_back(id);
            }
        }
        std::sort(m_ids.begin(), m_ids.end());
        std::sort(m_written.begin(), m_written.end());
    }

    // Whether the file of fileId (in either case) is stored.
    Found find(const QString &fileId) const
    {
        FileIdBytes id;
        const QString lower = fileId.toLower();
        if (!fileIdIn(lower.left(2), lower, &id)
            || !std::binary_search(m_ids.begin(), m_ids.end(), id))
            return Missing;
        return std::binary_search(m_written.begin(), m_written.end(), id) ? WrittenSince : Stored;
    }

private:
    std::vector<FileIdBytes> m_ids;
    std::vector<FileIdBytes> m_written;
};

} // namespace

EarlierBackup::EarlierBackup(const QString &folder, const QString &udid)
    : m_folder(folder), m_udid(udid)
{ }

QString EarlierBackup::sealPath() const
{
    // Beside the folder, not in it: the folder stays a backup as the device
    // made it, and moving it away leaves no seal behind it.
    const QFileInfo folder(m_folder);
    return folder.absolutePath() + QLatin1String("/.userdb-sealed-") + folder.fileName();
}

QString EarlierBackup::recordsFingerprint() const
{
    // Size and modification time, to the millisecond, of every record: a
    // host that writes a backup into the folder rewrites all of them.
    QString print = m_udid.toLower();
    for (const char *name :
         {"Info.plist", "Manifest.plist", "Manifest.db", "Manifest.db-wal", "Status.plist"}) {
        const QFileInfo info(m_folder + QLatin1Char('/') + QLatin1String(name));
        print += QStringLiteral("\n%1 %2 %3")
                     .arg(QLatin1String(name))
                     .arg(info.size())
                     .arg(info.lastModified().toMSecsSinceEpoch());
    }
    return print + QLatin1Char('\n');
}

bool EarlierBackup::seal(QString *error) const
{
    QSaveFile file(sealPath());
    if (!file.open(QIODevice::WriteOnly) || file.write(recordsFingerprint().toUtf8()) < 0
        || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

bool EarlierBackup::breakSeal() const
{
    const QString path = sealPath();
    return !QFileInfo::exists(path) || QFile::remove(path);
}

bool EarlierBackup::foldManifestLog(QString *error) const
{
    const QString manifest = m_folder + QLatin1String("/Manifest.db");
    if (!QFileInfo(manifest + QLatin1String("-wal")).isFile()) {
        QFile::remove(manifest + QLatin1String("-shm"));
        return true;
    }
    sqlite3 *db = nullptr;
    const QByteArray path = QFile::encodeName(manifest);
    bool ok = sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK
        && sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok)
        *error = QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    if (ok && QFileInfo::exists(manifest + QLatin1String("-wal"))) {
        *error = QStringLiteral("the log stayed beside it");
        ok = false;
    }
    return ok;
}

bool EarlierBackup::isSealed(QString *why) const
{
    QFile sealFile(sealPath());
    if (!sealFile.open(QIODevice::ReadOnly)) {
        *why = QStringLiteral("the earlier backup was not sealed as complete by this library");
        return false;
    }
    if (sealFile.read(64 * 1024) != recordsFingerprint().toUtf8()) {
        *why = QStringLiteral("another program changed the earlier backup's records");
        return false;
    }
    return true;
}

bool EarlierBackup::mayBuildOn(bool forceFull, bool asStored,
                               DeviceBackupService::BackupCallback *callback, QString *why) const
{
    if (forceFull) {
        *why = QStringLiteral("a full backup was asked for");
        return false;
    }
    const bool dropsAny = callback->dropsUnseenFiles();
    const auto mayLack = [callback, dropsAny](const QString &devicePath) {
        return dropsAny && !devicePath.isEmpty() && callback->dropsUnseen(devicePath);
    };
    // Only an encrypted device's backup is taken as it is stored.
    return usable(asStored, mayLack, dropsAny, why);
}

bool EarlierBackup::isUsable(bool encrypted,
                             const std::function<bool(const QString &devicePath)> &mayLack,
                             QString *why) const
{
    return usable(encrypted, mayLack, true, why);
}

bool EarlierBackup::usable(bool encrypted,
                           const std::function<bool(const QString &devicePath)> &mayLack,
                           bool checkWrites, QString *why) const
{
    if (!QFileInfo(m_folder).isDir()) {
        *why = QStringLiteral("there is no earlier backup");
        return false;
    }
    const PlistPtr status = readRecord(m_folder + QLatin1String("/Status.plist"));
    if (stringValue(dictItem(status.get(), "SnapshotState")).value_or(QString())
        != QLatin1String("finished")) {
        *why = QStringLiteral("the earlier backup's Status.plist does not say it is finished");
        return false;
    }
    const PlistPtr info = readRecord(m_folder + QLatin1String("/Info.plist"));
    const QString target =
        stringValue(dictItem(info.get(), "Target Identifier"))
            .value_or(stringValue(dictItem(info.get(), "Unique Identifier")).value_or(QString()));
    if (target.compare(m_udid, Qt::CaseInsensitive) != 0) {
        *why = QStringLiteral("the earlier backup's Info.plist names another device");
        return false;
    }
    const PlistPtr manifestPlist = readRecord(m_folder + QLatin1String("/Manifest.plist"));
    const auto wasEncrypted = boolValue(dictItem(manifestPlist.get(), "IsEncrypted"));
    if (!manifestPlist || !wasEncrypted) {
        *why = QStringLiteral("the earlier backup's Manifest.plist is missing or damaged");
        return false;
    }
    if (*wasEncrypted != encrypted) {
        *why = encrypted ? QStringLiteral("the earlier backup is not encrypted, this one is")
                         : QStringLiteral("the earlier backup is encrypted, this one is not");
        return false;
    }
    const QString manifest = m_folder + QLatin1String("/Manifest.db");
    const qint64 manifestBytes =
        QFileInfo(manifest).size() + QFileInfo(manifest + QLatin1String("-wal")).size();
    if (manifestBytes > m_manifestBound) {
        constexpr qint64 MiB = 1024 * 1024;
        *why = QStringLiteral("the earlier backup's Manifest.db is %1 MiB, too large to send back "
                              "to the device")
                   .arg((manifestBytes + MiB / 2) / MiB);
        return false;
    }
    if (encrypted) {
        // Its manifest is ciphertext here; the device reads it with its keys.
        return isSealed(why);
    }
    ManifestFilesReader reader(manifest, false);
    // The device sends only what changed on its side, so a kept file written
    // since the seal would pass for the device's. Every file of the backup
    // was written before the seal. A folder that keeps the wanted files only
    // shares each with the output tree, where a host may write it in place;
    // the other folder is the library's alone, and its files are not looked
    // at one by one.
    const QFileInfo sealInfo(sealPath());
    const qint64 sealedMs = checkWrites && sealInfo.isFile()
        ? sealInfo.lastModified().toMSecsSinceEpoch()
        : StoredFiles::NoTimes;
    const StoredFiles stored(m_folder, sealedMs);
    QString lacking;
    QString written;
    const auto present = [&](const ManifestFilesReader::File &file) {
        switch (stored.find(file.fileId)) {
        case StoredFiles::Stored:
            return true;
        case StoredFiles::WrittenSince: {
            const QString path = BackupFormat::devicePath(file.domain, file.relativePath);
            written = path.isEmpty() ? file.fileId : path;
            return false;
        }
        case StoredFiles::Missing:
            break;
        }
        const QString path = BackupFormat::devicePath(file.domain, file.relativePath);
        if (mayLack && mayLack(path))
            return true;
        lacking = path.isEmpty() ? file.fileId : path;
        return false;
    };
    switch (reader.forEachFile(present)) {
    case ManifestFilesReader::Result::Done:
        return isSealed(why);
    case ManifestFilesReader::Result::Stopped:
        *why = written.isEmpty()
            ? QStringLiteral("the earlier backup lacks %1").arg(lacking)
            : QStringLiteral("the earlier backup's copy of %1 was written after it was sealed")
                  .arg(written);
        return false;
    default:
        *why = QStringLiteral("the earlier backup's Manifest.db cannot be read");
        return false;
    }
}

} // namespace userdb
