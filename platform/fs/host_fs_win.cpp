#include "platform/fs/host_fs_p.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <QtCore/QStringList>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <vector>

namespace userdb {

// Windows has no open flag that refuses a link; the check before the open
// leaves a window in which the path could be swapped for one. The usb
// backend's callers also refuse links and junctions on the way, component
// by component.
bool HostFs::openNoFollow(QFile *file, const QString &path, QIODevice::OpenMode mode,
                          qint64 *modifiedSecs, qint64 *modifiedMs)
{
    const QFileInfo info(path);
    if (info.isSymLink() || info.isJunction())
        return false;
    if (info.exists() ? !info.isFile() : !(mode & QIODevice::WriteOnly))
        return false;
    file->setFileName(path);
    if (!file->open(mode))
        return false;
    if (modifiedSecs || modifiedMs) {
        const QDateTime modified = file->fileTime(QFileDevice::FileModificationTime);
        if (modifiedSecs)
            *modifiedSecs = modified.toSecsSinceEpoch();
        if (modifiedMs)
            *modifiedMs = modified.toMSecsSinceEpoch();
    }
    return true;
}

QFileDevice::Permissions HostFs::openFilePermissions(QFile *file)
{
    return file->permissions();
}

bool HostFs::createNew(QFile *file, const QString &path)
{
    // CREATE_NEW makes the file or fails, whatever is there, a reparse
    // point included.
    file->setFileName(path);
    return file->open(QIODevice::WriteOnly | QIODevice::NewOnly);
}

namespace {

bool isMissing(DWORD error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Closes the folder handles of a walk. They are held without
// FILE_SHARE_DELETE, so no folder on the way can be renamed, removed or put
// back as a link until the file at the end is open.
struct HandleChain
{
    std::vector<HANDLE> handles;
    ~HandleChain()
    {
        for (HANDLE h : handles)
            ::CloseHandle(h);
    }
};

} // namespace

bool HostFs::openBelow(QFile *file, const QString &root, const QString &relative, bool *missing)
{
    if (missing)
        *missing = false;
    const QStringList parts = relative.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String("..")
            || part.contains(QLatin1Char('\\')) || part.contains(QLatin1Char(':')))
            return false;
    }
    HandleChain chain;
    QString path = QDir::toNativeSeparators(root);
    for (int i = -1; i < parts.size(); ++i) {
        if (i >= 0)
            path += QLatin1Char('\\') + parts.at(i);
        const bool last = i == parts.size() - 1;
        // FILE_FLAG_OPEN_REPARSE_POINT opens a link, junction or mount point
        // itself, so its attributes tell it apart; root is opened through
        // whatever it is.
        const DWORD flags =
            (last ? 0 : FILE_FLAG_BACKUP_SEMANTICS) | (i >= 0 ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
        const HANDLE h = ::CreateFileW(
            path.toStdWString().c_str(), last ? GENERIC_READ : FILE_READ_ATTRIBUTES,
            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, flags, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            if (missing)
                *missing = isMissing(::GetLastError());
            return false;
        }
        BY_HANDLE_FILE_INFORMATION info;
        const bool known = ::GetFileInformationByHandle(h, &info) != 0;
        const DWORD attributes = known ? info.dwFileAttributes : 0;
        const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        const bool reparse = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        if (!known || (i >= 0 && reparse) || directory == last
            || (last && ::GetFileType(h) != FILE_TYPE_DISK)) {
            ::CloseHandle(h);
            return false;
        }
        if (!last) {
            chain.handles.push_back(h);
            continue;
        }
        const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
        if (fd < 0) {
            ::CloseHandle(h);
            return false;
        }
        file->setFileName(root + QLatin1Char('/') + relative);
        if (!file->open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            ::_close(fd);
            return false;
        }
        return true;
    }
    return false;
}

HostFs::EntryKind HostFs::entryKind(const QString &path)
{
    const QFileInfo info(path);
    // A junction or mount point leads elsewhere as a link does.
    if (info.isSymLink() || info.isJunction())
        return EntryKind::Link;
    if (!info.exists())
        return EntryKind::Missing;
    if (info.isDir())
        return EntryKind::Directory;
    return info.isFile() ? EntryKind::File : EntryKind::Other;
}

bool HostFs::replaceFile(const QString &source, const QString &target)
{
    const std::wstring from = QDir::toNativeSeparators(source).toStdWString();
    const std::wstring to = QDir::toNativeSeparators(target).toStdWString();
    // Windows refuses to replace a file another handle holds open without
    // FILE_SHARE_DELETE (as a reader in another thread may, briefly); such a
    // refusal is tried again for a while before it counts.
    for (int attempt = 0;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return true;
        const DWORD error = ::GetLastError();
        if ((error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) || attempt >= 100)
            return false;
        ::Sleep(10);
    }
}

bool HostFs::makeHardLink(const QString &existing, const QString &link)
{
    const std::wstring from = QDir::toNativeSeparators(existing).toStdWString();
    const std::wstring to = QDir::toNativeSeparators(link).toStdWString();
    return ::CreateHardLinkW(to.c_str(), from.c_str(), nullptr) != 0;
}

bool HostFs::hostRejectsComponent(const QString &component)
{
    if (component.endsWith(QLatin1Char('.')) || component.endsWith(QLatin1Char(' ')))
        return true;
    for (const QChar c : component) {
        if (QStringLiteral("<>:\"|?*").contains(c))
            return true;
    }
    return isReservedName(component);
}

bool HostFs::syncFileToDisk(int fd)
{
    return fd < 0 || ::_commit(fd) == 0;
}

// NTFS journals its folder entries; there is no folder handle to flush.
bool HostFs::syncFolderToDisk(const QString &)
{
    return true;
}

} // namespace userdb
