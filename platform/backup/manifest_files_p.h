#ifndef USERDB_MANIFEST_FILES_P_H
#define USERDB_MANIFEST_FILES_P_H

#include "platform/backup/backup_format_p.h"
#include "platform/userdb_global.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <atomic>
#include <functional>

class QFile;

namespace userdb {

// The Files table of a backup's Manifest.db, one row per entry of the
// device: fileID (SHA-1 of "domain-relativePath", the stored file's name),
// domain, relativePath, flags (1 for a regular file; folders and links have
// others) and file (the entry's MBFile record in keyed-archive form). The
// simulated device writes it with this schema, and the backup-folder source
// and the real-device final pass read it with ManifestFilesReader.
namespace ManifestSchema {

inline constexpr char CreateTables[] =
    "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT,"
    " flags INTEGER, file BLOB);"
    "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);";
// Made once after the rows: cheaper than keeping them up to date row by row.
inline constexpr char CreateIndexes[] = "CREATE INDEX FilesDomainIdx ON Files(domain);"
                                        "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);"
                                        "CREATE INDEX FilesFlagsIdx ON Files(flags);";
// Binds fileID, domain, relativePath and the file record of a regular file.
inline constexpr char InsertRegularFile[] =
    "INSERT OR REPLACE INTO Files (fileID, domain, relativePath, flags, file)"
    " VALUES (?, ?, ?, 1, ?)";
// Binds the manifest's format version.
inline constexpr char InsertVersion[] = "INSERT INTO Properties (key, value) VALUES ('Version', ?)";

constexpr qint64 RegularFileFlags = 1;

} // namespace ManifestSchema

// Walks the regular files of a Manifest.db. The manifest is outside input:
// a text column that is not text, is empty, longer than 4096 bytes or not
// strict UTF-8 reads as empty, and a row whose names are not plain (see
// BackupFormat::isFileId(), isPlainDomain(), isPlainRelativePath()) is
// handed to the malformed visitor instead of the file visitor.
class USERDB_AUTOTEST_EXPORT ManifestFilesReader
{
public:
    enum class Order {
        DomainThenPath,
        // An SMS database comes after its attachments (and its -shm and -wal
        // after it), the order in which a receiver sees the messages complete.
        PathThenDomain,
    };

    enum class Result {
        Done, // every row visited
        Stopped, // the file visitor answered false
        Canceled, // the cancel flag was set, checked before each row
        CannotOpen,
        NoFilesTable, // no Files table with these columns: sqliteError() says more
        ReadFailed, // a step failed part way: sqliteError() says more
    };

    struct File
    {
        QString fileId; // as stored, not case-folded
        QString domain;
        QString relativePath;
        // The "file" column when setReadsRecords(true) and it is a blob;
        // it points into SQLite's memory and is valid only during the visit.
        QByteArray record;
    };

    // withLog: the database's -wal beside it is read too (devices keep the
    // manifest in write-ahead-log mode, and rows may live only in the log);
    // reading it may create a -shm beside it. Without it nothing is created.
    ManifestFilesReader(const QString &path, bool withLog);
    // Reads the database that file, open for reading, holds, and nothing
    // beside it (SqlUtils::openSqliteOnFile()); file must outlive the reader.
    explicit ManifestFilesReader(QFile *file);

    void setOrder(Order order) { m_order = order; }
    void setReadsRecords(bool reads) { m_readsRecords = reads; }
    void setCancelFlag(const std::atomic<bool> *canceled) { m_canceled = canceled; }
    // Walks only the rows that one of these can give (with the few more
    // that each lets through), found through the manifest's indexes on
    // relativePath and domain where it has them; a relative-path part costs
    // one pass over the relativePath index. Empty, the default: every row.
    // A Files table whose rows cannot be picked this way (no rowid, or a
    // column that hides it) is walked whole.
    void setCandidateRows(const QVector<BackupFormat::RowsContaining> &rows)
    {
        m_candidates = rows;
    }
    // With candidate rows, the rows of these file IDs too (as given, and in
    // upper case), through the table's key.
    void setCandidateFileIds(const QStringList &fileIds) { m_candidateIds = fileIds; }

    // Visits the regular files with plain names in the set order; visit
    // answers false to stop. malformed, when given, sees the other regular
    // files (with whatever of their names read as text).
    Result forEachFile(const std::function<bool(const File &)> &visit,
                       const std::function<void(const File &)> &malformed = {});

    // SQLite's message for NoFilesTable and ReadFailed.
    QString sqliteError() const { return m_sqliteError; }

private:
    QString m_path;
    QFile *m_file = nullptr;
    bool m_withLog = false;
    Order m_order = Order::DomainThenPath;
    bool m_readsRecords = false;
    const std::atomic<bool> *m_canceled = nullptr;
    QVector<BackupFormat::RowsContaining> m_candidates;
    QStringList m_candidateIds;
    QString m_sqliteError;
};

} // namespace userdb

#endif // USERDB_MANIFEST_FILES_P_H
