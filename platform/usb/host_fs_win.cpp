/*
 * Opens files through plain QFile and recognizes path components that Windows would not take
 * literally.
 */
#include "platform/usb/host_fs_p.h"

#include <QtCore/QStringList>

namespace userdb {
namespace usb {

bool openNoFollow(QFile *file, const QString &path, QIODevice::OpenMode mode)
{
    // Windows has no open flag for this; the callers have already refused
    // links and junctions on the way, component by component.
    file->setFileName(path);
    return file->open(mode);
}

// An empty component passes each of the checks and is not rejected here.
bool hostRejectsComponent(const QString &component)
{
    static const QStringList reserved = {
        QStringLiteral("CON"),  QStringLiteral("PRN"),  QStringLiteral("AUX"),
        QStringLiteral("NUL"),  QStringLiteral("COM1"), QStringLiteral("COM2"),
        QStringLiteral("COM3"), QStringLiteral("COM4"), QStringLiteral("COM5"),
        QStringLiteral("COM6"), QStringLiteral("COM7"), QStringLiteral("COM8"),
        QStringLiteral("COM9"), QStringLiteral("LPT1"), QStringLiteral("LPT2"),
        QStringLiteral("LPT3"), QStringLiteral("LPT4"), QStringLiteral("LPT5"),
        QStringLiteral("LPT6"), QStringLiteral("LPT7"), QStringLiteral("LPT8"),
        QStringLiteral("LPT9"),
    };
    // Win32 drops trailing dots and spaces, so "a." would end up naming the same file as "a".
    if (component.endsWith(QLatin1Char('.')) || component.endsWith(QLatin1Char(' ')))
        return true;
    for (const QChar c : component) {
        if (QStringLiteral("<>\"|?*").contains(c))
            return true;
    }
    // A device name stays reserved with an extension, so only the part before the first dot
    // counts: "nul.tar.gz" gives "nul" and is rejected, while "console.txt" gives "console" and
    // passes.
    const QString stem = component.section(QLatin1Char('.'), 0, 0);
    return reserved.contains(stem, Qt::CaseInsensitive);
}

} // namespace usb
} // namespace userdb
