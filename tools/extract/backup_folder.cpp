#include "backup_folder.h"

#include "backup_cache.h"
#include "status_line.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QStorageInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTemporaryFile>

namespace {

QString ownerLockName()
{
    return QStringLiteral(".userdb-extract-run.lock");
}

} // namespace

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
    : m_temporary(options.backupDir.isEmpty() && !options.cacheBackup),
      m_cached(options.cacheBackup),
      m_path(m_cached ? backupcache::root() : options.backupDir),
      m_kept(!m_temporary)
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
    if (!m_done && m_temporary && !m_kept)
        discard();
    release();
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
        auto owner = std::make_unique<QLockFile>(dir.filePath(ownerLockName()));
        owner->setStaleLockTime(0);
        if (!owner->tryLock(0)) {
            *why = QStringLiteral("Cannot create a lock file in the backup folder %1.")
                       .arg(dir.path());
            return false;
        }
        dir.setAutoRemove(false);
        m_path = dir.path();
        m_owner = std::move(owner);
        m_prepared = true;
        return true;
    }
    if (m_cached && !backupcache::prepare(m_path, why)) {
        *why =
            QStringLiteral("Cannot use the backup cache: %1 (--no-cache goes without).").arg(*why);
        return false;
    }
    if (!prepareOutputFolder(m_path, why)) {
        *why = QStringLiteral("The backup folder %1 is not writable: %2.").arg(m_path, *why);
        return false;
    }
    m_prepared = true;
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

void BackupFolder::release()
{
    // Unlocked before the folder goes: Windows removes no file held open.
    if (m_owner)
        m_owner->unlock();
    m_owner.reset();
}

void BackupFolder::discard()
{
    // A folder the user named is theirs: it is left as it is.
    if (m_temporary && m_prepared) {
        release();
        QDir(m_path).removeRecursively();
        m_kept = false;
    }
    m_done = true;
}

void BackupFolder::finish()
{
    if (m_temporary && !m_kept) {
        discard();
        return;
    }
    // Kept on request: the folder is the user's from now on, and no later
    // run takes it for one a killed run left.
    release();
    m_done = true;
}

QStringList BackupFolder::removeStale(const QString &outDir)
{
    const QFileInfo out(outDir);
    // The names QTemporaryDir makes of "OUT-backup-XXXXXX".
    const QRegularExpression ours(QStringLiteral("^%1-backup-[A-Za-z0-9]{6}$")
                                      .arg(QRegularExpression::escape(out.fileName())));
    QStringList removed;
    const QFileInfoList siblings =
        out.dir().entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    for (const QFileInfo &folder : siblings) {
        if (folder.isSymLink() || !ours.match(folder.fileName()).hasMatch())
            continue;
        const QString marker = QDir(folder.filePath()).filePath(ownerLockName());
        const QFileInfo markerInfo(marker);
        if (!markerInfo.isFile() || markerInfo.isSymLink())
            continue;
        QLockFile owner(marker);
        owner.setStaleLockTime(0);
        // Taken only when the process it names has ended.
        if (!owner.tryLock(0))
            continue;
        owner.unlock();
        if (QDir(folder.filePath()).removeRecursively())
            removed.append(folder.filePath());
    }
    return removed;
}
