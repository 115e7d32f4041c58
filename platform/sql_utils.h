#ifndef USERDB_SQL_UTILS_H
#define USERDB_SQL_UTILS_H

#include <QtCore/QString>

struct sqlite3;
struct sqlite3_stmt;

// Thin access to SQLite for the library's own queries. Both answer 0 on
// success and an SQLite result code otherwise.
class SqlUtils
{
public:
    // Opens path read-only and immutable: a query never changes a byte of
    // the file and creates no -wal or -shm file beside it. On failure *db is
    // null and nothing needs closing.
    static int openSqlite(const QString &path, sqlite3 **db);
    static int prepareSqlite(sqlite3 *db, const char *sql, int length, sqlite3_stmt **statement,
                             const char **tail);

    SqlUtils() = delete;
};

#endif // USERDB_SQL_UTILS_H
