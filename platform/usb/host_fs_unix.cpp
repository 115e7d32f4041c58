/*
 * Opens files through the POSIX call, because the no-follow flag has to be given at open time, and
 * then wraps the descriptor in a QFile.
 */
#include "platform/usb/host_fs_p.h"

#include <fcntl.h>
#include <unistd.h>

namespace userdb {
namespace usb {

bool openNoFollow(QFile *file, const QString &path, QIODevice::OpenMode mode)
{
    const QByteArray name = QFile::encodeName(path);
    int flags = O_CLOEXEC | O_NOFOLLOW;
    if (mode & QIODevice::WriteOnly)
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
    else
        flags |= O_RDONLY;
    const int fd = ::open(name.constData(), flags, 0644);
    if (fd < 0)
        return false;
    file->setFileName(path);
    // With AutoCloseHandle the QFile closes fd later; if this open fails, fd is still ours to
    // close.
    if (!file->open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

bool hostRejectsComponent(const QString &)
{
    return false;
}

} // namespace usb
} // namespace userdb
