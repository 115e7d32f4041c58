#ifndef USERDB_TESTS_USB_FAKE_BACKUP_AGENT_H
#define USERDB_TESTS_USB_FAKE_BACKUP_AGENT_H

#include "peer_socket.h"

#include <mutex>
#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <atomic>

// What a device holds: absolute device path -> content.
struct DeviceImage
{
    QString udid;
    QMap<QString, QByteArray> files;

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
};
QList<BackupEntry> backupEntries(const DeviceImage &image);
// A Manifest.db for the entries, as the device sends it. With wal, the
// database is in write-ahead-log mode and the later half of the rows is only
// in the log, returned in *wal.
QByteArray manifestDatabase(const QList<BackupEntry> &entries, QByteArray *wal = nullptr);

struct UploadItem
{
    QByteArray deviceName;
    QByteArray hostName;
    QByteArray content;
    bool failOnDevice = false; // ends with the device-side error code
};
// The raw stream of one upload batch, terminator included; data in blocks
// of blockSize.
QByteArray uploadStream(const QList<UploadItem> &items, int blockSize = 4096);

// Device-side steps, each false (with a failure recorded) when the host does
// not answer as it should.
bool deviceHandshake(ScriptedPeer &peer, uint64_t linkVersion = 400);
bool deviceHandshake(PeerSocket &io, QString *failure, uint64_t linkVersion = 400);
// Reads a status response; *code gets its code as a signed value.
bool readStatus(PeerSocket &io, int64_t *code, userdb::PlistPtr *message = nullptr);
bool sendResult(PeerSocket &io, uint64_t errorCode, const char *description = nullptr);

// Serves one backup-service connection like a device: the handshake, then
// one request. A Backup request sends the image (Status.plist asked for,
// folders listed and created, the files uploaded to Snapshot/ and moved to
// their final place, Manifest.db and friends) and ends with finalErrorCode.
class FakeBackupAgent
{
public:
    explicit FakeBackupAgent(DeviceImage image);

    uint64_t finalErrorCode = 0;
    QByteArray finalDescription;
    uint64_t passwordErrorCode = 0;
    bool leaveFilesInSnapshot = false;
    // Sends Manifest.db with half of its rows only in a Manifest.db-wal.
    bool manifestRowsInWal = false;
    // When set, a password change the agent accepts switches it as a
    // device's setting would: on with a new password, off without one.
    std::atomic<bool> *encryption = nullptr;

    // Runs on the thread that owns io; failures are returned in *failures.
    void serve(PeerSocket &io, QStringList *failures);

    // The requests' dictionaries as XML, for the tests to inspect.
    QList<QByteArray> requests() const;

private:
    bool backup(PeerSocket &io, QStringList *failures);
    DeviceImage m_image;
    mutable std::mutex m_mutex;
    QList<QByteArray> m_requests;
};

#endif // USERDB_TESTS_USB_FAKE_BACKUP_AGENT_H
