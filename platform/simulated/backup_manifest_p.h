#ifndef USERDB_BACKUP_MANIFEST_P_H
#define USERDB_BACKUP_MANIFEST_P_H

#include "platform/simulated/backup_file_name_p.h"

#include <QtCore/QString>

#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace userdb {

class ArchivedFileRecord;

// Writes a backup's Manifest.db (table Files, one row per delivered file) as
// the files are delivered. The rows go to a side file that becomes
// Manifest.db only on commit(), so an interrupted backup leaves no manifest
// claiming files it never delivered. Memory stays flat however many files.
class BackupManifestWriter
{
public:
    explicit BackupManifestWriter(const QString &deviceBackupDir);
    ~BackupManifestWriter(); // drops the side file unless committed

    bool open(QString *error);
    bool addFile(const BackupFileName &name, qint64 size, qint64 modifiedSecs, QString *error);
    bool commit(QString *error);

    static QString manifestPath(const QString &deviceBackupDir)
    {
        return deviceBackupDir + QLatin1String("/Manifest.db");
    }

private:
    Q_DISABLE_COPY(BackupManifestWriter)
    void close();
    bool exec(const char *sql, QString *error);

    QString m_dir;
    QString m_partPath;
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_insert = nullptr;
    std::unique_ptr<ArchivedFileRecord> m_record;
    qint64 m_inode = 0;
    bool m_committed = false;
};

// Facts that Info.plist and its siblings carry.
struct BackupDeviceFacts
{
    QString udid;
    QString name;
    QString productVersion;
    QString productType;
};

// Writes Info.plist, Status.plist and Manifest.plist of a finished backup.
bool writeBackupPropertyLists(const QString &deviceBackupDir, const BackupDeviceFacts &facts,
                              QString *error);

} // namespace userdb

#endif // USERDB_BACKUP_MANIFEST_P_H
