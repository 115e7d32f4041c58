/*
 * Opens, replaces, links and flushes files through plain POSIX calls and reports failure as false.
 * The calls share no state, but order matters when a replacement has to survive a power cut:
 * syncFileToDisk() on the new file, then replaceFile(), then syncFolderToDisk(), because flushing
 * a file does not flush its folder entry.
 */
#include "platform/fs/host_fs_p.h"

#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace userdb {

bool HostFs::openNoFollow(QFile *file, const QString &path, QIODevice::OpenMode mode,
                          qint64 *modifiedSecs)
{
    // O_NONBLOCK: a pipe must not block the open; cleared again once the
    // descriptor is known to be a regular file.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    if (mode & QIODevice::WriteOnly)
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
    else
        flags |= O_RDONLY;
    const int fd = ::open(QFile::encodeName(path).constData(), flags, 0644);
    if (fd < 0)
        return false;
    struct stat st;
    // The type is read from the open descriptor, not from the path, so the file checked is the
    // file used even if the path changes meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return false;
    }
    file->setFileName(path);
    // Once this succeeds, closing file closes fd too. Until then fd belongs to this function, so
    // the failure paths close it.
    if (!file->open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    if (modifiedSecs)
        *modifiedSecs = qint64(st.st_mtime);
    return true;
}

bool HostFs::replaceFile(const QString &source, const QString &target)
{
    // rename() replaces target atomically, and a link at target itself.
    return ::rename(QFile::encodeName(source).constData(), QFile::encodeName(target).constData())
        == 0;
}

bool HostFs::makeHardLink(const QString &existing, const QString &link)
{
    return ::link(QFile::encodeName(existing).constData(), QFile::encodeName(link).constData())
        == 0;
}

bool HostFs::syncFileToDisk(int fd)
{
    return fd >= 0 && ::fsync(fd) == 0;
}

bool HostFs::syncFolderToDisk(const QString &dir)
{
    const int fd = ::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

bool HostFs::hostRejectsComponent(const QString &)
{
    return false;
}

} // namespace userdb
