#ifndef USERDB_EXTRACTION_PROGRESS_H
#define USERDB_EXTRACTION_PROGRESS_H

#include "platform/userdb_global.h"
#include "receiver/attachment_report.h"

#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <QtCore/QStringList>

// Where an extraction stands, as a value: taken at one moment, then the
// host's to keep. Counts only grow while one extraction runs; a new
// extraction of the same service starts them from zero.
struct ExtractionProgress
{
    // Whether the extraction is under way (between the start and the end of
    // UserDatabaseService::extractAllDb()).
    bool running = false;
    // Files the device's backup has delivered in this extraction, and their
    // bytes: for an encrypted backup kept as the device sent it, the stored
    // (encrypted) bytes; for an extraction from a backup folder
    // (UserDatabaseService::extractFromBackup()), the files taken from it
    // into the output tree.
    qint64 files = 0;
    qint64 bytes = 0;
    // The device's own progress figure in per cent (0 to 100), or -1 while
    // it has sent none.
    int devicePercent = -1;
    // Device path of the file being received; empty between files. Untrusted
    // text from the device: it may hold any character.
    QString currentFile;
    // The categories ("AddressBook", "SMS", "Notes") complete so far.
    QStringList completeCategories;
    // The categories the device holds none of the databases of, as the
    // backup's end showed (UserDatabaseService::categoriesNotOnDevice()).
    QStringList categoriesNotOnDevice;
    // The SMS attachments: listed by the SMS database, received so far.
    AttachmentReport attachments;
    // Whether earlier results were reused instead of asking the device.
    bool reused = false;
    // Why the extraction failed or what went wrong last, in plain words;
    // empty when nothing has.
    QString lastFailure;
    // What the user has to do on the device for the extraction to go on
    // (trust this computer, unlock it, enter the passcode), in plain words;
    // empty when nothing is asked. Hosts should show it whatever else they
    // hide.
    QString userAction;

    // What the extraction is doing, for a host to name it.
    enum class Phase {
        Idle, // not running
        Starting, // the device is asked about its backups, or earlier results are looked at
        Waiting, // queued behind another device's extraction, which runs first
        Backup, // the device makes its backup and sends its files
        CheckingPassword, // the backup is opened with its password: seconds of key derivation
        ReadingBackup, // the files are taken from a backup folder into the output tree
    };
    Phase phase = Phase::Idle;
    // Milliseconds since the device last sent anything (a file's bytes, its
    // progress figure, a request), counted from the backup's start; -1 while
    // no backup runs. A figure that keeps growing means a device that has
    // stopped sending: often a locked one waiting for its passcode.
    qint64 msSinceDeviceSent = -1;
    // The bytes the backup is expected to deliver in all, estimated from the
    // bytes received and the device's progress figure; -1 until the device
    // has sent a figure of at least 1 per cent. An estimate: the device's
    // figure is coarse and need not follow the bytes.
    qint64 expectedBytes = -1;
    // The files the backup is expected to deliver in all, estimated as
    // expectedBytes is; -1 until then.
    qint64 expectedFiles = -1;
    // Milliseconds the backup is expected to take still, from its elapsed
    // time and the device's progress figure; -1 while there is no figure
    // between 1 and 99 per cent.
    qint64 msLeft = -1;
};

Q_DECLARE_METATYPE(ExtractionProgress)

// Told about the progress of a running extraction, for direct users of
// UserDatabaseService (hosts of the job registry poll
// UserDbHelper::extractionProgress() instead).
class USERDB_EXPORT ExtractionObserver
{
public:
    ExtractionObserver() = default;
    virtual ~ExtractionObserver();

    // Called on the extraction's thread after each file, when the device's
    // figure changes, and when a failure or a request to the user is
    // noted; never concurrently for one service. It must return quickly,
    // must not call the service that calls it, and must be safe against
    // the host's other threads itself.
    virtual void progressChanged(const ExtractionProgress &progress) = 0;

private:
    Q_DISABLE_COPY(ExtractionObserver)
};

#endif // USERDB_EXTRACTION_PROGRESS_H
