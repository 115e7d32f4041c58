#ifndef USERDB_SQL_SNAPSHOT_P_H
#define USERDB_SQL_SNAPSHOT_P_H

// Not part of the public API: how the library reads a device database
// together with its write-ahead log.

#include <QtCore/QByteArray>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <memory>

struct sqlite3;
struct sqlite3_stmt;
class QTemporaryDir;

namespace userdb {

// A device database opened for reading together with its -wal, leaving the
// files as they are. Without a -wal the file is opened read-only and
// immutable. With one, the database and its -wal are copied into a private
// temporary folder under their own names and opened there with the -wal
// (SQLite adds its -shm beside the copy), so that rows that live only in the
// -wal are seen; the copy goes away with the object. Nothing is ever written through it: real
// stores carry triggers that call the device's own SQL functions.
class SqliteSnapshot
{
public:
    enum Failure { NoFailure, CopyFailed, OpenFailed };

    SqliteSnapshot();
    ~SqliteSnapshot();

    // Opens path with the -wal beside it (path + "-wal") when there is one.
    // Fails, with errorString() and failure() set, when the file is missing,
    // the two cannot be copied (CopyFailed) or SQLite cannot open it. A file
    // that is not a database opens; checkReadable() tells.
    bool open(const QString &path);
    // The same with the log at walPath, wherever it is; an empty walPath
    // reads the database without a log.
    bool open(const QString &path, const QString &walPath);
    // Reads the schema once: false, with errorString() set, for a file that
    // is not an SQLite database or is damaged at its start.
    bool checkReadable();
    sqlite3 *handle() const { return m_db; }
    QString errorString() const { return m_error; }
    Failure failure() const { return m_failure; }

    bool hasTable(const QString &table) const;
    // The table's column names in lower case; empty when there is no such table.
    QSet<QString> columns(const QString &table) const;

private:
    Q_DISABLE_COPY(SqliteSnapshot)
    std::unique_ptr<QTemporaryDir> m_copy;
    sqlite3 *m_db = nullptr;
    QString m_error;
    Failure m_failure = NoFailure;
};

// One prepared statement, finalized on destruction.
class SqliteQuery
{
public:
    SqliteQuery(const SqliteSnapshot &db, const QString &sql);
    ~SqliteQuery();

    // False when the statement could not be prepared; errorString() says why.
    bool isValid() const { return m_statement != nullptr; }
    QString errorString() const { return m_error; }
    // True while a row is there. A failure part-way ends the rows and sets
    // errorString().
    bool next();
    bool failed() const { return !m_error.isEmpty(); }

    bool isNull(int column) const;
    qint64 integer(int column) const;
    double real(int column) const;
    QString text(int column) const;
    QByteArray blob(int column) const;

private:
    Q_DISABLE_COPY(SqliteQuery)
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_statement = nullptr;
    QString m_error;
};

// The first of candidates that the column set holds, or an empty string.
QString firstColumn(const QSet<QString> &columns, std::initializer_list<const char *> candidates);

} // namespace userdb

#endif // USERDB_SQL_SNAPSHOT_P_H
