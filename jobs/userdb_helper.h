#ifndef USERDB_USERDB_HELPER_H
#define USERDB_USERDB_HELPER_H

#include "platform/userdb_global.h"
#include "receiver/attachment_report.h"
#include "service/extraction_progress.h"
#include "service/user_database_service.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

class UserDbHelperPrivate;

// The process-wide registry of extraction jobs, one background job per
// device. A host asks it to extract a device's user databases, then either
// connects to its signals or polls isFinished() until the job has ended,
// and calls release() at the end.
//
// Signals carry the device's UDID and come from the job's thread (the
// request to the user and the stall's updates may come from another library
// thread): a receiver living in another thread, such as the host's main
// thread, gets them queued in its own thread by Qt's usual rules, which
// needs its event loop running. A slot connected with Qt::DirectConnection
// runs on the library's thread and must return quickly; it must not call
// the registry (not even to poll) or destroy it. They are those of
// UserDatabaseService (see there), in this order for one job:
// progressChanged() many times, categoryComplete() / categoryNotOnDevice() /
// userActionRequested() as they happen, and finished() last, once
// isFinished() answers true. A job that release() or cancel() gives up on
// while its device holds it (after about half a second) emits nothing more:
// its isFinished() answers EX_CANCELED at once instead. Polling works
// unchanged beside them.
class USERDB_EXPORT UserDbHelper : public QObject
{
    Q_OBJECT

public:
    // The shared registry, created on first use; safe to call from several
    // threads at once.
    static UserDbHelper *instance();
    // Stops every job of the shared registry and discards the jobs with
    // their results, leaving the registry empty as if fresh. Returns within
    // about half a second: a job whose device does not let go by then ends
    // in the background, writing nothing more and calling no observer (see
    // docs/real-devices.md, "Cancelling"), and a later job of that device
    // waits for it. Safe to call from any thread while others use the registry:
    // the object instance() answers stays valid for the whole process, so a
    // poller holding it never touches freed memory (it sees no jobs while
    // the release runs); a backupDB() waits until the release is done.
    static void release();

    explicit UserDbHelper(QObject *parent = nullptr);
    // Cancels every job; returns as release() does.
    ~UserDbHelper() override;

    // Starts a job that extracts the device's databases below dstDir, with
    // the device backup kept in backupDir. A request for a device whose job
    // still runs is dropped; an ended job of that device is replaced, its
    // result and readiness discarded.
    // This call changes the device: when its backups are encrypted, the job
    // switches the encryption off with password for the backup and sets it
    // back afterwards (EncryptedBackups::SwitchEncryptionOff). To leave the
    // device untouched, pass EncryptedBackups::DecryptOnHost to the
    // overload below.
    void backupDB(QString udid, QString password, QString dstDir, QString backupDir, bool force);
    // The same, with the way the job copes with a device whose backups are
    // encrypted (UserDatabaseService::setEncryptedBackups()): DecryptOnHost
    // never changes the device's settings; SwitchEncryptionOff is what the
    // call above does.
    void backupDB(QString udid, QString password, QString dstDir, QString backupDir, bool force,
                  UserDatabaseService::EncryptedBackups encryptedBackups);
    // The same, keeping only the files the output tree wants when
    // wantedFilesOnly (UserDatabaseService::setWantedFilesOnly()): the job's
    // backup folder then saves the disk space of the rest of the device but
    // cannot serve as a whole backup. The calls above keep every file.
    void backupDB(QString udid, QString password, QString dstDir, QString backupDir, bool force,
                  UserDatabaseService::EncryptedBackups encryptedBackups, bool wantedFilesOnly);
    // With on, the jobs started afterwards ask their devices for a full
    // backup (UserDatabaseService::setForceFullBackup()). Off by default:
    // a job whose backupDir holds a usable earlier backup of its device gets
    // an incremental one, in which the device sends only what changed since,
    // with the same output tree. Any thread.
    void setForceFullBackup(bool on);
    bool forceFullBackup() const;
    // Whether the device's ended job made an incremental backup, and the
    // bytes of file data its device sent (-1 when it made no backup or the
    // device's backend does not tell). False and -1 without an ended job.
    bool lastBackupWasIncremental(const QString &udid);
    qint64 lastBackupBytesReceived(const QString &udid);
    // True once the device's job has ended; result then holds its EX_RET.
    // Without a job for udid, or while it runs, false and result is left as
    // it was. The category does not change the answer; readiness of one
    // category while the job runs is UserDatabaseService::checkFinished().
    bool isFinished(QString udid, QString category, int &result);

    // False once the device's job has ended with its backups left
    // unencrypted: the backup password could not be set back, or an
    // interrupted earlier extraction had left the encryption off and the job
    // was given no password (its result is then EX_NEED_PASSWORD). A later
    // job with the password sets it back. True without a job or while it
    // runs.
    bool isPasswordRestored(QString udid);
    // What to tell the user about the device's backup encryption, in plain
    // words: why it is off and how to set it back. Empty when there is
    // nothing to say. Also answers, for a device without an ended job, when
    // an interrupted extraction left its encryption off, and says so when a
    // job's password was not the one switched off (nothing was set then).
    QString passwordNotice(QString udid);
    // Device paths of the files that the device's ended job could not write
    // into the output tree (UserDatabaseService::unstoredFiles()); empty
    // without a job for udid or while it runs.
    QStringList unstoredFiles(const QString &udid);
    // The SMS attachments of the device's job: listed, received, and once
    // its backup has ended, the device paths of those the backup did not
    // hold. Empty without a job for udid.
    AttachmentReport attachmentReport(const QString &udid);
    // Whether the device's job may still bring category: false once its
    // backup has ended showing that the device holds none of the category's
    // databases (UserDatabaseService::isOnDevice()), so that a host waiting
    // for its readiness can stop. True without a job for udid.
    bool isOnDevice(const QString &udid, const QString &category);
    // The categories the device's job found not on the device; empty
    // without a job for udid.
    QStringList categoriesNotOnDevice(const QString &udid);
    // Where the device's job stands (see ExtractionProgress): polled like
    // isFinished(), from any thread, while the job runs and after it ended.
    // False, progress left as it was, without a job for udid.
    bool extractionProgress(const QString &udid, ExtractionProgress *progress);
    // Cancels the job of udid only; the other devices' jobs run on. Returns
    // at once, without waiting for the job: true when a running job was told
    // to stop, false without a job for udid or when it has ended already
    // (its result then stays). A running backup is cancelled, and a job
    // queued behind another device's extraction leaves the queue. Once the
    // job has ended, isFinished() answers true with EX_CANCELED (after a
    // switched-off encryption has been set back) and finished() is emitted;
    // for a job its device holds up, about half a second after the call,
    // while the job ends in the background. Any thread; finished() needs
    // the registry's event loop.
    bool cancel(const QString &udid);

Q_SIGNALS:
    // Where the job of udid stands (UserDatabaseService::progressChanged()):
    // throttled to about five a second while files arrive, at once on a
    // change of phase, categories or request, and about once a second while
    // the device sends nothing.
    void progressChanged(const QString &udid, const ExtractionProgress &progress);
    // Every database of category has arrived for udid's job.
    void categoryComplete(const QString &udid, const QString &category);
    // udid's backup ended without the category's databases: the device does
    // not hold it.
    void categoryNotOnDevice(const QString &udid, const QString &category);
    // The user has to act on the device udid: trust this computer, unlock
    // it, enter the passcode (action says which, in plain words).
    void userActionRequested(const QString &udid, const QString &action);
    // The job of udid has ended with result (an EX_RET); isFinished() answers
    // true with it from now on.
    void finished(const QString &udid, int result);

private:
    Q_DISABLE_COPY(UserDbHelper)
    std::unique_ptr<UserDbHelperPrivate> d;

    static UserDbHelper *m_pInstance; // guarded by the instance lock in the .cpp
};

#endif // USERDB_USERDB_HELPER_H
