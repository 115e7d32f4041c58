#ifndef USERDB_SAMPLE_SQLITE_P_H
#define USERDB_SAMPLE_SQLITE_P_H

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <initializer_list>
#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace userdb {

// Writes one new SQLite database of a sample device. Rows go in through
// prepared statements inside transactions that are committed every few
// thousand rows, so a database of any size is written in flat memory.
// The first failure is kept; later calls do nothing and ok() turns false.
class SampleDatabase
{
public:
    class Insert
    {
    public:
        ~Insert();
        // One row; values bind in order: a null QVariant binds NULL, a
        // QByteArray a blob, integers and doubles as numbers, the rest text.
        void row(std::initializer_list<QVariant> values);

    private:
        friend class SampleDatabase;
        Insert(SampleDatabase *db, sqlite3_stmt *statement) : m_db(db), m_statement(statement) { }
        Q_DISABLE_COPY(Insert)
        SampleDatabase *m_db;
        sqlite3_stmt *m_statement;
    };

    explicit SampleDatabase(const QString &path);
    ~SampleDatabase();

    bool open(); // creates the file; it must not exist yet
    // Puts the new database in write-ahead-log mode, as devices keep their
    // stores; call it right after open(). close() then leaves the -wal and
    // -shm files beside the database, as a copy of a store in use has them.
    // seed makes the log's salts, and so its bytes, repeatable.
    void useWal(quint64 seed);
    // Moves everything written so far into the main file; every later row
    // lives only in the -wal file. Only after useWal().
    void checkpoint();
    void exec(const char *sql);
    // A statement for repeated rows; its lifetime must end before close().
    std::unique_ptr<Insert> prepare(const char *sql);
    bool close(); // commits and closes
    bool ok() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    // The rowid of the last row inserted.
    qint64 lastRowId() const;

private:
    Q_DISABLE_COPY(SampleDatabase)
    void fail(const char *what);
    void rowDone();

    QString m_path;
    sqlite3 *m_db = nullptr;
    QString m_error;
    int m_rowsInTransaction = 0;
    bool m_wal = false;
};

} // namespace userdb

#endif // USERDB_SAMPLE_SQLITE_P_H
