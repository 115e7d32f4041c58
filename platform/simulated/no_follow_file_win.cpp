#include "platform/simulated/no_follow_file_p.h"

#include <QtCore/QFileInfo>

namespace userdb {

// Windows has no O_NOFOLLOW; the check before the open leaves a window in
// which the path could be swapped for a link. Untested on Windows.
bool openRegularFileNoFollow(const QString &path, QFile *file, qint64 *modifiedSecs)
{
    const QFileInfo info(path);
    if (info.isSymLink() || info.isJunction() || !info.isFile())
        return false;
    file->setFileName(path);
    if (!file->open(QIODevice::ReadOnly))
        return false;
    if (modifiedSecs)
        *modifiedSecs = info.lastModified().toSecsSinceEpoch();
    return true;
}

} // namespace userdb
