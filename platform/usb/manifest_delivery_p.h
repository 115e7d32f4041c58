#ifndef USERDB_USB_MANIFEST_DELIVERY_P_H
#define USERDB_USB_MANIFEST_DELIVERY_P_H

#include "platform/backup/held_databases_p.h"
#include "platform/backup/manifest_files_p.h"
#include "platform/device_service.h"
#include "platform/usb/safe_root_p.h"

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <atomic>
#include <functional>

namespace userdb {
namespace usb {

// Hands the files of a backup to the callback. The names on the wire are
// file IDs (and the device-side names often staging copies), so a file is
// named either by its ID, for the files the callback asks for by device path
// (wantedDevicePaths()), or by the backup's Manifest.db, which the device
// sends last. The first are handed over while the backup runs, as soon as
// the device has sent one whole; the rest once the device has reported
// success. Each file goes to backupDir/<UDID>/<first two of the file ID>/
// <file ID>: moved there from the staging folder when the callback takes
// placed files, otherwise streamed to the callback in chunks and the staged
// copy removed. A backup that builds on the earlier one is finished in
// place instead, where it can be (see setBuildsOnEarlier()).
class USERDB_AUTOTEST_EXPORT ManifestDelivery
{
public:
    // staging holds the received backup below <UDID>/.
    ManifestDelivery(SafeRoot *staging, const QString &backupDir, const QString &udid,
                     DeviceBackupService::BackupCallback *callback,
                     const std::atomic<bool> *canceled);
    // Files placed in the backup folder and never handed over go.
    ~ManifestDelivery();

    // For an encrypted backup, whose Manifest.db cannot be read here: once
    // the device has reported success, every file the staged backup holds
    // is delivered by its file ID alone (an empty device path), and run()
    // reads no manifest. That is what the device sent and, in an incremental
    // backup, the earlier backup's files it kept in place. Before the backup
    // starts.
    void setAsStored(bool asStored) { m_asStored = asStored; }
    // For a backup that builds on the earlier one, whose unchanged files the
    // device does not send: a file the manifest lists that the staging
    // folder lacks and that the callback wants was left out of the earlier
    // backup (it kept the wanted files only, and the callback's wants have
    // grown since), so run() names it in lackedFromEarlier() instead of
    // counting it as missing; one it lists that the device did not send and
    // the callback does not want is left out without being looked for.
    // Before the backup starts.
    // For a callback that takes placed files, such a backup is finished in
    // place (putsBackInPlace()): the staged <UDID> folder, the earlier
    // backup with the device's changes carried out in it, becomes
    // backupDir/<UDID> again in one rename once the device has reported
    // success, and each file is handed over where it lies.
    void setBuildsOnEarlier(bool on);
    // Whether run() puts the staged <UDID> folder back whole, its records
    // with it, instead of moving each file out of it.
    bool putsBackInPlace() const { return m_inPlace; }

    // While the backup runs: the device has just sent the file at
    // stagedPath (relative to the staging root) whole. Hands it over when
    // its name is wanted, and with it every file staged earlier whose name
    // it made wanted.
    void fileStored(const QByteArray &stagedPath);
    // While the backup runs, before the bytes of the file the device is
    // about to send to stagedPath: whether they can go unwritten, because
    // the callback has no use for the file (BackupCallback::dropsUnseen())
    // at the device path that deviceName, the device's own name for it,
    // points to. A file whose name is wanted, or whose device name tells
    // nothing, is always written. The files dropped so are checked against
    // the manifest by run(), except in an encrypted backup, whose manifest
    // only the host's decryption reads: a wanted file missing there fails
    // the extraction.
    bool dropsUnseen(const QByteArray &deviceName, const QByteArray &stagedPath);
    // Whether the device's file at stagedPath was handed over already (or
    // dropped unseen) and so is no longer in the staging folder: a device's
    // move or removal of it is answered as done.
    bool handedOver(const QByteArray &stagedPath) const;
    // While the backup runs: the device moves the file it sent to from
    // (<UDID>/Snapshot/xx/<ID>) to to (<UDID>/xx/<ID>). True when the move
    // is done, the file taken straight to its place in the backup folder,
    // where the final pass hands it over without moving it again; false
    // when the staging folder is to carry the move out as usual. Only a
    // whole file this backup sent and nobody has taken yet is taken so,
    // and only for a callback that takes placed files.
    bool placesMove(const QByteArray &from, const QByteArray &to);

    // After the device's success: every regular file of the manifest (in
    // an encrypted backup: of the staged backup) not handed over yet. 0
    // when every file listed was delivered, a failure code otherwise
    // (DeviceCanceled after a cancel, checked between files). In place,
    // the folder in backupDir/<UDID> holds then only the records and the
    // files handed over (those the callback removed gone); the folder it
    // leaves after a failure is the caller's to remove.
    int run();

    quint64 delivered() const { return m_delivered; }
    // After run(): the device paths of the wanted files that only a full
    // backup can give (see setBuildsOnEarlier()). While there are any, run()
    // does not tell the callback which databases the device holds.
    const QStringList &lackedFromEarlier() const { return m_lacked; }
    quint64 missing() const { return m_missing; }
    quint64 refused() const { return m_refused; }

private:
    Q_DISABLE_COPY(ManifestDelivery)
    bool deliverFile(const QString &fileId, const QString &devicePath);
    // Gives visit each regular file of the manifest, counting the rows with
    // malformed names as refused: DeviceOk when the walk went through or
    // visit ended it, DeviceCanceled, or DeviceProtocolError, logged.
    // The end of a pass over the manifest: its lines, a lost or unreadable
    // file failing it, and the databases the device holds told to the
    // callback of a pass that went through.
    int endOfPass(int result, const HeldDatabases &held);
    // The lines of a pass over an encrypted backup taken as it is stored.
    void logKeptAsStored() const;
    int walkManifest(const QString &manifest,
                     const std::function<bool(const ManifestFilesReader::File &)> &visit);
    int runInPlace();
    // Readies the staged <UDID> folder and renames it to backupDir/<UDID>:
    // the files the device left in Snapshot/ are moved out of it, what is
    // neither a record nor a file in its bucket goes, and the files handed
    // over while the backup ran come back into it. *present gets the
    // lower-case IDs of the files it holds. False (logged) when a
    // step fails.
    bool putBack(QSet<QString> *present);
    // Lists the files of one bucket folder of the staged backup: regular
    // files named by a file ID of that bucket go into *present (renamed to
    // the lower-case ID first), everything else is removed.
    void listBucket(const QString &bucketPath, const QString &bucket, QSet<QString> *present);
    // Hands over the file of fileId (lower case) that lies in its place in
    // backupDir/<UDID>.
    void handOverInPlace(const QString &fileId, const QString &devicePath);
    // Removes the file of fileId (lower case) from backupDir/<UDID>.
    void removeInPlace(const QString &fileId);
    // backupDir/<UDID>/<storage path of fileId>.
    QString placeOf(const QString &fileId) const;
    // Hands over a file placesMove() put in the backup folder.
    void handOverPlaced(const QString &fileId, const QString &devicePath);
    // Removes the placed files not handed over.
    void discardPlaced();
    // The manifest's row for a file dropped unseen: the callback must have
    // no use for the file the manifest names either; otherwise the file is
    // lost, logged, and the delivery fails.
    void confirmDropped(const QString &fileId, const QString &devicePath);
    // The IDs of the files below <UDID>/ and <UDID>/Snapshot/ of the staging
    // folder, in their bucket folders, sorted, leaving out the files dropped
    // unseen; false when a folder cannot be listed.
    bool listStagedFiles(QStringList *ids);
    // Whether the staging folder holds a copy of the file.
    bool isStaged(const QString &fileId) const;
    // Where the staging folder holds the file: LinkFileOk with its path
    // relative to the staging root and on the host, LinkFileMissing, or
    // LinkFileFailed for a name that is no regular file.
    int locateStaged(const QString &fileId, QByteArray *stagedRel, QString *stagedHost) const;
    // A file the callback refused or dropped leaves no empty folder in the
    // backup folder: the folder of hostLocal goes when nothing is left in it.
    static void removeEmptyFolder(const QString &hostLocal);
    // The file ID a staged path names (<UDID>/[Snapshot/]xx/<ID>); empty
    // for any other path.
    QString fileIdOf(const QByteArray &stagedPath) const;
    // Whether stagedPath is fileId's place in Snapshot/, spelled the one
    // way the staging folder's own path for it is.
    static bool isSnapshotPlace(const QByteArray &stagedPath, const QString &fileId);
    void askWanted();
    // The records of an earlier backup in the backup folder go before the
    // first file of this one lands there, so the folder never passes for a
    // finished backup while it holds a mix.
    void retireEarlierBackup();

    SafeRoot *const m_staging;
    SafeRoot m_backup;
    QString m_backupDir;
    QString m_udid;
    DeviceBackupService::BackupCallback *const m_callback;
    const std::atomic<bool> *const m_canceled;
    // File ID -> device path of every file the callback asked for.
    QHash<QString, QString> m_wanted;
    // The IDs of the first answer: handing one over asks again.
    QSet<QString> m_asksAgain;
    // Staged whole, not handed over: a later answer may want them.
    QSet<QString> m_staged;
    // Those of them staged at <UDID>/Snapshot/xx/<ID>, with the staging
    // folder's shapeChanges() when each was: while the count stands, the
    // device's final move of one needs no look at it first.
    QHash<QString, quint64> m_stagedInSnapshot;
    QSet<QString> m_handedOver;
    // Whole, in their place in the backup folder, not handed over yet.
    QSet<QString> m_placed;
    // File ID -> the device path its device name was read as, for the files
    // dropped unseen and never written since.
    QHash<QString, QString> m_dropped;
    bool m_touchedBackup = false;
    bool m_asStored = false;
    bool m_buildsOnEarlier = false;
    bool m_inPlace = false;
    // The buckets (by name) of backupDir/<UDID> a file was removed from or
    // refused in, in place: one left empty goes at the end.
    QSet<QString> m_thinnedBuckets;
    QStringList m_lacked;
    // Whether the callback may drop files unseen at all (asked once).
    bool m_dropsAny = false;
    quint64 m_delivered = 0;
    quint64 m_missing = 0;
    quint64 m_refused = 0;
    bool m_readFailed = false;
    quint64 m_lost = 0;
};

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_MANIFEST_DELIVERY_P_H
