#include "platform/fs/host_fs_p.h"

#include <QtCore/QStringList>

#include <cerrno>
#include <cstdio>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace userdb {

namespace {

// Hands fd to file when it is a regular file; closes it otherwise.
bool adoptRegularFile(int fd, QFile *file, const QString &path, QIODevice::OpenMode mode,
                      qint64 *modifiedSecs, qint64 *modifiedMs)
{
    if (fd < 0)
        return false;
    struct stat st;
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
    if (!file->open(fd, mode, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    if (modifiedSecs)
        *modifiedSecs = qint64(st.st_mtime);
    if (modifiedMs)
        *modifiedMs = qint64(st.st_mtim.tv_sec) * 1000 + qint64(st.st_mtim.tv_nsec) / 1000000;
    return true;
}

} // namespace

bool HostFs::openNoFollow(QFile *file, const QString &path, QIODevice::OpenMode mode,
                          qint64 *modifiedSecs, qint64 *modifiedMs)
{
    // O_NONBLOCK: a pipe must not block the open; cleared again once the
    // descriptor is known to be a regular file.
    int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    if (mode & QIODevice::WriteOnly)
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
    else
        flags |= O_RDONLY;
    const int fd = ::open(QFile::encodeName(path).constData(), flags, 0644);
    return adoptRegularFile(fd, file, path, mode, modifiedSecs, modifiedMs);
}

bool HostFs::createNew(QFile *file, const QString &path)
{
    // O_EXCL makes the file or fails, whatever is there, a link included.
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    file->setFileName(path);
    if (!file->open(fd, QIODevice::WriteOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

bool HostFs::openBelow(QFile *file, const QString &root, const QString &relative, bool *missing)
{
    if (missing)
        *missing = false;
    const QStringList parts = relative.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    int dir = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        if (missing)
            *missing = errno == ENOENT;
        return false;
    }
    for (int i = 0; i < parts.size(); ++i) {
        const bool last = i == parts.size() - 1;
        // O_NOFOLLOW with O_DIRECTORY refuses a link to a folder as ELOOP
        // (ENOTDIR on some systems), where a plain open would follow it.
        const int flags = O_CLOEXEC | O_NOFOLLOW | O_RDONLY | (last ? O_NONBLOCK : O_DIRECTORY);
        const int next = ::openat(dir, QFile::encodeName(parts.at(i)).constData(), flags);
        const int why = errno;
        ::close(dir);
        if (next < 0) {
            if (missing)
                *missing = why == ENOENT;
            return false;
        }
        if (last)
            return adoptRegularFile(next, file, root + QLatin1Char('/') + relative,
                                    QIODevice::ReadOnly, nullptr, nullptr);
        dir = next;
    }
    return false;
}

QFileDevice::Permissions HostFs::openFilePermissions(QFile *file)
{
    // Qt adds the rights this process has (access()) as the user flags, and
    // setting permissions gives the owner those too. For the file's owner
    // they grant nothing its owner bits do not; root's grant more.
    struct stat st;
    const uid_t self = ::geteuid();
    if (!file->isOpen() || self == 0 || ::fstat(file->handle(), &st) != 0 || st.st_uid != self)
        return file->permissions();
    const std::pair<mode_t, QFileDevice::Permission> bits[] = {
        {S_IRUSR, QFileDevice::ReadOwner},  {S_IWUSR, QFileDevice::WriteOwner},
        {S_IXUSR, QFileDevice::ExeOwner},   {S_IRGRP, QFileDevice::ReadGroup},
        {S_IWGRP, QFileDevice::WriteGroup}, {S_IXGRP, QFileDevice::ExeGroup},
        {S_IROTH, QFileDevice::ReadOther},  {S_IWOTH, QFileDevice::WriteOther},
        {S_IXOTH, QFileDevice::ExeOther},
    };
    QFileDevice::Permissions permissions;
    for (const auto &bit : bits) {
        if (st.st_mode & bit.first)
            permissions |= bit.second;
    }
    if (permissions & QFileDevice::ReadOwner)
        permissions |= QFileDevice::ReadUser;
    if (permissions & QFileDevice::WriteOwner)
        permissions |= QFileDevice::WriteUser;
    if (permissions & QFileDevice::ExeOwner)
        permissions |= QFileDevice::ExeUser;
    return permissions;
}

HostFs::EntryKind HostFs::entryKind(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return EntryKind::Missing;
    if (S_ISLNK(st.st_mode))
        return EntryKind::Link;
    if (S_ISDIR(st.st_mode))
        return EntryKind::Directory;
    return S_ISREG(st.st_mode) ? EntryKind::File : EntryKind::Other;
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
