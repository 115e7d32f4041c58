/*
 * Plays the device's side of an iOS backup session against a host, from files held in memory.
 * serve() does the handshake, reads one request and either answers a password change or runs
 * backup(). backup() fetches the host's earlier records, chooses a full or incremental backup,
 * uploads files and then the manifest, has the host move them into place and sends a result.
 * Switches in behaviour add pauses, failures, cancels and stalls on the way. m_mutex guards the
 * image, keys, request list and counters, which a running session shares with the accessors.
 */
#include "fake_backup_agent.h"
#include "test_files.h"

#include "platform/backup/backup_crypto_p.h"
#include "platform/backup/backup_encryption_p.h"
#include "platform/backup/backup_format_p.h"
#include "platform/simulated/backup_manifest_p.h"

#include <mutex>
#include <QtCore/QCryptographicHash>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtCore/QtEndian>

#include <algorithm>
#include <cstring>
#include <thread>

#include <sqlite3.h>

using namespace userdb;
using namespace userdb::usb;

namespace {

// A device waits for the host's answers as long as the link lasts: a slow
// host, or one moving a million files into place, takes minutes. The
// daemon's stop() ends the wait once a test is over.
constexpr int HostAnswerMs = 10 * 60 * 1000;

// Reads a big-endian length: 00 00 01 02 gives 258. The caller must pass at least 4 bytes, as
// nothing is checked here. The unsigned pointer keeps bytes from 0x80 up from being sign-extended
// into the upper bits.
uint32_t be32At(const QByteArray &b)
{
    const auto *u = reinterpret_cast<const unsigned char *>(b.constData());
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}

// A name travels as its byte count and then its bytes, without a closing zero: "ab" becomes 00 00
// 00 02 61 62. readDownload() reads the same form back.
QByteArray name(const QByteArray &n)
{
    return be32(static_cast<uint32_t>(n.size())) + n;
}

// What the device compares on its next backup; real devices keep a digest,
// size and times in each row's record.
const char CreatePeerDigests[] = "CREATE TABLE PeerDigests (fileID TEXT PRIMARY KEY, digest TEXT)";

// Reads the host's answer to DLMessageDownloadFiles: per file a name and
// blocks up to the end code, then the terminator, then the status. With
// contents, the files the host sent whole land there by name.
bool readDownload(PeerSocket &io, int files, int64_t *status,
                  QMap<QByteArray, QByteArray> *contents = nullptr)
{
    QByteArray b;
    for (int i = 0; i < files; ++i) {
        if (!io.recvExact(&b, 4, HostAnswerMs))
            return false;
        QByteArray n;
        if (!io.recvExact(&n, int(be32At(b)), HostAnswerMs))
            return false;
        QByteArray data;
        for (;;) {
            if (!io.recvExact(&b, 4, HostAnswerMs))
                return false;
            const uint32_t len = be32At(b);
            // A block holds at least its code byte, so length 0 is a broken stream, and
            // block.at(0) below relies on this check.
            if (len == 0)
                return false;
            QByteArray block;
            if (!io.recvExact(&block, int(len), HostAnswerMs))
                return false;
            // Code 0x00 ends a file that arrived whole, 0x0c carries data and keeps the loop
            // going, and any other code ends the file with its data dropped. So 00 00 00 04 0c 61
            // 62 63 adds "abc" and 00 00 00 01 00 then stores it. A file the host could not send
            // is simply absent from contents, which backup() tests for.
            if (block.at(0) == 0x00 && contents)
                contents->insert(n, data);
            if (block.at(0) != 0x0c)
                break;
            data += block.mid(1);
        }
    }
    if (!io.recvExact(&b, 4, HostAnswerMs) || be32At(b) != 0)
        return false;
    return readStatus(io, status, nullptr, HostAnswerMs);
}

// The name a device gives the file it read, beside the backup name: the
// real path, a staging copy's path that ends as the real one does, or a
// snapshot mount's path; the test may give others. A container is read
// from a folder named by a UUID that the backup does not carry. The form
// follows the file ID, so every backup of more than a few files holds all
// of them.
QByteArray deviceSideName(const BackupEntry &e, const QMap<QString, QByteArray> &given)
{
    const QString path = BackupFormat::devicePath(e.domain, e.relativePath);
    // The first two hex digits of the file ID, 0 to 255, so one file gets the same form of name in
    // each backup.
    const uint pick = e.fileId.left(2).toUInt(nullptr, 16);
    const auto named = given.constFind(path);
    if (named != given.constEnd())
        return named.value();
    if (path.isEmpty())
        return "/var/tmp/tmp." + QByteArray::number(pick) + '.' + e.fileId.left(6).toLatin1();
    const int dash = e.domain.indexOf(QLatin1Char('-'));
    QString real = path;
    QString belowHome;
    const QString home = QStringLiteral("/var/mobile/");
    if (dash > 0) {
        const QString id = e.domain.mid(dash + 1);
        // Cuts the container's id and the relative path off the end, which needs a path that ends
        // in id, slash, relative path. For "/r/com.x/Documents/a" that is 20 - 11 - 1 - 5 = 3
        // characters, leaving "/r/".
        const QString root = path.left(path.size() - e.relativePath.size() - 1 - id.size());
        const QByteArray h =
            QCryptographicHash::hash(("container-" + e.domain).toUtf8(), QCryptographicHash::Sha1)
                .toHex()
                .toUpper();
        // The first 32 of the 40 hex digits, grouped 8-4-4-4-12. Being a hash of the domain, the
        // folder name is the same for each file of one container and from one backup to the next.
        const QString uuid =
            QString::fromLatin1(h.mid(0, 8) + '-' + h.mid(8, 4) + '-' + h.mid(12, 4) + '-'
                                + h.mid(16, 4) + '-' + h.mid(20, 12));
        real = root + uuid + QLatin1Char('/') + e.relativePath;
        // A snapshot mount hides the kind of container.
        belowHome = uuid + QLatin1Char('/') + e.relativePath;
    } else if (path.startsWith(home)) {
        belowHome = path.mid(home.size());
    }
    // A file ID that begins with 1a gives 26, and 26 % 4 = 2 asks for the snapshot form. That form
    // needs a path below the home folder or in a container; others fall through to the staging
    // form.
    switch (pick % 4) {
    case 0:
        return real.toUtf8();
    case 1:
        return "/private" + real.toUtf8();
    case 2:
        if (!belowHome.isEmpty())
            return "/.b/6/" + belowHome.toUtf8();
        Q_FALLTHROUGH();
    default:
        return "/.ba" + real.mid(4).toUtf8(); // /var/x -> /.ba/x
    }
}

} // namespace

// Brings records in line with files: paths that are gone are dropped, and only content whose
// buffer or size differs is hashed again. Comparing addresses is enough because a record holds its
// own reference to the buffer: the memory cannot be reused while the record lives, and a write to
// the other copy detaches it to a new address.
void DeviceImage::updateRecords()
{
    for (auto it = records.begin(); it != records.end();) {
        if (files.contains(it.key()))
            ++it;
        else
            it = records.erase(it);
    }
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const auto known = records.constFind(it.key());
        const QByteArray &content = it.value();
        if (known != records.constEnd() && known->content.constData() == content.constData()
            && known->content.size() == content.size())
            continue;
        records.insert(it.key(), Record {content, contentDigest(content)});
    }
}

// Gives the recorded digest while the record still matches the content, and otherwise hashes on
// the spot without storing the result. A file changed after the last updateRecords() therefore
// still gets the right digest, but pays for it on each call.
QByteArray DeviceImage::digest(const QString &path) const
{
    const QByteArray content = files.value(path);
    const auto known = records.constFind(path);
    if (known != records.constEnd() && known->content.constData() == content.constData()
        && known->content.size() == content.size())
        return known->digest;
    return contentDigest(content);
}

// Takes the tree below folder/root as the device's file system: folder/root/var/x becomes the key
// /var/x. Hidden files are included, and a file that cannot be opened is left out without an
// error.
DeviceImage DeviceImage::fromFolder(const QString &folder, const QString &udid)
{
    DeviceImage image;
    image.udid = udid;
    const QString root = folder + QStringLiteral("/root");
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            image.files.insert(path.mid(root.size()), f.readAll());
    }
    image.updateRecords();
    return image;
}

// Turns device paths into backup entries. A path for which no valid backup name exists is left
// out, so the list can be shorter than image.files. Each entry carries its digest, taken from the
// image's records where they are current.
QList<BackupEntry> backupEntries(const DeviceImage &image)
{
    QList<BackupEntry> entries;
    for (auto it = image.files.cbegin(); it != image.files.cend(); ++it) {
        const QString &path = it.key();
        const BackupFileName name = BackupFileName::forDevicePath(path);
        if (!name.isValid())
            continue;
        BackupEntry e;
        e.domain = name.domain;
        e.relativePath = name.relativePath;
        e.fileId = name.fileId;
        e.content = it.value();
        e.digest = image.digest(path);
        entries.append(e);
    }
    return entries;
}

// Returns the bytes of a Manifest.db that lists the entries, or an empty array when the database
// cannot be opened. With wal set, about half the rows stay out of the returned bytes and are
// handed over in *wal, so a host that ignores the log sees an incomplete manifest.
QByteArray manifestDatabase(const QList<BackupEntry> &entries, QByteArray *wal)
{
    // Built in memory unless the log is asked for, which needs a file: the
    // device's own writes are no host's.
    QTemporaryDir dir;
    const QByteArray path = wal ? QFile::encodeName(dir.filePath(QStringLiteral("Manifest.db")))
                                : QByteArray(":memory:");
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.constData(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return QByteArray();
    }
    sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    if (wal)
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0", nullptr, nullptr,
                     nullptr);
    else
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, "
                 "flags INTEGER, file BLOB); CREATE TABLE Properties (key TEXT PRIMARY KEY, value "
                 "BLOB);",
                 nullptr, nullptr, nullptr);
    sqlite3_exec(db, CreatePeerDigests, nullptr, nullptr, nullptr);
    sqlite3_stmt *digest = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO PeerDigests VALUES (?, ?)", -1, &digest, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO Files VALUES (?, ?, ?, ?, NULL)", -1, &insert, nullptr);
    QSet<QString> folders;
    // Adds one row to Files, with flags 1 for a file and 2 for a folder as called below. The three
    // byte arrays die when the lambda returns, so SQLITE_TRANSIENT has SQLite take its own copies.
    // The reset readies the statement for the next row.
    auto row = [&](const QString &id, const QString &domain, const QString &rel, int flags) {
        const QByteArray a = id.toUtf8(), b = domain.toUtf8(), c = rel.toUtf8();
        sqlite3_bind_text(insert, 1, a.constData(), a.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, b.constData(), b.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, c.constData(), c.size(), SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 4, flags);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    };
    int done = 0;
    for (const BackupEntry &e : entries) {
        // Automatic checkpoints are off, so this one alone decides what reaches the main file.
        // With 5 entries it runs before the third: two are folded in and three stay in the log.
        // With a single entry it runs before any row, and the main file holds just the empty
        // tables.
        if (wal && done++ == entries.size() / 2)
            sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        row(e.fileId, e.domain, e.relativePath, 1);
        const QByteArray id = e.fileId.toUtf8();
        const QByteArray sum = e.digest.isEmpty() ? contentDigest(e.content) : e.digest;
        sqlite3_bind_text(digest, 1, id.constData(), id.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(digest, 2, sum.constData(), sum.size(), SQLITE_TRANSIENT);
        sqlite3_step(digest);
        sqlite3_reset(digest);
        // Folders are rows too, without content.
        const QString folder = e.relativePath.section(QLatin1Char('/'), 0, -2);
        // section() drops the last part of the path, so "Media/DCIM/a.jpg" gives "Media/DCIM", and
        // a file at the top of its domain gives nothing. Only the direct parent gets a row, not
        // "Media" above it. The set stops a second row for a folder shared by several files.
        if (!folder.isEmpty() && !folders.contains(e.domain + folder)) {
            folders.insert(e.domain + folder);
            row(BackupFormat::fileId(e.domain, folder), e.domain, folder, 2);
        }
    }
    sqlite3_finalize(insert);
    sqlite3_finalize(digest);
    // The commit must come before the serialising, which is to see the finished rows. The
    // serialised buffer belongs to SQLite's allocator, so it is copied into a QByteArray and
    // released with sqlite3_free; a null buffer gives an empty result.
    if (!wal) {
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_int64 size = 0;
        unsigned char *bytes = sqlite3_serialize(db, "main", &size, 0);
        const QByteArray main(reinterpret_cast<const char *>(bytes), bytes ? int(size) : 0);
        sqlite3_free(bytes);
        sqlite3_close(db);
        return main;
    }
    QFile f(dir.filePath(QStringLiteral("Manifest.db")));
    const QByteArray main = f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    if (wal) {
        // Read while the database is open: closing it checkpoints the log.
        QFile log(dir.filePath(QStringLiteral("Manifest.db-wal")));
        *wal = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    }
    sqlite3_close(db);
    return main;
}

// SHA-1 as 40 lowercase hex characters. Manifests store this text and backup() compares it
// directly with an entry's digest, so a change of form here would make each file look changed
// against an earlier manifest.
QByteArray contentDigest(const QByteArray &content)
{
    return QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
}

// Reads the PeerDigests table out of a manifest's bytes, as file ID to digest. Anything
// unreadable, be it too short, not a database or without that table, gives an empty hash, which
// backup() takes as having nothing to build on and so makes a full backup.
QHash<QString, QByteArray> manifestDigests(const QByteArray &manifest)
{
    QHash<QString, QByteArray> digests;
    // Read in memory, as a device reads what it downloaded; a header that
    // says write-ahead log is read as the whole database it is once folded.
    constexpr int HeaderBytes = 100;
    if (manifest.size() < HeaderBytes)
        return digests;
    // SQLite's own allocator is required, since SQLITE_DESERIALIZE_FREEONCLOSE has SQLite free
    // this buffer. Until sqlite3_deserialize is called the copy is still owned here, which is why
    // the failed open below frees it by hand.
    auto *copy = static_cast<unsigned char *>(sqlite3_malloc64(quint64(manifest.size())));
    if (!copy)
        return digests;
    std::memcpy(copy, manifest.constData(), size_t(manifest.size()));
    // Bytes 18 and 19 are the header's write and read versions, where 2 means write-ahead log and
    // 1 a rollback journal. A deserialised database has no log file and SQLite refuses to open it
    // with a 2 here. The size check above keeps both indexes in range.
    if (copy[18] == 2 && copy[19] == 2)
        copy[18] = copy[19] = 1;
    sqlite3 *db = nullptr;
    sqlite3_stmt *select = nullptr;
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) {
        sqlite3_free(copy);
        sqlite3_close(db);
        return digests;
    }
    // Takes the copy over, and frees it should it fail.
    if (sqlite3_deserialize(db, "main", copy, manifest.size(), manifest.size(),
                            SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY)
        != SQLITE_OK) {
        sqlite3_close(db);
        return digests;
    }
    if (sqlite3_prepare_v2(db, "SELECT fileID, digest FROM PeerDigests", -1, &select, nullptr)
        == SQLITE_OK) {
        while (sqlite3_step(select) == SQLITE_ROW)
            digests.insert(
                QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(select, 0))),
                QByteArray(reinterpret_cast<const char *>(sqlite3_column_text(select, 1))));
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    return digests;
}

namespace {

// The protection classes whose keys wrap a file's key and the manifest's,
// as the records and the key bag name them.
constexpr quint32 FileClass = 3;
constexpr quint32 ManifestClass = 4;
constexpr int KeyBytes = 32;

// Encrypts a whole buffer in one go. An empty result means that a step failed; encryptedManifest()
// hands it on as its own failure.
QByteArray encrypted(const QByteArray &plain, const QByteArray &key)
{
    BackupFileEncryptor encryptor;
    QByteArray out;
    if (!encryptor.start(key) || !encryptor.update(plain.constData(), plain.size(), &out)
        || !encryptor.finish(&out))
        return QByteArray();
    return out;
}

// Empty when cipher does not decrypt with key to a padded plaintext.
QByteArray decrypted(const QByteArray &cipher, const QByteArray &key)
{
    constexpr int Block = backupcrypto::CbcStream::BlockSize;
    if (cipher.isEmpty() || cipher.size() % Block != 0)
        return QByteArray();
    // Shares cipher's buffer until data() below detaches it. If constData() happens to be
    // evaluated first it points at cipher's bytes, which stay valid and hold the same input, so
    // the order of the arguments does not matter.
    QByteArray plain = cipher;
    backupcrypto::CbcStream stream;
    if (!stream.start(backupcrypto::CbcStream::Direction::Decrypt, key)
        || !stream.update(plain.constData(), plain.size(), plain.data()))
        return QByteArray();
    // The last byte gives the number of padding bytes, from 1 to one block: a last byte of 5 drops
    // five bytes. A value outside that range means a wrong key or other data. One block of nothing
    // but padding is a valid empty plaintext.
    const int pad = uchar(plain.at(plain.size() - 1));
    if (pad < 1 || pad > Block)
        return QByteArray();
    plain.chop(pad);
    return plain;
}

// A file keeps its key from one backup to the next, as a device's files
// keep theirs: the host's copy of an unchanged file stays readable with
// the key the new manifest records.
QByteArray fileKey(const BackupPasswordHash &keys, const QString &fileId)
{
    // Derived from the class key and the file ID, so no key has to be stored between backups.
    // SHA-256 yields 32 bytes, the same length as KeyBytes.
    return QCryptographicHash::hash(keys.classKey(FileClass) + fileId.toLatin1(),
                                    QCryptographicHash::Sha256);
}

// The Manifest.db of an encrypted backup, encrypted whole with manifestKey:
// the records as the simulated device writes them, each with its file's
// wrapped key, and the peer's digests beside them. Empty on a failure.
QByteArray encryptedManifest(const QList<BackupEntry> &entries, const BackupPasswordHash &keys,
                             const QByteArray &manifestKey)
{
    QTemporaryDir dir;
    QString error;
    {
        // The writer lives only in this block, so it is gone before its file is read back below.
        // Sizes are those of the plain contents.
        BackupManifestWriter writer(dir.path());
        writer.encryptWith(manifestKey);
        if (!writer.open(&error))
            return QByteArray();
        for (const BackupEntry &e : entries) {
            QByteArray wrapped;
            if (!wrapClassedKey(FileClass, keys.classKey(FileClass), fileKey(keys, e.fileId),
                                &wrapped)
                || !writer.addFile(BackupFileName {e.domain, e.relativePath, e.fileId},
                                   e.content.size(), 0, 0, wrapped, &error))
                return QByteArray();
        }
        if (!writer.commit(&error))
            return QByteArray();
    }
    // The writer's output is already encrypted, so adding the digests table takes a detour:
    // decrypt it to plain.db, edit that with SQLite and encrypt the result again with the same
    // key.
    const QString plainPath = dir.filePath(QStringLiteral("plain.db"));
    if (!fixture::writeFile(
            plainPath,
            decrypted(fixture::readAll(BackupManifestWriter::manifestPath(dir.path())),
                      manifestKey)))
        return QByteArray();
    sqlite3 *db = nullptr;
    sqlite3_stmt *insert = nullptr;
    // Each step runs only if the one before it succeeded. On an early failure insert stays null
    // and the loop is skipped; sqlite3_finalize and sqlite3_close both accept null, so the
    // clean-up below needs no cases.
    bool ok = sqlite3_open_v2(QFile::encodeName(plainPath).constData(), &db, SQLITE_OPEN_READWRITE,
                              nullptr)
            == SQLITE_OK
        && sqlite3_exec(db, CreatePeerDigests, nullptr, nullptr, nullptr) == SQLITE_OK
        && sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db, "INSERT INTO PeerDigests VALUES (?, ?)", -1, &insert, nullptr)
            == SQLITE_OK;
    for (int i = 0; ok && i < entries.size(); ++i) {
        const QByteArray id = entries.at(i).fileId.toUtf8();
        // The digest is of the plain content although the upload carries encrypted bytes. The next
        // backup compares it with the digest of the device's own plain file, so hashing the
        // encrypted form would mark each file as changed.
        const QByteArray sum = contentDigest(entries.at(i).content);
        sqlite3_bind_text(insert, 1, id.constData(), id.size(), SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, sum.constData(), sum.size(), SQLITE_TRANSIENT);
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    // Read after the close, when SQLite has written everything to plain.db and let go of it.
    return ok ? encrypted(fixture::readAll(plainPath), manifestKey) : QByteArray();
}

// The Manifest.plist of an encrypted backup, as the simulated device
// writes it, with the key bag and the wrapped manifest key.
QByteArray encryptedManifestPlist(const QString &udid, const BackupPasswordHash &keys,
                                  const QByteArray &wrappedManifestKey)
{
    QTemporaryDir dir;
    const BackupDeviceFacts facts {udid, QStringLiteral("Hard"), QStringLiteral("17.5"),
                                   QStringLiteral("iPhone15,2")};
    BackupEncryptionFacts encryption;
    encryption.keybag = keys.keybag();
    encryption.manifestKey = wrappedManifestKey;
    QString error;
    if (!writeBackupPropertyLists(dir.path(), facts, &encryption, &error))
        return QByteArray();
    return fixture::readAll(dir.filePath(QStringLiteral("Manifest.plist")));
}

// The digests of the host's encrypted Manifest.db, read with the manifest
// key its Manifest.plist carries, which only this device's class key
// unwraps; empty when either does not open so.
QHash<QString, QByteArray> encryptedManifestDigests(const QByteArray &manifestPlist,
                                                    const QByteArray &manifest,
                                                    const BackupPasswordHash &keys)
{
    // ManifestKey starts with a 4-byte little-endian protection class, followed by the wrapped
    // key: 04 00 00 00 is class 4, the value of ManifestClass. With 4 bytes or fewer there is no
    // key to unwrap. AES key wrap carries an integrity check, so a class key derived from another
    // password fails here instead of yielding a wrong key.
    const PlistPtr plist = parsePlist(manifestPlist);
    const auto wrapped = dataValue(dictItem(plist.get(), "ManifestKey"));
    if (!wrapped || wrapped->size() <= 4)
        return {};
    const quint32 protectionClass = qFromLittleEndian<quint32>(wrapped->constData());
    QByteArray key;
    if (!backupcrypto::aesUnwrap(keys.classKey(protectionClass), wrapped->mid(4), &key))
        return {};
    return manifestDigests(decrypted(manifest, key));
}

} // namespace

// The Status.plist of a completed backup, ready to upload. "finished" is the state backup() looks
// for before it considers an incremental one.
UploadItem finishedStatus(const QByteArray &udid)
{
    plist_t status = plDict({{"SnapshotState", plString("finished")},
                             {"IsFullBackup", plist_new_bool(1)},
                             {"Version", plString("3.3")}});
    UploadItem item {"/var/tmp/status", udid + "/Status.plist", toXml(status), false};
    plist_free(status);
    return item;
}

// Encodes files as device name, host name, data blocks and an end code. A block's length counts
// its code byte: 5 bytes with blockSize 2 travel as pieces of 2, 2 and 1 with lengths 3, 3 and 2.
// Empty content has no data block, just the end code. blockSize must be above 0, or the loop never
// advances.
QByteArray uploadStream(const QList<UploadItem> &items, int blockSize)
{
    QByteArray out;
    for (const UploadItem &item : items) {
        out += name(item.deviceName) + name(item.hostName);
        for (int at = 0; at < item.content.size(); at += blockSize) {
            const QByteArray piece = item.content.mid(at, blockSize);
            out += be32(uint32_t(piece.size() + 1)) + char(0x0c) + piece;
        }
        // A failing file sends its content first and the error text under 0x0b in place of the end
        // code, so the host learns of the failure only after it has received the bytes.
        if (item.failOnDevice) {
            const QByteArray text("Input/output error (5)");
            out += be32(uint32_t(text.size() + 1)) + char(0x0b) + text;
        } else {
            out += be32(1) + char(0x00);
        }
    }
    // A zero where the next name's length would stand ends the batch. backup() sends files one at
    // a time and chops these 4 bytes off each, then sends them once itself.
    return out + be32(0);
}

// The device speaks first: it offers its version, waits for DLVersionsOk, says it is ready, waits
// for the host's Hello and answers it. A session must pass through here before any request is
// read. Steps that get no or the wrong answer put their reason in *failure.
bool deviceHandshake(PeerSocket &io, QString *failure, uint64_t linkVersion)
{
    if (!io.sendPlist(dl("DLMessageVersionExchange", {plUint(linkVersion), plUint(0)}))) {
        *failure = QStringLiteral("cannot send the version exchange");
        return false;
    }
    PlistPtr reply = io.recvPlist();
    if (dlCommand(reply.get()) != QLatin1String("DLMessageVersionExchange")
        || stringValue(arrayItem(reply.get(), 1)).value_or(QString())
            != QLatin1String("DLVersionsOk")) {
        *failure = QStringLiteral("no DLVersionsOk");
        return false;
    }
    if (!io.sendPlist(dl("DLMessageDeviceReady", {}))) {
        *failure = QStringLiteral("cannot send DeviceReady");
        return false;
    }
    PlistPtr hello = io.recvPlist();
    if (stringValue(dictItem(arrayItem(hello.get(), 1), "MessageName")).value_or(QString())
        != QLatin1String("Hello")) {
        *failure = QStringLiteral("no Hello");
        return false;
    }
    plist_t response = plDict({{"MessageName", plString("Response")},
                               {"ErrorCode", plUint(0)},
                               {"ProtocolVersion", plist_new_real(2.1)}});
    return io.sendPlist(dl("DLMessageProcessMessage", {response}));
}

bool deviceHandshake(ScriptedPeer &peer, uint64_t linkVersion)
{
    QString failure;
    if (deviceHandshake(peer.io(), &failure, linkVersion))
        return true;
    peer.fail(failure);
    return false;
}

// Reads one DLMessageStatusResponse; a timeout, another message or a missing code returns false
// and leaves *code as it was. When message is given it takes the whole answer over, so a caller
// can read further items from it, as the free space request does.
bool readStatus(PeerSocket &io, int64_t *code, PlistPtr *message, int timeoutMs)
{
    PlistPtr status = io.recvPlist(timeoutMs);
    if (dlCommand(status.get()) != QLatin1String("DLMessageStatusResponse"))
        return false;
    // Negative codes travel as unsigned 64-bit numbers: 18446744073709551603 is 2 to the 64th less
    // 13, and the cast below turns it back into -13, which backup() compares with.
    const auto value = uintValue(arrayItem(status.get(), 1));
    if (!value)
        return false;
    *code = static_cast<int64_t>(*value);
    if (message)
        *message = std::move(status);
    return true;
}

bool sendResult(PeerSocket &io, uint64_t errorCode, const char *description)
{
    plist_t dict =
        plDict({{"MessageName", plString("Response")}, {"ErrorCode", plUint(errorCode)}});
    if (description)
        plist_dict_set_item(dict, "ErrorDescription", plString(description));
    return io.sendPlist(dl("DLMessageProcessMessage", {dict}));
}

// Hashes the image up front, so that later sessions find the digests recorded and need not hash
// unchanged files.
FakeBackupAgent::FakeBackupAgent(DeviceImage image) : m_image(std::move(image))
{
    m_image.updateRecords();
}

void FakeBackupAgent::encryptBackups(const QString &password)
{
    // Few rounds: the host derives the key of every backup it decrypts.
    BackupKeyRounds rounds;
    rounds.firstStep = 10;
    rounds.second = 10;
    // Deriving the keys is the slow part and is done before the lock is taken, so it does not hold
    // up a session or an accessor.
    const BackupPasswordHash keys = BackupPasswordHash::fromPassword(password, rounds);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keys = keys;
}

// Keys count only while encryption is switched on. Without the shared flag, having keys is enough;
// with it, a ChangePassword request that clears the flag makes the next backup a plain one
// although m_keys is still set.
std::optional<BackupPasswordHash> FakeBackupAgent::backupKeys() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_keys || (encryption && !encryption->load()))
        return std::nullopt;
    return m_keys;
}

QList<QByteArray> FakeBackupAgent::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

// Starts a period in which unresponsive() returns true. Zero or less changes nothing, so it does
// not cut short a period already running.
void FakeBackupAgent::busyFor(int ms)
{
    if (ms <= 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_busyUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

bool FakeBackupAgent::unresponsive() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::chrono::steady_clock::now() < m_busyUntil;
}

// A setting of 0 means never busy and a negative one busy for good. A positive one counts from the
// first question, not from construction: with 300, a host asking at 0 and 200 ms is refused and
// one asking at 300 ms gets the lock. The clock starts once and is not restarted.
bool FakeBackupAgent::lockBusy()
{
    if (behaviour.lockBusyMs == 0)
        return false;
    if (behaviour.lockBusyMs < 0)
        return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_lockAsked) {
        m_lockAsked = true;
        m_lockFreeAt =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(behaviour.lockBusyMs);
    }
    return std::chrono::steady_clock::now() < m_lockFreeAt;
}

QHash<QString, std::chrono::steady_clock::time_point> FakeBackupAgent::sentAt() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sentAt;
}

// Replaces the device's files between backups. The lock covers the hashing too, so another thread
// sees either the old image or the new one with its records complete. Records the new image brings
// along are reused where the content is still the same buffer.
void FakeBackupAgent::setImage(DeviceImage image)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_image = std::move(image);
    m_image.updateRecords();
}

bool FakeBackupAgent::lastWasIncremental() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastIncremental;
}

int FakeBackupAgent::lastUploaded() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lastUploaded;
}

// Builds the files of one backup in sending order: the image's own, then generated ones, then the
// reordering and failures the test asks for. The steps depend on their order, with sendFirst last
// so that it has the final word. *failing gets the ID of the file that failOneFile picks and is
// left alone if there is none.
QList<BackupEntry> FakeBackupAgent::sentEntries(QByteArray *failing) const
{
    QList<BackupEntry> entries;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        entries = backupEntries(m_image);
    }
    auto add = [&entries](const QString &domain, const QString &rel, const QByteArray &content) {
        BackupEntry e;
        e.domain = domain;
        e.relativePath = rel;
        e.fileId = BackupFormat::fileId(domain, rel);
        e.content = content;
        e.digest = contentDigest(content);
        entries.append(e);
        return e.fileId.toLatin1();
    };
    // Number 1234 becomes Media/DCIM/101APPLE/IMG_1234.HEIC with the content "1234". The file
    // number wraps at 10000, but the folder has moved on by then: 10000 gives 110APPLE/IMG_0, so
    // no two paths are equal.
    for (int i = 0; i < behaviour.generatedFiles; ++i)
        add(QStringLiteral("CameraRollDomain"),
            QStringLiteral("Media/DCIM/%1APPLE/IMG_%2.HEIC").arg(100 + i / 1000).arg(i % 10000),
            QByteArray::number(i));
    if (behaviour.smsDatabaseFirst) {
        for (int i = 0; i < entries.size(); ++i) {
            if (entries.at(i).relativePath == QLatin1String("Library/SMS/sms.db"))
                entries.move(i, 0);
        }
    }
    if (behaviour.smsDatabaseTwice) {
        for (int i = 0; i < entries.size(); ++i) {
            if (entries.at(i).relativePath == QLatin1String("Library/SMS/sms.db")) {
                entries.append(entries.at(i));
                // Needed to end the loop: the appended copy matches too, and going on would find
                // it and append another without end.
                break;
            }
        }
    }
    if (behaviour.failOneFile && !behaviour.failRelativePath.isEmpty()) {
        for (const BackupEntry &e : qAsConst(entries)) {
            if (e.relativePath == behaviour.failRelativePath && failing)
                *failing = e.fileId.toLatin1();
        }
    } else if (behaviour.failOneFile) {
        // This file exists only to fail. Its 9001 bytes are sent like any other content before the
        // error code follows.
        const QByteArray id =
            add(QStringLiteral("MediaDomain"), QStringLiteral("Media/Recordings/unreadable.m4a"),
                QByteArray(9001, 'r'));
        if (failing)
            *failing = id;
        // It goes in the middle, where a host that stops at it loses the rest.
        entries.move(entries.size() - 1, entries.size() / 2);
    }
    // Counts the places already filled at the front, so files keep the order of the sendFirst
    // list. With A B C D and the list C, A, the result is C A B D. A path that is not found takes
    // no place.
    int front = 0;
    for (const QString &path : behaviour.sendFirst) {
        for (int i = front; i < entries.size(); ++i) {
            const BackupEntry &e = entries.at(i);
            if (BackupFormat::devicePath(e.domain, e.relativePath) == path) {
                entries.move(i, front++);
                break;
            }
        }
    }
    return entries;
}

// Different bytes under the same name, so a test can tell which of the two copies the host kept.
QByteArray FakeBackupAgent::secondCopy(const QByteArray &content)
{
    return content + " (sent again)";
}

void FakeBackupAgent::serve(PeerSocket &io, QStringList *failures)
{
    // Set before the handshake, so that odd writes and pacing apply to the whole session.
    io.setOddWrites(behaviour.oddWrites);
    io.paceTo(behaviour.linkBytesPerSecond);
    QString failure;
    if (!deviceHandshake(io, &failure)) {
        failures->append(failure);
        return;
    }
    PlistPtr request = io.recvPlist(HostAnswerMs);
    // A host that opened the service and needed it after all says goodbye.
    if (!request || dlCommand(request.get()) == QLatin1String("DLMessageDisconnect"))
        return;
    plist_t dict = arrayItem(request.get(), 1);
    const QString what = stringValue(dictItem(dict, "MessageName")).value_or(QString());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.append(toXml(dict));
    }
    if (what == QLatin1String("ChangePassword")) {
        if (behaviour.passwordReplyMs > 0) {
            // The device asks the user for its passcode before it answers.
            if (notify)
                notify("com.apple.LocalAuthentication.ui.presented");
            std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.passwordReplyMs));
            if (notify)
                notify("com.apple.LocalAuthentication.ui.dismissed");
        }
        // A request with a NewPassword switches encryption on and one without it switches it off;
        // a refused change leaves it alone. The flag is set before the result goes out, so a host
        // that asks right after the answer already sees the new state.
        if (encryption && passwordErrorCode == 0)
            *encryption = dictItem(dict, "NewPassword") != nullptr;
        sendResult(io, passwordErrorCode,
                   passwordErrorCode == 207 ? "Invalid password (MBErrorDomain/207)" : nullptr);
        if (passwordErrorCode == 0) {
            busyFor(behaviour.unresponsiveAfterPasswordMs);
            if (notify)
                notify("com.apple.mobile.backup.domain_changed");
        }
    } else if (what == QLatin1String("Backup")) {
        // The busy period starts however the backup ended. After false no goodbye is awaited,
        // since the session has already broken off or its failure is noted.
        const bool done = backup(io, dictItem(dict, "Options"), failures);
        busyFor(behaviour.unresponsiveAfterBackupMs);
        if (!done)
            return;
    } else {
        failures->append(QStringLiteral("unexpected request ") + what);
        return;
    }
    // The host says goodbye, or just closes.
    PlistPtr last = io.recvPlist(5000);
    // Silence for five seconds or a closed link is accepted; only a different message counts as a
    // failure.
    if (last && dlCommand(last.get()) != QLatin1String("DLMessageDisconnect"))
        failures->append(QStringLiteral("host sent ") + dlCommand(last.get())
                         + QStringLiteral(" after the result"));
}

bool FakeBackupAgent::backup(PeerSocket &io, plist_t options, QStringList *failures)
{
    QByteArray udid;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        udid = m_image.udid.toUtf8();
        // Cleared at the start and set again near the end, so a session that breaks off leaves
        // "not incremental, nothing uploaded" and not the figures of the one before.
        m_lastIncremental = false;
        m_lastUploaded = 0;
    }
    const std::optional<BackupPasswordHash> keys = backupKeys();
    // Notes the step's name when it fails and passes the result through, so it can stand inside a
    // condition, and check(false, ...) both reports and returns.
    auto check = [failures](bool ok, const char *step) {
        if (!ok)
            failures->append(QString::fromLatin1(step));
        return ok;
    };
    // Answers the device does not insist on: any status will do.
    auto ask = [&io](plist_t message, int64_t *code = nullptr, PlistPtr *status = nullptr) {
        int64_t ignored = 0;
        return io.sendPlist(message)
            && readStatus(io, code ? code : &ignored, status, HostAnswerMs);
    };
    if (behaviour.pauseBeforeFirstMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.pauseBeforeFirstMs));
    int64_t code = 0;
    // The device asks for the host's status of its earlier backup first;
    // without one, or when the host asks for it, the backup is a full one.
    const bool forcedFull = boolValue(dictItem(options, "ForceFullBackup")).value_or(false);
    QMap<QByteArray, QByteArray> records;
    if (!check(io.sendPlist(dl("DLMessageDownloadFiles",
                               {plArray({newString(udid + "/Status.plist")}), plist_new_dict(),
                                plist_new_real(0)})),
               "send DownloadFiles")
        || !check(readDownload(io, 1, &code, &records) && (code == 0 || code == -13),
                  "Status.plist download"))
        return false;
    // Either status, 0 or -13, lets the session go on. What counts is the file: if it did not
    // arrive whole, its name is not in records, no SnapshotState is found and the backup becomes a
    // full one.
    const PlistPtr earlierStatus = parsePlist(records.value(udid + "/Status.plist"));
    const bool hostHasBackup =
        stringValue(dictItem(earlierStatus.get(), "SnapshotState")).value_or(QString())
        == QLatin1String("finished");
    // What the device built on: file ID -> content digest.
    QHash<QString, QByteArray> earlier;
    bool incremental = false;
    // Three things must hold for an incremental backup: the host has a finished one, it did not
    // ask for a full one, and the test allows it. Even then an unreadable manifest turns it into a
    // full backup below.
    if (hostHasBackup && !forcedFull && incrementalBackups) {
        const QByteArray manifestPlistName = udid + "/Manifest.plist";
        const QByteArray manifestName = udid + "/Manifest.db";
        if (!check(
                io.sendPlist(dl("DLMessageDownloadFiles",
                                {plArray({newString(manifestPlistName), newString(manifestName)}),
                                 plist_new_dict(), plist_new_real(0)})),
                "send DownloadFiles")
            || !check(readDownload(io, 2, &code, &records), "Manifest download"))
            return false;
        if (!records.contains(manifestPlistName)) {
            // As devices answer a host that kept a status but no manifest.
            return check(sendResult(io, 205, "Missing Manifest.plist (MBErrorDomain/205)"),
                         "send result");
        }
        earlier = keys ? encryptedManifestDigests(records.value(manifestPlistName),
                                                  records.value(manifestName), *keys)
                       : manifestDigests(records.value(manifestName));
        // A manifest the device cannot read leaves it nothing to build on.
        incremental = !earlier.isEmpty();
        if (behaviour.pauseAfterRecordsMs != 0) {
            // Set for the length of the pause, so a test can tell that the device has the host's
            // records and is still at work on them.
            m_readingRecords = true;
            if (behaviour.pauseAfterRecordsMs < 0) {
                // Silent until the host gives up; a host that says goodbye
                // first is heard.
                PlistPtr next = io.recvPlist(60000);
                if (next && dlCommand(next.get()) == QLatin1String("DLMessageDisconnect")) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    m_requests.append("DLMessageDisconnect");
                }
                m_readingRecords = false;
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.pauseAfterRecordsMs));
            m_readingRecords = false;
        }
    }
    if (!check(ask(dl("DLContentsOfDirectory", {newString(udid + "/Snapshot")})),
               "ContentsOfDirectory Snapshot")
        || !check(ask(dl("DLContentsOfDirectory", {newString(udid)}), &code) && code == 0,
                  "ContentsOfDirectory status"))
        return false;
    PlistPtr free;
    // A status of 0 is not enough here: the answer must also carry a number at index 3, which is
    // why the whole message is kept.
    if (!check(ask(dl("DLMessageGetFreeDiskSpace", {}), &code, &free) && code == 0
                   && uintValue(arrayItem(free.get(), 3)),
               "GetFreeDiskSpace status"))
        return false;
    if (behaviour.purgeDiskSpace) {
        // Hosts that do not know the request leave it unanswered; the device
        // goes on after a moment.
        if (!check(io.sendPlist(dl("DLMessagePurgeDiskSpace", {plUint(1 << 20)})),
                   "send PurgeDiskSpace"))
            return false;
        PlistPtr answer = io.recvPlist(2000);
        if (answer && dlCommand(answer.get()) != QLatin1String("DLMessageStatusResponse"))
            return check(false, "PurgeDiskSpace answered with something else");
    }

    QByteArray failingId;
    QList<BackupEntry> entries = sentEntries(&failingId);
    // Gathers the IDs of files that fail, from both settings. Failing files stay in entries and
    // are still sent, but not in kept, and kept is what the manifest lists and the host is told to
    // move.
    QSet<QByteArray> failing;
    if (!failingId.isEmpty())
        failing.insert(failingId);
    QList<BackupEntry> kept;
    for (const BackupEntry &e : entries) {
        const QString path = BackupFormat::devicePath(e.domain, e.relativePath);
        if (behaviour.failOnDevice.contains(path))
            failing.insert(e.fileId.toLatin1());
        if (!failing.contains(e.fileId.toLatin1()))
            kept.append(e);
    }
    // Only what is new or changed travels in an incremental backup; what
    // is gone is removed from the host's folder at the end. The device
    // compares its own records with the host's manifest and reads no file
    // to find out.
    QList<QByteArray> removed;
    // The difference from the host's manifest in both directions. An ID in earlier but not in kept
    // is removed at the end; that includes a file which fails this time, so its older copy goes as
    // well.
    if (incremental) {
        QSet<QString> now;
        for (const BackupEntry &e : qAsConst(kept))
            now.insert(e.fileId);
        for (auto it = earlier.cbegin(); it != earlier.cend(); ++it) {
            if (!now.contains(it.key()))
                removed.append(udid + '/' + BackupFormat::storagePath(it.key()).toLatin1());
        }
        // The hash has no fixed order, so sorting keeps the request the same from run to run.
        std::sort(removed.begin(), removed.end());
        QList<BackupEntry> changed;
        for (const BackupEntry &e : qAsConst(entries)) {
            // For a file the host does not have, value() gives an empty digest, which never equals
            // a 40-character one, so new files count as changed without a case of their own.
            if (earlier.value(e.fileId) != e.digest)
                changed.append(e);
        }
        entries = changed;
    }
    QSet<QString> uploaded;
    for (const BackupEntry &e : qAsConst(entries))
        uploaded.insert(e.fileId);
    // Second copies are appended from this index on, and the failure mark below applies only to
    // files before it. With 3 files and one sent twice, index 3 is the second copy.
    const int firstCopies = entries.size();
    for (const BackupEntry &e : kept) {
        if (!uploaded.contains(e.fileId))
            continue;
        if (behaviour.sendTwice.contains(BackupFormat::devicePath(e.domain, e.relativePath))) {
            BackupEntry again = e;
            // Only the uploaded bytes change. kept still holds the first content, so the
            // manifest's digest is that of the first copy.
            again.content = secondCopy(e.content);
            entries.append(again);
        }
    }
    // The device creates every folder it writes into; hosts create none.
    QSet<QByteArray> buckets;
    // The first part of a storage path is its folder. The set removes repeats, since many files
    // share one, and the list is sorted so that the requests come in the same order each time.
    for (const BackupEntry &e : entries)
        buckets.insert(
            BackupFormat::storagePath(e.fileId).section(QLatin1Char('/'), 0, 0).toLatin1());
    QList<QByteArray> sortedBuckets = buckets.values();
    std::sort(sortedBuckets.begin(), sortedBuckets.end());
    // For these two any status is accepted, as either may exist from an earlier backup. The
    // folders below must succeed, because the uploads write straight into them.
    for (const QByteArray &folder : {udid, udid + "/Snapshot"}) {
        if (!check(ask(dl("DLMessageCreateDirectory", {newString(folder)})), "CreateDirectory"))
            return false;
    }
    for (const QByteArray &b : sortedBuckets) {
        if (!check(ask(dl("DLMessageCreateDirectory", {newString(udid + "/Snapshot/" + b)}), &code)
                       && code == 0,
                   "CreateDirectory bucket"))
            return false;
    }

    // Sends one complete batch: the request, the items, one terminator, then the wait for the
    // host's status. With strict set, a status other than 0 fails it. The status lands in the
    // shared code variable.
    auto upload = [&](const QList<UploadItem> &items, double progress, bool strict) {
        if (!io.sendPlist(dl("DLMessageUploadFiles",
                             {plist_new_dict(), plist_new_real(progress), plUint(0)})))
            return false;
        for (const UploadItem &item : items) {
            QByteArray one = uploadStream({item});
            one.chop(4); // the terminator goes after the batch
            if (!io.sendRaw(one))
                return false;
        }
        return io.sendRaw(be32(0)) && readStatus(io, &code, nullptr, HostAnswerMs)
            && (!strict || code == 0);
    };
    // An early status, straight to its final place.
    plist_t early = plDict({{"SnapshotState", plString("uploading")},
                            {"IsFullBackup", plist_new_bool(!incremental)},
                            {"Version", plString("3.3")}});
    const QByteArray earlyXml = toXml(early);
    plist_free(early);
    // This replaces the "finished" status of an earlier backup before any file travels. If the
    // session breaks off, the next one reads "uploading", finds no finished backup and makes a
    // full one.
    if (!check(upload({{"/var/tmp/status.0", udid + "/Status.plist", earlyXml, false}}, 1, true),
               "early Status.plist"))
        return false;

    // Without a batch size everything goes in one batch. With no entries perBatch is 0, but then
    // the loop does not run at all, so it cannot spin.
    const int perBatch = behaviour.filesPerBatch > 0 ? behaviour.filesPerBatch : entries.size();
    int sent = 0;
    for (int at = 0; at < entries.size(); at += perBatch) {
        // Files take progress from 5 up to 85: of 200 entries in batches of 50, the batches report
        // 5, 25, 45 and 65. The metadata then goes out at 90.
        const double progress = 5 + 80.0 * at / qMax(1, entries.size());
        if (!io.sendPlist(dl("DLMessageUploadFiles",
                             {plist_new_dict(), plist_new_real(progress), plUint(0)})))
            return check(false, "send UploadFiles");
        for (int i = at; i < qMin(at + perBatch, entries.size()); ++i) {
            const BackupEntry &e = entries.at(i);
            // The pause falls at the second file of each batch, when the host has already received
            // one; batches of a single file never pause.
            const bool pauseHere = i == at + 1 && behaviour.pauseInBatchMs > 0;
            if (pauseHere && !behaviour.pauseInsideFile)
                std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.pauseInBatchMs));
            // Holds the whole storage path, folder and file name, unlike the folder names in
            // buckets.
            const QByteArray bucket = BackupFormat::storagePath(e.fileId).toLatin1();
            // The names stay plain in an encrypted backup, the bytes do not.
            const QByteArray content =
                keys ? encrypted(e.content, fileKey(*keys, e.fileId)) : e.content;
            QByteArray one = uploadStream(
                {{deviceSideName(e, behaviour.deviceSideNames), udid + "/Snapshot/" + bucket,
                  content, i < firstCopies && failing.contains(e.fileId.toLatin1())}});
            one.chop(4);
            // With stallAfterFiles at 2, two files arrive whole and the third breaks off halfway.
            // The host must notice by itself; atEnd() gives it up to 60 seconds to close the link.
            // The return is true because this ending was asked for and is no failure.
            if (behaviour.stallInsideFile && sent == behaviour.stallAfterFiles) {
                // Half of the next file, then silence; the link stays up.
                io.sendRaw(one.left(one.size() / 2));
                if (behaviour.goneWhileStalled && detach)
                    detach();
                if (behaviour.frozenWhileStalled && freeze)
                    freeze();
                io.atEnd(60000);
                return true;
            }
            if (pauseHere && behaviour.pauseInsideFile) {
                // Sends the first half and leaves the rest in one, so the normal send below
                // finishes the file after the pause.
                const int half = one.size() / 2;
                if (!io.sendRaw(one.left(half)))
                    return check(false, "send upload stream");
                std::this_thread::sleep_for(std::chrono::milliseconds(behaviour.pauseInBatchMs));
                one.remove(0, half);
            }
            if (!io.sendRaw(one))
                return check(false, "send upload stream");
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                // Taken once the whole file has been handed to the link. Keyed by relative path,
                // so the time of a second copy replaces that of the first.
                m_sentAt.insert(e.relativePath, std::chrono::steady_clock::now());
            }
            ++sent;
            if (sent == behaviour.holdAfterFiles) {
                // Holds the link open in steps of 10 ms until the test sets release, for at most
                // about 20 seconds so that a failed test still ends. Without a release flag there
                // is no wait.
                for (int waited = 0; waited < 20000; waited += 10) {
                    if (!behaviour.release || behaviour.release->load())
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            if (sent == behaviour.cancelAfterFiles) {
                // The user cancels on the device: it tells the host and waits
                // for it to end the session.
                if (notify)
                    notify("com.apple.itunes-client.syncCancelRequest");
                // Other messages are read and dropped until the host disconnects or sends nothing
                // for 20 seconds. No result is sent after a cancel, and the goodbye is noted in
                // m_requests for the test to check.
                for (;;) {
                    PlistPtr next = io.recvPlist(20000);
                    if (!next)
                        break;
                    if (dlCommand(next.get()) == QLatin1String("DLMessageDisconnect")) {
                        std::lock_guard<std::mutex> lock(m_mutex);
                        m_requests.append("DLMessageDisconnect");
                        break;
                    }
                }
                return true;
            }
            if (sent == behaviour.stallAfterFiles && !behaviour.stallInsideFile) {
                // Silent until the host gives up.
                if (behaviour.goneWhileStalled && detach)
                    detach();
                if (behaviour.frozenWhileStalled && freeze)
                    freeze();
                io.atEnd(60000);
                return true;
            }
        }
        // Once any file fails, any status is accepted for all batches, including those without a
        // failing file, as hosts may report it or not.
        if (!check(io.sendRaw(be32(0)) && readStatus(io, &code, nullptr, HostAnswerMs)
                       && (!failing.isEmpty() || code == 0),
                   "UploadFiles status"))
            return false;
    }

    // Here the files are with the host but the manifest is not. m_holding tells a test that this
    // point is reached. Unlike the hold after a number of files, a missing release flag means
    // waiting the full time.
    if (behaviour.holdBeforeMetadataMs > 0) {
        m_holding = true;
        for (int waited = 0; waited < behaviour.holdBeforeMetadataMs; waited += 10) {
            if (behaviour.release && behaviour.release->load())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        m_holding = false;
    }
    plist_t status = plDict({{"SnapshotState", newString(finalSnapshotState)},
                             {"IsFullBackup", plist_new_bool(!incremental)},
                             {"Version", plString("3.3")}});
    plist_t manifestPlist =
        plDict({{"IsEncrypted", plist_new_bool(0)}, {"Version", plString("10.0")}});
    // With leaveFilesInSnapshot the metadata goes straight to the backup's own folder, as no move
    // will follow. Otherwise it waits under Snapshot with the files and is moved together with
    // them.
    const QByteArray metaDir = leaveFilesInSnapshot ? udid + '/' : udid + "/Snapshot/";
    QByteArray manifestWal;
    QByteArray manifest;
    QByteArray manifestPlistBytes;
    // A separate log is made for plain manifests only; an encrypted one is always sent as a single
    // file.
    const bool logged = manifestRowsInWal && !keys;
    if (keys) {
        // A key of its own for every backup's manifest, wrapped with the
        // manifest class key.
        QByteArray manifestKey;
        QByteArray wrapped;
        if (backupcrypto::randomBytes(KeyBytes, &manifestKey)
            && wrapClassedKey(ManifestClass, keys->classKey(ManifestClass), manifestKey,
                              &wrapped)) {
            // Built from kept and not from what was uploaded: an incremental backup's manifest
            // lists the unchanged files too, or the next one would find them missing from it and
            // send them again.
            manifest = encryptedManifest(kept, *keys, manifestKey);
            manifestPlistBytes = encryptedManifestPlist(QString::fromUtf8(udid), *keys, wrapped);
        }
        // This early return comes before the common clean-up, so both property lists are freed
        // here as well.
        if (manifest.isEmpty() || manifestPlistBytes.isEmpty()) {
            plist_free(status);
            plist_free(manifestPlist);
            return check(false, "make the encrypted manifest");
        }
    } else {
        manifest = manifestDatabase(kept, logged ? &manifestWal : nullptr);
        manifestPlistBytes = toXml(manifestPlist);
    }
    QList<UploadItem> metadata = {
        {"/var/tmp/tmp.1", metaDir + "Manifest.db", manifest, false},
        {"/var/tmp/tmp.2", metaDir + "Manifest.plist", manifestPlistBytes, false},
        {"/var/tmp/tmp.3", metaDir + "Status.plist", toXml(status), false},
    };
    if (logged)
        metadata.append({"/var/tmp/tmp.4", metaDir + "Manifest.db-wal", manifestWal, false});
    plist_free(status);
    plist_free(manifestPlist);
    if (!check(upload(metadata, 90, true), "metadata upload"))
        return false;
    // The order matters: target folders first, then the moves into them, then the removal of files
    // that are gone, and Snapshot last. With leaveFilesInSnapshot none of this happens, so files
    // that are gone from the device stay with the host too.
    if (!leaveFilesInSnapshot) {
        for (const QByteArray &b : sortedBuckets) {
            if (!check(ask(dl("DLMessageCreateDirectory", {newString(udid + '/' + b)}), &code)
                           && code == 0,
                       "CreateDirectory final bucket"))
                return false;
        }
        // One move for every file the device sent, metadata included.
        plist_t moves = plist_new_dict();
        // Unchanged files are skipped because they were never put under Snapshot. Failed ones are
        // not in kept, so they stay behind and go when Snapshot is removed. A file sent twice
        // yields one move, since the dictionary is keyed by its source path.
        for (const BackupEntry &e : kept) {
            if (!uploaded.contains(e.fileId))
                continue;
            const QByteArray bucket = BackupFormat::storagePath(e.fileId).toLatin1();
            plist_dict_set_item(moves, (udid + "/Snapshot/" + bucket).constData(),
                                newString(udid + '/' + bucket));
        }
        QList<const char *> metaNames = {"Manifest.db", "Manifest.plist", "Status.plist"};
        if (logged)
            metaNames.append("Manifest.db-wal");
        for (const char *meta : metaNames)
            plist_dict_set_item(moves, (udid + "/Snapshot/" + meta).constData(),
                                newString(udid + '/' + meta));
        if (!check(
                ask(dl("DLMessageMoveItems", {moves, plist_new_dict(), plist_new_real(95)}), &code)
                    && code == 0,
                "MoveItems status"))
            return false;
        if (!removed.isEmpty()) {
            plist_t gone = plist_new_array();
            for (const QByteArray &path : qAsConst(removed))
                plist_array_append_item(gone, newString(path));
            if (!check(ask(dl("DLMessageRemoveItems", {gone, plist_new_dict(), plist_new_real(97)}),
                           &code)
                           && code == 0,
                       "RemoveItems of removed files status"))
                return false;
        }
        // Asked for last, after the host has confirmed the moves; any earlier and the new files
        // would be deleted with the folder.
        if (!check(ask(dl("DLMessageRemoveItems",
                          {plArray({newString(udid + "/Snapshot")}), plist_new_dict(),
                           plist_new_real(99)}),
                       &code)
                       && code == 0,
                   "RemoveItems status"))
            return false;
    }
    {
        // Recorded before the result is sent, so a host or test that acts on the result already
        // finds the figures. The count is of different file IDs sent: a second copy adds nothing,
        // a file that failed does count, and the metadata does not.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lastIncremental = incremental;
        m_lastUploaded = uploaded.size();
    }
    return check(sendResult(io, finalErrorCode,
                            finalDescription.isEmpty() ? nullptr : finalDescription.constData()),
                 "send result");
}
