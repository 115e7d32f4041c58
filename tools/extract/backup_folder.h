#ifndef USERDB_EXTRACT_BACKUP_FOLDER_H
#define USERDB_EXTRACT_BACKUP_FOLDER_H

#include "command_line.h"

#include <QtCore/QString>

// Makes dir with its parents when missing and checks that a file can be
// created in it. False, with *why set, otherwise.
bool prepareOutputFolder(const QString &dir, QString *why);

// The folder the device backup goes into. It is a whole unencrypted copy of
// the device's data, so unless the user asked to keep it (--keep-backup, or
// a folder of their own with --backup-dir) it is a temporary folder beside
// the output, on the same file system, and removed after a successful
// extraction. After a failure it stays (a later run may reuse it) and the
// summary names it.
class BackupFolder
{
public:
    explicit BackupFolder(const Options &options);
    // Removes a temporary folder that finish() did not keep.
    ~BackupFolder();

    // Creates the folder. False, with *why set, when it cannot be.
    bool prepare(QString *why);
    // Whether the folder's file system has room for usedBytes (the device's
    // data; negative: unknown, which passes). False, with *why set, when it
    // has not.
    bool hasRoomFor(qint64 usedBytes, QString *why) const;
    // Removes a temporary folder now, whatever it holds; a folder the user
    // named stays.
    void discard();
    // Ends its life after an extraction: removed after a success unless it
    // is to be kept.
    void finish(bool succeeded);

    QString path() const { return m_path; }
    // Whether the folder stays after the program: asked for, or left after a
    // failure.
    bool kept() const { return m_kept; }

private:
    Q_DISABLE_COPY(BackupFolder)
    const bool m_temporary;
    QString m_path;
    bool m_kept = false;
    bool m_done = false;
};

#endif // USERDB_EXTRACT_BACKUP_FOLDER_H
