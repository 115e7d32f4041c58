#ifndef USERDB_BACKUP_RECEIVER_H
#define USERDB_BACKUP_RECEIVER_H

#include "platform/device_service.h"
#include "platform/userdb_global.h"
#include "receiver/attachment_report.h"
#include "receiver/unstored_file.h"

#include <QtCore/QFileDevice>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <functional>
#include <memory>

class UserDBBackupCBPrivate;
class AllDBBackupCBPrivate;

// What a running backup feeds, file by file. The base writes every file at
// the local path the backup names and keeps the list of finished
// categories; subclasses decide which files are wanted and where they go.
class USERDB_EXPORT UserDBBackupCB : public DeviceBackupService::BackupCallback
{
public:
    UserDBBackupCB();

    // FileAccepted, FileUnwritable when the local file cannot be opened,
    // FileSkipped.
    int onFileBegin(const QString &devicePath, const QString &localPath) override;
    // The number of bytes written.
    int onFileData(const char *data, int length) override;
    // Always 0: no receiver failure stops a backup.
    int onFileEnd() override;
    ~UserDBBackupCB() override;
    // True: a file already whole at its local path is taken as it is.
    bool takesPlacedFiles() const override;
    // Books the file already at localPath as onFileEnd() books a received
    // one: FileAccepted when taken, FileSkipped.
    int onFilePlaced(const QString &devicePath, const QString &localPath) override;

    // Output path for a device file; empty when the file is not wanted.
    virtual QString targetPath(const QString &devicePath) = 0;
    virtual bool shouldSkip(const QString &devicePath, const QString &localPath) = 0;
    // Case-insensitive; callable from any thread while a backup runs.
    virtual bool isCategoryFinished(const QString &category) const;
    // False once a backup's end has shown that the device holds none of the
    // databases of category (its manifest lists none); true otherwise, also
    // while the backup runs and when its manifest was never known.
    // Case-insensitive; callable from any thread while a backup runs.
    bool isCategoryOnDevice(const QString &category) const;
    // The categories found not on the device, in the order of the category
    // table. Callable from any thread while a backup runs.
    QStringList categoriesNotOnDevice() const;

    // Device paths of the files that were to go into the output tree and
    // could not be stored there (a full disk, a read-only folder, any write
    // error, an incomplete local file, a name that cannot be stored safely),
    // in the order they failed. A later delivery that stores a file takes it
    // off the list. Callable from any thread while a backup runs.
    QStringList unstoredFiles() const;
    // The same files, each with why it is not in the output tree.
    QVector<UnstoredFile> unstoredFileCauses() const;

    void setOutputDir(const QString &dir);

    // Whether files that go nowhere in the output tree are dropped as they
    // arrive rather than kept at their local paths. AllDBBackupCB does so:
    // begin answers 2 without writing the local file, and a file the backend
    // placed at its local path is removed there. The backup folder then
    // holds only the output tree's files beside the backup's own records,
    // so it can no longer serve as a whole backup; each file of the output
    // tree is there the same file as at its local path (a hard link) where
    // the file system allows, a copy elsewhere. Off by default; set before
    // the backup starts.
    void setWantedFilesOnly(bool on);
    bool wantedFilesOnly() const;

    // Called before the backup starts with the device's iOS version (empty
    // when unknown), which tells which stores the device keeps. May come
    // again before onBackupEnd() when the version is learnt later, from the
    // backup's own Info.plist.
    virtual void onBackupStart(const QString &productVersion);
    // Called once a backup has delivered every file it holds; not after a
    // failed or cancelled one. Settles what only the end can tell.
    virtual void onBackupEnd();
    // The SMS attachments listed, received and missing so far. Callable
    // from any thread while a backup runs.
    virtual AttachmentReport attachmentReport() const;

protected:
    QString outputDir() const;
    // The file being received, as the backup named it.
    QString devicePath() const;
    QString localPath() const;
    // Names the file being stored when it does not come through begin
    // (AllDBBackupCB::storeFile()); it then has no local path.
    void setDevicePath(const QString &devicePath);
    // Whether a file is being received: its begin was accepted and it has
    // not been closed yet.
    bool isReceiving() const;
    // Why the local file of the latest begin could not be opened or written.
    QString fileErrorString() const;
    // Closes the file being received. False when it could not be written
    // whole (a short write, a failed close): it must not count as received.
    bool closeFile();
    // Books category as finished, unless one of its files is unstored.
    void markFinished(const QString &category);
    // Books category as one of which the device holds nothing.
    void markNotOnDevice(const QString &category);
    // Books devicePath, a file of category, as not stored for reason: logged
    // at level 2, listed by unstoredFiles(), and category is not finished
    // from then on, even if it was before.
    void markUnstored(const QString &category, const QString &devicePath, const QString &reason,
                      UnstoredFile::Cause cause = UnstoredFile::Cause::Output);
    // Takes devicePath off the unstored list once a later delivery stored it.
    void markStored(const QString &devicePath);

private:
    Q_DISABLE_COPY(UserDBBackupCB)
    std::unique_ptr<UserDBBackupCBPrivate> d;
};

// The receiver of an extraction: copies the address-book, SMS (with every
// attachment the SMS database lists) and notes files into one folder per
// category of the output root and tracks when each category is complete,
// whatever order the files come in. A category is complete only when every
// file of it that arrived is in the output tree; control characters in a
// device name become '_' there.
class USERDB_EXPORT AllDBBackupCB : public UserDBBackupCB
{
public:
    AllDBBackupCB();
    int onFileBegin(const QString &devicePath, const QString &localPath) override;
    int onFileEnd() override;
    int onFilePlaced(const QString &devicePath, const QString &localPath) override;
    ~AllDBBackupCB() override;

    QString targetPath(const QString &devicePath) override;
    bool shouldSkip(const QString &devicePath, const QString &localPath) override;
    // Once the SMS database is stored, every attachment it lists (a backend
    // hands over the category databases themselves without being asked).
    QStringList wantedDevicePaths() const override;
    // Under wantedFilesOnly(), true for a file that goes nowhere in the
    // output tree, so a backend may leave it unwritten.
    bool dropsUnseen(const QString &devicePath) override;
    // True under wantedFilesOnly().
    bool dropsUnseenFiles() const override;

    // From iOS 9 on the notes live in NoteStore.sqlite, and only its arrival
    // completes the notes while the backup runs; a legacy notes.sqlite then
    // is copied but does not count. With the version unknown, a legacy store
    // alone completes the notes when the backup ends.
    void onBackupStart(const QString &productVersion) override;
    // Keeps which databases the device holds for onBackupEnd().
    void onDatabasesHeld(const QStringList &devicePaths) override;
    // Completes what waited for the end (a legacy notes store, an SMS
    // database in write-ahead-log mode whose log never came) and logs the
    // listed attachments that the backup did not hold. Where the manifest
    // told which databases the device holds, a category whose held databases
    // all arrived is complete whatever the version says, and one of which
    // the device holds none is logged and booked as not on the device.
    void onBackupEnd() override;
    AttachmentReport attachmentReport() const override;

    // Stores a file that no running backup delivers (one read from an
    // existing backup folder) straight into the output tree: write fills the
    // open file it is given (or answers false, with a reason and, when the
    // fault is the folder's and not the output's, a cause) and may set the
    // permissions it is given (owner read and write unless it does), and that
    // file takes the device file's place in the tree, with those permissions,
    // only when write succeeded; then the file is booked as onFileEnd() books a
    // received one. Answers FileAccepted when stored, FileSkipped when the
    // file is not wanted (write is not called), FileUnwritable when it could
    // not be stored: it is then among
    // unstoredFiles(), and an earlier file at its place stays as it was.
    int storeFile(const QString &devicePath,
                  const std::function<bool(QIODevice *, QFileDevice::Permissions *, QString *,
                                           UnstoredFile::Cause *)> &write);
    // The same, for a file of known permissions whose every failure is the
    // output folder's.
    int storeFile(const QString &devicePath, QFileDevice::Permissions permissions,
                  const std::function<bool(QIODevice *, QString *)> &write);

    // Books a file that has arrived at storedPath in the output tree.
    void onFileStored(const QString &storedPath);

private:
    Q_DISABLE_COPY(AllDBBackupCB)
    // Books every category whose databases are all in and pass the quick
    // check.
    void updateFinished();
    // Whether store k of the category at index passes SQLite's quick check
    // (with its log); a damaged one is booked as unstored with the cause
    // UnstoredFile::Cause::DamagedDatabase. Each stored version is checked
    // once.
    bool storeSound(int index, int k);
    // Whether devicePath is to be dropped under wantedFilesOnly(); a file
    // whose place in the output tree cannot be made is booked as unstored.
    bool dropsFile(const QString &devicePath);
    std::unique_ptr<AllDBBackupCBPrivate> d;
};

#endif // USERDB_BACKUP_RECEIVER_H
