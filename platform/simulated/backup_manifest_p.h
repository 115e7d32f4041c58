#ifndef USERDB_BACKUP_MANIFEST_P_H
#define USERDB_BACKUP_MANIFEST_P_H

#include "platform/backup/backup_format_p.h"

#include <QtCore/QHash>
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
class USERDB_AUTOTEST_EXPORT BackupManifestWriter
{
public:
    explicit BackupManifestWriter(const QString &deviceBackupDir);
    ~BackupManifestWriter(); // drops the side file unless committed

    // Makes the manifest of an encrypted backup: records carry the files'
    // wrapped keys, and commit() encrypts Manifest.db with key. Before open().
    void encryptWith(const QByteArray &key);
    bool open(QString *error);
    // encryptionKey: the file's wrapped key, empty in a plain backup.
    // modifiedMs: the image file's time to the millisecond, kept in the
    // device's own table for the next backup to compare against.
    bool addFile(const BackupFileName &name, qint64 size, qint64 modifiedSecs, qint64 modifiedMs,
                 const QByteArray &encryptionKey, QString *error);
    // The time the backup began to read the image, kept beside the files'
    // times: a file whose time is that close to it may have changed again
    // within the clock's step.
    void setStartedMs(qint64 ms) { m_startedMs = ms; }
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
        qint64 modifiedMs;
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
    sqlite3_stmt *m_insertState = nullptr;
    std::unique_ptr<ArchivedFileRecord> m_record;
    qint64 m_inode = 0;
    qint64 m_startedMs = 0;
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

// What the simulated device recorded of each file it backed up, read back
// from a backup's Manifest.db as a device reads the host's manifest before
// an incremental backup.
class DeviceFileStates
{
public:
    struct State
    {
        qint64 size = -1;
        qint64 modifiedMs = 0;
    };

    // False with error set when the manifest holds no states of this
    // device's making (another program's backup) or cannot be read.
    // withKeys: the manifest is an encrypted backup's (decrypted), whose
    // records carry the files' wrapped keys; those are read too, since an
    // unchanged file kept by the host is only readable with its old key.
    bool read(const QString &manifestPath, bool withKeys, QString *error);
    // Whether the file named fileId is, by size and time, the one the
    // earlier backup holds; a time within the clock's step of that backup's
    // start counts as changed.
    bool isUnchanged(const QString &fileId, qint64 size, qint64 modifiedMs) const;
    bool contains(const QString &fileId) const { return m_states.contains(fileId); }
    // The class and wrapped key the earlier manifest records for fileId;
    // empty when it records none or read() was not asked for keys.
    QByteArray wrappedKey(const QString &fileId) const { return m_keys.value(fileId.toLower()); }

private:
    QHash<QString, State> m_states;
    QHash<QString, QByteArray> m_keys;
    qint64 m_startedMs = 0;
};

// encryption is null for a plain backup.
USERDB_AUTOTEST_EXPORT bool writeBackupPropertyLists(const QString &deviceBackupDir,
                                                     const BackupDeviceFacts &facts,
                                                     const BackupEncryptionFacts *encryption,
                                                     QString *error);

} // namespace userdb

#endif // USERDB_BACKUP_MANIFEST_P_H
