#ifndef USERDB_BACKUP_FOLDER_EXTRACTION_P_H
#define USERDB_BACKUP_FOLDER_EXTRACTION_P_H

#include "platform/userdb_global.h"
#include "service/user_database_service.h"

#include <QtCore/QString>

#include <atomic>
#include <functional>

class AllDBBackupCB;
class UserDBBackupCB;

namespace userdb {

// Extracts the wanted files of the backup folder of one device into the
// receiver's output tree (dstDir), decrypting them when the backup is
// encrypted: the path of an existing backup folder and of a backup made in
// host-side decryption mode. receiver gets onBackupStart(), one storeFile()
// per file of the manifest and, when every file has been tried, onBackupEnd().
// The folder is only read, unless kept is KeptFiles::Wanted: then each file
// of the manifest that the output tree does not want is removed from the
// folder (the backup this extraction has just made, keeping the wanted files
// only). stored, when set, is told of each file stored, with its device
// path and size. stop is polled between files. opening, when set, is told
// just before the folder is opened (with the password: the seconds of key
// derivation of an encrypted backup) and again once it is open.
enum class KeptFiles { All, Wanted };
using StoredFile = std::function<void(const QString &devicePath, qint64 bytes)>;
using OpeningStep = std::function<void(bool open)>;
USERDB_AUTOTEST_EXPORT EX_RET extractBackupFolder(const QString &folder, const QString &password,
                                                  const QString &dstDir, AllDBBackupCB *receiver,
                                                  const std::atomic<bool> &stop,
                                                  KeptFiles kept = KeptFiles::All,
                                                  const StoredFile &stored = StoredFile(),
                                                  const OpeningStep &opening = OpeningStep());

// Whether the receiver holds files that fail the extraction (the files not
// in the output tree, the damaged databases); when it does, writes the level-2
// line that says so, naming the damaged databases first.
bool failsOnUnstored(const UserDBBackupCB *receiver);

// The iOS version that the Info.plist of the backup folder of one device
// records; empty when there is none or it says none.
USERDB_AUTOTEST_EXPORT QString backupProductVersion(const QString &folder);

} // namespace userdb

#endif // USERDB_BACKUP_FOLDER_EXTRACTION_P_H
