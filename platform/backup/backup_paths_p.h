#ifndef USERDB_BACKUP_PATHS_P_H
#define USERDB_BACKUP_PATHS_P_H

#include <QtCore/QString>

namespace userdb {

// How a backup's manifest names a device file (a domain and a path relative
// to the domain's root) and how that maps back onto the device.

// The absolute device path of a manifest entry, empty when the domain is
// unknown or the relative path is not plain. Containers (apps, app groups,
// plug-ins, system containers) are named on the device by a UUID the backup
// does not carry; their identifier stands in for it, e.g.
// AppDomainGroup-group.x + a/b gives /var/mobile/Containers/Shared/AppGroup/group.x/a/b.
QString backupDevicePath(const QString &domain, const QString &relativePath);

// A relative path fit to be put below a device root: plain components, no
// control characters, no backslash.
bool isPlainBackupRelativePath(const QString &relativePath);

// Whether domain names an app, group, plug-in or system container.
bool isBackupContainerDomain(const QString &domain);

// A file ID as backups name files: 40 hex digits.
bool isBackupFileId(const QString &id);

// Checks the names of a manifest row: false when they are malformed and the
// row must be refused. Otherwise *devicePath gets backupDevicePath(), which
// is empty for a domain this reader does not know.
bool checkBackupEntryName(const QString &fileId, const QString &domain, const QString &relativePath,
                          QString *devicePath);

// Whether text holds a C0 or C1 control character.
bool hasControlCharacter(const QString &text);

} // namespace userdb

#endif // USERDB_BACKUP_PATHS_P_H
