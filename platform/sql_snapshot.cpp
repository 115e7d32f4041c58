#include "platform/sql_snapshot_p.h"

#include "platform/sql_utils_p.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <sqlite3.h>

namespace userdb {

namespace {

// Copies the file at from to to, a new file. QFile::copy() would also make
// the copy durable (a sync per file), which a scratch copy that goes with
// the snapshot does not need.
bool copyScratch(const QString &from, const QString &to)
{
    QFile in(from);
    QFile out(to);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::NewOnly | QIODevice::WriteOnly))
        return false;
    constexpr qint64 Chunk = 1024 * 1024;
    QByteArray buffer(int(Chunk), Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buffer.data(), Chunk);
        if (n < 0)
            return false;
        if (n == 0)
            break;
        if (out.write(buffer.constData(), n) != n)
            return false;
    }
    out.close();
    return out.error() == QFileDevice::NoError;
}

} // namespace

SqliteSnapshot::SqliteSnapshot() = default;

SqliteSnapshot::~SqliteSnapshot()
{
    // This runs before the members are destroyed, so the connection is closed before m_copy
    // removes the folder its files are in.
    if (m_db)
        sqlite3_close(m_db);
}

bool SqliteSnapshot::open(const QString &path)
{
    return open(path, path + QLatin1String("-wal"));
}

bool SqliteSnapshot::open(const QString &path, const QString &walPath)
{
    if (m_db) {
        sqlite3_close(m_db);
        m_db = nullptr;
    }
    m_copy.reset();
    m_error.clear();
    m_failure = OpenFailed;
    const QFileInfo info(path);
    if (!info.isFile()) {
        m_error = QStringLiteral("no such file");
        return false;
    }
    const QFileInfo wal(walPath);
    int rc;
    if (walPath.isEmpty() || !wal.isFile() || wal.size() == 0) {
        rc = SqlUtils::openSqlite(path, &m_db);
    } else {
        m_copy = std::make_unique<QTemporaryDir>();
        if (!m_copy->isValid()) {
            m_error =
                QStringLiteral("cannot create a temporary folder: %1").arg(m_copy->errorString());
            m_failure = CopyFailed;
            return false;
        }
        const QString copy = m_copy->filePath(info.fileName());
        if (!copyScratch(path, copy)
            || !copyScratch(wal.filePath(), copy + QLatin1String("-wal"))) {
            m_error = QStringLiteral("cannot copy the database and its -wal");
            m_failure = CopyFailed;
            return false;
        }
        rc = SqlUtils::openSqliteWithWal(copy, &m_db);
    }
    if (rc != SQLITE_OK) {
        m_error = QStringLiteral("cannot open (%1)").arg(QString::fromUtf8(sqlite3_errstr(rc)));
        return false;
    }
    m_failure = NoFailure;
    return true;
}

bool SqliteSnapshot::checkReadable()
{
    if (!m_db)
        return false;
    // A file that is not a database opens fine and fails at the first read.
    sqlite3_stmt *probe = nullptr;
    // count(*) gives one row even for an empty schema, so SQLITE_ROW is the only good result.
    int rc = sqlite3_prepare_v2(m_db, "SELECT count(*) FROM sqlite_master", -1, &probe, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(probe);
    sqlite3_finalize(probe);
    if (rc == SQLITE_ROW)
        return true;
    m_error =
        QStringLiteral("not a readable database (%1)").arg(QString::fromUtf8(sqlite3_errmsg(m_db)));
    return false;
}

bool SqliteSnapshot::hasTable(const QString &table) const
{
    SqliteQuery query(*this,
                      QStringLiteral("SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view')"
                                     " AND lower(name) = lower('%1')")
                          .arg(QString(table).replace(QLatin1Char('\''), QLatin1String("''"))));
    return query.next();
}

QSet<QString> SqliteSnapshot::columns(const QString &table) const
{
    QSet<QString> names;
    SqliteQuery query(*this,
                      QStringLiteral("PRAGMA table_info(\"%1\")")
                          .arg(QString(table).replace(QLatin1Char('"'), QLatin1String("\"\""))));
    while (query.next())
        names.insert(query.text(1).toLower());
    return names;
}

SqliteQuery::SqliteQuery(const SqliteSnapshot &db, const QString &sql) : m_db(db.handle())
{
    if (!m_db) {
        m_error = QStringLiteral("database not open");
        return;
    }
    const QByteArray utf8 = sql.toUtf8();
    if (sqlite3_prepare_v2(m_db, utf8.constData(), utf8.size(), &m_statement, nullptr)
        != SQLITE_OK) {
        m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
        sqlite3_finalize(m_statement);
        m_statement = nullptr;
    }
}

SqliteQuery::~SqliteQuery()
{
    sqlite3_finalize(m_statement);
}

bool SqliteQuery::next()
{
    if (!m_statement)
        return false;
    const int rc = sqlite3_step(m_statement);
    if (rc == SQLITE_ROW)
        return true;
    if (rc != SQLITE_DONE)
        m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
    // Finalizing here keeps later calls returning false; stepping a finished statement again could
    // restart it.
    sqlite3_finalize(m_statement);
    m_statement = nullptr;
    return false;
}

bool SqliteQuery::isNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

qint64 SqliteQuery::integer(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

double SqliteQuery::real(int column) const
{
    return sqlite3_column_double(m_statement, column);
}

QString SqliteQuery::text(int column) const
{
    // Fetch the text before its length: the first call may convert the value to UTF-8, and the
    // length must describe that form.
    const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
    if (!bytes)
        return QString();
    return QString::fromUtf8(bytes, sqlite3_column_bytes(m_statement, column));
}

QByteArray SqliteQuery::blob(int column) const
{
    const void *bytes = sqlite3_column_blob(m_statement, column);
    const int length = sqlite3_column_bytes(m_statement, column);
    // NULL and an empty blob both come back empty; isNull() tells them apart.
    if (!bytes || length <= 0)
        return QByteArray();
    return QByteArray(static_cast<const char *>(bytes), length);
}

// Candidates are tried in order of preference. The set must hold lower-case names, as columns()
// returns them.
QString firstColumn(const QSet<QString> &columns, std::initializer_list<const char *> candidates)
{
    for (const char *c : candidates) {
        const QString name = QString::fromLatin1(c).toLower();
        if (columns.contains(name))
            return name;
    }
    return QString();
}

} // namespace userdb
