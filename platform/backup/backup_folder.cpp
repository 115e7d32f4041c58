#include "platform/backup/backup_folder_p.h"

#include "platform/backup/backup_crypto_p.h"
#include "platform/backup/backup_format_p.h"
#include "platform/backup/manifest_files_p.h"
#include "platform/fs/host_fs_p.h"
#include "platform/log.h"
#include "platform/plist/plist_p.h"
#include "platform/secret_wipe_p.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QtEndian>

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

// Why a file below the backup folder could not be opened through
// HostFs::openBelow().
QString refusal(const QString &path, bool missing)
{
    return missing ? QStringLiteral("%1 is missing").arg(path)
                   : QStringLiteral("%1 is not a regular file reached without links: nothing "
                                    "in a backup folder is read through a link")
                         .arg(path);
}

// Copies what in holds to path, a new file.
bool copyTo(QFile *in, const QString &path)
{
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly))
        return false;
    std::vector<char> buffer(static_cast<size_t>(ChunkBytes));
    for (;;) {
        const qint64 n = in->read(buffer.data(), ChunkBytes);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (out.write(buffer.data(), n) != n)
            return false;
    }
    out.close();
    return out.error() == QFileDevice::NoError;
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
    // Turns "/a//" into "/a", since paths are built by adding a slash; the size test keeps the
    // root folder "/" from becoming empty.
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
    {
        QFile file;
        bool missing = false;
        if (HostFs::openBelow(&file, m_folder, QStringLiteral("Manifest.plist"), &missing)) {
            if (file.size() > MaxManifestPlistBytes) {
                *error = QStringLiteral("cannot read %1").arg(manifestPlist);
                return Status::Failed;
            }
            plistBytes = file.readAll();
        } else if (!missing) {
            *error = QStringLiteral("cannot read %1").arg(refusal(manifestPlist, false));
            return Status::Failed;
        }
    }
    const PlistPtr plist = parsePlist(plistBytes);
    if (!plistBytes.isEmpty() && (!plist || plist_get_node_type(plist.get()) != PLIST_DICT)) {
        *error = QStringLiteral("%1 is not a property list").arg(manifestPlist);
        return Status::Failed;
    }
    m_encrypted = boolValue(dictItem(plist.get(), "IsEncrypted")).value_or(false);
    if (!m_encrypted)
        return openPlainManifest(manifestDb, error) ? Status::Ok : Status::Failed;
    const std::optional<QByteArray> bag = dataValue(dictItem(plist.get(), "BackupKeyBag"));
    const std::optional<QByteArray> manifestKey = dataValue(dictItem(plist.get(), "ManifestKey"));
    if (!bag || !manifestKey) {
        *error = QStringLiteral("the encrypted backup's Manifest.plist has no %1")
                     .arg(bag ? QStringLiteral("ManifestKey") : QStringLiteral("BackupKeyBag"));
        return Status::Failed;
    }
    return openEncrypted(*bag, *manifestKey, password, error, cancel);
}

// SQLite opens a database by name, and its -wal, -shm and -journal beside
// it, following links in any component; checking each first would leave the
// time between check and open to swap one for a link. So the database is
// opened once, following no link, and SQLite reads that open file and
// nothing else. A -wal is the exception: devices keep Manifest.db in
// write-ahead-log mode, rows may live only in the log, and SQLite reads a
// log only by name. Then the database and its log are copied, each through
// one open that follows no link, into a private folder, and SQLite opens
// only the copies; a -shm is rebuilt from the log, so none is read from the
// backup folder, and the backup folder is never written.
bool BackupFolderReader::openPlainManifest(const QString &manifestDb, QString *error)
{
    auto db = std::make_unique<QFile>();
    bool missing = false;
    if (!HostFs::openBelow(db.get(), m_folder, QStringLiteral("Manifest.db"), &missing)) {
        *error = refusal(manifestDb, missing);
        return false;
    }
    const QString walPath = manifestDb + QLatin1String("-wal");
    QFile wal;
    const bool hasWal =
        HostFs::openBelow(&wal, m_folder, QStringLiteral("Manifest.db-wal"), &missing);
    if (!hasWal && !missing) {
        *error = refusal(walPath, false);
        return false;
    }
    if (!hasWal || wal.size() == 0) {
        m_manifestFile = std::move(db);
        m_manifestPath = manifestDb;
        return true;
    }
    auto scratch = std::make_unique<QTemporaryDir>(QDir::tempPath()
                                                   + QLatin1String("/userdb-manifest-XXXXXX"));
    const QString copy = scratch->filePath(QStringLiteral("Manifest.db"));
    if (!scratch->isValid() || !copyTo(db.get(), copy)
        || !copyTo(&wal, copy + QLatin1String("-wal"))) {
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
        wipe(&key);
        *error = QStringLiteral("cannot make a private temporary folder: %1")
                     .arg(scratch->errorString());
        return Status::Failed;
    }
    const QString plainPath = scratch->filePath(QStringLiteral("Manifest.db"));
    QFile in;
    QFile out(plainPath);
    bool missing = false;
    bool ok = HostFs::openBelow(&in, m_folder, QStringLiteral("Manifest.db"), &missing);
    if (!ok) {
        why = refusal(QDir(m_folder).filePath(QStringLiteral("Manifest.db")), missing);
    } else if (!out.open(QIODevice::WriteOnly)) {
        ok = false;
        why = out.errorString();
    }
    bool unpadded = false;
    ok = ok && decryptStream(&in, -1, key, &out, &why, &unpadded);
    wipe(&key);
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
        wipe(&tail);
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
                                     quint64 *refused, QString *error, Records records,
                                     const Wanted &wanted) const
{
    *refused = 0;
    ManifestFilesReader manifest = m_manifestFile
        ? ManifestFilesReader(m_manifestFile.get())
        : ManifestFilesReader(m_manifestPath, m_manifestHasLog);
    manifest.setReadsRecords(true);
    QVector<BackupFormat::RowsContaining> candidates;
    for (const QString &fragment : wanted.pathFragments)
        candidates.append(BackupFormat::rowsContaining(fragment));
    manifest.setCandidateRows(candidates);
    manifest.setCandidateFileIds(wanted.fileIds);
    const auto visitFile = [&](const ManifestFilesReader::File &file) {
        Entry entry;
        entry.fileId = file.fileId.toLower();
        entry.domain = file.domain;
        entry.relativePath = file.relativePath;
        entry.devicePath = BackupFormat::devicePath(entry.domain, entry.relativePath);
        if (records == Records::OnRead)
            entry.record = file.record;
        else if (!file.record.isEmpty())
            readArchivedRecord(file.record, &entry);
        const bool more = visit(entry);
        wipe(&entry.encryptionKey);
        return more;
    };
    switch (
        manifest.forEachFile(visitFile, [&](const ManifestFilesReader::File &) { ++*refused; })) {
    case ManifestFilesReader::Result::Done:
    case ManifestFilesReader::Result::Stopped:
    case ManifestFilesReader::Result::Canceled:
        return true;
    case ManifestFilesReader::Result::CannotOpen:
        *error = QStringLiteral("cannot open the backup's Manifest.db");
        return false;
    case ManifestFilesReader::Result::NoFilesTable:
        *error = QStringLiteral("the backup's Manifest.db has no usable Files table: %1")
                     .arg(manifest.sqliteError());
        return false;
    case ManifestFilesReader::Result::ReadFailed:
        *error = QStringLiteral("reading the backup's Manifest.db failed: %1")
                     .arg(manifest.sqliteError());
        return false;
    }
    return false;
}

void BackupFolderReader::parseRecord(const QByteArray &record, Entry *entry)
{
    readArchivedRecord(record, entry);
}

bool BackupFolderReader::readFile(const Entry &entry, QIODevice *out, QString *error,
                                  ReadFailure *failure, QFileDevice::Permissions *permissions) const
{
    if (!entry.record.isEmpty()) {
        Entry parsed = entry;
        parsed.record.clear();
        readArchivedRecord(entry.record, &parsed);
        const bool read = readFile(parsed, out, error, failure, permissions);
        wipe(&parsed.encryptionKey);
        return read;
    }
    ReadFailure ignored;
    if (!failure)
        failure = &ignored;
    const QString stored = m_folder + QLatin1Char('/') + BackupFormat::storagePath(entry.fileId);
    QFile in;
    bool missing = false;
    if (!HostFs::openBelow(&in, m_folder, BackupFormat::storagePath(entry.fileId), &missing)) {
        *failure = missing ? ReadFailure::Absent : ReadFailure::Damaged;
        *error = refusal(stored, missing);
        return false;
    }
    // Of the file opened, not of whatever its name leads to now.
    if (permissions)
        *permissions = HostFs::openFilePermissions(&in);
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
    wipe(&key);
    if (ok && unpadded)
        Log(Tag, 1, "%s has no padding; its stored size is the recorded size",
            entry.relativePath.toLocal8Bit().constData());
    if (!ok)
        *error = QStringLiteral("%1 does not decrypt: %2").arg(entry.relativePath, why);
    return ok;
}

} // namespace userdb
