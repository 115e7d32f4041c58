#ifndef USERDB_UNSTORED_FILE_H
#define USERDB_UNSTORED_FILE_H

#include <QtCore/QString>

// A file that was to go into the output tree and is not there, and why.
struct UnstoredFile
{
    enum class Cause {
        // The output folder could not take it: a full disk, a read-only
        // folder, any write error, an incomplete local file, a name that
        // cannot be stored safely.
        Output,
        // The backup folder's Manifest.db lists it, the folder does not
        // hold it.
        AbsentFromBackup,
        // The encrypted backup folder holds it, and it does not decrypt.
        NotDecrypted,
        // The backup folder holds it, but not as a readable file of the size
        // its manifest records.
        DamagedInBackup,
        // It reached the output tree whole, as the device or the backup
        // holds it, but it is a category database that does not pass
        // SQLite's quick check (SqlUtils::quickCheck()): cut short, empty,
        // or of other bytes. The copy stays in the tree for a closer look;
        // its category is not complete.
        DamagedDatabase,
    };

    QString devicePath;
    Cause cause = Cause::Output;
    // What failed, for the log and for a reader who wants the detail.
    QString reason;
};

#endif // USERDB_UNSTORED_FILE_H
