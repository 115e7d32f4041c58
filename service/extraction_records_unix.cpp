/*
 * Forces a file's data, or a folder's entries, out to disk with fsync.
 */
#include "service/extraction_records_p.h"

#include <QtCore/QFile>

#include <fcntl.h>
#include <unistd.h>

namespace userdb {

bool syncFileToDisk(int fd)
{
    return fd >= 0 && ::fsync(fd) == 0;
}

bool syncFolderToDisk(const QString &dir)
{
    // A rename or removal is durable only once its folder is flushed.
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

} // namespace userdb
