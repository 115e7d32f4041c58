/*
 * Writes a new SQLite file through one connection that keeps a transaction open from open() to
 * close(). Rows pass from Insert::row() to rowDone(), which commits in batches. The first failure
 * stays in m_error and turns later exec() and row() calls into no-ops, so a caller can check once,
 * at close(). In write-ahead-log mode the order is open(), useWal(), checkpoint(), then the rows
 * meant to stay in the log.
 */
#include "tools/sample_device/sample_sqlite_p.h"

#include <QtCore/QFile>

#include <sqlite3.h>

namespace userdb {

namespace {

constexpr int RowsPerTransaction = 5000;

} // namespace

SampleDatabase::SampleDatabase(const QString &path) : m_path(path) { }

SampleDatabase::~SampleDatabase()
{
    sqlite3_close(m_db);
}

// Call it before any other SQLite call on the handle, as that could replace the message read here.
void SampleDatabase::fail(const char *what)
{
    if (!m_error.isEmpty())
        return;
    m_error = QStringLiteral("%1: %2: %3")
                  .arg(m_path, QLatin1String(what),
                       QString::fromUtf8(m_db ? sqlite3_errmsg(m_db) : "out of memory"));
}

bool SampleDatabase::open()
{
    // SQLITE_OPEN_CREATE would open an existing file without complaint. m_error is set directly
    // because there is no handle yet for fail() to ask.
    if (QFile::exists(m_path)) {
        m_error = QStringLiteral("%1 exists already").arg(m_path);
        return false;
    }
    if (sqlite3_open_v2(QFile::encodeName(m_path).constData(), &m_db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
        != SQLITE_OK) {
        fail("cannot create");
        return false;
    }
    exec("PRAGMA synchronous=OFF; BEGIN;");
    return ok();
}

// The mask and the set low bit keep the seed positive, since zero means normal seeding again;
// seeds 6 and 7 both become 7. The setting covers the whole process until close() resets it.
void SampleDatabase::useWal(quint64 seed)
{
    // The log's header carries salts from SQLite's random source; a seeded
    // source gives the same log for the same sample.
    sqlite3_test_control(SQLITE_TESTCTRL_PRNG_SEED, int(seed & 0x7fffffff) | 1, nullptr);
    // The journal mode cannot switch to WAL inside a transaction, hence the COMMIT first.
    exec("COMMIT; PRAGMA journal_mode=WAL; BEGIN;");
    m_wal = true;
}

void SampleDatabase::checkpoint()
{
    // A checkpoint needs the write transaction ended. Turning off automatic checkpoints keeps
    // later commits from being moved into the main file.
    exec("COMMIT; PRAGMA wal_checkpoint(TRUNCATE); PRAGMA wal_autocheckpoint=0; BEGIN;");
    m_rowsInTransaction = 0;
}

void SampleDatabase::exec(const char *sql)
{
    if (!ok())
        return;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        fail("cannot run a statement");
}

std::unique_ptr<SampleDatabase::Insert> SampleDatabase::prepare(const char *sql)
{
    sqlite3_stmt *statement = nullptr;
    if (ok() && sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK)
        fail("cannot prepare a statement");
    // Never null: after a failure the Insert holds no statement and its row() does nothing.
    return std::unique_ptr<Insert>(new Insert(this, statement));
}

void SampleDatabase::rowDone()
{
    if (++m_rowsInTransaction < RowsPerTransaction)
        return;
    m_rowsInTransaction = 0;
    exec("COMMIT; BEGIN;");
}

bool SampleDatabase::close()
{
    exec("COMMIT;");
    if (m_wal && m_db) {
        // Without this, closing would fold the log into the main file and
        // remove it.
        if (sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)
            fail("cannot keep the write-ahead log");
    }
    // An Insert still alive makes this fail as busy. After an earlier error the COMMIT above was
    // skipped, and closing rolls the open batch back.
    if (m_db && sqlite3_close(m_db) != SQLITE_OK)
        fail("cannot close");
    m_db = nullptr;
    if (m_wal)
        sqlite3_test_control(SQLITE_TESTCTRL_PRNG_SEED, 0, nullptr);
    return ok();
}

qint64 SampleDatabase::lastRowId() const
{
    return m_db ? sqlite3_last_insert_rowid(m_db) : 0;
}

SampleDatabase::Insert::~Insert()
{
    sqlite3_finalize(m_statement);
}

void SampleDatabase::Insert::row(std::initializer_list<QVariant> values)
{
    if (!m_db->ok() || !m_statement)
        return;
    int index = 1;
    for (const QVariant &value : values) {
        int rc = SQLITE_OK;
        // Only a QVariant without a type binds NULL; a null QString still has its type and is
        // stored as empty text.
        switch (value.userType()) {
        case QMetaType::UnknownType:
            rc = sqlite3_bind_null(m_statement, index);
            break;
        case QMetaType::QByteArray: {
            const QByteArray bytes = value.toByteArray();
            // SQLITE_TRANSIENT makes SQLite copy the bytes, which are gone before sqlite3_step()
            // runs.
            rc = sqlite3_bind_blob(m_statement, index, bytes.constData(), bytes.size(),
                                   SQLITE_TRANSIENT);
            break;
        }
        case QMetaType::Int:
        case QMetaType::LongLong:
        case QMetaType::UInt:
        case QMetaType::ULongLong:
        case QMetaType::Bool:
            rc = sqlite3_bind_int64(m_statement, index, value.toLongLong());
            break;
        case QMetaType::Double:
            rc = sqlite3_bind_double(m_statement, index, value.toDouble());
            break;
        default: {
            const QByteArray text = value.toString().toUtf8();
            rc = sqlite3_bind_text(m_statement, index, text.constData(), text.size(),
                                   SQLITE_TRANSIENT);
            break;
        }
        }
        if (rc != SQLITE_OK) {
            m_db->fail("cannot bind a value");
            return;
        }
        ++index;
    }
    if (sqlite3_step(m_statement) != SQLITE_DONE)
        m_db->fail("cannot insert a row");
    // A statement must be reset before it can be bound again. Clearing the bindings makes
    // parameters left out of the next row NULL instead of repeating old values.
    sqlite3_reset(m_statement);
    sqlite3_clear_bindings(m_statement);
    m_db->rowDone();
}

} // namespace userdb
