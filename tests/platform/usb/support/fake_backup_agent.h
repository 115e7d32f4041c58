#ifndef USERDB_TESTS_USB_FAKE_BACKUP_AGENT_H
#define USERDB_TESTS_USB_FAKE_BACKUP_AGENT_H

#include "peer_socket.h"

#include "platform/simulated/backup_password_p.h"

#include <mutex>
#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// What a device holds: absolute device path -> content.
struct DeviceImage
{
    QString udid;
    QMap<QString, QByteArray> files;

    // The record a device keeps of each file, taken when the file is written
    // (a backup compares records and reads no unchanged file). It holds the
    // content it describes, so that content written since, which is another
    // buffer, shows as a change without reading it, as a new inode or time does.
    struct Record
    {
        QByteArray content;
        QByteArray digest;
    };
    QHash<QString, Record> records;

    // Takes a record of every file written since the last records, and drops
    // those of removed files.
    void updateRecords();
    // Returns the digest of path's content: its record's while the record
    // describes it, otherwise computed.
    QByteArray digest(const QString &path) const;

    // Reads every file below root/ of folder: root/var/mobile/x -> /var/mobile/x.
    static DeviceImage fromFolder(const QString &folder, const QString &udid);
};

// A file as the backup names it.
struct BackupEntry
{
    QString domain;
    QString relativePath;
    QString fileId; // SHA-1 of domain + "-" + relativePath
    QByteArray content;
    QByteArray digest {}; // contentDigest(content), from the device's record
};
QList<BackupEntry> backupEntries(const DeviceImage &image);
// A Manifest.db for the entries, as the device sends it. With wal, the
// database is in write-ahead-log mode and the later half of the rows is only
// in the log, returned in *wal.
QByteArray manifestDatabase(const QList<BackupEntry> &entries, QByteArray *wal = nullptr);
// The digest the peer's Manifest.db keeps of each file's content, and the
// digests of a Manifest.db by file ID (empty when it cannot be read). An
// entry without a digest has its content's computed.
QByteArray contentDigest(const QByteArray &content);
QHash<QString, QByteArray> manifestDigests(const QByteArray &manifest);

struct UploadItem
{
    QByteArray deviceName;
    QByteArray hostName;
    QByteArray content;
    bool failOnDevice = false; // ends with the device-side error code
};
// The final Status.plist of a finished backup, as an upload to udid/.
UploadItem finishedStatus(const QByteArray &udid);
// The raw stream of one upload batch, terminator included; data in blocks
// of blockSize.
QByteArray uploadStream(const QList<UploadItem> &items, int blockSize = 4096);

// Device-side steps, each false (with a failure recorded) when the host does
// not answer as it should.
bool deviceHandshake(ScriptedPeer &peer, uint64_t linkVersion = 400);
bool deviceHandshake(PeerSocket &io, QString *failure, uint64_t linkVersion = 400);
// Reads a status response; *code gets its code as a signed value.
bool readStatus(PeerSocket &io, int64_t *code, userdb::PlistPtr *message = nullptr,
                int timeoutMs = 10000);
bool sendResult(PeerSocket &io, uint64_t errorCode, const char *description = nullptr);

// How hard the agent is on its host. The defaults already behave as real
// devices do (bucket folders created by the device, an early Status.plist,
// the metadata into Snapshot/ and one move of everything at the end, writes
// of odd sizes); the rest is asked for by the test.
struct AgentBehaviour
{
    int filesPerBatch = 0; // content files per upload batch; 0: one batch
    int pauseInBatchMs = 0; // between the first two files of each batch
    bool pauseInsideFile = false; // ... halfway through the second file's stream instead
    int pauseBeforeFirstMs = 0; // after the Backup request, before the first message
    int passwordReplyMs = 0; // a password change shows the passcode prompt this long
    int unresponsiveAfterPasswordMs = 0; // backup connections dropped after a change
    int unresponsiveAfterBackupMs = 0; // ... and after a backup
    int lockBusyMs = 0; // the sync lock is held by another program (-1: always)
    bool failOneFile = false; // one file ends with the device's error code after data
    QString failRelativePath; // ... this one of the image, when set
    bool purgeDiskSpace = true;
    int cancelAfterFiles = -1; // the user cancels on the device after this many files
    int generatedFiles = 0; // small generated files on top of the image
    int stallAfterFiles = -1; // the device stops answering (the link stays up)
    bool goneWhileStalled = false; // ... and leaves the daemon's list meanwhile
    bool stallInsideFile = false; // ... halfway through the next file's stream
    bool frozenWhileStalled = false; // ... and every other service stops answering too
    int holdBeforeMetadataMs = 0; // every file sent, the device works on before its metadata
                                  // (or until release is set)
    bool smsDatabaseFirst = false; // sms.db goes before every other file, its attachments after
    bool smsDatabaseTwice = false; // sms.db is sent again after every other file
    bool oddWrites = true;
    // The backup link moves at most this many bytes a second, both ways
    // over the whole backup, as a phone on a slow cable does (a USB 2 one
    // moves about 32 MB a second); 0: as fast as the host takes them.
    qint64 linkBytesPerSecond = 0;
    // Once the host has sent the records of its earlier backup, the device
    // works on them this long before it goes on (-1: it never does, as
    // devices whose backup agent hung on a large Manifest.db; the link
    // stays up until the host ends it).
    int pauseAfterRecordsMs = 0;
    // Device paths sent before every other file, in this order.
    QStringList sendFirst;
    // The device holds back the rest of the backup after this many content
    // files until release is set (at most 20 s), as a device does while it
    // snapshots a large folder.
    int holdAfterFiles = -1;
    std::shared_ptr<std::atomic<bool>> release;
    // Device paths sent once more after all others, with other content.
    QStringList sendTwice;
    // Device paths that end with the device's error code after data, and
    // that its Manifest.db then leaves out.
    QStringList failOnDevice;
    // Device paths sent under the device-side name given (an opaque
    // temporary name, say, or a misleading one) instead of one of the forms
    // real devices use: the real path, a staging copy's, a snapshot mount's.
    QMap<QString, QByteArray> deviceSideNames;
};

// Serves one backup-service connection like a device: the handshake, then
// one request. A Backup request sends the image and ends with
// finalErrorCode.
class FakeBackupAgent
{
public:
    explicit FakeBackupAgent(DeviceImage image);

    uint64_t finalErrorCode = 0;
    QByteArray finalDescription;
    uint64_t passwordErrorCode = 0;
    bool leaveFilesInSnapshot = false;
    // Builds on the host's earlier backup when the host gives its records,
    // as devices do; off, every backup is a full one.
    bool incrementalBackups = true;
    QByteArray finalSnapshotState = "finished";
    AgentBehaviour behaviour;
    // Sends Manifest.db with half of its rows only in a Manifest.db-wal.
    bool manifestRowsInWal = false;
    // When set, a password change the agent accepts switches it as a
    // device's setting would: on with a new password, off without one.
    std::atomic<bool> *encryption = nullptr;
    // Posts a notification to the host (set by the device daemon).
    std::function<void(const char *)> notify;
    // Takes the device off the daemon's list, its links left open (set by
    // the device daemon).
    std::function<void()> detach;
    // Makes the whole device stop answering (set by the device daemon).
    std::function<void()> freeze;

    // The device's files change between two backups. Not while one runs.
    void setImage(DeviceImage image);
    // Makes the device's backups encrypted, as a device whose backup
    // password is password makes them: its key bag in Manifest.plist,
    // Manifest.db encrypted whole and every file with a key of its own.
    // While encryption is set, only when it says on. Not while a backup runs.
    void encryptBackups(const QString &password);
    // How the latest backup went: incremental (the host gave the records of
    // the earlier one), and the content files it uploaded.
    bool lastWasIncremental() const;
    int lastUploaded() const;

    // Runs on the thread that owns io; failures are returned in *failures.
    void serve(PeerSocket &io, QStringList *failures);

    // The requests' dictionaries as XML, for the tests to inspect.
    QList<QByteArray> requests() const;
    // Whether the device drops a new backup connection at once (it is busy
    // after a password change or a backup).
    bool unresponsive() const;
    // Whether another program holds the sync lock now.
    bool lockBusy();
    // Connections the agent dropped while it was unresponsive.
    int dropped() const { return m_dropped.load(); }
    // True while the device holds back the end of the backup.
    bool holding() const { return m_holding.load(); }
    // True while the device works on the host's records (see
    // AgentBehaviour::pauseAfterRecordsMs).
    bool readingRecords() const { return m_readingRecords.load(); }
    // When the device had sent each content file whole, by relative path
    // (the last time, for a file sent twice).
    QHash<QString, std::chrono::steady_clock::time_point> sentAt() const;
    void noteDropped() { ++m_dropped; }
    // The content entries the device sends (image and generated files), in
    // upload order; the one that fails on the device is marked.
    QList<BackupEntry> sentEntries(QByteArray *failing = nullptr) const;
    // The content a file sent twice carries the second time.
    static QByteArray secondCopy(const QByteArray &content);

private:
    bool backup(PeerSocket &io, plist_t options, QStringList *failures);
    // The keys of the backup about to be made; none for a plain one.
    std::optional<userdb::BackupPasswordHash> backupKeys() const;
    void busyFor(int ms);
    mutable std::mutex m_mutex; // guards the members below
    DeviceImage m_image;
    QList<QByteArray> m_requests;
    std::chrono::steady_clock::time_point m_busyUntil {};
    std::chrono::steady_clock::time_point m_lockFreeAt {};
    bool m_lockAsked = false;
    std::atomic<int> m_dropped {0};
    std::atomic<bool> m_holding {false};
    std::atomic<bool> m_readingRecords {false};
    QHash<QString, std::chrono::steady_clock::time_point> m_sentAt;
    bool m_lastIncremental = false;
    int m_lastUploaded = 0;
    std::optional<userdb::BackupPasswordHash> m_keys;
};

#endif // USERDB_TESTS_USB_FAKE_BACKUP_AGENT_H
