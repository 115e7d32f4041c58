#ifndef USERDB_NO_FOLLOW_FILE_P_H
#define USERDB_NO_FOLLOW_FILE_P_H

#include <QtCore/QFile>
#include <QtCore/QString>

namespace userdb {

// Opens path for reading only when the path itself names a regular file: not
// through a symbolic link, and never a device, pipe or socket (opening a pipe
// would block). This keeps a link planted in a device image from making the
// simulated device send a file of the host. modifiedSecs, if given, gets the
// file's modification time in seconds since the Unix epoch, read without a
// detour through the local time zone.
bool openRegularFileNoFollow(const QString &path, QFile *file, qint64 *modifiedSecs = nullptr);

} // namespace userdb

#endif // USERDB_NO_FOLLOW_FILE_P_H
