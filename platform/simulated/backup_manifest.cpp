/*
 * Builds the metadata of a simulated device backup: an SQLite manifest with a record per file, and
 * three property lists beside it. BackupManifestWriter::open() sets up a side file and starts a
 * thread; addFile() passes rows to that thread through a bounded queue under one mutex, and the
 * thread encodes and inserts them. commit() joins the thread, finishes the database and puts it,
 * encrypted if a key was set, under its final name. DeviceFileStates reads back the tables added
 * here, so that a later backup can tell which files are unchanged.
 */
#include "platform/fs/host_fs_p.h"
#include "platform/plist/plist_p.h"
#include "platform/simulated/backup_manifest_p.h"

#include "platform/backup/backup_encryption_p.h"
#include "platform/backup/backup_folder_p.h"
#include "platform/backup/manifest_files_p.h"
#include "platform/secret_wipe_p.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QSaveFile>
#include <QtCore/QUuid>

#include <sqlite3.h>

namespace userdb {

namespace {

constexpr qint64 MobileUserId = 501;
// Octal: 0100000 marks a regular file, 0644 lets the owner read and write and the rest read.
constexpr qint64 RegularFileMode = 0100644;
// The data protection class most user files have on a device.
constexpr qint64 DefaultProtectionClass = 3;
// File times on some file systems step by up to two seconds.
constexpr qint64 ClockStepMs = 2000;

// The device's own record of what it backed up, in the manifest it sends,
// as a device keeps its digests there.
const char CreateStateTables[] =
    "CREATE TABLE DeviceFileStates (fileID TEXT PRIMARY KEY, size INTEGER, modifiedMs INTEGER);"
    "CREATE TABLE DeviceBackupStarted (startedMs INTEGER);";
// For a repeated file ID the later size and time replace the earlier ones instead of breaking the
// primary key.
const char InsertState[] = "INSERT OR REPLACE INTO DeviceFileStates VALUES (?, ?, ?)";

// The text comes from the connection, so call this before closing it. A null db means that SQLite
// could not even allocate the handle.
QString sqliteError(sqlite3 *db, const char *what)
{
    return QStringLiteral("Manifest.db: %1: %2")
        .arg(QLatin1String(what), QString::fromUtf8(db ? sqlite3_errmsg(db) : "out of memory"));
}

} // namespace

// The "file" column: an MBFile record in NSKeyedArchiver form, as backup
// readers expect it. The record's shape is the same for every file, so it is
// built once and only its values change from one file to the next.
class ArchivedFileRecord
{
public:
    // withKey: records of an encrypted backup, which carry each file's
    // wrapped key as an NSData.
    explicit ArchivedFileRecord(bool withKey) : m_top(plist_new_dict())
    {
        plist_dict_set_item(m_top.get(), "$version", plist_new_uint(100000));
        setString(m_top.get(), "$archiver", QStringLiteral("NSKeyedArchiver"));
        // A node put into a dictionary or array belongs to it from then on, so only m_top has to
        // be freed.
        plist_t root = plist_new_dict();
        plist_dict_set_item(root, "root", plist_new_uid(1));
        plist_dict_set_item(m_top.get(), "$top", root);

        // References in the archive are positions in this array, so the order of the appends is
        // fixed: 0 is $null, 1 the file, 2 its path, 3 the MBFile class and, with a key, 4 the key
        // data and 5 its class. An entry inserted in between would leave the UIDs pointing at the
        // wrong objects.
        plist_t objects = plist_new_array();
        plist_array_append_item(objects, plist_new_string("$null"));
        plist_t file = plist_new_dict();
        plist_dict_set_item(file, "$class", plist_new_uid(3));
        plist_dict_set_item(file, "RelativePath", plist_new_uid(2));
        m_size = integerEntry(file, "Size");
        setInteger(file, "Mode", RegularFileMode);
        m_lastModified = integerEntry(file, "LastModified");
        m_lastStatusChange = integerEntry(file, "LastStatusChange");
        m_birth = integerEntry(file, "Birth");
        setInteger(file, "UserID", MobileUserId);
        setInteger(file, "GroupID", MobileUserId);
        m_inode = integerEntry(file, "InodeNumber");
        setInteger(file, "ProtectionClass", DefaultProtectionClass);
        setInteger(file, "Flags", 0);
        plist_array_append_item(objects, file);
        m_relativePath = plist_new_string("");
        plist_array_append_item(objects, m_relativePath);
        plist_t klass = plist_new_dict();
        setString(klass, "$classname", QStringLiteral("MBFile"));
        plist_t classes = plist_new_array();
        plist_array_append_item(classes, plist_new_string("MBFile"));
        plist_array_append_item(classes, plist_new_string("NSObject"));
        plist_dict_set_item(klass, "$classes", classes);
        plist_array_append_item(objects, klass);
        if (withKey) {
            plist_dict_set_item(file, "EncryptionKey", plist_new_uid(4));
            plist_t key = plist_new_dict();
            // Empty until encode() fills it; a non-null m_key also tells encode() that the records
            // carry keys.
            m_key = plist_new_data("", 0);
            plist_dict_set_item(key, "NS.data", m_key);
            plist_dict_set_item(key, "$class", plist_new_uid(5));
            plist_array_append_item(objects, key);
            plist_t dataClass = plist_new_dict();
            setString(dataClass, "$classname", QStringLiteral("NSMutableData"));
            plist_t dataClasses = plist_new_array();
            for (const char *name : {"NSMutableData", "NSData", "NSObject"})
                plist_array_append_item(dataClasses, plist_new_string(name));
            plist_dict_set_item(dataClass, "$classes", dataClasses);
            plist_array_append_item(objects, dataClass);
        }
        plist_dict_set_item(m_top.get(), "$objects", objects);
    }

    // Overwrites the values in the one shared tree and serializes it. Each varying value must be
    // set on every call, or the previous file's would end up in this record, and calls must not
    // overlap. The modification time serves as status change and birth time too.
    QByteArray encode(const QString &relativePath, qint64 size, qint64 modified, qint64 inode,
                      const QByteArray &key)
    {
        if (m_key)
            plist_set_data_val(m_key, key.constData(), uint64_t(key.size()));
        plist_set_string_val(m_relativePath, relativePath.toUtf8().constData());
        plist_set_uint_val(m_size, uint64_t(size));
        plist_set_uint_val(m_lastModified, uint64_t(modified));
        plist_set_uint_val(m_lastStatusChange, uint64_t(modified));
        plist_set_uint_val(m_birth, uint64_t(modified));
        plist_set_uint_val(m_inode, uint64_t(inode));
        return toBinary(m_top.get());
    }

private:
    Q_DISABLE_COPY(ArchivedFileRecord)

    static plist_t integerEntry(plist_t dict, const char *key)
    {
        plist_t node = plist_new_uint(0);
        plist_dict_set_item(dict, key, node);
        return node;
    }

    PlistPtr m_top;
    // Nodes inside m_top, which owns them.
    plist_t m_relativePath = nullptr;
    plist_t m_size = nullptr;
    plist_t m_lastModified = nullptr;
    plist_t m_lastStatusChange = nullptr;
    plist_t m_birth = nullptr;
    plist_t m_inode = nullptr;
    plist_t m_key = nullptr;
};

namespace {

// QSaveFile writes to a temporary file and renames it in commit(), so after a failure a file
// already at path keeps its old content.
bool saveFile(const QString &path, const QByteArray &bytes, QString *error)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

} // namespace

BackupManifestWriter::BackupManifestWriter(const QString &deviceBackupDir)
    : m_dir(deviceBackupDir),
      m_partPath(manifestPath(deviceBackupDir) + QLatin1String(".part")),
      m_record(nullptr)
{ }

// open() decides from this key whether records get a key entry, and commit() whether to encrypt. A
// key set between the two would give an encrypted manifest whose records lack the wrapped keys.
void BackupManifestWriter::encryptWith(const QByteArray &key)
{
    m_manifestKey = key;
}

// The row thread uses the connection and its statements, so it is joined before close(). The file
// is closed before it is removed, because some systems refuse to delete an open file.
BackupManifestWriter::~BackupManifestWriter()
{
    wipe(&m_manifestKey);
    stopRowThread(true);
    close();
    if (!m_committed)
        QFile::remove(m_partPath);
}

// Statements go first, since sqlite3_close() refuses while any is unfinalized. SQLite accepts null
// in these calls, so close() may run again after a failed open() or a commit().
void BackupManifestWriter::close()
{
    sqlite3_finalize(m_insert);
    m_insert = nullptr;
    sqlite3_finalize(m_insertState);
    m_insertState = nullptr;
    sqlite3_close(m_db);
    m_db = nullptr;
}

bool BackupManifestWriter::exec(const char *sql, QString *error)
{
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
        *error = sqliteError(m_db, "cannot set up");
        return false;
    }
    return true;
}

// The thread starts last, when all it uses is ready. A failure before that leaves no thread, which
// addFile() detects, and the destructor releases what is still open.
bool BackupManifestWriter::open(QString *error)
{
    m_record = std::make_unique<ArchivedFileRecord>(!m_manifestKey.isEmpty());
    // A side file left by an interrupted run would already hold the tables, and creating them
    // again would fail.
    QFile::remove(m_partPath);
    if (sqlite3_open_v2(QFile::encodeName(m_partPath).constData(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
        != SQLITE_OK) {
        *error = sqliteError(m_db, "cannot create");
        close();
        return false;
    }
    // The side file is thrown away on any failure, so it needs no journal.
    if (!exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", error)
        || !exec(ManifestSchema::CreateTables, error) || !exec(CreateStateTables, error)
        || !exec("BEGIN;", error))
        return false;
    // Both statements are prepared once and reused for each row, inside the transaction begun
    // above, which stays open until commit().
    if (sqlite3_prepare_v2(m_db, ManifestSchema::InsertRegularFile, -1, &m_insert, nullptr)
            != SQLITE_OK
        || sqlite3_prepare_v2(m_db, InsertState, -1, &m_insertState, nullptr) != SQLITE_OK) {
        *error = sqliteError(m_db, "cannot prepare");
        return false;
    }
    m_rowThread = std::thread([this] { storeRows(); });
    return true;
}

bool BackupManifestWriter::addFile(const BackupFileName &name, qint64 size, qint64 modifiedSecs,
                                   qint64 modifiedMs, const QByteArray &encryptionKey,
                                   QString *error)
{
    // Enough to keep the row thread busy, little enough to keep memory flat.
    constexpr size_t MaxQueuedRows = 4096;
    if (!m_rowThread.joinable()) {
        // Without open() nobody would ever take the rows: fail, not block.
        *error = QStringLiteral("the manifest is not open");
        return false;
    }
    std::unique_lock<std::mutex> lock(m_rowMutex);
    // A failure must end the wait too: the row thread stops then and would never make room, so a
    // caller facing a full queue would hang.
    m_rowsChanged.wait(lock, [&] { return m_rows.size() < MaxQueuedRows || m_rowFailed; });
    if (m_rowFailed) {
        *error = m_rowError;
        return false;
    }
    m_rows.push_back({name, size, modifiedSecs, modifiedMs, encryptionKey});
    // The row thread is woken for a batch, not for every row: a wake-up per
    // row costs more than storing it. commit() takes whatever is left.
    constexpr size_t WakeAtRows = 64;
    // Equality is enough, because the row thread takes the whole queue at once and the count
    // starts again from zero. If the thread is busy when the 64th row arrives, nothing is lost: it
    // checks the queue before it sleeps.
    if (m_rows.size() == WakeAtRows)
        m_rowsChanged.notify_all();
    return true;
}

// Takes the whole queue under the lock but stores it without, so addFile() can go on queuing
// meanwhile. Up to 4096 rows can thus wait while as many are being stored. The thread ends once
// the queue is empty and no more rows will come, on a discard, or at the first row that fails.
void BackupManifestWriter::storeRows()
{
    std::deque<Row> batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_rowMutex);
            m_rowsChanged.wait(lock, [&] { return !m_rows.empty() || m_noMoreRows; });
            if (m_rows.empty())
                return;
            batch.swap(m_rows);
            m_rowsChanged.notify_all(); // room again for addFile()
        }
        QString error;
        for (const Row &row : batch) {
            // Read for each row without the lock, so the destructor need not wait for the rest of
            // a batch.
            if (m_discardRows.load())
                return;
            if (!store(row, &error)) {
                std::lock_guard<std::mutex> lock(m_rowMutex);
                // Rows after the failed one are dropped. The thread stays joinable after
                // returning, so the next addFile() passes its check for an open manifest and
                // reports this error.
                m_rowFailed = true;
                m_rowError = error;
                m_rows.clear();
                m_rowsChanged.notify_all();
                return;
            }
        }
        batch.clear();
    }
}

void BackupManifestWriter::stopRowThread(bool discard)
{
    if (!m_rowThread.joinable())
        return;
    {
        // Without the mutex the row thread could test its condition just before the change, miss
        // the notification and sleep on while join() waits for it.
        std::lock_guard<std::mutex> lock(m_rowMutex);
        m_noMoreRows = true;
        if (discard) {
            m_discardRows.store(true);
            m_rows.clear();
        }
    }
    m_rowsChanged.notify_all();
    m_rowThread.join();
}

bool BackupManifestWriter::store(const Row &row, QString *error)
{
    const BackupFileName &name = row.name;
    const QByteArray id = name.fileId.toUtf8();
    const QByteArray domain = name.domain.toUtf8();
    const QByteArray relative = name.relativePath.toUtf8();
    // Inode numbers are simply counted: 1 for the first row, 2 for the second.
    const QByteArray record = m_record->encode(name.relativePath, row.size, row.modifiedSecs,
                                               ++m_inode, row.encryptionKey);
    sqlite3_bind_text(m_insert, 1, id.constData(), id.size(), SQLITE_TRANSIENT);
    sqlite3_bind_text(m_insert, 2, domain.constData(), domain.size(), SQLITE_TRANSIENT);
    sqlite3_bind_text(m_insert, 3, relative.constData(), relative.size(), SQLITE_TRANSIENT);
    sqlite3_bind_blob(m_insert, 4, record.constData(), record.size(), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(m_insert);
    // Reset before rc is examined, since a stepped statement must be reset before it takes new
    // bindings.
    sqlite3_reset(m_insert);
    if (rc != SQLITE_DONE) {
        *error = sqliteError(m_db, "cannot add a file");
        return false;
    }
    sqlite3_bind_text(m_insertState, 1, id.constData(), id.size(), SQLITE_TRANSIENT);
    sqlite3_bind_int64(m_insertState, 2, row.size);
    sqlite3_bind_int64(m_insertState, 3, row.modifiedMs);
    const int stateRc = sqlite3_step(m_insertState);
    sqlite3_reset(m_insertState);
    if (stateRc != SQLITE_DONE) {
        *error = sqliteError(m_db, "cannot add a file's state");
        return false;
    }
    return true;
}

// Once the thread is joined, the connection belongs to the caller. Any failure leaves m_committed
// false, so the destructor deletes the side file.
bool BackupManifestWriter::commit(QString *error)
{
    stopRowThread(false);
    {
        std::lock_guard<std::mutex> lock(m_rowMutex);
        if (m_rowFailed) {
            *error = m_rowError;
            return false;
        }
    }
    const QByteArray version = QByteArrayLiteral("10.0");
    sqlite3_stmt *property = nullptr;
    if (sqlite3_prepare_v2(m_db, ManifestSchema::InsertVersion, -1, &property, nullptr)
        != SQLITE_OK) {
        *error = sqliteError(m_db, "cannot prepare");
        return false;
    }
    sqlite3_bind_blob(property, 1, version.constData(), version.size(), SQLITE_STATIC);
    const int rc = sqlite3_step(property);
    sqlite3_finalize(property);
    if (rc != SQLITE_DONE) {
        *error = sqliteError(m_db, "cannot store properties");
        return false;
    }
    const QByteArray started = QByteArrayLiteral("INSERT INTO DeviceBackupStarted VALUES (")
        + QByteArray::number(m_startedMs) + ");";
    // Building the indexes after all rows are in costs less than updating them at each insert.
    // COMMIT ends the transaction that open() began.
    if (!exec(started.constData(), error) || !exec(ManifestSchema::CreateIndexes, error)
        || !exec("COMMIT;", error))
        return false;
    // The database must be complete and no longer held open when it is encrypted or moved.
    close();
    const QString target = manifestPath(m_dir);
    if (!m_manifestKey.isEmpty()) {
        // An encrypted backup's manifest is itself encrypted, with the key
        // that Manifest.plist carries wrapped.
        if (!encryptFile(m_partPath, target, m_manifestKey, error))
            return false;
        // The side file holds the manifest in plain form, and the destructor leaves it alone once
        // m_committed is set, so it is removed here.
        QFile::remove(m_partPath);
        m_committed = true;
        return true;
    }
    if (!HostFs::replaceFile(m_partPath, target)) {
        *error = QStringLiteral("cannot move the manifest into place at %1").arg(target);
        return false;
    }
    m_committed = true;
    return true;
}

bool DeviceFileStates::read(const QString &manifestPath, bool withKeys, QString *error)
{
    m_states.clear();
    m_keys.clear();
    sqlite3 *db = nullptr;
    sqlite3_stmt *select = nullptr;
    // Takes the message before closing the connection it comes from. The references make it
    // release whatever is open at the time. m_keys is still empty wherever this is called.
    const auto failed = [&](const char *what) {
        *error = sqliteError(db, what);
        sqlite3_finalize(select);
        sqlite3_close(db);
        m_states.clear();
        return false;
    };
    if (sqlite3_open_v2(QFile::encodeName(manifestPath).constData(), &db, SQLITE_OPEN_READONLY,
                        nullptr)
        != SQLITE_OK)
        return failed("cannot open");
    // Without the table the prepare fails, and with an empty table the step returns no row. Either
    // way there is no start time to compare against.
    if (sqlite3_prepare_v2(db, "SELECT startedMs FROM DeviceBackupStarted", -1, &select, nullptr)
            != SQLITE_OK
        || sqlite3_step(select) != SQLITE_ROW)
        return failed("holds no record of the device's own");
    m_startedMs = sqlite3_column_int64(select, 0);
    sqlite3_finalize(select);
    select = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fileID, size, modifiedMs FROM DeviceFileStates", -1, &select,
                           nullptr)
        != SQLITE_OK)
        return failed("holds no record of the device's own");
    int rc;
    while ((rc = sqlite3_step(select)) == SQLITE_ROW) {
        const auto *id = reinterpret_cast<const char *>(sqlite3_column_text(select, 0));
        // SQLite lets a TEXT primary key be NULL; such a row names no file.
        if (!id)
            continue;
        m_states.insert(QString::fromUtf8(id).toLower(),
                        State {sqlite3_column_int64(select, 1), sqlite3_column_int64(select, 2)});
    }
    // The loop also ends on a read error, and a partial set of states is dropped rather than used.
    if (rc != SQLITE_DONE)
        return failed("cannot be read");
    sqlite3_finalize(select);
    sqlite3_close(db);
    if (!withKeys)
        return true;
    // The device's own tables hold no keys, so these take a second pass, over the file records.
    ManifestFilesReader files(manifestPath, false);
    files.setReadsRecords(true);
    const ManifestFilesReader::Result walked =
        files.forEachFile([this](const ManifestFilesReader::File &file) {
            BackupFolderReader::Entry entry;
            BackupFolderReader::parseRecord(file.record, &entry);
            if (!entry.encryptionKey.isEmpty())
                m_keys.insert(file.fileId.toLower(), entry.encryptionKey);
            return true;
        });
    if (walked != ManifestFilesReader::Result::Done) {
        *error =
            QStringLiteral("Manifest.db: its files cannot be read: %1").arg(files.sqliteError());
        m_states.clear();
        m_keys.clear();
        return false;
    }
    return true;
}

// With a start at 10000 ms, a file of equal size and time is unchanged if that time is 7999 ms,
// but counts as changed at 8000 ms, since a later write could have left the same time. An unknown
// file ID counts as changed.
bool DeviceFileStates::isUnchanged(const QString &fileId, qint64 size, qint64 modifiedMs) const
{
    const auto found = m_states.constFind(fileId.toLower());
    return found != m_states.constEnd() && found->size == size && found->modifiedMs == modifiedMs
        && modifiedMs < m_startedMs - ClockStepMs;
}

// All three lists are complete in memory before the first is written. Writing stops at the first
// failure, and lists already saved stay in place.
bool writeBackupPropertyLists(const QString &deviceBackupDir, const BackupDeviceFacts &facts,
                              const BackupEncryptionFacts *encryption, QString *error)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();

    PlistPtr info(plist_new_dict());
    setString(info.get(), "Device Name", facts.name);
    setString(info.get(), "Display Name", facts.name);
    setString(info.get(), "Product Type", facts.productType);
    setString(info.get(), "Product Version", facts.productVersion);
    setString(info.get(), "Target Identifier", facts.udid);
    setString(info.get(), "Target Type", QStringLiteral("Device"));
    setString(info.get(), "Unique Identifier", facts.udid.toUpper());
    // Id128 gives 32 hex digits without dashes, while the UUID in Status.plist keeps them; the two
    // are separate random values.
    setString(info.get(), "GUID", QUuid::createUuid().toString(QUuid::Id128).toUpper());
    setDate(info.get(), "Last Backup Date", now);

    PlistPtr status(plist_new_dict());
    setString(status.get(), "BackupState", QStringLiteral("new"));
    setDate(status.get(), "Date", now);
    setBool(status.get(), "IsFullBackup", true);
    setString(status.get(), "SnapshotState", QStringLiteral("finished"));
    setString(status.get(), "UUID", QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper());
    setString(status.get(), "Version", QStringLiteral("3.3"));

    PlistPtr manifest(plist_new_dict());
    setBool(manifest.get(), "IsEncrypted", encryption != nullptr);
    if (encryption) {
        plist_dict_set_item(
            manifest.get(), "BackupKeyBag",
            plist_new_data(encryption->keybag.constData(), uint64_t(encryption->keybag.size())));
        plist_dict_set_item(manifest.get(), "ManifestKey",
                            plist_new_data(encryption->manifestKey.constData(),
                                           uint64_t(encryption->manifestKey.size())));
    }
    setString(manifest.get(), "Version", QStringLiteral("10.0"));
    setDate(manifest.get(), "Date", now);
    setBool(manifest.get(), "WasPasscodeSet", false);
    plist_t lockdown = plist_new_dict();
    setString(lockdown, "DeviceName", facts.name);
    setString(lockdown, "ProductType", facts.productType);
    setString(lockdown, "ProductVersion", facts.productVersion);
    setString(lockdown, "UniqueDeviceID", facts.udid);
    plist_dict_set_item(manifest.get(), "Lockdown", lockdown);

    const QString dir = deviceBackupDir + QLatin1Char('/');
    return saveFile(dir + QLatin1String("Info.plist"), toXml(info.get()), error)
        && saveFile(dir + QLatin1String("Status.plist"), toBinary(status.get()), error)
        && saveFile(dir + QLatin1String("Manifest.plist"), toBinary(manifest.get()), error);
}

} // namespace userdb
