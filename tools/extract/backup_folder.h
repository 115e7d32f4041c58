#ifndef USERDB_EXTRACT_BACKUP_FOLDER_H
#define USERDB_EXTRACT_BACKUP_FOLDER_H

#include "command_line.h"

#include <QtCore/QLockFile>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

// Makes dir with its parents when missing and checks that a file can be
// created in it. False, with *why set, otherwise.
bool prepareOutputFolder(const QString &dir, QString *why);

// The folder the device backup goes into: by default the per-user backup
// cache (backup_cache.h), which keeps the wanted files for the next run.
// Otherwise it is a whole copy of the device's data, so unless the user
// asked to keep it (--keep-backup, or a folder of their own with
// --backup-dir) it is a temporary folder beside the output, on the same file
// system, removed when the run ends, whatever its result. While a run uses it, a lock file inside
// names the run's process: a folder a killed run left is known by it and removed by the next run of
// the same output (removeStale()); a folder without one is never touched.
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
    // Ends its life after an extraction: a temporary folder is removed
    // unless it is to be kept.
    void finish();

    QString path() const { return m_path; }
    // Whether the folder stays after the program: the user asked for it, or
    // it is the cache.
    bool kept() const { return m_kept; }
    // Whether it is the per-user backup cache.
    bool cached() const { return m_cached; }

    // Removes the temporary backup folders beside outDir that earlier runs of
    // this program left when they were killed: those whose lock file names a
    // process that has ended. The caller holds the output folder's lock, so
    // no live run of this output can be using one. Returns the folders
    // removed.
    static QStringList removeStale(const QString &outDir);

private:
    Q_DISABLE_COPY(BackupFolder)
    void release();

    const bool m_temporary;
    const bool m_cached;
    QString m_path;
    bool m_prepared = false;
    bool m_kept = false;
    bool m_done = false;
    // Held while the run uses a temporary folder; see removeStale().
    std::unique_ptr<QLockFile> m_owner;
};

#endif // USERDB_EXTRACT_BACKUP_FOLDER_H
