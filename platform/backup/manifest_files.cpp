#include "platform/backup/manifest_files_p.h"

#include "platform/backup/backup_format_p.h"
#include "platform/sql_utils_p.h"
#include "platform/utf8_p.h"

#include <sqlite3.h>

#include <QtCore/QList>
#include <QtCore/QStringList>

#include <memory>

namespace userdb {

namespace {

constexpr int MaxNameBytes = 4096;

enum Column { FileIdColumn, DomainColumn, RelativePathColumn, FlagsColumn, RecordColumn };

QString columnText(sqlite3_stmt *statement, int column)
{
    if (sqlite3_column_type(statement, column) != SQLITE_TEXT)
        return QString();
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    const int bytes = sqlite3_column_bytes(statement, column);
    if (!text || bytes <= 0 || bytes > MaxNameBytes
        || !isValidUtf8(text, static_cast<size_t>(bytes)))
        return QString();
    return QString::fromUtf8(text, bytes);
}

struct DatabaseClose
{
    void operator()(sqlite3 *db) const { sqlite3_close(db); }
};
struct StatementFinalize
{
    void operator()(sqlite3_stmt *statement) const { sqlite3_finalize(statement); }
};

// What picks the rowids of the candidate rows, and the texts it binds in
// order; an empty sql when every row is a candidate.
struct CandidateQuery
{
    QByteArray sql;
    QStringList values;
};

CandidateQuery candidateQuery(const QVector<BackupFormat::RowsContaining> &rows,
                              const QStringList &fileIds)
{
    if (rows.isEmpty())
        return CandidateQuery();
    QStringList prefixes;
    QStringList domains;
    QStringList parts;
    for (const BackupFormat::RowsContaining &row : rows) {
        // A fragment that every relative path holds leaves nothing to pick.
        if (row.relativePathPart.isEmpty())
            return CandidateQuery();
        for (const QString &prefix : row.relativePathPrefixes) {
            // The range ends where the last character counts one up, which
            // stays text only for ASCII.
            if (!prefix.isEmpty() && prefix.back().unicode() < 0x7f)
                prefixes.append(prefix);
            else if (!prefix.isEmpty())
                parts.append(prefix);
        }
        domains += row.domains;
        parts.append(row.relativePathPart);
    }
    // One pass looks for the parts' common start when they have one: every
    // path that holds a part holds it.
    QString common = parts.value(0);
    for (const QString &part : qAsConst(parts)) {
        int same = 0;
        while (same < common.size() && same < part.size() && common.at(same) == part.at(same))
            ++same;
        common.truncate(same);
    }
    if (!common.isEmpty())
        parts = QStringList {common};
    parts.removeDuplicates();
    prefixes.removeDuplicates();
    domains.removeDuplicates();

    CandidateQuery query;
    QList<QByteArray> selects;
    for (const QString &prefix : qAsConst(prefixes)) {
        // The pass finds a path that starts with a part anyway.
        bool found = false;
        for (const QString &part : qAsConst(parts))
            found = found || prefix.contains(part);
        if (found)
            continue;
        QString end = prefix;
        end.back() = QChar(end.back().unicode() + 1);
        // Bytewise, whatever the column's collation: under another one the
        // range could miss a path that starts with the prefix.
        selects.append("SELECT rowid FROM Files WHERE relativePath COLLATE BINARY >= ?"
                       " AND relativePath COLLATE BINARY < ?");
        query.values << prefix << end;
    }
    for (const QString &domain : qAsConst(domains)) {
        selects.append("SELECT rowid FROM Files WHERE domain = ?");
        query.values << domain;
    }
    if (!fileIds.isEmpty()) {
        QStringList ids;
        for (const QString &id : fileIds)
            ids << id << id.toUpper();
        ids.removeDuplicates();
        QByteArray marks = "?";
        for (int i = 1; i < ids.size(); ++i)
            marks += ", ?";
        selects.append("SELECT rowid FROM Files WHERE fileID IN (" + marks + ")");
        query.values += ids;
    }
    if (!parts.isEmpty()) {
        QList<QByteArray> tests;
        for (const QString &part : qAsConst(parts)) {
            tests.append("instr(relativePath, ?) > 0");
            query.values << part;
        }
        selects.append("SELECT rowid FROM Files WHERE " + tests.join(" OR "));
    }
    query.sql = selects.join(" UNION ");
    return query;
}

// Whether rowid names the rows of the Files table themselves: a column of
// that name (or of its other names) would stand in for it.
bool rowidIsTheRows(sqlite3 *db)
{
    sqlite3_stmt *prepared = nullptr;
    const char sql[] = "SELECT count(*) FROM pragma_table_info('Files')"
                       " WHERE lower(name) IN ('rowid', 'oid', '_rowid_')";
    const bool checked = SqlUtils::prepareSqlite(db, sql, -1, &prepared, nullptr) == SQLITE_OK
        && sqlite3_step(prepared) == SQLITE_ROW;
    const bool hidden = !checked || sqlite3_column_int64(prepared, 0) != 0;
    sqlite3_finalize(prepared);
    return !hidden;
}

} // namespace

ManifestFilesReader::ManifestFilesReader(const QString &path, bool withLog)
    : m_path(path), m_withLog(withLog)
{ }

ManifestFilesReader::ManifestFilesReader(QFile *file) : m_file(file) { }

ManifestFilesReader::Result
ManifestFilesReader::forEachFile(const std::function<bool(const File &)> &visit,
                                 const std::function<void(const File &)> &malformed)
{
    m_sqliteError.clear();
    sqlite3 *opened = nullptr;
    const int rc = m_file ? SqlUtils::openSqliteOnFile(m_file, &opened)
        : m_withLog       ? SqlUtils::openSqliteWithWal(m_path, &opened)
                          : SqlUtils::openSqlite(m_path, &opened);
    const std::unique_ptr<sqlite3, DatabaseClose> db(opened);
    if (rc != SQLITE_OK)
        return Result::CannotOpen;

    // The file column is named only when it is read, so a manifest without
    // records still lists its files.
    const QByteArray select = m_readsRecords
        ? "SELECT fileID, domain, relativePath, flags, file FROM Files"
        : "SELECT fileID, domain, relativePath, flags FROM Files";
    const QByteArray order = m_order == Order::DomainThenPath ? " ORDER BY domain, relativePath"
                                                              : " ORDER BY relativePath, domain";
    sqlite3_stmt *prepared = nullptr;
    const CandidateQuery candidates = candidateQuery(m_candidates, m_candidateIds);
    if (!candidates.sql.isEmpty() && rowidIsTheRows(db.get())) {
        const QByteArray sql = select + " WHERE rowid IN (" + candidates.sql + ")" + order;
        if (SqlUtils::prepareSqlite(db.get(), sql.constData(), -1, &prepared, nullptr)
            == SQLITE_OK) {
            for (int i = 0; i < candidates.values.size(); ++i) {
                const QByteArray text = candidates.values.at(i).toUtf8();
                sqlite3_bind_text(prepared, i + 1, text.constData(), text.size(), SQLITE_TRANSIENT);
            }
        } else {
            sqlite3_finalize(prepared);
            prepared = nullptr;
        }
    }
    if (!prepared) {
        const QByteArray sql = select + order;
        if (SqlUtils::prepareSqlite(db.get(), sql.constData(), -1, &prepared, nullptr)
            != SQLITE_OK) {
            m_sqliteError = QString::fromUtf8(sqlite3_errmsg(db.get()));
            sqlite3_finalize(prepared);
            return Result::NoFilesTable;
        }
    }
    const std::unique_ptr<sqlite3_stmt, StatementFinalize> statement(prepared);

    int step;
    while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
        if (m_canceled && m_canceled->load())
            return Result::Canceled;
        if (sqlite3_column_type(statement.get(), FlagsColumn) != SQLITE_INTEGER
            || sqlite3_column_int64(statement.get(), FlagsColumn)
                != ManifestSchema::RegularFileFlags)
            continue;
        File file;
        file.fileId = columnText(statement.get(), FileIdColumn);
        file.domain = columnText(statement.get(), DomainColumn);
        file.relativePath = columnText(statement.get(), RelativePathColumn);
        if (!BackupFormat::isFileId(file.fileId) || !BackupFormat::isPlainDomain(file.domain)
            || !BackupFormat::isPlainRelativePath(file.relativePath)) {
            if (malformed)
                malformed(file);
            continue;
        }
        if (m_readsRecords && sqlite3_column_type(statement.get(), RecordColumn) == SQLITE_BLOB) {
            const int bytes = sqlite3_column_bytes(statement.get(), RecordColumn);
            const void *blob = sqlite3_column_blob(statement.get(), RecordColumn);
            if (blob && bytes > 0)
                file.record = QByteArray::fromRawData(static_cast<const char *>(blob), bytes);
        }
        if (!visit(file))
            return Result::Stopped;
    }
    if (step != SQLITE_DONE) {
        m_sqliteError = QString::fromUtf8(sqlite3_errmsg(db.get()));
        return Result::ReadFailed;
    }
    return Result::Done;
}

} // namespace userdb
