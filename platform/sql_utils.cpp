#include "platform/sql_utils_p.h"

#include "platform/sql_snapshot_p.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

namespace {

int openReadOnly(const QString &path, const char *query, sqlite3 **db)
{
    if (!db)
        return SQLITE_MISUSE;
    *db = nullptr;
    if (path.isEmpty() || !QFileInfo(path).isFile())
        return SQLITE_CANTOPEN;
    // A file: URI keeps '?', '#' and '%' in the name from being read as URI
    // syntax.
    const QByteArray uri =
        QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()).toEncoded() + query;
    sqlite3 *handle = nullptr;
    const int rc =
        sqlite3_open_v2(uri.constData(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(handle);
        return rc;
    }
    *db = handle;
    return SQLITE_OK;
}

// A VFS that serves one database from a QFile the caller opened: SQLite
// asks for the file by a name that only this VFS knows, so nothing is looked
// up on the disk. Every other open (a sort's spill file has no name) goes to
// the default VFS.
namespace OpenFileVfs {

constexpr char Name[] = "userdb-open-file";
constexpr char Prefix[] = "/userdb-open-file-";

struct Handle
{
    sqlite3_file base;
    QFile *file;
};

std::mutex registryMutex;
std::map<quint64, QFile *> registry; // guarded by registryMutex
quint64 nextId = 1; // guarded by registryMutex

sqlite3_vfs *fallback()
{
    return static_cast<sqlite3_vfs *>(sqlite3_vfs_find(nullptr));
}

QFile *fileOf(sqlite3_file *file)
{
    return reinterpret_cast<Handle *>(file)->file;
}

int close(sqlite3_file *)
{
    return SQLITE_OK;
}

int read(sqlite3_file *file, void *buffer, int amount, sqlite3_int64 offset)
{
    QFile *in = fileOf(file);
    if (!in->seek(offset))
        return SQLITE_IOERR_READ;
    qint64 got = 0;
    while (got < amount) {
        const qint64 n = in->read(static_cast<char *>(buffer) + got, amount - got);
        if (n < 0)
            return SQLITE_IOERR_READ;
        if (n == 0)
            break;
        got += n;
    }
    if (got < amount) {
        // SQLite expects the rest zeroed on a short read.
        std::memset(static_cast<char *>(buffer) + got, 0, size_t(amount - got));
        return SQLITE_IOERR_SHORT_READ;
    }
    return SQLITE_OK;
}

int write(sqlite3_file *, const void *, int, sqlite3_int64)
{
    return SQLITE_READONLY;
}

int truncate(sqlite3_file *, sqlite3_int64)
{
    return SQLITE_READONLY;
}

int sync(sqlite3_file *, int)
{
    return SQLITE_OK;
}

int fileSize(sqlite3_file *file, sqlite3_int64 *size)
{
    *size = fileOf(file)->size();
    return SQLITE_OK;
}

int lock(sqlite3_file *, int)
{
    return SQLITE_OK;
}

int checkReservedLock(sqlite3_file *, int *reserved)
{
    *reserved = 0;
    return SQLITE_OK;
}

int fileControl(sqlite3_file *, int, void *)
{
    return SQLITE_NOTFOUND;
}

int sectorSize(sqlite3_file *)
{
    return 512;
}

int deviceCharacteristics(sqlite3_file *)
{
    return SQLITE_IOCAP_IMMUTABLE;
}

const sqlite3_io_methods Methods = [] {
    sqlite3_io_methods methods;
    std::memset(&methods, 0, sizeof methods);
    methods.iVersion = 1;
    methods.xClose = close;
    methods.xRead = read;
    methods.xWrite = write;
    methods.xTruncate = truncate;
    methods.xSync = sync;
    methods.xFileSize = fileSize;
    methods.xLock = lock;
    methods.xUnlock = lock;
    methods.xCheckReservedLock = checkReservedLock;
    methods.xFileControl = fileControl;
    methods.xSectorSize = sectorSize;
    methods.xDeviceCharacteristics = deviceCharacteristics;
    return methods;
}();

bool isOwnName(const char *name)
{
    return name && std::strncmp(name, Prefix, sizeof(Prefix) - 1) == 0;
}

int open(sqlite3_vfs *, const char *name, sqlite3_file *file, int flags, int *outFlags)
{
    if (!isOwnName(name)) {
        sqlite3_vfs *other = fallback();
        return other->xOpen(other, name, file, flags, outFlags);
    }
    file->pMethods = nullptr;
    if ((flags & SQLITE_OPEN_MAIN_DB) == 0 || (flags & SQLITE_OPEN_READWRITE) != 0)
        return SQLITE_CANTOPEN;
    bool parsed = false;
    const quint64 id = QByteArray(name + sizeof(Prefix) - 1).toULongLong(&parsed);
    QFile *in = nullptr;
    {
        const std::lock_guard<std::mutex> guard(registryMutex);
        const auto it = registry.find(id);
        if (parsed && it != registry.end())
            in = it->second;
    }
    if (!in)
        return SQLITE_CANTOPEN;
    auto *handle = reinterpret_cast<Handle *>(file);
    handle->file = in;
    handle->base.pMethods = &Methods;
    if (outFlags)
        *outFlags = SQLITE_OPEN_READONLY;
    return SQLITE_OK;
}

int remove(sqlite3_vfs *, const char *name, int syncDir)
{
    if (isOwnName(name))
        return SQLITE_IOERR_DELETE;
    sqlite3_vfs *other = fallback();
    return other->xDelete(other, name, syncDir);
}

int access(sqlite3_vfs *, const char *name, int flags, int *result)
{
    // The own names stand for the one open file; a -wal, -journal or -shm
    // beside it does not exist.
    if (isOwnName(name)) {
        *result = 0;
        return SQLITE_OK;
    }
    sqlite3_vfs *other = fallback();
    return other->xAccess(other, name, flags, result);
}

int fullPathname(sqlite3_vfs *, const char *name, int size, char *out)
{
    if (isOwnName(name)) {
        sqlite3_snprintf(size, out, "%s", name);
        return SQLITE_OK;
    }
    sqlite3_vfs *other = fallback();
    return other->xFullPathname(other, name, size, out);
}

int randomness(sqlite3_vfs *, int bytes, char *out)
{
    sqlite3_vfs *other = fallback();
    return other->xRandomness(other, bytes, out);
}

int sleep(sqlite3_vfs *, int microseconds)
{
    sqlite3_vfs *other = fallback();
    return other->xSleep(other, microseconds);
}

int currentTime(sqlite3_vfs *, double *now)
{
    sqlite3_vfs *other = fallback();
    return other->xCurrentTime(other, now);
}

int lastError(sqlite3_vfs *, int, char *)
{
    return 0;
}

// Registers the VFS once, whichever thread asks first.
bool ensureRegistered()
{
    static const bool registered = [] {
        if (sqlite3_initialize() != SQLITE_OK)
            return false;
        sqlite3_vfs *other = fallback();
        if (!other)
            return false;
        static sqlite3_vfs vfs;
        std::memset(&vfs, 0, sizeof vfs);
        vfs.iVersion = 1;
        vfs.szOsFile = std::max(int(sizeof(Handle)), other->szOsFile);
        vfs.mxPathname = other->mxPathname;
        vfs.zName = Name;
        vfs.xOpen = open;
        vfs.xDelete = remove;
        vfs.xAccess = access;
        vfs.xFullPathname = fullPathname;
        vfs.xRandomness = randomness;
        vfs.xSleep = sleep;
        vfs.xCurrentTime = currentTime;
        vfs.xGetLastError = lastError;
        return sqlite3_vfs_register(&vfs, 0) == SQLITE_OK;
    }();
    return registered;
}

} // namespace OpenFileVfs

} // namespace

int SqlUtils::openSqlite(const QString &path, sqlite3 **db)
{
    // immutable=1 stops SQLite from writing or locking anything, and from
    // reading a -wal file.
    return openReadOnly(path, "?immutable=1", db);
}

int SqlUtils::openSqliteWithWal(const QString &path, sqlite3 **db)
{
    return openReadOnly(path, "", db);
}

int SqlUtils::openSqliteOnFile(QFile *file, sqlite3 **db)
{
    if (!db)
        return SQLITE_MISUSE;
    *db = nullptr;
    if (!file || !file->isOpen() || !file->isReadable())
        return SQLITE_CANTOPEN;
    if (!OpenFileVfs::ensureRegistered())
        return SQLITE_ERROR;
    quint64 id = 0;
    {
        const std::lock_guard<std::mutex> guard(OpenFileVfs::registryMutex);
        id = OpenFileVfs::nextId++;
        OpenFileVfs::registry.emplace(id, file);
    }
    const QByteArray uri =
        QByteArray("file:") + OpenFileVfs::Prefix + QByteArray::number(id) + "?immutable=1";
    sqlite3 *handle = nullptr;
    // SQLite opens the main file within sqlite3_open_v2(), so the name is
    // needed no longer than that.
    int rc = sqlite3_open_v2(uri.constData(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                             OpenFileVfs::Name);
    {
        const std::lock_guard<std::mutex> guard(OpenFileVfs::registryMutex);
        OpenFileVfs::registry.erase(id);
    }
    // Spill files of large sorts stay in memory, beside no file of the caller's.
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(handle, "PRAGMA temp_store=MEMORY", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(handle);
        return rc;
    }
    *db = handle;
    return SQLITE_OK;
}

bool SqlUtils::quickCheck(const QString &path, QString *error, bool *notChecked)
{
    bool ignored = false;
    if (!notChecked)
        notChecked = &ignored;
    *notChecked = false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot be opened: %1").arg(file.errorString());
        *notChecked = true;
        return false;
    }
    // The header names the format and the page size (a power of two from
    // 512 to 65536, where 1 stands for 65536); a file shorter than one page
    // holds no database.
    const QByteArray header = file.read(100);
    const qint64 size = file.size();
    file.close();
    if (header.size() < 100 || !header.startsWith(QByteArray("SQLite format 3\0", 16))) {
        *error =
            size == 0 ? QStringLiteral("is empty") : QStringLiteral("is not an SQLite database");
        return false;
    }
    const uint pageSize = (uint(uchar(header[16])) << 8 | uchar(header[17])) == 1
        ? 65536
        : uint(uchar(header[16])) << 8 | uchar(header[17]);
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0
        || size < qint64(pageSize)) {
        *error = QStringLiteral("is cut short or its header is damaged");
        return false;
    }
    // With a -wal, SQLite would add a -shm beside the file even read-only:
    // the snapshot checks a private copy instead, so the folder keeps only
    // what it held.
    userdb::SqliteSnapshot snapshot;
    if (!snapshot.open(path)) {
        *error = QStringLiteral("does not open: %1").arg(snapshot.errorString());
        *notChecked = snapshot.failure() == userdb::SqliteSnapshot::CopyFailed;
        return false;
    }
    sqlite3 *db = snapshot.handle();
    sqlite3_stmt *statement = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &statement, nullptr);
    QString verdict;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW)
            verdict = QString::fromUtf8(
                reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
    }
    const QString why = QString::fromUtf8(sqlite3_errmsg(db));
    sqlite3_finalize(statement);
    if (rc != SQLITE_ROW) {
        *error = QStringLiteral("cannot be read: %1").arg(why);
        return false;
    }
    if (verdict != QLatin1String("ok")) {
        *error = QStringLiteral("is damaged: %1").arg(verdict.left(200));
        return false;
    }
    return true;
}

int SqlUtils::prepareSqlite(sqlite3 *db, const char *sql, int length, sqlite3_stmt **statement,
                            const char **tail)
{
    if (!db || !sql || !statement)
        return SQLITE_MISUSE;
    return sqlite3_prepare_v2(db, sql, length, statement, tail);
}
