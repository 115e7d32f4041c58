#ifndef USERDB_BACKUP_MANIFEST_P_H
#define USERDB_BACKUP_MANIFEST_P_H

#include "platform/backup/backup_format_p.h"

#include <QtCore/QString>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

struct sqlite3;
struct sqlite3_stmt;

namespace userdb {

class ArchivedFileRecord;

// Writes a backup's Manifest.db (table Files, one row per delivered file) as
// the files are delivered. The rows go to a side file that becomes
// Manifest.db only on commit(), so an interrupted backup leaves no manifest
// claiming files it never delivered. Memory stays flat however many files.
//
// A real device builds its manifest on its own processor while the host
// receives files; here a thread of the writer's own encodes and stores the
// rows, so that the manifest does not slow the delivery down. addFile()
// only queues the row (waiting while a few thousand are queued); a failure
// to store one is reported by a later addFile() or by commit().
class BackupManifestWriter
{
public:
    explicit BackupManifestWriter(const QString &deviceBackupDir);
    ~BackupManifestWriter(); // drops the side file unless committed

    // Makes the manifest of an encrypted backup: records carry the files'
    // wrapped keys, and commit() encrypts Manifest.db with key. Before open().
    void encryptWith(const QByteArray &key);
    bool open(QString *error);
    // encryptionKey: the file's wrapped key, empty in a plain backup.
    bool addFile(const BackupFileName &name, qint64 size, qint64 modifiedSecs,
                 const QByteArray &encryptionKey, QString *error);
    bool commit(QString *error);

    static QString manifestPath(const QString &deviceBackupDir)
    {
        return deviceBackupDir + QLatin1String("/Manifest.db");
    }

private:
    Q_DISABLE_COPY(BackupManifestWriter)

    struct Row
    {
        BackupFileName name;
        qint64 size;
        qint64 modifiedSecs;
        QByteArray encryptionKey;
    };

    void close();
    bool exec(const char *sql, QString *error);
    void storeRows(); // the row thread
    bool store(const Row &row, QString *error);
    // Ends the row thread, after the queued rows unless discard is set.
    void stopRowThread(bool discard);

    QString m_dir;
    QString m_partPath;
    // Used by the row thread alone while it runs.
    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_insert = nullptr;
    std::unique_ptr<ArchivedFileRecord> m_record;
    qint64 m_inode = 0;
    bool m_committed = false;
    QByteArray m_manifestKey; // empty for a plain backup

    std::thread m_rowThread;
    std::mutex m_rowMutex; // guards the four members below
    std::condition_variable m_rowsChanged;
    std::deque<Row> m_rows;
    bool m_noMoreRows = false;
    bool m_rowFailed = false;
    QString m_rowError;
    std::atomic<bool> m_discardRows {false}; // stop at once, also within a batch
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
// What Manifest.plist of an encrypted backup carries.
struct BackupEncryptionFacts
{
    QByteArray keybag;
    QByteArray manifestKey; // class and wrapped key
};

// encryption is null for a plain backup.
bool writeBackupPropertyLists(const QString &deviceBackupDir, const BackupDeviceFacts &facts,
                              const BackupEncryptionFacts *encryption, QString *error);

} // namespace userdb

#endif // USERDB_BACKUP_MANIFEST_P_H
