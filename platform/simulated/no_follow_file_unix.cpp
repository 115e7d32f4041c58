#include "platform/simulated/no_follow_file_p.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace userdb {

bool openRegularFileNoFollow(const QString &path, QFile *file, qint64 *modifiedSecs)
{
    // O_NONBLOCK: a pipe must not block the open; cleared again once the
    // descriptor is known to be a regular file.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return false;
    }
    if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    if (modifiedSecs)
        *modifiedSecs = qint64(st.st_mtime);
    return true;
}

} // namespace userdb
