#ifndef USERDB_EXTRACT_BACKUP_CACHE_H
#define USERDB_EXTRACT_BACKUP_CACHE_H

#include <QtCore/QString>

// The per-user cache of device backups: one folder per device below it, as
// the library names them (UDID), holding the files the output wants and the
// backup's records, so that the next run of the same device finds them.
namespace backupcache {

// Returns the cache's folder: USERDB_CACHE_DIR when set, else "userdb/backups"
// below the user's cache folder ($XDG_CACHE_HOME or ~/.cache; on Windows the
// cache below the local application data).
QString root();

// Makes the cache's folder readable by this user only, creating it when
// missing. False, with *why set, when it cannot be made or is a link.
bool prepare(const QString &root, QString *why);

// Removes the cached backup of udid. Returns true when it is gone (also when
// there was none, *existed then false); false, with *why set, when the name
// is no single folder name or the folder cannot be removed.
bool forget(const QString &root, const QString &udid, bool *existed, QString *why);

} // namespace backupcache

#endif // USERDB_EXTRACT_BACKUP_CACHE_H
