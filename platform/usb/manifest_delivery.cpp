#include "platform/usb/manifest_delivery_p.h"

#include "platform/backup/backup_format_p.h"
#include "platform/backup/held_databases_p.h"
#include "platform/backup/manifest_files_p.h"
#include "platform/categories_p.h"
#include "platform/device_service.h"
#include "platform/fs/host_fs_p.h"
#include "platform/log.h"
#include "platform/usb/log_text_p.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringBuilder>

#include <cstring>
#include <vector>

namespace userdb {
namespace usb {

namespace {

constexpr qint64 Chunk = 64 * 1024;

bool isRecordName(const QString &name)
{
    for (const char *record : {"Info.plist", "Manifest.plist", "Manifest.db", "Manifest.db-wal",
                               "Manifest.db-shm", "Status.plist"}) {
        if (name == QLatin1String(record))
            return true;
    }
    return false;
}

// Each entry of folder, as the listing names it: on Linux the type comes
// with the name, so nothing is looked up per entry.
template<typename Visit>
void forEachEntry(const QString &folder, Visit visit)
{
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        const bool link = info.isSymLink() || info.isJunction();
        visit(info.fileName(), info.filePath(), !link && info.isDir(), !link && info.isFile());
    }
}

} // namespace

// The callback is questioned right here, so it must be ready to answer by now. The staging root,
// the callback and the cancel flag are borrowed and must outlive this object.
ManifestDelivery::ManifestDelivery(SafeRoot *staging, const QString &backupDir, const QString &udid,
                                   DeviceBackupService::BackupCallback *callback,
                                   const std::atomic<bool> *canceled)
    : m_staging(staging),
      m_backup(backupDir, udid),
      m_backupDir(backupDir),
      m_udid(udid),
      m_callback(callback),
      m_canceled(canceled)
{
    // "/data/backup//" becomes "/data/backup", so local paths get a single slash before the UDID.
    // The size check keeps a bare "/" from becoming empty.
    while (m_backupDir.size() > 1 && m_backupDir.endsWith(QLatin1Char('/')))
        m_backupDir.chop(1);
    askWanted();
    // This set is not extended later: a file named by a later answer does not cause yet another
    // question when it is handed over.
    for (auto it = m_wanted.cbegin(); it != m_wanted.cend(); ++it)
        m_asksAgain.insert(it.key());
    m_dropsAny = m_callback->dropsUnseenFiles();
}

ManifestDelivery::~ManifestDelivery()
{
    discardPlaced();
}

void ManifestDelivery::setBuildsOnEarlier(bool on)
{
    m_buildsOnEarlier = on;
    // A callback that reads the bytes writes them to the file's place
    // itself, which in place is where they are read from.
    m_inPlace = on && m_callback->takesPlacedFiles();
}

void ManifestDelivery::askWanted()
{
    QStringList paths = m_callback->wantedDevicePaths();
    // What an extraction wants from every device, and what can therefore be
    // handed on the moment it arrives, whatever the callback: the category
    // databases and their sidecars. The callback may name more.
    if (m_wanted.isEmpty())
        paths += Categories::databasePaths();
    for (const QString &path : paths) {
        const BackupFileName name = BackupFileName::forDevicePath(path);
        if (!name.isValid() || m_wanted.contains(name.fileId))
            continue;
        const QString canonical = BackupFormat::devicePath(name.domain, name.relativePath);
        m_wanted.insert(name.fileId, canonical.isEmpty() ? path : canonical);
    }
}

QString ManifestDelivery::fileIdOf(const QByteArray &stagedPath) const
{
    // Read in place, with no split into parts: this runs several times for
    // every file of the backup.
    constexpr int IdLength = 40;
    constexpr int Tail = 1 + 2 + 1 + IdLength; // "/xx/<ID>"
    constexpr int SnapshotPart = 9; // "/Snapshot"
    const int size = stagedPath.size();
    if (size <= Tail)
        return QString();
    const char *tail = stagedPath.constData() + size - Tail;
    if (tail[0] != '/' || tail[3] != '/' || tail[1] != tail[4] || tail[2] != tail[5])
        return QString();
    int udidSize = size - Tail;
    if (udidSize > SnapshotPart
        && std::memcmp(tail - SnapshotPart, "/Snapshot", size_t(SnapshotPart)) == 0)
        udidSize -= SnapshotPart;
    if (QString::fromUtf8(stagedPath.constData(), udidSize).compare(m_udid, Qt::CaseInsensitive)
        != 0)
        return QString();
    const QString id = QString::fromLatin1(tail + 4, IdLength);
    if (!BackupFormat::isFileId(id))
        return QString();
    return id.toLower();
}

bool ManifestDelivery::isSnapshotPlace(const QByteArray &stagedPath, const QString &fileId)
{
    // <UDID>/Snapshot/xx/<ID> spelled as storagePath() spells it, the UDID
    // either way: the one name the staging folder gives that place. Compared
    // in place, as this runs twice for every file of the backup.
    constexpr int IdLength = 40;
    constexpr int SnapshotPart = 9; // "Snapshot/"
    const int udidEnd = stagedPath.indexOf('/');
    if (udidEnd < 0 || fileId.size() != IdLength
        || stagedPath.size() - udidEnd - 1 != SnapshotPart + 3 + IdLength)
        return false;
    const char *place = stagedPath.constData() + udidEnd + 1;
    if (std::memcmp(place, "Snapshot/", size_t(SnapshotPart)) != 0)
        return false;
    place += SnapshotPart;
    const QChar *id = fileId.constData();
    if (place[0] != id[0] || place[1] != id[1] || place[2] != '/')
        return false;
    for (int i = 0; i < IdLength; ++i) {
        if (place[3 + i] != id[i])
            return false;
    }
    return true;
}

void ManifestDelivery::fileStored(const QByteArray &stagedPath)
{
    const QString id = fileIdOf(stagedPath);
    if (id.isEmpty())
        return;
    // Sent again: the new copy is the one to hand over.
    m_handedOver.remove(id);
    m_dropped.remove(id);
    m_placed.remove(id);
    if (isSnapshotPlace(stagedPath, id))
        m_stagedInSnapshot.insert(id, m_staging->shapeChanges());
    else
        m_stagedInSnapshot.remove(id);
    if (m_asStored) {
        m_staged.insert(id);
        return;
    }
    const auto wanted = m_wanted.constFind(id);
    if (wanted == m_wanted.constEnd()) {
        m_staged.insert(id);
        return;
    }
    m_staged.remove(id);
    const QString devicePath = wanted.value();
    Log("USBDEV", 1, "Delivering %s while the backup runs", printable(devicePath).constData());
    if (!deliverFile(id, devicePath) || !m_asksAgain.contains(id))
        return;
    const int known = m_wanted.size();
    askWanted();
    if (m_wanted.size() == known || (m_staged.isEmpty() && m_placed.isEmpty()))
        return;
    // Files that came before the file that names them.
    const QList<QString> waiting = m_staged.values();
    for (const QString &staged : waiting) {
        const auto named = m_wanted.constFind(staged);
        if (named == m_wanted.constEnd())
            continue;
        m_staged.remove(staged);
        deliverFile(staged, named.value());
    }
    const QList<QString> placed = m_placed.values();
    for (const QString &waitingId : placed) {
        const auto named = m_wanted.constFind(waitingId);
        if (named != m_wanted.constEnd())
            handOverPlaced(waitingId, named.value());
    }
}

// The tests run from cheap to costly, and any doubt means the file is written. A true answer
// leaves a record that run() compares with the manifest.
bool ManifestDelivery::dropsUnseen(const QByteArray &deviceName, const QByteArray &stagedPath)
{
    if (!m_dropsAny)
        return false;
    const QString id = fileIdOf(stagedPath);
    if (id.isEmpty() || m_wanted.contains(id))
        return false;
    const DeviceSideReading reading = DeviceSideReading::read(deviceName, id);
    if (reading.devicePath.isEmpty() || !m_callback->dropsUnseen(reading.devicePath))
        return false;
    Log("USBDEV", 0, "Not writing %s, not wanted", printable(reading.devicePath).constData());
    // The path is kept with the ID because the device's name may mislead; confirmDropped() needs
    // to know what the callback was asked about.
    m_dropped.insert(id, reading.devicePath);
    return true;
}

bool ManifestDelivery::listStagedFiles(QStringList *ids)
{
    QSet<QString> found;
    const QByteArray udid = m_udid.toUtf8();
    for (const QByteArray &base : {udid, udid + "/Snapshot"}) {
        QList<SafeRoot::Entry> buckets;
        if (m_staging->list(base, &buckets) != LinkFileOk)
            return false;
        for (const SafeRoot::Entry &bucket : qAsConst(buckets)) {
            // A link is listed as neither, and never followed.
            if (bucket.type != SafeRoot::Entry::Directory || bucket.name.size() != 2)
                continue;
            const QByteArray bucketRel = base + '/' + bucket.name.toUtf8();
            QList<SafeRoot::Entry> files;
            if (m_staging->list(bucketRel, &files) != LinkFileOk)
                return false;
            for (const SafeRoot::Entry &file : qAsConst(files)) {
                if (file.type != SafeRoot::Entry::Regular)
                    continue;
                const QString id = fileIdOf(bucketRel + '/' + file.name.toUtf8());
                // An earlier copy of a file dropped unseen is as unwanted as
                // the copy the device sent, and older.
                if (!id.isEmpty() && !m_dropped.contains(id))
                    found.insert(id);
            }
        }
    }
    *ids = found.values();
    ids->sort();
    return true;
}

bool ManifestDelivery::isStaged(const QString &fileId) const
{
    QByteArray rel;
    QString host;
    return locateStaged(fileId, &rel, &host) != LinkFileMissing;
}

int ManifestDelivery::locateStaged(const QString &fileId, QByteArray *stagedRel,
                                   QString *stagedHost) const
{
    const QByteArray storage = BackupFormat::storagePath(fileId).toLatin1();
    // The device moves received files out of Snapshot/ at the end; a file
    // it left there still counts. Before that move a copy in Snapshot/ is
    // the newer one: in an incremental backup the earlier backup's copy
    // waits beside it.
    for (const QByteArray &rel :
         {m_udid.toUtf8() + "/Snapshot/" + storage, m_udid.toUtf8() + '/' + storage}) {
        QString host;
        HostFs::EntryKind kind;
        if (m_staging->resolve(rel, &host, &kind) != SafeRoot::PathError::None)
            return LinkFileFailed;
        if (kind == HostFs::EntryKind::Missing)
            continue;
        // The staging folder holds only what this backup wrote there, never
        // a link, but a name that is no regular file is not delivered.
        if (kind != HostFs::EntryKind::File)
            return LinkFileFailed;
        *stagedRel = rel;
        *stagedHost = host;
        return LinkFileOk;
    }
    return LinkFileMissing;
}

void ManifestDelivery::confirmDropped(const QString &fileId, const QString &devicePath)
{
    const QString readAs = m_dropped.value(fileId);
    // If the manifest gives the path already judged, the earlier answer stands. For another path
    // the callback is asked again, and only its refusal to drop that one counts the file as lost.
    if (readAs == devicePath || m_callback->dropsUnseen(devicePath))
        return;
    ++m_lost;
    Log("USBDEV", 2,
        "%s was dropped while the backup ran because the device named it as %s; it is not in "
        "the backup",
        printable(devicePath).constData(), printable(readAs).constData());
}

bool ManifestDelivery::handedOver(const QByteArray &stagedPath) const
{
    const QString id = fileIdOf(stagedPath);
    if (id.isEmpty() || (!m_handedOver.contains(id) && !m_dropped.contains(id)))
        return false;
    QString host;
    HostFs::EntryKind kind;
    return m_staging->resolve(stagedPath, &host, &kind) == SafeRoot::PathError::None
        && kind == HostFs::EntryKind::Missing;
}

bool ManifestDelivery::placesMove(const QByteArray &from, const QByteArray &to)
{
    // In place, the staging folder's own move keeps the file in the
    // backup it becomes.
    if (m_asStored || m_inPlace || from.count('/') != 3 || to.count('/') != 2)
        return false;
    // to must be from without its Snapshot/ (the UDID spelled either way):
    // compared as bytes, as this runs for every file of the backup.
    const int udidEnd = from.indexOf('/');
    constexpr int SnapshotPart = 9; // "Snapshot/"
    if (to.size() != from.size() - SnapshotPart || to.indexOf('/') != udidEnd
        || std::memcmp(to.constData() + udidEnd, from.constData() + udidEnd + SnapshotPart,
                       size_t(to.size() - udidEnd))
            != 0
        || QString::fromUtf8(to.left(udidEnd)).compare(m_udid, Qt::CaseInsensitive) != 0)
        return false;
    const QString id = fileIdOf(from);
    if (id.isEmpty() || !m_staged.contains(id) || !m_callback->takesPlacedFiles())
        return false;
    const QString storage = BackupFormat::storagePath(id);
    QString source;
    const auto stored = m_stagedInSnapshot.constFind(id);
    if (stored != m_stagedInSnapshot.constEnd() && *stored == m_staging->shapeChanges()
        && isSnapshotPlace(from, id)) {
        // Still the regular file this backup wrote there, or gone (the move
        // then fails and the usual move answers).
        source =
            m_staging->root() % QLatin1Char('/') % m_udid % QLatin1String("/Snapshot/") % storage;
    } else {
        HostFs::EntryKind kind;
        if (m_staging->resolve(from, &source, &kind) != SafeRoot::PathError::None
            || kind != HostFs::EntryKind::File)
            return false;
    }
    if (!m_touchedBackup) {
        m_touchedBackup = true;
        retireEarlierBackup();
    }
    // The move refuses a folder in the way and replaces a link itself, so
    // the place needs no look of its own; a failure leaves the file staged
    // for the usual move.
    QString hostLocal;
    if (m_backup.prepareParents({m_udid, storage.left(2), id}, &hostLocal) != LinkFileOk
        || !HostFs::replaceFile(source, hostLocal))
        return false;
    m_staged.remove(id);
    m_stagedInSnapshot.remove(id);
    m_placed.insert(id);
    return true;
}

void ManifestDelivery::handOverPlaced(const QString &fileId, const QString &devicePath)
{
    const QString id = fileId.toLower();
    m_placed.remove(id);
    m_handedOver.insert(id);
    ++m_delivered;
    if (m_callback->onFilePlaced(devicePath, placeOf(id))
        != DeviceBackupService::BackupCallback::FileAccepted)
        removeEmptyFolder(m_backup.root() + QLatin1Char('/') + m_udid + QLatin1Char('/')
                          + BackupFormat::storagePath(id));
}

void ManifestDelivery::discardPlaced()
{
    for (const QString &id : qAsConst(m_placed)) {
        QString host;
        HostFs::EntryKind kind;
        const QByteArray rel = m_udid.toUtf8() + '/' + BackupFormat::storagePath(id).toLatin1();
        if (m_backup.resolve(rel, &host, &kind) == SafeRoot::PathError::None
            && kind == HostFs::EntryKind::File) {
            QFile::remove(host);
            removeEmptyFolder(host);
        }
    }
    m_placed.clear();
}

void ManifestDelivery::retireEarlierBackup()
{
    // The log and its index go with the database, since SQLite would otherwise pair a leftover log
    // with a new Manifest.db.
    for (const char *name : {"Manifest.db", "Manifest.db-wal", "Manifest.db-shm", "Status.plist",
                             "Manifest.plist", "Info.plist"}) {
        QString host;
        if (m_backup.resolve(m_udid.toUtf8() + '/' + name, &host) == SafeRoot::PathError::None
            && QFileInfo(host).isFile())
            QFile::remove(host);
    }
}

int ManifestDelivery::run()
{
    if (m_inPlace)
        return runInPlace();
    if (m_asStored) {
        if (!m_backup.isUsable()) {
            Log("USBDEV", 2, "The backup folder cannot be used");
            return DeviceBadBackupFolder;
        }
        QStringList ids;
        if (!listStagedFiles(&ids)) {
            Log("USBDEV", 2, "Cannot list the files of the received backup");
            return DeviceIoError;
        }
        for (const QString &id : qAsConst(ids)) {
            if (m_canceled->load())
                return DeviceCanceled;
            deliverFile(id, QString());
        }
        logKeptAsStored();
        return m_readFailed || m_refused > 0 ? DeviceIoError : DeviceOk;
    }
    QString manifest;
    const QByteArray manifestRel = m_udid.toUtf8() + "/Manifest.db";
    if (m_staging->resolve(manifestRel, &manifest) != SafeRoot::PathError::None
        || !QFileInfo(manifest).isFile()) {
        Log("USBDEV", 2, "The backup has no Manifest.db, so its files cannot be named");
        return DeviceProtocolError;
    }
    if (!m_backup.isUsable()) {
        Log("USBDEV", 2, "The backup folder cannot be used");
        return DeviceBadBackupFolder;
    }
    HeldDatabases held;
    const auto deliver = [this, &held](const ManifestFilesReader::File &file) {
        held.note(file.fileId);
        const QString id = file.fileId.toLower();
        if (m_handedOver.contains(id))
            return true; // handed over while the backup ran
        const QString path = BackupFormat::devicePath(file.domain, file.relativePath);
        // Unchanged since the earlier backup and not wanted: that backup
        // kept no copy of it when it dropped what it did not want, and one it
        // kept would be dropped now, so nothing is looked for.
        if (m_buildsOnEarlier && m_dropsAny && !m_wanted.contains(id) && !m_staged.contains(id)
            && !m_dropped.contains(id) && !path.isEmpty() && m_callback->dropsUnseen(path)) {
            m_dropped.insert(id, path);
            return true;
        }
        // A copy the device sent before the one dropped is delivered as any
        // other file.
        if (m_dropped.contains(id) && !isStaged(file.fileId)) {
            confirmDropped(id, path);
            return true;
        }
        if (path.isEmpty())
            Log("USBDEV", 0, "Unknown backup domain %s for %s",
                printable(file.domain, 64).constData(), printable(file.relativePath).constData());
        if (m_placed.contains(id))
            handOverPlaced(id, path);
        else
            deliverFile(file.fileId, path);
        return true;
    };
    const int result = walkManifest(manifest, deliver);
    // What the device sent beyond its manifest has no name to go by.
    discardPlaced();
    return endOfPass(result, held);
}

int ManifestDelivery::endOfPass(int result, const HeldDatabases &held)
{
    Log("USBDEV", 1, "Delivered %llu files from the backup, %llu listed but not received",
        static_cast<unsigned long long>(m_delivered), static_cast<unsigned long long>(m_missing));
    if (!m_dropped.isEmpty())
        Log("USBDEV", 1, "Left %llu files the extraction does not want unwritten",
            static_cast<unsigned long long>(m_dropped.size()));
    if (result == DeviceOk && (m_readFailed || m_lost > 0))
        result = DeviceIoError;
    if (result == DeviceOk && m_lacked.isEmpty())
        m_callback->onDatabasesHeld(held.devicePaths());
    return result;
}

void ManifestDelivery::logKeptAsStored() const
{
    Log("USBDEV", 1,
        "Kept %llu files of the encrypted backup as the device stores them, %llu of them sent in "
        "this backup",
        static_cast<unsigned long long>(m_delivered),
        static_cast<unsigned long long>(m_staged.size()));
    if (!m_dropped.isEmpty())
        Log("USBDEV", 1, "Left %llu files the extraction does not want unwritten",
            static_cast<unsigned long long>(m_dropped.size()));
}

int ManifestDelivery::walkManifest(
    const QString &manifest, const std::function<bool(const ManifestFilesReader::File &)> &visit)
{
    // Devices keep Manifest.db in write-ahead-log mode, and rows may live
    // only in the log the backup sends beside it. Reading the log may create
    // a -shm file next to it, which the backup can take; without a log
    // nothing is read or created beside the database.
    ManifestFilesReader reader(manifest, QFileInfo(manifest + QLatin1String("-wal")).isFile());
    reader.setOrder(ManifestFilesReader::Order::PathThenDomain);
    reader.setCancelFlag(m_canceled);
    const auto refuse = [this](const ManifestFilesReader::File &file) {
        ++m_refused;
        Log("USBDEV", 1, "Skipped a manifest entry with a malformed name: %s %s",
            printable(file.domain, 64).constData(), printable(file.relativePath).constData());
    };
    switch (reader.forEachFile(visit, refuse)) {
    case ManifestFilesReader::Result::Done:
    case ManifestFilesReader::Result::Stopped:
        return DeviceOk;
    case ManifestFilesReader::Result::Canceled:
        return DeviceCanceled;
    case ManifestFilesReader::Result::CannotOpen:
        Log("USBDEV", 2, "Cannot open the backup's Manifest.db");
        return DeviceProtocolError;
    case ManifestFilesReader::Result::NoFilesTable:
        Log("USBDEV", 2, "Cannot read the backup's Manifest.db (is the backup encrypted?): %s",
            reader.sqliteError().toLocal8Bit().constData());
        return DeviceProtocolError;
    case ManifestFilesReader::Result::ReadFailed:
        Log("USBDEV", 2, "Reading the backup's Manifest.db failed: %s",
            reader.sqliteError().toLocal8Bit().constData());
        return DeviceProtocolError;
    }
    return DeviceProtocolError;
}

void ManifestDelivery::removeEmptyFolder(const QString &hostLocal)
{
    // rmdir() fails on a folder that is not empty, so other files whose IDs share the first two
    // characters are not affected.
    if (!QFileInfo::exists(hostLocal))
        QDir().rmdir(QFileInfo(hostLocal).absolutePath());
}

bool ManifestDelivery::deliverFile(const QString &fileId, const QString &devicePath)
{
    const QByteArray storage = BackupFormat::storagePath(fileId).toLatin1();
    const QByteArray finalRel = m_udid.toUtf8() + '/' + storage;
    QByteArray stagedRel;
    QString stagedHost;
    if (locateStaged(fileId, &stagedRel, &stagedHost) != LinkFileOk) {
        if (m_buildsOnEarlier && !devicePath.isEmpty() && !m_callback->dropsUnseen(devicePath)) {
            m_lacked << devicePath;
            return false;
        }
        ++m_missing;
        Log("USBDEV", 1, "Not in the backup: %s", printable(devicePath).constData());
        return false;
    }
    if (!m_touchedBackup) {
        m_touchedBackup = true;
        retireEarlierBackup();
    }
    QString hostLocal;
    if (m_backup.prepareFile(finalRel, &hostLocal) != LinkFileOk) {
        ++m_refused;
        Log("USBDEV", 2, "Cannot place %s in the backup folder", printable(devicePath).constData());
        return false;
    }
    const QString localPath =
        m_backupDir + QLatin1Char('/') + m_udid + QLatin1Char('/') + QString::fromLatin1(storage);
    if (m_callback->takesPlacedFiles()) {
        // The staged copy is on the same volume: moving it writes no byte
        // again.
        if (!HostFs::replaceFile(stagedHost, hostLocal)) {
            ++m_refused;
            Log("USBDEV", 2, "Cannot move %s into the backup folder",
                printable(devicePath).constData());
            return false;
        }
        m_handedOver.insert(fileId.toLower());
        ++m_delivered;
        if (m_callback->onFilePlaced(devicePath, localPath)
            != DeviceBackupService::BackupCallback::FileAccepted)
            removeEmptyFolder(hostLocal);
        return true;
    }
    QFile staged;
    if (m_staging->openForRead(stagedRel, &staged) != LinkFileOk) {
        ++m_missing;
        Log("USBDEV", 1, "Not in the backup: %s", printable(devicePath).constData());
        return false;
    }
    const int begun = m_callback->onFileBegin(devicePath, localPath);
    if (begun != DeviceBackupService::BackupCallback::FileAccepted)
        removeEmptyFolder(hostLocal);
    if (begun == DeviceBackupService::BackupCallback::FileAccepted) {
        std::vector<char> buffer(static_cast<size_t>(Chunk));
        bool shortWrite = false;
        for (;;) {
            const qint64 n = staged.read(buffer.data(), Chunk);
            if (n < 0) {
                m_readFailed = true;
                Log("USBDEV", 2, "Cannot read the received copy of %s",
                    printable(devicePath).constData());
                break;
            }
            if (n == 0)
                break;
            const int written = m_callback->onFileData(buffer.data(), static_cast<int>(n));
            if (written != n && !shortWrite) {
                shortWrite = true;
                Log("USBDEV", 1, "The receiver kept only part of %s",
                    printable(devicePath).constData());
            }
        }
        m_callback->onFileEnd();
    }
    staged.close();
    QFile::remove(stagedHost);
    m_handedOver.insert(fileId.toLower());
    ++m_delivered;
    return true;
}

QString ManifestDelivery::placeOf(const QString &fileId) const
{
    return m_backupDir + QLatin1Char('/') + m_udid + QLatin1Char('/')
        + BackupFormat::storagePath(fileId);
}

void ManifestDelivery::listBucket(const QString &bucketPath, const QString &bucket,
                                  QSet<QString> *present)
{
    forEachEntry(bucketPath, [&](const QString &name, const QString &path, bool, bool file) {
        if (file && name.left(2) == bucket && BackupFormat::isFileId(name)) {
            const QString id = name.toLower();
            if (id == name) {
                present->insert(id);
                return;
            }
            const QString lowerBucket = QFileInfo(bucketPath).absolutePath() + QLatin1Char('/')
                + BackupFormat::storagePath(id).left(2);
            if ((HostFs::entryKind(lowerBucket) == HostFs::EntryKind::Directory
                 || QDir().mkdir(lowerBucket))
                && HostFs::replaceFile(path, lowerBucket + QLatin1Char('/') + id)) {
                present->insert(id);
                return;
            }
        }
        m_staging->removeTree(path);
    });
}

bool ManifestDelivery::putBack(QSet<QString> *present)
{
    const QString staged = m_staging->root() + QLatin1Char('/') + m_udid;
    const QString target = m_backup.root() + QLatin1Char('/') + m_udid;
    if (HostFs::entryKind(staged) != HostFs::EntryKind::Directory) {
        Log("USBDEV", 2, "The received backup is not a folder");
        return false;
    }
    // The device moves each file it sent out of Snapshot/ at the end; one
    // it left there is newer than the earlier backup's copy beside it.
    const QString snapshot = staged + QLatin1String("/Snapshot");
    if (HostFs::entryKind(snapshot) == HostFs::EntryKind::Directory) {
        forEachEntry(
            snapshot, [&](const QString &bucket, const QString &bucketPath, bool dir, bool) {
                if (!dir || bucket.size() != 2)
                    return;
                const QString into = staged + QLatin1Char('/') + bucket;
                const HostFs::EntryKind kind = HostFs::entryKind(into);
                if (kind != HostFs::EntryKind::Directory
                    && !(kind == HostFs::EntryKind::Missing && QDir().mkdir(into)))
                    return;
                forEachEntry(bucketPath,
                             [&](const QString &name, const QString &path, bool, bool file) {
                                 if (file && name.left(2) == bucket && BackupFormat::isFileId(name))
                                     HostFs::replaceFile(path, into + QLatin1Char('/') + name);
                             });
            });
    }
    // Nothing else is kept: the backup folder is to hold the records and
    // the files the manifest names, as after a full backup.
    forEachEntry(staged, [&](const QString &name, const QString &path, bool dir, bool file) {
        if (dir && name.size() == 2)
            listBucket(path, name, present);
        else if (!(file && isRecordName(name)))
            m_staging->removeTree(path);
    });
    // The files handed over while the backup ran wait in backupDir/<UDID>:
    // they come back into the backup, whose copies they replace.
    if (HostFs::entryKind(target) != HostFs::EntryKind::Missing) {
        for (const QString &id : qAsConst(m_handedOver)) {
            const QString early = placeOf(id);
            if (HostFs::entryKind(early) != HostFs::EntryKind::File)
                continue;
            const QString into = staged + QLatin1Char('/') + BackupFormat::storagePath(id).left(2);
            const HostFs::EntryKind kind = HostFs::entryKind(into);
            if ((kind != HostFs::EntryKind::Directory
                 && !(kind == HostFs::EntryKind::Missing && QDir().mkdir(into)))
                || !HostFs::replaceFile(early, into + QLatin1Char('/') + id)) {
                Log("USBDEV", 2, "Cannot bring a file handed over back into the received backup");
                return false;
            }
            present->insert(id);
        }
        if (!m_backup.removeTree(target)) {
            Log("USBDEV", 2, "Cannot clear the backup's place in the backup folder");
            return false;
        }
    }
    // One rename: a run that stops from here on leaves a folder whose seal
    // was broken before the backup began, which no backup builds on.
    if (!QDir().rename(staged, target)) {
        Log("USBDEV", 2, "Cannot move the received backup into the backup folder");
        return false;
    }
    return true;
}

void ManifestDelivery::removeInPlace(const QString &fileId)
{
    QFile::remove(placeOf(fileId));
    m_thinnedBuckets.insert(fileId.left(2));
}

void ManifestDelivery::handOverInPlace(const QString &fileId, const QString &devicePath)
{
    m_handedOver.insert(fileId);
    ++m_delivered;
    if (m_callback->onFilePlaced(devicePath, placeOf(fileId))
        == DeviceBackupService::BackupCallback::FileAccepted)
        return;
    // A callback that keeps the wanted files only may leave one it has no
    // use for: the folder is to hold none.
    if (m_dropsAny && !devicePath.isEmpty() && m_callback->dropsUnseen(devicePath))
        QFile::remove(placeOf(fileId));
    m_thinnedBuckets.insert(fileId.left(2));
}

int ManifestDelivery::runInPlace()
{
    if (!m_backup.isUsable()) {
        Log("USBDEV", 2, "The backup folder cannot be used");
        return DeviceBadBackupFolder;
    }
    if (!m_asStored) {
        QString staged;
        if (m_staging->resolve(m_udid.toUtf8() + "/Manifest.db", &staged)
                != SafeRoot::PathError::None
            || HostFs::entryKind(staged) != HostFs::EntryKind::File) {
            Log("USBDEV", 2, "The backup has no Manifest.db, so its files cannot be named");
            return DeviceProtocolError;
        }
    }
    QSet<QString> present;
    if (!putBack(&present))
        return DeviceIoError;
    const auto dropEmptyBuckets = [this] {
        const QString folder = m_backupDir + QLatin1Char('/') + m_udid + QLatin1Char('/');
        for (const QString &bucket : qAsConst(m_thinnedBuckets))
            QDir().rmdir(folder + bucket);
    };
    if (m_asStored) {
        QStringList ids = present.values();
        ids.sort();
        for (const QString &id : qAsConst(ids)) {
            if (m_canceled->load())
                return DeviceCanceled;
            handOverInPlace(id, QString());
        }
        dropEmptyBuckets();
        logKeptAsStored();
        return DeviceOk;
    }
    const QString manifest =
        m_backupDir + QLatin1Char('/') + m_udid + QLatin1String("/Manifest.db");
    HeldDatabases held;
    const auto deliver = [this, &held, &present](const ManifestFilesReader::File &file) {
        held.note(file.fileId);
        const QString id = file.fileId.toLower();
        if (m_handedOver.contains(id)) {
            present.remove(id); // handed over while the backup ran
            return true;
        }
        const QString path = BackupFormat::devicePath(file.domain, file.relativePath);
        const bool here = present.contains(id);
        // Unchanged since the earlier backup and not wanted: a copy the
        // earlier backup kept goes, as the callback keeps no such file.
        if (m_dropsAny && !m_wanted.contains(id) && !m_staged.contains(id)
            && !m_dropped.contains(id) && !path.isEmpty() && m_callback->dropsUnseen(path)) {
            m_dropped.insert(id, path);
            if (here) {
                present.remove(id);
                removeInPlace(id);
            }
            return true;
        }
        if (m_dropped.contains(id) && !here) {
            confirmDropped(id, path);
            return true;
        }
        if (path.isEmpty())
            Log("USBDEV", 0, "Unknown backup domain %s for %s",
                printable(file.domain, 64).constData(), printable(file.relativePath).constData());
        if (!here) {
            if (!path.isEmpty() && !m_callback->dropsUnseen(path)) {
                m_lacked << path;
            } else {
                ++m_missing;
                Log("USBDEV", 1, "Not in the backup: %s", printable(path).constData());
            }
            return true;
        }
        present.remove(id);
        handOverInPlace(id, path);
        return true;
    };
    const int walked = walkManifest(manifest, deliver);
    if (walked != DeviceOk)
        return walked;
    // What the device sent, or the earlier backup held, beyond the
    // manifest has no name to go by.
    for (const QString &id : qAsConst(present))
        removeInPlace(id);
    dropEmptyBuckets();
    if (!present.isEmpty())
        Log("USBDEV", 0, "Removed %llu files the manifest does not list",
            static_cast<unsigned long long>(present.size()));
    return endOfPass(DeviceOk, held);
}

} // namespace usb
} // namespace userdb
