#ifndef USERDB_DEVICE_SERVICE_H
#define USERDB_DEVICE_SERVICE_H

#include "platform/userdb_global.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

class DeviceServicePrivate;

namespace userdb {

// The result codes of DeviceService and its subclasses, shared by every
// backend. 0 is success and every failure is negative with a value of its
// own, so a log line tells what went wrong; the values are fixed, since
// hosts compare against them.
enum DeviceError : int {
    DeviceOk = 0,
    // Not a failure: DeviceBackupService::startBackup() needs the backup
    // password, since the device's backups are encrypted.
    DeviceNeedsPassword = 1,
    DeviceNotFound = -1,
    DeviceWrongPassword = -2,
    DeviceConnectFailed = -3,
    DeviceNotConnected = -4,
    DeviceUnsupported = -5,
    DeviceCanceled = -6,
    DeviceIoError = -7,
    // Mostly from the real-device backend:
    DeviceRefused = -8, // the device answered with an error code of its own
    DeviceTimedOut = -9,
    DeviceProtocolError = -10, // the device sent something malformed
    DeviceDiskFull = -11,
    DeviceLocked = -12, // the device waited for its passcode in vain
    DeviceTrustPending = -13,
    DeviceTrustDenied = -14,
    DevicePasscodeLocked = -15,
    DeviceBadBackupFolder = -16,
    DeviceGone = -17, // the device was disconnected while the backup ran
};

// A few plain words on what code (a DeviceError) means, for the sentences a
// user reads: "the device was disconnected during the backup", never the
// number. An unknown code reads as "an unexpected device error".
USERDB_EXPORT QString deviceErrorText(int code);

} // namespace userdb

// One service on one device, named by its UDID. The backend that serves a
// UDID (a simulated device, a real device over USB) is chosen by connect().
// An object belongs to one thread at a time; every call blocks until the
// device has answered or the wait for it has run out.
class USERDB_EXPORT DeviceService
{
public:
    // Closes the connection.
    virtual ~DeviceService();

    // Opens the object's service on the device. udid is UTF-8; flag is
    // unused. Returns DeviceOk when connected, a userdb::DeviceError
    // otherwise. A second
    // connect() drops the first connection.
    int connect(const char *udid, bool flag);
    // Whether the latest connect() succeeded.
    bool isConnected() const;

    // Sends one whole message; returns the bytes sent, a negative
    // userdb::DeviceError on failure.
    int sendMsg(const char *data, int length, void *context);
    // Receives one whole message into a buffer the library allocates:
    // > 0 its length, 0 nothing, a negative userdb::DeviceError on failure.
    // Hand it back with freeBuffer().
    int recvMsg(char **buffer, void *context);
    // Reads up to size raw bytes of the stream; 0 or less ends it.
    int recv(char *buffer, int size, void *context);
    // Frees a buffer recvMsg() allocated; null is allowed.
    void freeBuffer(char *buffer);

    // The device service an object opens; fixed by the subclass.
    enum class Kind { FileRelay, Backup };

protected:
    explicit DeviceService(Kind kind);
    DeviceServicePrivate *d_func() const { return d.get(); }

private:
    Q_DISABLE_COPY(DeviceService)
    std::unique_ptr<DeviceServicePrivate> d;
};

class USERDB_EXPORT DeviceFileRelayService : public DeviceService
{
public:
    DeviceFileRelayService();
    ~DeviceFileRelayService() override;

private:
    Q_DISABLE_COPY(DeviceFileRelayService)
};

class USERDB_EXPORT DeviceBackupService : public DeviceService
{
public:
    // What a running backup drives, file by file: begin, then the bytes in
    // chunks, then end. Data and end follow only a begin that answered
    // FileAccepted.
    class USERDB_EXPORT BackupCallback
    {
    public:
        // The answers of onFileBegin() and onFilePlaced(); a backend treats
        // every answer but FileAccepted alike and sends no bytes.
        enum FileAnswer : int {
            FileAccepted = 0,
            // The local file cannot be written.
            FileUnwritable = 1,
            // The callback has no use for the file.
            FileSkipped = 2,
        };

        BackupCallback() = default;
        virtual int onFileBegin(const QString &devicePath, const QString &localPath) = 0;
        virtual int onFileData(const char *data, int length) = 0;
        virtual int onFileEnd() = 0;
        virtual ~BackupCallback();

        // Device paths of the files the callback wants as soon as the
        // backup holds them whole, rather than after the backup's end. A
        // backend that can name files while the backup runs hands each of
        // them over once the device has sent it whole, together with the
        // category databases (with their -wal and -shm files) that it hands
        // over unasked; it asks again after each of those databases, so a
        // database that lists more files can have them follow. Every other
        // file comes after the backup's end, as before. The default wants
        // none.
        virtual QStringList wantedDevicePaths() const;
        // Whether the callback takes a file that the backend has already put
        // whole at its local path (moved there, so its bytes are not
        // written twice): onFilePlaced() then stands for begin, data and end.
        // The default answers false, and the bytes come through data.
        virtual bool takesPlacedFiles() const;
        // The file devicePath is whole at localPath; called only when
        // takesPlacedFiles() answers true. Answers as onFileBegin() does; the
        // file stays at localPath whatever the answer. The default answers
        // FileSkipped.
        virtual int onFilePlaced(const QString &devicePath, const QString &localPath);
        // Whether the callback has no use at all for the device file at
        // devicePath: it would answer the file's begin with FileSkipped and keep
        // nothing of it. A backend that can tell where a file comes from
        // before its bytes arrive then leaves them unwritten, and the
        // callback never sees the file. devicePath may be the backend's
        // reading of the device's own name for the file; the backend checks
        // it against the backup's manifest at the end, and a file dropped on
        // a reading the manifest contradicts, when the callback wants the
        // file the manifest names, fails the backup. Called on the backup's
        // thread. The default answers false.
        virtual bool dropsUnseen(const QString &devicePath);
        // Whether dropsUnseen() may answer true for any file at all. A
        // backend asks once, before the backup, and reads no device names
        // when the answer is false. The default answers false.
        virtual bool dropsUnseenFiles() const;
        // The device paths, as platform/categories_p.h names them, of the
        // categories' databases that the backup's manifest lists: those the
        // device holds. Called once the manifest has been read whole, after
        // the last file and before the backup answers DeviceOk; a backend
        // that cannot read the manifest (an encrypted backup kept as sent)
        // does not call it. The default does nothing.
        virtual void onDatabasesHeld(const QStringList &devicePaths);

    private:
        Q_DISABLE_COPY(BackupCallback)
    };

    DeviceBackupService();
    ~DeviceBackupService() override;

    // DeviceOk on success, DeviceWrongPassword when oldPassword is not the
    // backup password, another userdb::DeviceError on failure. With two
    // empty strings it only asks: DeviceOk means backup encryption is off,
    // DeviceWrongPassword that it is on.
    int changePassword(const QString &oldPassword, const QString &newPassword);
    // Runs a whole backup into backupDir before returning: DeviceOk on
    // success, DeviceNeedsPassword when the device's backups are encrypted,
    // a negative userdb::DeviceError on failure.
    int startBackup(const QString &backupDir, BackupCallback *callback);
    // Runs a whole backup into backupDir as the device makes it: encrypted
    // when its backups are, without asking for the password and without
    // changing any setting. The files stay as the device sent them (the
    // callback sees each one's local path and stored bytes; its device path
    // may be empty when the backend cannot name it), and the backup's
    // Manifest.plist and Manifest.db land beside them for the host to
    // decrypt. DeviceOk on success, DeviceUnsupported when the device's
    // backend cannot do this, another userdb::DeviceError on failure.
    int startEncryptedBackup(const QString &backupDir, BackupCallback *callback);
    // May be called from any thread at any time; a running startBackup()
    // returns soon with a failure, and so does every later one on this object.
    void cancel();
    // With on, every later backup asks the device for all its files. Off by
    // default: a backend that can makes an incremental backup when backupDir
    // holds a complete earlier backup of the device made by this library
    // (the device then sends only what changed; the callback still sees
    // every file), and a full one otherwise, logging why.
    void setForceFullBackup(bool on);
    bool forceFullBackup() const;
    // Whether the latest backup was incremental.
    bool lastBackupWasIncremental() const;
    // The bytes of file data the device sent for the latest backup; -1 when
    // the backend does not tell.
    qint64 lastBackupBytesReceived() const;

private:
    Q_DISABLE_COPY(DeviceBackupService)
    // The checks both backups share; asStored picks startEncryptedBackup().
    int runBackup(const QString &backupDir, BackupCallback *callback, bool asStored);
};

// Observer of a running backup. A BackupCallback that is also a
// CBackupProgress is told the device's own progress figure as the backup
// goes on.
class USERDB_EXPORT CBackupProgress
{
public:
    // What progress() answers; the backends do not act on it.
    enum ProgressAnswer : int { ProgressGoesOn = 0, ProgressStopRequested = 2 };

    CBackupProgress() = default;
    virtual ~CBackupProgress();
    // Called on the backup's thread with each new figure, 0 to 100.
    virtual int progress(int percent) = 0;

private:
    Q_DISABLE_COPY(CBackupProgress)
};

#endif // USERDB_DEVICE_SERVICE_H
