#ifndef USERDB_USER_DATABASE_SERVICE_H
#define USERDB_USER_DATABASE_SERVICE_H

#include "platform/device_service.h"
#include "platform/userdb_global.h"
#include "receiver/attachment_report.h"
#include "receiver/unstored_file.h"
#include "service/extraction_progress.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

// Result of an extraction and of a job.
enum EX_RET {
    EX_SUCCESS = 0, // databases extracted, or earlier results reused
    EX_FAILED = 1, // device link, password change or backup failed, or a file not stored
    EX_CANCELED = 2, // a stop was requested while or before the extraction ran
    EX_NEED_PASSWORD = 3, // backups are encrypted and no or a wrong password was given
};

class UserDatabaseServicePrivate;

// The per-device worker: owns the device connections, extracts the user
// databases through a device backup, answers category readiness and can be
// told to stop from any thread.
//
// Threads: startService(), the extractions and the destructor take turns on
// one internal lock, so one extraction of a service runs at a time, and
// extractions of different services take turns on one process-wide lock.
// The calls marked "any thread" may come from other threads meanwhile, to
// watch or stop an extraction. Most hosts use UserDbHelper, which runs each
// device's extraction on a thread of its own.
//
// Signals: an extraction emits them on the thread that runs it (the request
// to the user and the stall's updates may come from another library
// thread), so a receiver in another thread gets them queued, in its own
// thread, by Qt's usual rules. A slot connected with Qt::DirectConnection
// runs on the library's thread instead and must neither block for long nor
// call this service. Polling extractionProgress() and checkFinished() works
// as well, with or without connections.
class USERDB_EXPORT UserDatabaseService : public QObject, public CBackupProgress
{
    Q_OBJECT

public:
    // Creates the service of the device udid; nothing is contacted yet.
    explicit UserDatabaseService(const QString &udid);
    // Requests a stop, waits for a running extraction to return (it sets a
    // switched-off backup password back first), then closes the device
    // connections. Blocks until then.
    ~UserDatabaseService() override;

    // How an extraction copes with a device whose backups are encrypted.
    enum class EncryptedBackups {
        // Switches the device's backup encryption off with the password for
        // the backup and sets it back afterwards, whatever the outcome. The
        // default, and the one that changes a setting on the device while
        // the backup runs (newer iOS asks for the passcode on each change).
        SwitchEncryptionOff,
        // Never touches the device's settings (what userdb-extract does by
        // default): the device makes its usual
        // encrypted backup, which stays encrypted in the backup folder, and
        // the wanted files are decrypted on the host with the password. A
        // wrong password answers EX_NEED_PASSWORD after the backup; an
        // extraction without force then decrypts the finished backup already
        // in the backup folder instead of making a new one.
        DecryptOnHost,
    };
    // Applies to the extractions that start afterwards.
    void setEncryptedBackups(EncryptedBackups how);
    EncryptedBackups encryptedBackups() const;

    // With on, an extraction keeps only the files its output tree wants:
    // every other file the device sends is received and dropped, so the
    // backup folder holds just those files and the backup's Info.plist,
    // Manifest.plist, Status.plist and Manifest.db, which still lists every
    // file. Saves the disk space of the rest of the device; in return the
    // folder is no whole backup: it is marked so (isWantedFilesOnlyBackup()),
    // and no extraction takes it for one, while the reuse of the output tree
    // is unchanged. An encrypted backup decrypted on the host is kept whole
    // whatever this says. Off by default; applies to the extractions that
    // start afterwards.
    void setWantedFilesOnly(bool on);
    bool wantedFilesOnly() const;
    // Whether the backup of device udid in backupDir holds only the files an
    // extraction wanted (setWantedFilesOnly()), so that it cannot serve as a
    // whole backup. A whole backup made into the folder later clears it.
    static bool isWantedFilesOnlyBackup(const QString &backupDir, const QString &udid);
    // Whether backupDir holds a finished encrypted backup of device udid that
    // a wrong or missing password stopped (EncryptedBackups::DecryptOnHost):
    // an extraction without force decrypts it instead of making a new one.
    static bool holdsBackupAwaitingPassword(const QString &backupDir, const QString &udid);
    // The category databases at the top of the output tree outDir that SQLite
    // cannot read whole (its quick check, run on a private copy with the
    // database's -wal), each as "Category/file: why"; empty when every one
    // present passes. An extraction checks its databases itself; this is for
    // trees that came otherwise (the file relay's archive, a copy).
    static QStringList damagedDatabases(const QString &outDir);

    // With on, every extraction that contacts the device asks it for a full
    // backup. Off by default: when the backup folder holds a complete
    // earlier backup of the device made by this library (also one that kept
    // the wanted files only), the device sends only what changed since, and
    // the output tree is the same as a full backup's; anything that makes
    // the earlier backup unusable gives a full backup and a log line saying
    // why. Applies to the extractions that start afterwards.
    void setForceFullBackup(bool on);
    bool forceFullBackup() const;
    // Whether the latest extraction's backup was incremental, and the bytes
    // of file data the device sent for it (-1 when no backup was made or
    // the device's backend does not tell). Callable from any thread.
    bool lastBackupWasIncremental() const;
    qint64 lastBackupBytesReceived() const;
    // With on, an extraction that finds the device's encryption left off by
    // an interrupted extraction whose record cannot check a password
    // (canCheckLeftOffPassword() false: an earlier version wrote it) sets
    // the password it is given, unchecked. Off by default, when such an
    // extraction answers EX_NEED_PASSWORD and sets nothing: a host turns it
    // on only once the user has confirmed the password, say by typing it
    // twice. A record with a check always checks. Applies to the
    // extractions that start afterwards.
    void setAcceptUncheckedPassword(bool on);
    bool acceptsUncheckedPassword() const;

    // Opens the file-relay connection to the device, which only
    // downloadDatabases() needs; a device without one is no failure. Blocks
    // while the device is contacted. Returns true.
    bool startService();
    // Requests a stop and cancels a running backup; does not wait. Any
    // thread. Returns true.
    bool shutdownService();
    // Requests a stop as shutdownService() does and cuts the running
    // extraction off from the host: once it returns, the extraction writes
    // nothing more into the output tree and calls no observer, while what
    // still waits on the device (setting a switched-off password back,
    // releasing the sync lock) ends on the extraction's own thread, which
    // keeps the service alive meanwhile. Waits only for a file being
    // written into the output tree. Any thread. startService() joins the
    // service to the host again.
    void detachExtraction();
    // Extracts the device's address book, SMS store (with every attachment
    // it lists) and notes into dstDir, one sub-folder per category, through
    // a device backup written into backupDir. Blocks until the extraction
    // has ended, which takes minutes for a full device: call it on a worker
    // thread and watch it with checkFinished() and extractionProgress().
    // Unless force, complete results of an earlier extraction in dstDir are
    // reused without contacting the device. password is the device's backup
    // password when its backups are encrypted (empty otherwise); it is used
    // for this call only and not kept. Returns EX_SUCCESS when every wanted
    // file is in dstDir (or earlier results were reused), EX_NEED_PASSWORD
    // when the backups are encrypted and the password is missing or wrong,
    // EX_CANCELED after shutdownService(), EX_FAILED otherwise;
    // isPasswordRestored() then tells whether the device's backups are
    // encrypted again.
    EX_RET extractAllDb(const QString &password, const QString &dstDir, const QString &backupDir,
                        bool force);
    // Whether the latest extraction has delivered every database of category
    // ("AddressBook", "SMS", "Notes", any case). Callable from any thread.
    bool checkFinished(const QString &category) const;
    // False once the latest extraction's backup has ended showing that the
    // device holds none of the databases of category (a phone without any
    // notes): it will never be complete, and a host waiting for it can stop.
    // True otherwise, also while the backup runs and for reused results.
    // Callable from any thread.
    bool isOnDevice(const QString &category) const;
    // The categories of the latest extraction found not on the device, in
    // the order "AddressBook", "SMS", "Notes". Callable from any thread.
    QStringList categoriesNotOnDevice() const;
    // Extracts the three categories from an existing backup folder of one
    // device (the folder that holds its Info.plist, Manifest.plist,
    // Manifest.db and xx/fileID files) into dstDir, with the same output
    // tree, readiness and attachment report as extractAllDb(). An encrypted
    // backup is decrypted with its backup password (EX_NEED_PASSWORD when it
    // is missing or wrong); the folder itself is only read. EX_FAILED when
    // the folder is no backup, a Manifest.mbdb backup of iOS 9 or older,
    // damaged, or a wanted file cannot be stored.
    EX_RET extractFromBackup(const QString &password, const QString &backupFolder,
                             const QString &dstDir);
    // Device paths of the files of the latest extraction that could not be
    // written into the output tree; any of them makes the extraction answer
    // EX_FAILED once its backup has ended. Callable from any thread.
    QStringList unstoredFiles() const;
    // The same files, each with why it is not in the output tree: the output
    // folder's fault, or, from a backup folder, absent from it, undecryptable
    // or damaged there. Callable from any thread.
    QVector<UnstoredFile> unstoredFileCauses() const;
    // The SMS attachments of the latest extraction: how many the SMS
    // database lists, how many arrived, and, once its backup has ended, the
    // device paths of those the backup did not hold. Callable from any thread.
    AttachmentReport attachmentReport() const;
    // Where the running or latest extraction stands: files and bytes
    // received, the device's figure, the current file, the complete
    // categories, the SMS attachments, the last failure and what the user
    // has to do on the device. Callable from any thread; never blocks for
    // long.
    ExtractionProgress extractionProgress() const;
    // Makes observer (not owned; null for none) hear of the progress of
    // every later extraction, on the extraction's thread (see
    // ExtractionObserver). Returns once no call of the previous observer is
    // under way, so it may be destroyed afterwards. Callable from any thread.
    void setProgressObserver(ExtractionObserver *observer);
    // From CBackupProgress: returns ProgressStopRequested once a stop was
    // requested, ProgressGoesOn otherwise.
    int progress(int percent) override;

    // False when the latest extraction left the device's backups
    // unencrypted: it switched the encryption off (or found it left off by
    // an interrupted earlier extraction) and could not set the password
    // back, or it answered EX_NEED_PASSWORD because such an earlier
    // extraction left it off. A later extraction with the password sets it
    // back. True otherwise, also before any extraction. Callable from any
    // thread.
    bool isPasswordRestored() const;
    // Whether an extraction of the device switched its backup encryption off
    // and the password has not been set back since (the process was killed,
    // or setting it back failed): the record written before every switch
    // says so until the password is back. Records live in the per-user
    // state folder, USERDB_STATE_DIR when that is set.
    static bool isBackupEncryptionLeftOff(const QString &udid);
    // Whether the record of such a switch-off can tell the password that was
    // switched off from another: an extraction given another answers
    // EX_NEED_PASSWORD and sets nothing on the device. False when there is
    // no record and for one that an earlier version wrote, without the
    // check (see setAcceptUncheckedPassword()).
    static bool canCheckLeftOffPassword(const QString &udid);

Q_SIGNALS:
    // Where the extraction stands: at most every 200 ms while files arrive,
    // at once when the phase, the complete or absent categories or the
    // request to the user change, and about every second while the device
    // sends nothing (msSinceDeviceSent grows). The last one of an extraction
    // has running false.
    void progressChanged(const ExtractionProgress &progress);
    // Every database of category ("AddressBook", "SMS", "Notes") has been
    // delivered: checkFinished(category) answers true from now on. Once per
    // category and extraction; not when earlier results are reused
    // (ExtractionProgress::reused), since nothing is delivered then.
    void categoryComplete(const QString &category);
    // The backup ended with every file stored and without the databases of
    // category: the device does not hold it. Once per category and
    // extraction.
    void categoryNotOnDevice(const QString &category);
    // The user has to act on the device (trust this computer, unlock it,
    // enter the passcode) for the extraction to go on; action says what, in
    // plain words (ExtractionProgress::userAction). Once per new request.
    void userActionRequested(const QString &action);
    // The extraction has ended with result, its EX_RET, as extractAllDb()
    // or extractFromBackup() returns it; emitted just before that return,
    // after the last progressChanged().
    void finished(int result);

protected:
    EX_RET extractUserDB(const QString &password, const QString &dstDir, const QString &backupDir,
                         bool force);

    // Downloads the device's user databases as dir/database.cpio.gz through
    // the file-relay service opened by startService().
    bool downloadDatabases(const QString &dir);
    bool sendDownloadRequest(const QString &dir);
    bool recvDownloadResponse(const QString &dir);
    bool recvDatabases(const QString &dir);

    // Runs program under a time limit in milliseconds (negative: none). Answers
    // its exit code, -1 when it ended abnormally, -2 when it did not finish.
    // keepRunning may be null; it is read atomically once per poll, so a
    // caller clearing it from another thread must store it atomically too
    // (__atomic_store_n, std::atomic_ref, InterlockedExchange8).
    int exeExternalCmd(const QString &program, const QStringList &arguments, int timeout,
                       bool *keepRunning);

    // Copies srcFile to dstDir/dstName, replacing what is there and making
    // dstDir with its missing parents. True without copying after a stop;
    // false, nothing removed, when the target is srcFile itself (after
    // resolving ".", ".." and links).
    bool copy2Dir(const QString &srcFile, const QString &dstDir, const QString &dstName);
    // Copies the tree below srcDir, hidden entries and symbolic links left
    // out, into dstDir (whose parent must exist). False when a file could not
    // be copied (after all others were), after a stop before the start, or
    // when dstDir is srcDir or lies below it (after resolving ".", ".." and
    // links; nothing is copied or removed then).
    bool copyDir(const QString &srcDir, const QString &dstDir);

    // Whether a stop has been requested (shutdownService()).
    bool isStopRequested() const;

private:
    Q_DISABLE_COPY(UserDatabaseService)
    UserDatabaseServicePrivate *d; // owned; created and deleted by this object alone
};

#endif // USERDB_USER_DATABASE_SERVICE_H
