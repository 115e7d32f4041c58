#include "service/backup_folder_extraction_p.h"

#include "platform/backup/backup_crypto_p.h"
#include "platform/backup/backup_folder_p.h"
#include "platform/backup/backup_format_p.h"
#include "platform/backup/held_databases_p.h"
#include "platform/categories_p.h"
#include "platform/fs/host_fs_p.h"
#include "platform/log.h"
#include "platform/plist/plist_p.h"
#include "platform/secret_wipe_p.h"
#include "receiver/backup_receiver.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <typeinfo>

namespace userdb {

namespace {

const char Tag[] = "DBSER";

QByteArray local8(const QString &text)
{
    return text.toLocal8Bit();
}

// Removes a file of the backup that no output wants, and its bucket folder
// once that is empty.
void dropStored(const QString &storedPath)
{
    const QFileInfo info(storedPath);
    // A bucket folder that is a link would take the removal outside.
    const QFileInfo bucket(info.absolutePath());
    if (info.isSymLink() || !info.isFile() || bucket.isSymLink() || bucket.isJunction())
        return;
    if (QFile::remove(storedPath))
        QDir().rmdir(info.absolutePath());
}

UnstoredFile::Cause unstoredCause(BackupFolderReader::ReadFailure failure)
{
    switch (failure) {
    case BackupFolderReader::ReadFailure::Absent:
        return UnstoredFile::Cause::AbsentFromBackup;
    case BackupFolderReader::ReadFailure::Damaged:
        return UnstoredFile::Cause::DamagedInBackup;
    case BackupFolderReader::ReadFailure::Undecryptable:
        return UnstoredFile::Cause::NotDecrypted;
    case BackupFolderReader::ReadFailure::Output:
        break;
    }
    return UnstoredFile::Cause::Output;
}

} // namespace

bool failsOnUnstored(const UserDBBackupCB *receiver)
{
    const QVector<UnstoredFile> unstored = receiver->unstoredFileCauses();
    if (unstored.isEmpty())
        return false;
    QStringList damaged;
    for (const UnstoredFile &file : unstored) {
        if (file.cause == UnstoredFile::Cause::DamagedDatabase)
            damaged.append(file.devicePath);
    }
    if (damaged.size() == 1)
        Log(Tag, 2, "%s is damaged: it is not a readable SQLite database",
            local8(damaged.first()).constData());
    else if (!damaged.isEmpty())
        Log(Tag, 2, "%lld databases are damaged, none of them is a readable SQLite database: %s",
            static_cast<long long>(damaged.size()),
            local8(damaged.join(QLatin1String(", "))).constData());
    else
        Log(Tag, 2, "%lld files could not be stored in the output folder",
            static_cast<long long>(unstored.size()));
    return true;
}

QString backupProductVersion(const QString &folder)
{
    QFile file;
    if (!HostFs::openBelow(&file, folder, QStringLiteral("Info.plist"))
        || file.size() > 16 * 1024 * 1024)
        return QString();
    const PlistPtr info = parsePlist(file.readAll());
    return dictString(info.get(), "Product Version").value_or(QString());
}

EX_RET extractBackupFolder(const QString &folder, const QString &password, const QString &dstDir,
                           AllDBBackupCB *receiver, const std::atomic<bool> &stop, KeptFiles kept,
                           const StoredFile &onStored, const OpeningStep &opening)
{
    if (stop.load())
        return EX_CANCELED;
    const backupcrypto::ThreadStateRelease releaseOnReturn;
    BackupFolderReader reader(folder);
    QString error;
    QByteArray secret = password.toUtf8();
    if (opening)
        opening(false);
    const BackupFolderReader::Status status = reader.open(secret, &error, &stop);
    wipe(&secret);
    if (opening)
        opening(true);
    switch (status) {
    case BackupFolderReader::Status::Ok:
        break;
    case BackupFolderReader::Status::Canceled:
        return EX_CANCELED;
    case BackupFolderReader::Status::NeedPassword:
    case BackupFolderReader::Status::WrongPassword:
        Log(Tag, 2, "Cannot open the backup in %s: %s", local8(folder).constData(),
            local8(error).constData());
        return EX_NEED_PASSWORD;
    case BackupFolderReader::Status::NotABackup:
    case BackupFolderReader::Status::Unsupported:
    case BackupFolderReader::Status::Failed:
        Log(Tag, 2, "Cannot read the backup in %s: %s", local8(folder).constData(),
            local8(error).constData());
        return EX_FAILED;
    }
    Log(Tag, 1, "Extracting from the %s backup in %s",
        reader.isEncrypted() ? "encrypted" : "unencrypted", local8(folder).constData());

    receiver->setOutputDir(dstDir);
    receiver->onBackupStart(backupProductVersion(folder));
    quint64 stored = 0;
    quint64 failed = 0;
    quint64 refused = 0;
    bool canceled = false;
    HeldDatabases held;
    // The receiver's own rule asks the manifest for the files it can take;
    // a subclass may take others, and dropping the unwanted files means
    // seeing every one.
    BackupFolderReader::Wanted wanted;
    if (kept == KeptFiles::All && typeid(*receiver) == typeid(AllDBBackupCB))
        wanted = {Categories::outputPathFragments(), held.fileIds()};
    const bool walked = reader.forEachFile(
        [&](const BackupFolderReader::Entry &entry) {
            if (stop.load()) {
                canceled = true;
                return false;
            }
            held.note(entry.fileId);
            const QString storedPath =
                folder + QLatin1Char('/') + BackupFormat::storagePath(entry.fileId);
            qint64 written = 0;
            const int answer = entry.devicePath.isEmpty()
                ? AllDBBackupCB::FileSkipped
                // The receiver calls back only for a file it wants, so a file
                // it skips costs no look at the disk.
                : receiver->storeFile(entry.devicePath,
                                      [&](QIODevice *out, QFileDevice::Permissions *permissions,
                                          QString *why, UnstoredFile::Cause *cause) {
                                          BackupFolderReader::ReadFailure failure;
                                          const bool read = reader.readFile(entry, out, why,
                                                                            &failure, permissions);
                                          if (!read)
                                              *cause = unstoredCause(failure);
                                          written = out->size();
                                          return read;
                                      });
            if (answer == AllDBBackupCB::FileAccepted) {
                ++stored;
                if (onStored)
                    onStored(entry.devicePath, written);
            } else if (answer == AllDBBackupCB::FileUnwritable)
                ++failed;
            else if (kept == KeptFiles::Wanted)
                dropStored(storedPath);
            return true;
        },
        &refused, &error, BackupFolderReader::Records::OnRead, wanted);
    if (refused > 0)
        Log(Tag, 1, "Skipped %llu manifest entries with malformed names",
            static_cast<unsigned long long>(refused));
    if (canceled || stop.load())
        return EX_CANCELED;
    if (!walked) {
        Log(Tag, 2, "Cannot read the backup in %s: %s", local8(folder).constData(),
            local8(error).constData());
        return EX_FAILED;
    }
    Log(Tag, 1, "Extracted %llu files from the backup, %llu could not be",
        static_cast<unsigned long long>(stored), static_cast<unsigned long long>(failed));
    if (failed != 0)
        return EX_FAILED;
    // Only a backup whose every file arrived may settle what the end tells.
    receiver->onDatabasesHeld(held.devicePaths());
    receiver->onBackupEnd();
    // Every file arrived, and a database among them may still be damaged.
    if (failsOnUnstored(receiver))
        return EX_FAILED;
    return EX_SUCCESS;
}

} // namespace userdb
