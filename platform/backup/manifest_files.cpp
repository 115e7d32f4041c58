#include "platform/backup/manifest_files_p.h"

#include "platform/backup/backup_format_p.h"
#include "platform/sql_utils_p.h"
#include "platform/utf8_p.h"

#include <sqlite3.h>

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
    QByteArray sql = m_readsRecords ? "SELECT fileID, domain, relativePath, flags, file FROM Files"
                                    : "SELECT fileID, domain, relativePath, flags FROM Files";
    sql += m_order == Order::DomainThenPath ? " ORDER BY domain, relativePath"
                                            : " ORDER BY relativePath, domain";
    sqlite3_stmt *prepared = nullptr;
    if (SqlUtils::prepareSqlite(db.get(), sql.constData(), -1, &prepared, nullptr) != SQLITE_OK) {
        m_sqliteError = QString::fromUtf8(sqlite3_errmsg(db.get()));
        sqlite3_finalize(prepared);
        return Result::NoFilesTable;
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
