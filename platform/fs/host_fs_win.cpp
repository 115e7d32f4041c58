#include "platform/fs/host_fs_p.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <io.h>
#include <windows.h>

namespace userdb {

// Windows has no open flag that refuses a link; the check before the open
// leaves a window in which the path could be swapped for one. The usb
// backend's callers also refuse links and junctions on the way, component
// by component.
bool HostFs::openNoFollow(QFile *file, const QString &path, QIODevice::OpenMode mode,
                          qint64 *modifiedSecs)
{
    const QFileInfo info(path);
    if (info.isSymLink() || info.isJunction())
        return false;
    if (info.exists() ? !info.isFile() : !(mode & QIODevice::WriteOnly))
        return false;
    file->setFileName(path);
    if (!file->open(mode))
        return false;
    if (modifiedSecs)
        *modifiedSecs = QFileInfo(path).lastModified().toSecsSinceEpoch();
    return true;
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
