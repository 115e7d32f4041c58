#include "platform/sql_utils_p.h"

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

int SqlUtils::prepareSqlite(sqlite3 *db, const char *sql, int length, sqlite3_stmt **statement,
                            const char **tail)
{
    if (!db || !sql || !statement)
        return SQLITE_MISUSE;
    return sqlite3_prepare_v2(db, sql, length, statement, tail);
}
