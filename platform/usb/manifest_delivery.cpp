#include "platform/usb/manifest_delivery_p.h"

#include "platform/backup_format_p.h"
#include "platform/device_error_p.h"
#include "platform/log.h"
#include "platform/sql_utils_p.h"
#include "platform/usb/text_utils_p.h"
#include "receiver/sms_attachments_p.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <sqlite3.h>

#include <vector>

namespace userdb {
namespace usb {

namespace {

constexpr qint64 Chunk = 64 * 1024;
constexpr int MaxRelativePath = 4096;

QString columnText(sqlite3_stmt *statement, int column)
{
    if (sqlite3_column_type(statement, column) != SQLITE_TEXT)
        return QString();
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    const int bytes = sqlite3_column_bytes(statement, column);
    if (!text || bytes <= 0 || bytes > MaxRelativePath
        || !isValidUtf8(text, static_cast<size_t>(bytes)))
        return QString();
    return QString::fromUtf8(text, bytes);
}

// What an extraction wants from every device, and what can therefore be
// handed on the moment it arrives: the category databases and their logs;
// the SMS attachments join once sms.db names them. Everything else waits
// for Manifest.db.
const char SmsDatabase[] = "/var/mobile/Library/SMS/sms.db";
const char *const EarlyFiles[] = {
    "/var/mobile/Library/AddressBook/AddressBook.sqlitedb",
    "/var/mobile/Library/AddressBook/AddressBookImages.sqlitedb",
    SmsDatabase,
    "/var/mobile/Library/Notes/notes.sqlite",
    "/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes/NoteStore.sqlite",
};

} // namespace

ManifestDelivery::ManifestDelivery(SafeRoot *staging, const QString &backupDir, const QString &udid,
                                   DeviceBackupService::BackupCallback *callback,
                                   const std::atomic<bool> *canceled)
    : m_staging(staging),
      m_backup(backupDir, udid),
      m_backupDir(backupDir),
      m_udid(udid),
      m_callback(callback),
      m_canceled(canceled)
{
    while (m_backupDir.size() > 1 && m_backupDir.endsWith(QLatin1Char('/')))
        m_backupDir.chop(1);
    for (const char *path : EarlyFiles) {
        for (const char *suffix : {"", "-wal", "-shm"}) {
            const QString devicePath = QLatin1String(path) + QLatin1String(suffix);
            const BackupFileName name = BackupFileName::forDevicePath(devicePath);
            if (name.isValid())
                m_early.insert(name.fileId, devicePath);
        }
    }
}

void ManifestDelivery::fileArrived(const QByteArray &path)
{
    // The device's names are <UDID>/Snapshot/<bucket>/<file ID> or
    // <UDID>/<bucket>/<file ID>.
    const QByteArray udid = m_udid.toUtf8() + '/';
    if (!path.startsWith(udid))
        return;
    const QString fileId = QString::fromLatin1(path.mid(path.lastIndexOf('/') + 1));
    const auto it = m_early.constFind(fileId);
    if (it == m_early.constEnd())
        return;
    const QByteArray storage = BackupFormat::storagePath(fileId).toLatin1();
    const QByteArray rest = path.mid(udid.size());
    if (rest != storage && rest != "Snapshot/" + storage)
        return;
    // A file sent again is delivered again: the later copy is the one kept.
    const QString devicePath = it.value();
    Log("USBDEV", 1, "Delivering %s while the backup runs", printable(devicePath).constData());
    if (deliverFile(fileId, devicePath, true))
        m_deliveredEarly.insert(fileId);
    if (devicePath.startsWith(QLatin1String(SmsDatabase)))
        learnAttachments();
}

QString ManifestDelivery::stagedCopy(const QString &fileId) const
{
    const QByteArray storage = BackupFormat::storagePath(fileId).toLatin1();
    const QByteArray udid = m_udid.toUtf8();
    for (const QByteArray &rel : {udid + "/Snapshot/" + storage, udid + '/' + storage}) {
        QString host;
        if (m_staging->resolve(rel, &host) == SafeRoot::PathError::None && QFileInfo(host).isFile())
            return host;
    }
    return QString();
}

void ManifestDelivery::learnAttachments()
{
    // Once sms.db is in, the names of its attachments are known, and so are
    // their file IDs: those already received go now, the others as they
    // come. A name spelled differently on the device than in the database
    // is left to the manifest.
    const QString database = stagedCopy(m_early.key(QLatin1String(SmsDatabase)));
    if (database.isEmpty())
        return;
    const QString log = stagedCopy(m_early.key(QLatin1String(SmsDatabase) + QLatin1String("-wal")));
    const QVector<ListedAttachment> listed = querySmsAttachments(database, SmsAttachmentQuery, log);
    QStringList arrived;
    for (const ListedAttachment &attachment : listed) {
        const BackupFileName name = BackupFileName::forDevicePath(attachment.devicePath);
        if (!name.isValid() || m_early.contains(name.fileId))
            continue;
        m_early.insert(name.fileId, attachment.devicePath);
        if (!stagedCopy(name.fileId).isEmpty())
            arrived.append(name.fileId);
    }
    for (const QString &fileId : qAsConst(arrived)) {
        if (deliverFile(fileId, m_early.value(fileId), true))
            m_deliveredEarly.insert(fileId);
    }
}

int ManifestDelivery::run()
{
    QString manifest;
    const QByteArray manifestRel = m_udid.toUtf8() + "/Manifest.db";
    if (m_staging->resolve(manifestRel, &manifest) != SafeRoot::PathError::None
        || !QFileInfo(manifest).isFile()) {
        Log("USBDEV", 2, "The backup has no Manifest.db, so its files cannot be named");
        return DeviceProtocolError;
    }
    if (!m_backup.isUsable()) {
        Log("USBDEV", 2, "The backup folder cannot be used");
        return DeviceBadBackupFolder;
    }
    sqlite3 *db = nullptr;
    // Devices keep Manifest.db in write-ahead-log mode, and rows may live
    // only in the log the backup sends beside it. Reading the log may create
    // a -shm file next to it, which the staging folder can take; without a
    // log nothing is read or created beside the database.
    const bool withLog = QFileInfo(manifest + QLatin1String("-wal")).isFile();
    const int opened =
        withLog ? SqlUtils::openSqliteWithWal(manifest, &db) : SqlUtils::openSqlite(manifest, &db);
    if (opened != SQLITE_OK) {
        Log("USBDEV", 2, "Cannot open the backup's Manifest.db");
        return DeviceProtocolError;
    }
    sqlite3_stmt *statement = nullptr;
    // In path order an SMS database comes after its attachments (and its
    // -shm and -wal files after it), which is the order a receiver needs to
    // see the messages complete.
    const char sql[] =
        "SELECT fileID, domain, relativePath, flags FROM Files ORDER BY relativePath, domain";
    if (SqlUtils::prepareSqlite(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        Log("USBDEV", 2, "Cannot read the backup's Manifest.db (is the backup encrypted?): %s",
            sqlite3_errmsg(db));
        sqlite3_close(db);
        return DeviceProtocolError;
    }
    int result = DeviceOk;
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        if (m_canceled->load()) {
            result = DeviceCanceled;
            break;
        }
        // Only regular files have content; folders and links are rows too.
        if (sqlite3_column_type(statement, 3) != SQLITE_INTEGER
            || sqlite3_column_int64(statement, 3) != 1)
            continue;
        const QString fileId = columnText(statement, 0);
        const QString domain = columnText(statement, 1);
        const QString relativePath = columnText(statement, 2);
        if (!BackupFormat::isFileId(fileId) || !BackupFormat::isPlainDomain(domain)
            || !BackupFormat::isPlainRelativePath(relativePath)) {
            ++m_refused;
            Log("USBDEV", 1, "Skipped a manifest entry with a malformed name: %s %s",
                printable(domain, 64).constData(), printable(relativePath).constData());
            continue;
        }
        if (m_deliveredEarly.contains(fileId))
            continue;
        const QString path = BackupFormat::devicePath(domain, relativePath);
        if (path.isEmpty())
            Log("USBDEV", 0, "Unknown backup domain %s for %s", printable(domain, 64).constData(),
                printable(relativePath).constData());
        deliverFile(fileId, path);
    }
    if (result == DeviceOk && rc != SQLITE_DONE) {
        Log("USBDEV", 2, "Reading the backup's Manifest.db failed: %s", sqlite3_errmsg(db));
        result = DeviceProtocolError;
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    Log("USBDEV", 1, "Delivered %llu files from the backup, %llu listed but not received",
        static_cast<unsigned long long>(m_delivered), static_cast<unsigned long long>(m_missing));
    if (result == DeviceOk && m_readFailed)
        result = DeviceIoError;
    return result;
}

bool ManifestDelivery::deliverFile(const QString &fileId, const QString &devicePath,
                                   bool keepStaged)
{
    const QByteArray storage = BackupFormat::storagePath(fileId).toLatin1();
    const QByteArray udid = m_udid.toUtf8();
    const QByteArray finalRel = udid + '/' + storage;
    const QByteArray snapshotRel = udid + "/Snapshot/" + storage;
    QFile staged;
    QByteArray stagedRel = finalRel;
    // The device moves received files out of Snapshot/ at the end; a file
    // it left there still counts.
    int code = m_staging->openForRead(finalRel, &staged);
    if (code == LinkFileMissing) {
        stagedRel = snapshotRel;
        code = m_staging->openForRead(snapshotRel, &staged);
    }
    if (code != LinkFileOk) {
        ++m_missing;
        Log("USBDEV", 1, "Not in the backup: %s", printable(devicePath).constData());
        return false;
    }
    QString hostLocal;
    if (m_backup.prepareFile(finalRel, &hostLocal) != LinkFileOk) {
        ++m_refused;
        Log("USBDEV", 2, "Cannot place %s in the backup folder", printable(devicePath).constData());
        return false;
    }
    const QString localPath =
        m_backupDir + QLatin1Char('/') + m_udid + QLatin1Char('/') + QString::fromLatin1(storage);
    if (m_callback->onFileBegin(devicePath, localPath) == 0) {
        std::vector<char> buffer(static_cast<size_t>(Chunk));
        bool shortWrite = false;
        for (;;) {
            const qint64 n = staged.read(buffer.data(), Chunk);
            if (n < 0) {
                m_readFailed = true;
                Log("USBDEV", 2, "Cannot read the received copy of %s",
                    printable(devicePath).constData());
                break;
            }
            if (n == 0)
                break;
            const int written = m_callback->onFileData(buffer.data(), static_cast<int>(n));
            if (written != n && !shortWrite) {
                shortWrite = true;
                Log("USBDEV", 1, "The receiver kept only part of %s",
                    printable(devicePath).constData());
            }
        }
        m_callback->onFileEnd();
    }
    staged.close();
    QString stagedHost;
    if (!keepStaged && m_staging->resolve(stagedRel, &stagedHost) == SafeRoot::PathError::None)
        QFile::remove(stagedHost);
    ++m_delivered;
    return true;
}

} // namespace usb
} // namespace userdb
