#include "backup_cache.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>

namespace backupcache {

QString root()
{
    const QString named = qEnvironmentVariable("USERDB_CACHE_DIR");
    if (!named.isEmpty())
        return QDir::cleanPath(QFileInfo(named).absoluteFilePath());
    return QDir::cleanPath(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)
                           + QStringLiteral("/userdb/backups"));
}

bool prepare(const QString &root, QString *why)
{
    const QFileInfo info(root);
    if (info.isSymLink()) {
        *why = QStringLiteral("the backup cache %1 is a link; it is used only as a folder of its "
                              "own")
                   .arg(root);
        return false;
    }
    if (!QDir().mkpath(root)) {
        *why = QStringLiteral("cannot create the backup cache %1").arg(root);
        return false;
    }
    // The backups hold the user's messages and contacts: nobody else reads
    // them. (On Windows the user's profile folder is private already.)
    if (!QFile::setPermissions(
            root, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner)) {
        *why = QStringLiteral("cannot make the backup cache %1 private").arg(root);
        return false;
    }
    return true;
}

bool forget(const QString &root, const QString &udid, bool *existed, QString *why)
{
    *existed = false;
    if (udid.isEmpty() || udid == QLatin1String(".") || udid == QLatin1String("..")
        || udid.contains(QLatin1Char('/')) || udid.contains(QLatin1Char('\\'))) {
        *why = QStringLiteral("%1 is not a device's UDID").arg(udid);
        return false;
    }
    const QString folder = QDir(root).filePath(udid);
    const QFileInfo info(folder);
    if (!info.exists() && !info.isSymLink())
        return true;
    *existed = true;
    // A link is removed as a link: what it points at is not the cache's.
    if (info.isSymLink() || !info.isDir()) {
        if (QFile::remove(folder))
            return true;
    } else if (QDir(folder).removeRecursively()) {
        return true;
    }
    *why = QStringLiteral("cannot remove %1").arg(folder);
    return false;
}

} // namespace backupcache
