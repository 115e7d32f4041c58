/*
 * Gives the device backup a place on disk and decides when that place is deleted. The constructor
 * settles whether the folder is temporary, prepare() creates it and puts the real path in m_path,
 * and finish() or discard() closes its life by setting m_done. The destructor steps in when
 * neither was called. prepare() has to come before hasRoomFor() and before path() is used, since a
 * temporary path is just a name pattern until then.
 */
#include "backup_folder.h"

#include "status_line.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStorageInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTemporaryFile>

bool prepareOutputFolder(const QString &dir, QString *why)
{
    if (!QDir().mkpath(dir)) {
        *why = QStringLiteral("cannot create it");
        return false;
    }
    // Creating a real file also catches what a look at the permissions can miss, such as a
    // read-only mount. The probe is deleted again when it goes out of scope.
    QTemporaryFile probe(QDir(dir).filePath(QStringLiteral(".userdb-probe-XXXXXX")));
    if (!probe.open()) {
        *why = probe.errorString();
        return false;
    }
    return true;
}

BackupFolder::BackupFolder(const Options &options)
    : m_temporary(options.backupDir.isEmpty()), m_path(options.backupDir), m_kept(!m_temporary)
{
    // A temporary folder is kept on request, but under its own name: the
    // request does not make it the user's folder.
    if (m_temporary && options.keepBackup)
        m_kept = true;
    if (m_temporary)
        m_path = options.outDir + QStringLiteral("-backup-XXXXXX");
}

BackupFolder::~BackupFolder()
{
    // The pattern is still in the path when prepare() created no folder, and then there is nothing
    // to remove.
    if (!m_done && m_temporary && !m_kept && !m_path.contains(QLatin1String("XXXXXX")))
        discard();
}

bool BackupFolder::prepare(QString *why)
{
    if (m_temporary) {
        QTemporaryDir dir(m_path);
        if (!dir.isValid()) {
            *why = QStringLiteral("Cannot create a backup folder beside the output: %1.")
                       .arg(dir.errorString());
            return false;
        }
        // Without this the new folder would be deleted as soon as dir goes out of scope.
        dir.setAutoRemove(false);
        m_path = dir.path();
        return true;
    }
    if (!prepareOutputFolder(m_path, why)) {
        *why = QStringLiteral("The backup folder %1 is not writable: %2.").arg(m_path, *why);
        return false;
    }
    return true;
}

bool BackupFolder::hasRoomFor(qint64 usedBytes, QString *why) const
{
    if (usedBytes < 0)
        return true;
    const QStorageInfo storage(m_path);
    // A file system that cannot be queried passes, just as an unknown device size does.
    if (!storage.isValid())
        return true;
    const qint64 free = storage.bytesAvailable();
    if (free >= usedBytes)
        return true;
    *why = QStringLiteral("Not enough free space for the device backup: the device holds %1, "
                          "%2 has %3 free. Free some space, or give --backup-dir on a larger "
                          "disk.")
               .arg(statusline::bytes(usedBytes), storage.rootPath(), statusline::bytes(free));
    return false;
}

void BackupFolder::discard()
{
    // A folder the user named is theirs: it is left as it is.
    if (m_temporary) {
        QDir(m_path).removeRecursively();
        m_kept = false;
    }
    m_done = true;
}

void BackupFolder::finish(bool succeeded)
{
    m_done = true;
    if (succeeded && m_temporary && !m_kept) {
        QDir(m_path).removeRecursively();
        return;
    }
    // After a failure a temporary folder that holds nothing is no use.
    if (!succeeded && m_temporary && !m_kept) {
        // Hidden and system entries count as content, so a folder with just a dot file in it stays
        // and kept() reports it.
        if (QDir(m_path).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::System
                                 | QDir::NoDotAndDotDot))
            QDir(m_path).removeRecursively();
        else
            m_kept = true;
    }
}
