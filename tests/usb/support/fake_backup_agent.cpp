/*
 * Plays the device's side of a backup connection, so that host code can be run against a scripted
 * peer. An image read from a folder becomes a list of backup entries, and that one list feeds the
 * upload stream, the move list and the manifest database, which keeps their file IDs in agreement.
 * The agent shakes hands, takes one request, answers it and waits for the goodbye. A backup is
 * strictly sequential: each message to the host is followed by reading its status before the next
 * goes out. Recorded requests are shared with other threads under a mutex.
 */
#include "fake_backup_agent.h"

#include "platform/backup_format_p.h"

#include <mutex>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>

#include <sqlite3.h>

using namespace userdb;
using namespace userdb::usb;

namespace {

// Reads a big-endian number from the first four bytes, which the caller must have received. The
// cast to unsigned char matters: where char is signed, a byte of 0x80 or more would be
// sign-extended and spoil the upper bits. Bytes 00 00 10 01 give 4097.
uint32_t be32At(const QByteArray &b)
{
    const auto *u = reinterpret_cast<const unsigned char *>(b.constData());
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3];
}

// Prefixes a name with its length. The length counts the name alone, unlike a block's length,
// which includes its code byte.
QByteArray name(const QByteArray &n)
{
    return be32(static_cast<uint32_t>(n.size())) + n;
}

// Reads the host's answer to DLMessageDownloadFiles: per file a name and
// blocks up to the end code, then the terminator, then the status.
bool readDownload(PeerSocket &io, int files, int64_t *status)
{
    QByteArray b;
    for (int i = 0; i < files; ++i) {
        if (!io.recvExact(&b, 4))
            return false;
        QByteArray n;
        // The name is read to advance the stream and is not compared with what was asked for.
        if (!io.recvExact(&n, int(be32At(b))))
            return false;
        for (;;) {
            if (!io.recvExact(&b, 4))
                return false;
            const uint32_t len = be32At(b);
            // A block's length includes its code byte, so zero cannot be a valid block. Rejecting
            // it here also keeps block.at(0) within bounds.
            if (len == 0)
                return false;
            QByteArray block;
            if (!io.recvExact(&block, int(len)))
                return false;
            // Code 0x0c marks data with another block to follow. Any other code ends this file,
            // including an error code, so a missing file is not a failure here; it shows up in the
            // status.
            if (block.at(0) != 0x0c)
                break;
        }
    }
    if (!io.recvExact(&b, 4) || be32At(b) != 0)
        return false;
    return readStatus(io, status);
}

} // namespace

DeviceImage DeviceImage::fromFolder(const QString &folder, const QString &udid)
{
    DeviceImage image;
    image.udid = udid;
    const QString root = folder + QStringLiteral("/root");
    // Hidden is needed for dot files, which the iterator would otherwise pass over.
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        // The root has no trailing slash, so cutting off its length keeps the leading slash of the
        // device path. Files that cannot be opened are left out of the image.
        if (f.open(QIODevice::ReadOnly))
            image.files.insert(path.mid(root.size()), f.readAll());
    }
    return image;
}

QList<BackupEntry> backupEntries(const DeviceImage &image)
{
    QList<BackupEntry> entries;
    // The map iterates in key order, so the same image gives its entries, and later its uploads,
    // in the same order each time.
    for (auto it = image.files.cbegin(); it != image.files.cend(); ++it) {
        const QString &path = it.key();
        const BackupFileName name = BackupFileName::forDevicePath(path);
        // A path without a valid backup name gets no entry and so appears in neither the upload
        // nor the manifest.
        if (!name.isValid())
            continue;
        BackupEntry e;
        e.domain = name.domain;
        e.relativePath = name.relativePath;
        e.fileId = name.fileId;
        e.content = it.value();
        entries.append(e);
    }
    return entries;
}

QByteArray manifestDatabase(const QList<BackupEntry> &entries, QByteArray *wal)
{
    // SQLite works on a real file here, whose bytes are read back below. The directory is deleted
    // when the function returns.
    QTemporaryDir dir;
    const QByteArray path = QFile::encodeName(dir.filePath(QStringLiteral("Manifest.db")));
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.constData(), &db) != SQLITE_OK)
        return QByteArray();
    // Automatic checkpoints are turned off so that rows move from the log to the main file just at
    // the explicit checkpoint below.
    if (wal)
        sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0", nullptr, nullptr,
                     nullptr);
    sqlite3_exec(db,
                 "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, "
                 "flags INTEGER, file BLOB); CREATE TABLE Properties (key TEXT PRIMARY KEY, value "
                 "BLOB);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt *insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO Files VALUES (?, ?, ?, ?, NULL)", -1, &insert, nullptr);
    QSet<QString> folders;
    // SQLITE_TRANSIENT makes SQLite copy the text, because a, b and c are gone once the lambda
    // returns. The reset is needed before the statement can be bound again. With no surrounding
    // transaction, each insert commits by itself.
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
        // Commits what is in so far to the main file and empties the log, so the log then holds
        // just later rows. With 5 entries, 5 / 2 is 2: the first two entries and their folders go
        // to the main file, the last three stay in the log.
        if (wal && done++ == entries.size() / 2)
            sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
        row(e.fileId, e.domain, e.relativePath, 1);
        // Folders are rows too, without content.
        const QString folder = e.relativePath.section(QLatin1Char('/'), 0, -2);
        // Only the direct parent gets a row: Library/SMS/sms.db adds Library/SMS but not Library,
        // and a file at the top of its domain adds none. The domain is part of the key because two
        // domains can hold the same folder path.
        if (!folder.isEmpty() && !folders.contains(e.domain + folder)) {
            folders.insert(e.domain + folder);
            row(BackupFormat::fileId(e.domain, folder), e.domain, folder, 2);
        }
    }
    // An unfinalized statement would make sqlite3_close refuse to close the database.
    sqlite3_finalize(insert);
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

// Each item is two names, its data blocks and an end code. blockSize must be positive, as it is
// the loop's step. 10000 bytes in blocks of 4096 give pieces of 4096, 4096 and 1808, with lengths
// 4097, 4097 and 1809. Empty content gives no data block, just the end code.
QByteArray uploadStream(const QList<UploadItem> &items, int blockSize)
{
    QByteArray out;
    for (const UploadItem &item : items) {
        out += name(item.deviceName) + name(item.hostName);
        for (int at = 0; at < item.content.size(); at += blockSize) {
            const QByteArray piece = item.content.mid(at, blockSize);
            out += be32(uint32_t(piece.size() + 1)) + char(0x0c) + piece;
        }
        // The content still goes out first; the error code 0x0b and its text then take the place
        // of the success code.
        if (item.failOnDevice) {
            const QByteArray text("Input/output error (5)");
            out += be32(uint32_t(text.size() + 1)) + char(0x0b) + text;
        } else {
            out += be32(1) + char(0x00);
        }
    }
    // A zero where the next name's length would stand ends the batch. An item with an empty device
    // name would begin with the same four bytes.
    return out + be32(0);
}

// The device speaks first: it offers its version, waits for DLVersionsOk, reports ready, then
// answers the host's Hello. Each step reads or sends exactly one message, so the order must match
// the host's.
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

// Runs the same handshake on the scripted peer's socket and passes the failure text on to the
// peer.
bool deviceHandshake(ScriptedPeer &peer, uint64_t linkVersion)
{
    QString failure;
    if (deviceHandshake(peer.io(), &failure, linkVersion))
        return true;
    peer.fail(failure);
    return false;
}

// The code travels as an unsigned integer, so the cast restores negative values:
// 18446744073709551603 becomes -13. On false, *code and *message are left untouched.
bool readStatus(PeerSocket &io, int64_t *code, PlistPtr *message)
{
    PlistPtr status = io.recvPlist();
    if (dlCommand(status.get()) != QLatin1String("DLMessageStatusResponse"))
        return false;
    const auto value = uintValue(arrayItem(status.get(), 1));
    if (!value)
        return false;
    *code = static_cast<int64_t>(*value);
    // Moved out last, after the code has been read from it; the caller then owns the whole
    // response and can read further elements.
    if (message)
        *message = std::move(status);
    return true;
}

bool sendResult(PeerSocket &io, uint64_t errorCode, const char *description)
{
    plist_t dict =
        plDict({{"MessageName", plString("Response")}, {"ErrorCode", plUint(errorCode)}});
    // Without a description the key is absent, rather than present with an empty text.
    if (description)
        plist_dict_set_item(dict, "ErrorDescription", plString(description));
    return io.sendPlist(dl("DLMessageProcessMessage", {dict}));
}

FakeBackupAgent::FakeBackupAgent(DeviceImage image) : m_image(std::move(image)) { }

// Returns a copy taken under the lock, so a test may call this while serve() runs on another
// thread.
QList<QByteArray> FakeBackupAgent::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

void FakeBackupAgent::serve(PeerSocket &io, QStringList *failures)
{
    QString failure;
    if (!deviceHandshake(io, &failure)) {
        failures->append(failure);
        return;
    }
    PlistPtr request = io.recvPlist();
    // A host that opened the service and needed it after all says goodbye.
    if (!request || dlCommand(request.get()) == QLatin1String("DLMessageDisconnect"))
        return;
    plist_t dict = arrayItem(request.get(), 1);
    const QString what = stringValue(dictItem(dict, "MessageName")).value_or(QString());
    {
        // Recorded before the request is judged, so an unexpected one can be inspected too. The
        // lock ends with this block and is not held during the exchange with the host.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.append(toXml(dict));
    }
    if (what == QLatin1String("ChangePassword")) {
        // The setting changes before the result is sent, so a host that has read the result finds
        // the new state in place. A nonzero passwordErrorCode leaves it as it was.
        if (encryption && passwordErrorCode == 0)
            *encryption = dictItem(dict, "NewPassword") != nullptr;
        sendResult(io, passwordErrorCode,
                   passwordErrorCode == 207 ? "Invalid password (MBErrorDomain/207)" : nullptr);
    } else if (what == QLatin1String("Backup")) {
        // On false, backup() has already recorded which step failed, and there is no goodbye to
        // wait for.
        if (!backup(io, failures))
            return;
    } else {
        failures->append(QStringLiteral("unexpected request ") + what);
        return;
    }
    // The host says goodbye, or just closes.
    PlistPtr last = io.recvPlist(5000);
    // No message at all is accepted as a close; any message other than a disconnect is recorded as
    // a failure.
    if (last && dlCommand(last.get()) != QLatin1String("DLMessageDisconnect"))
        failures->append(QStringLiteral("host sent ") + dlCommand(last.get())
                         + QStringLiteral(" after the result"));
}

bool FakeBackupAgent::backup(PeerSocket &io, QStringList *failures)
{
    const QByteArray udid = m_image.udid.toUtf8();
    // Hands ok back, so steps can be chained with ||: the first failing step records its name and
    // the rest are skipped.
    auto check = [failures](bool ok, const char *step) {
        if (!ok)
            failures->append(QString::fromLatin1(step));
        return ok;
    };
    // Rewritten by each status read below. Zero is expected everywhere except for Status.plist,
    // where the host must answer -13.
    int64_t code = 0;
    // A full backup: the host has no earlier status.
    if (!check(io.sendPlist(dl("DLMessageDownloadFiles",
                               {plArray({newString(udid + "/Status.plist")}), plist_new_dict(),
                                plist_new_real(0)})),
               "send DownloadFiles")
        || !check(readDownload(io, 1, &code) && code == -13, "Status.plist not reported missing"))
        return false;
    if (!check(io.sendPlist(dl("DLContentsOfDirectory", {newString(udid)})),
               "send ContentsOfDirectory")
        || !check(readStatus(io, &code) && code == 0, "ContentsOfDirectory status"))
        return false;
    PlistPtr free;
    // Besides a zero code, the response must carry an unsigned integer as element 3.
    if (!check(io.sendPlist(dl("DLMessageGetFreeDiskSpace", {})), "send GetFreeDiskSpace")
        || !check(readStatus(io, &code, &free) && code == 0 && uintValue(arrayItem(free.get(), 3)),
                  "GetFreeDiskSpace status"))
        return false;
    if (!check(io.sendPlist(dl("DLMessageCreateDirectory", {newString(udid + "/Snapshot")})),
               "send CreateDirectory")
        || !check(readStatus(io, &code) && code == 0, "CreateDirectory status"))
        return false;

    const QList<BackupEntry> entries = backupEntries(m_image);
    QList<UploadItem> content;
    plist_t moves = plist_new_dict();
    // Frees the dictionary on an early return, or when leaveFilesInSnapshot skips the move. Until
    // then, moves is a plain alias used to fill it.
    PlistPtr movesOwner(moves);
    for (const BackupEntry &e : entries) {
        const QByteArray bucket = BackupFormat::storagePath(e.fileId).toLatin1();
        // Devices name their side by staging copies as often as not.
        content.append({QByteArray("/.ba/mobile/") + e.relativePath.toUtf8(),
                        udid + "/Snapshot/" + bucket, e.content, false});
        // The key is the path uploaded to and the value is the final path, the same without
        // Snapshot/. Both must use the same bucket as the upload item above.
        plist_dict_set_item(moves, (udid + "/Snapshot/" + bucket).constData(),
                            newString(udid + '/' + bucket));
    }
    if (!check(io.sendPlist(
                   dl("DLMessageUploadFiles", {plist_new_dict(), plist_new_real(40), plUint(0)})),
               "send UploadFiles")
        || !check(io.sendRaw(uploadStream(content)), "send upload stream")
        || !check(readStatus(io, &code) && code == 0, "UploadFiles status"))
        return false;
    plist_t status = plDict({{"SnapshotState", plString("finished")},
                             {"IsFullBackup", plist_new_bool(1)},
                             {"Version", plString("3.3")}});
    plist_t manifestPlist =
        plDict({{"IsEncrypted", plist_new_bool(0)}, {"Version", plString("10.0")}});
    QByteArray manifestWal;
    // These go straight to their final names, outside Snapshot/, so they need no move and survive
    // its removal. Building the list also fills manifestWal.
    QList<UploadItem> metadata = {
        {"/var/tmp/tmp.1", udid + "/Manifest.db",
         manifestDatabase(entries, manifestRowsInWal ? &manifestWal : nullptr), false},
        {"/var/tmp/tmp.2", udid + "/Status.plist", toXml(status), false},
        {"/var/tmp/tmp.3", udid + "/Manifest.plist", toXml(manifestPlist), false},
    };
    // Must come after the list above, since manifestDatabase() fills the log while that list is
    // built.
    if (manifestRowsInWal)
        metadata.append({"/var/tmp/tmp.4", udid + "/Manifest.db-wal", manifestWal, false});
    plist_free(status);
    plist_free(manifestPlist);
    if (!check(io.sendPlist(
                   dl("DLMessageUploadFiles", {plist_new_dict(), plist_new_real(90), plUint(0)})),
               "send UploadFiles")
        || !check(io.sendRaw(uploadStream(metadata)), "send metadata stream")
        || !check(readStatus(io, &code) && code == 0, "metadata status"))
        return false;
    if (!leaveFilesInSnapshot) {
        if (!check(io.sendPlist(dl("DLMessageMoveItems",
                                   {movesOwner.release(), plist_new_dict(), plist_new_real(95)})),
                   "send MoveItems")
            || !check(readStatus(io, &code) && code == 0, "MoveItems status"))
            return false;
        // Removal has to follow the move, or the uploaded files would be deleted along with the
        // folder.
        if (!check(io.sendPlist(dl("DLMessageRemoveItems",
                                   {plArray({newString(udid + "/Snapshot")}), plist_new_dict(),
                                    plist_new_real(99)})),
                   "send RemoveItems")
            || !check(readStatus(io, &code) && code == 0, "RemoveItems status"))
            return false;
    }
    // A nonzero finalErrorCode is reported after the full transfer. The return value tells whether
    // the result was sent, not whether it reports success.
    return check(sendResult(io, finalErrorCode,
                            finalDescription.isEmpty() ? nullptr : finalDescription.constData()),
                 "send result");
}
