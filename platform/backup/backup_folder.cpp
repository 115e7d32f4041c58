#include "platform/backup/backup_folder_p.h"

#include "platform/backup/backup_crypto_p.h"
#include "platform/backup_format_p.h"
#include "platform/fs/host_fs_p.h"
#include "platform/log.h"
#include "platform/plist/plist_p.h"
#include "platform/sql_utils_p.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QtEndian>

#include <sqlite3.h>

#include <cstdlib>
#include <limits>
#include <vector>

namespace userdb {

namespace {

constexpr int Block = backupcrypto::CbcStream::BlockSize;
// Large enough that the cipher runs at full speed, small enough that memory
// stays flat; a whole number of cipher blocks.
constexpr qint64 ChunkBytes = 1024 * 1024;
// A Manifest.plist is a few kilobytes; a huge one is not a manifest.
constexpr qint64 MaxManifestPlistBytes = 64 * 1024 * 1024;
constexpr int MaxNameBytes = 4096;

const QByteArray SqliteHeader("SQLite format 3\0", 16);
const char Tag[] = "BAKSER";

// Whether size bytes that begin with header are a whole SQLite database: the
// magic, a page size that SQLite allows, a size of whole pages and, where
// the header's page count is current, that many pages. A file cut or padded
// by a block does not pass.
bool isWholeSqliteFile(const QByteArray &header, qint64 size)
{
    if (header.size() < 100 || !header.startsWith(SqliteHeader))
        return false;
    const auto be32 = [&](int at) { return qFromBigEndian<quint32>(header.constData() + at); };
    quint32 pageSize = qFromBigEndian<quint16>(header.constData() + 16);
    if (pageSize == 1)
        pageSize = 65536;
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0
        || size % pageSize != 0 || size == 0)
        return false;
    // The count at 28 holds only when the change counter at 24 matches the
    // version it was written with, at 92.
    return be32(24) != be32(92) || be32(28) == 0 || qint64(be32(28)) * pageSize == size;
}

QString columnText(sqlite3_stmt *statement, int column)
{
    if (sqlite3_column_type(statement, column) != SQLITE_TEXT)
        return QString();
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    const int bytes = sqlite3_column_bytes(statement, column);
    if (!text || bytes <= 0 || bytes > MaxNameBytes)
        return QString();
    return QString::fromUtf8(text, bytes);
}

// Reads Size and EncryptionKey from a manifest row's "file" column: an MBFile
// record in keyed-archive form, whose root object holds the values directly
// and the key as a reference to an NSData (or a dictionary around one), or
// the record's plain dictionary.
void readArchivedRecord(const QByteArray &blob, BackupFolderReader::Entry *entry)
{
    const PlistPtr archive = parsePlist(blob);
    plist_t objects = dictItem(archive.get(), "$objects");
    const auto object = [&](plist_t reference) -> plist_t {
        const std::optional<uint64_t> index = uidValue(reference);
        return index && *index < arraySize(objects) ? arrayItem(objects, uint32_t(*index))
                                                    : nullptr;
    };
    plist_t root = object(dictItem(dictItem(archive.get(), "$top"), "root"));
    // Some writers store the record's dictionary itself, not archived.
    if (!objects && hasType(archive.get(), PLIST_DICT))
        root = archive.get();
    if (!hasType(root, PLIST_DICT))
        return;
    if (const std::optional<qint64> size =
            boundedUint(dictItem(root, "Size"), std::numeric_limits<qint64>::max()))
        entry->size = *size;
    plist_t key = dictItem(root, "EncryptionKey");
    std::optional<QByteArray> bytes = dataValue(key);
    if (!bytes) {
        plist_t data = object(key);
        bytes = dataValue(data);
        if (!bytes)
            bytes = dataValue(dictItem(data, "NS.data"));
    }
    if (bytes)
        entry->encryptionKey = *bytes;
}

// Whether stored bytes can hold a file whose manifest record says recorded
// bytes (-1 when it says nothing): the same size in a plain backup; in an
// encrypted one that size with at most one block of padding, or none.
bool storedSizeFits(qint64 stored, qint64 recorded, bool encrypted, QString *error)
{
    if (recorded < 0)
        return true;
    const bool fits =
        encrypted ? recorded <= stored && stored - recorded <= Block : stored == recorded;
    if (!fits)
        *error = QStringLiteral("%1 stored bytes do not match the recorded size of %2")
                     .arg(stored)
                     .arg(recorded);
    return fits;
}

} // namespace

BackupFolderReader::BackupFolderReader(const QString &folder) : m_folder(folder)
{
    while (m_folder.size() > 1 && m_folder.endsWith(QLatin1Char('/')))
        m_folder.chop(1);
}

BackupFolderReader::~BackupFolderReader() = default; // the scratch folder goes with m_scratch

BackupFolderReader::Status BackupFolderReader::open(const QByteArray &password, QString *error,
                                                    const std::atomic<bool> *cancel)
{
    const QDir dir(m_folder);
    if (!QFileInfo(m_folder).isDir()) {
        *error = QStringLiteral("%1 is not a folder").arg(m_folder);
        return Status::NotABackup;
    }
    const QString manifestDb = dir.filePath(QStringLiteral("Manifest.db"));
    const QString manifestPlist = dir.filePath(QStringLiteral("Manifest.plist"));
    if (!QFileInfo(manifestDb).isFile()) {
        if (QFileInfo(dir.filePath(QStringLiteral("Manifest.mbdb"))).isFile()) {
            *error = QStringLiteral("%1 is a backup of iOS 9 or older (Manifest.mbdb), which "
                                    "cannot be read; make a new backup of the device")
                         .arg(m_folder);
            return Status::Unsupported;
        }
        *error = QStringLiteral("%1 is not the backup folder of a device: it has no Manifest.db")
                     .arg(m_folder);
        // The folder that holds every device's backup is a likely mistake.
        QStringList devices;
        for (const QString &sub : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
            if (QFileInfo(dir.filePath(sub + QLatin1String("/Manifest.db"))).isFile())
                devices << sub;
            if (devices.size() > 5)
                break;
        }
        if (!devices.isEmpty())
            *error += QStringLiteral("; it holds the backups of devices, give one of its "
                                     "folders: %1")
                          .arg(devices.join(QLatin1String(", ")));
        return Status::NotABackup;
    }

    // Manifest.plist says whether the backup is encrypted; without it the
    // manifest can only be a plain one.
    QByteArray plistBytes;
    if (QFileInfo(manifestPlist).exists()) {
        QFile file;
        if (!HostFs::openNoFollow(&file, manifestPlist, QIODevice::ReadOnly)
            || file.size() > MaxManifestPlistBytes) {
            *error = QStringLiteral("cannot read %1").arg(manifestPlist);
            return Status::Failed;
        }
        plistBytes = file.readAll();
    }
    const PlistPtr plist = parsePlist(plistBytes);
    if (!plistBytes.isEmpty() && (!plist || plist_get_node_type(plist.get()) != PLIST_DICT)) {
        *error = QStringLiteral("%1 is not a property list").arg(manifestPlist);
        return Status::Failed;
    }
    m_encrypted = boolValue(dictItem(plist.get(), "IsEncrypted")).value_or(false);
    if (!m_encrypted) {
        m_manifestPath = manifestDb;
        // Devices keep Manifest.db in write-ahead-log mode, and rows may live
        // only in the log beside it. Reading the log may create files next
        // to the database, so the pair is read from a private copy: the
        // backup folder is never written.
        if (QFileInfo(manifestDb + QLatin1String("-wal")).size() > 0
            && !copyManifestWithLog(manifestDb, error))
            return Status::Failed;
        return Status::Ok;
    }
    const std::optional<QByteArray> bag = dataValue(dictItem(plist.get(), "BackupKeyBag"));
    const std::optional<QByteArray> manifestKey = dataValue(dictItem(plist.get(), "ManifestKey"));
    if (!bag || !manifestKey) {
        *error = QStringLiteral("the encrypted backup's Manifest.plist has no %1")
                     .arg(bag ? QStringLiteral("ManifestKey") : QStringLiteral("BackupKeyBag"));
        return Status::Failed;
    }
    return openEncrypted(*bag, *manifestKey, password, error, cancel);
}

bool BackupFolderReader::copyManifestWithLog(const QString &manifestDb, QString *error)
{
    auto scratch = std::make_unique<QTemporaryDir>(QDir::tempPath()
                                                   + QLatin1String("/userdb-manifest-XXXXXX"));
    const QString copy = scratch->filePath(QStringLiteral("Manifest.db"));
    if (!scratch->isValid() || !QFile::copy(manifestDb, copy)
        || !QFile::copy(manifestDb + QLatin1String("-wal"), copy + QLatin1String("-wal"))) {
        *error = QStringLiteral("cannot copy Manifest.db and its log into a private temporary "
                                "folder");
        return false;
    }
    m_scratch = std::move(scratch);
    m_manifestPath = copy;
    m_manifestHasLog = true;
    return true;
}

BackupFolderReader::Status BackupFolderReader::openEncrypted(const QByteArray &bag,
                                                             const QByteArray &manifestKey,
                                                             const QByteArray &password,
                                                             QString *error,
                                                             const std::atomic<bool> *cancel)
{
    if (!backupcrypto::isAvailable()) {
        *error = QStringLiteral("the backup is encrypted, and this library was %1")
                     .arg(backupcrypto::unavailableReason());
        return Status::Failed;
    }
    QString why;
    if (!m_keybag.parse(bag, &why)) {
        *error = QStringLiteral("the backup's key bag is damaged: %1").arg(why);
        return Status::Failed;
    }
    if (password.isEmpty()) {
        *error = QStringLiteral("the backup is encrypted: its password is needed");
        return Status::NeedPassword;
    }
    switch (m_keybag.unlock(password, &why, cancel)) {
    case BackupKeybag::Unlock::Ok:
        break;
    case BackupKeybag::Unlock::Canceled:
        *error = why;
        return Status::Canceled;
    case BackupKeybag::Unlock::WrongPassword:
        *error = why;
        return Status::WrongPassword;
    case BackupKeybag::Unlock::Failed:
        *error = QStringLiteral("the backup's key bag cannot be opened: %1").arg(why);
        return Status::Failed;
    }
    QByteArray key;
    if (!m_keybag.unwrapClassedKey(manifestKey, &key, &why)) {
        *error = QStringLiteral("the key of Manifest.db cannot be opened: %1").arg(why);
        return Status::Failed;
    }

    // The decrypted manifest names every file of the phone: it goes to a
    // folder only this user can read, and never beside the backup.
    auto scratch = std::make_unique<QTemporaryDir>(QDir::tempPath()
                                                   + QLatin1String("/userdb-manifest-XXXXXX"));
    if (!scratch->isValid()) {
        backupcrypto::wipe(&key);
        *error = QStringLiteral("cannot make a private temporary folder: %1")
                     .arg(scratch->errorString());
        return Status::Failed;
    }
    const QString plainPath = scratch->filePath(QStringLiteral("Manifest.db"));
    QFile in;
    QFile out(plainPath);
    bool ok = HostFs::openNoFollow(&in, QDir(m_folder).filePath(QStringLiteral("Manifest.db")),
                                   QIODevice::ReadOnly);
    if (!ok) {
        why = QStringLiteral("cannot open it");
    } else if (!out.open(QIODevice::WriteOnly)) {
        ok = false;
        why = out.errorString();
    }
    bool unpadded = false;
    ok = ok && decryptStream(&in, -1, key, &out, &why, &unpadded);
    backupcrypto::wipe(&key);
    out.close();
    if (ok && out.error() != QFileDevice::NoError) {
        ok = false;
        why = out.errorString();
    }
    if (ok) {
        QFile check(plainPath);
        const QByteArray header = check.open(QIODevice::ReadOnly) ? check.read(100) : QByteArray();
        ok = header.startsWith(SqliteHeader);
        if (!ok) {
            why = QStringLiteral("the result is not an SQLite database");
        } else if (unpadded) {
            // Without padding only the content can tell a whole database
            // from a damaged file; a wrong password failed the key unwrap.
            ok = isWholeSqliteFile(header, check.size());
            if (ok)
                Log(Tag, 1, "Manifest.db has no padding; its content is a whole database");
            else
                why = QStringLiteral("the padding is wrong and the content is no whole SQLite "
                                     "database (damaged file)");
        }
    }
    if (!ok) {
        *error = QStringLiteral("Manifest.db does not decrypt: %1").arg(why);
        return Status::Failed;
    }
    m_scratch = std::move(scratch);
    m_manifestPath = plainPath;
    return Status::Ok;
}

bool BackupFolderReader::decryptStream(QIODevice *in, qint64 plainSize, const QByteArray &key,
                                       QIODevice *out, QString *error, bool *unpadded,
                                       ReadFailure *failure) const
{
    *unpadded = false;
    if (failure)
        *failure = ReadFailure::Undecryptable;
    const qint64 total = in->size();
    if (total % Block != 0) {
        *error = QStringLiteral("%1 bytes are no whole number of cipher blocks").arg(total);
        return false;
    }
    backupcrypto::CbcStream cipher;
    if (plainSize < 0) {
        // No recorded size: the padding of the last block tells it. That
        // block is decrypted on its own, with the block before it standing
        // in for the chaining value.
        if (total == 0) {
            *error = QStringLiteral("the file is empty");
            return false;
        }
        const qint64 tailStart = total >= 2 * Block ? total - 2 * Block : 0;
        QByteArray tail;
        if (!in->seek(tailStart) || (tail = in->read(total - tailStart)).size() != total - tailStart
            || !in->seek(0)) {
            *error = QStringLiteral("cannot read the file");
            return false;
        }
        if (!cipher.start(backupcrypto::CbcStream::Direction::Decrypt, key)
            || !cipher.update(tail.constData(), tail.size(), tail.data())) {
            *error = QStringLiteral("the cipher is unavailable");
            return false;
        }
        const int pad = uchar(tail.at(tail.size() - 1));
        bool padOk = pad >= 1 && pad <= Block;
        for (int i = 1; padOk && i <= pad; ++i)
            padOk = uchar(tail.at(tail.size() - i)) == pad;
        backupcrypto::wipe(&tail);
        // Some writers store a file whose size is whole blocks without a
        // padding block: the caller judges the content.
        *unpadded = !padOk;
        plainSize = padOk ? total - pad : total;
    } else if (!storedSizeFits(total, plainSize, true, error)) {
        return false;
    } else if (plainSize == total) {
        *unpadded = true;
    }

    if (!cipher.start(backupcrypto::CbcStream::Direction::Decrypt, key)) {
        *error = QStringLiteral("the cipher is unavailable");
        return false;
    }
    std::vector<char> buffer(static_cast<size_t>(ChunkBytes));
    qint64 left = plainSize;
    qint64 readTotal = 0;
    while (readTotal < total) {
        const qint64 n = in->read(buffer.data(), qMin<qint64>(ChunkBytes, total - readTotal));
        if (n <= 0 || n % Block != 0) {
            *error = QStringLiteral("cannot read the file");
            return false;
        }
        readTotal += n;
        if (!cipher.update(buffer.data(), int(n), buffer.data())) {
            *error = QStringLiteral("the cipher failed");
            return false;
        }
        const qint64 keep = qMin(n, left);
        if (readTotal == total && !*unpadded) {
            // The padding must read as the recorded size says: a wrong key
            // or a damaged file fails here instead of giving garbage.
            const qint64 pad = total - plainSize;
            bool padOk = pad >= 1 && pad <= Block;
            for (qint64 i = n - pad; padOk && i < n; ++i)
                padOk = uchar(buffer[size_t(i)]) == pad;
            if (!padOk) {
                *error = QStringLiteral("the padding is wrong (wrong key or damaged file)");
                return false;
            }
        }
        if (keep > 0 && out->write(buffer.data(), keep) != keep) {
            *error = QStringLiteral("cannot write: %1").arg(out->errorString());
            if (failure)
                *failure = ReadFailure::Output;
            return false;
        }
        left -= keep;
    }
    return true;
}

bool BackupFolderReader::forEachFile(const std::function<bool(const Entry &)> &visit,
                                     quint64 *refused, QString *error) const
{
    *refused = 0;
    sqlite3 *db = nullptr;
    const int opened = m_manifestHasLog ? SqlUtils::openSqliteWithWal(m_manifestPath, &db)
                                        : SqlUtils::openSqlite(m_manifestPath, &db);
    if (opened != SQLITE_OK) {
        *error = QStringLiteral("cannot open the backup's Manifest.db");
        return false;
    }
    sqlite3_stmt *statement = nullptr;
    const char sql[] = "SELECT fileID, domain, relativePath, flags, file FROM Files"
                       " ORDER BY domain, relativePath";
    if (SqlUtils::prepareSqlite(db, sql, -1, &statement, nullptr) != SQLITE_OK) {
        *error = QStringLiteral("the backup's Manifest.db has no usable Files table: %1")
                     .arg(QString::fromUtf8(sqlite3_errmsg(db)));
        sqlite3_close(db);
        return false;
    }
    int rc;
    bool stopped = false;
    while (!stopped && (rc = sqlite3_step(statement)) == SQLITE_ROW) {
        // Only regular files have content; folders and links are rows too.
        if (sqlite3_column_type(statement, 3) != SQLITE_INTEGER
            || sqlite3_column_int64(statement, 3) != 1)
            continue;
        Entry entry;
        entry.fileId = columnText(statement, 0).toLower();
        entry.domain = columnText(statement, 1);
        entry.relativePath = columnText(statement, 2);
        if (!BackupFormat::isFileId(entry.fileId) || !BackupFormat::isPlainDomain(entry.domain)
            || !BackupFormat::isPlainRelativePath(entry.relativePath)) {
            ++*refused;
            continue;
        }
        entry.devicePath = BackupFormat::devicePath(entry.domain, entry.relativePath);
        if (sqlite3_column_type(statement, 4) == SQLITE_BLOB) {
            const int bytes = sqlite3_column_bytes(statement, 4);
            const void *blob = sqlite3_column_blob(statement, 4);
            if (blob && bytes > 0)
                readArchivedRecord(QByteArray::fromRawData(static_cast<const char *>(blob), bytes),
                                   &entry);
        }
        stopped = !visit(entry);
        backupcrypto::wipe(&entry.encryptionKey);
    }
    const bool ok = stopped || rc == SQLITE_DONE;
    if (!ok)
        *error = QStringLiteral("reading the backup's Manifest.db failed: %1")
                     .arg(QString::fromUtf8(sqlite3_errmsg(db)));
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return ok;
}

bool BackupFolderReader::readFile(const Entry &entry, QIODevice *out, QString *error,
                                  ReadFailure *failure) const
{
    ReadFailure ignored;
    if (!failure)
        failure = &ignored;
    const QString stored = m_folder + QLatin1Char('/') + BackupFormat::storagePath(entry.fileId);
    QFile in;
    if (!HostFs::openNoFollow(&in, stored, QIODevice::ReadOnly)) {
        // A link is "there" for this purpose: it is refused, not missing.
        const bool there = QFileInfo::exists(stored) || QFileInfo(stored).isSymLink();
        *failure = there ? ReadFailure::Damaged : ReadFailure::Absent;
        *error = there ? QStringLiteral("%1 is not a regular file").arg(stored)
                       : QStringLiteral("%1 is missing").arg(stored);
        return false;
    }
    if (!m_encrypted) {
        QString why;
        if (!storedSizeFits(in.size(), entry.size, false, &why)) {
            *failure = ReadFailure::Damaged;
            *error = QStringLiteral("%1: %2").arg(entry.relativePath, why);
            return false;
        }
        std::vector<char> buffer(static_cast<size_t>(ChunkBytes));
        for (;;) {
            const qint64 n = in.read(buffer.data(), ChunkBytes);
            if (n < 0) {
                *failure = ReadFailure::Damaged;
                *error = QStringLiteral("cannot read %1: %2").arg(stored, in.errorString());
                return false;
            }
            if (n == 0)
                return true;
            if (out->write(buffer.data(), n) != n) {
                *failure = ReadFailure::Output;
                *error = QStringLiteral("cannot write: %1").arg(out->errorString());
                return false;
            }
        }
    }
    if (entry.encryptionKey.isEmpty()) {
        // An empty file has nothing to encrypt, and devices store no key for it.
        if (entry.size == 0 && in.size() == 0)
            return true;
        *failure = ReadFailure::Undecryptable;
        *error = QStringLiteral("the manifest record of %1 has no EncryptionKey")
                     .arg(entry.relativePath);
        return false;
    }
    QByteArray key;
    QString why;
    if (!m_keybag.unwrapClassedKey(entry.encryptionKey, &key, &why)) {
        *failure = ReadFailure::Undecryptable;
        *error = QStringLiteral("%1: %2").arg(entry.relativePath, why);
        return false;
    }
    bool unpadded = false;
    const bool ok = decryptStream(&in, entry.size, key, out, &why, &unpadded, failure);
    backupcrypto::wipe(&key);
    if (ok && unpadded)
        Log(Tag, 1, "%s has no padding; its stored size is the recorded size",
            entry.relativePath.toLocal8Bit().constData());
    if (!ok)
        *error = QStringLiteral("%1 does not decrypt: %2").arg(entry.relativePath, why);
    return ok;
}

} // namespace userdb
