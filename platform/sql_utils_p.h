#ifndef USERDB_SQL_UTILS_P_H
#define USERDB_SQL_UTILS_P_H

#include "platform/userdb_global.h"

#include <QtCore/QString>

class QFile;
struct sqlite3;
struct sqlite3_stmt;

// Thin access to SQLite for the library's own queries. Each returns 0 on
// success and an SQLite result code otherwise.
class USERDB_AUTOTEST_EXPORT SqlUtils
{
public:
    // Opens path read-only and immutable: a query never changes a byte of
    // the file and creates no -wal or -shm file beside it. On failure *db is
    // null and nothing needs closing.
    static int openSqlite(const QString &path, sqlite3 **db);
    // Opens path read-only together with its write-ahead log (path + "-wal")
    // when there is one, so rows that live only in the log are seen. The main
    // file and the log are never written, but SQLite may create path + "-shm"
    // (and an empty log) beside them: use it on files whose folder may get
    // these, such as a private copy. On failure *db is null.
    static int openSqliteWithWal(const QString &path, sqlite3 **db);
    // Opens the database that file, already open for reading, holds:
    // read-only and immutable, every page read from that open file and no
    // other file looked up by name, so no link met after the file was opened
    // (HostFs::openBelow()) can lead SQLite elsewhere, and no -wal, -shm or
    // journal is read or made. file must stay open, unchanged and unread by
    // others until the database is closed. On failure *db is null.
    static int openSqliteOnFile(QFile *file, sqlite3 **db);
    // Whether path is an SQLite database that opens and passes SQLite's
    // quick check (with its -wal when there is one): the header first, so a
    // file that is no database at all costs one read. Opened immutable
    // without a -wal; with one, a private copy of both is checked
    // (userdb::SqliteSnapshot), so nothing is created beside path.
    // False, with *error saying what is wrong, for a file cut short, empty,
    // or of other bytes; also when this computer could not check it (the
    // file does not open, no private copy can be made), *notChecked then
    // true: that is no fault of the file's.
    static bool quickCheck(const QString &path, QString *error, bool *notChecked = nullptr);
    static int prepareSqlite(sqlite3 *db, const char *sql, int length, sqlite3_stmt **statement,
                             const char **tail);

    SqlUtils() = delete;
};

#endif // USERDB_SQL_UTILS_P_H
