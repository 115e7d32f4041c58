#include "platform/sql_utils_p.h"

#include "platform/sql_snapshot_p.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>

#include <sqlite3.h>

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

bool SqlUtils::quickCheck(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot be opened: %1").arg(file.errorString());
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
