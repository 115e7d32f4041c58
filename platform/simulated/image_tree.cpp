#include "platform/simulated/image_tree_p.h"

#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>

#include <algorithm>

namespace userdb {

namespace {

QString joinDevicePath(const QString &dir, const QString &name)
{
    return dir == QLatin1String("/") ? QLatin1Char('/') + name : dir + QLatin1Char('/') + name;
}

} // namespace

ImageTreeWalker::ImageTreeWalker(const QString &rootDir, const QString &deviceDir, Order order,
                                 bool withDirectories)
    : m_order(order), m_withDirectories(withDirectories)
{
    // Every component from root/ down to the start must be a real directory,
    // or a link there would lead the walk out of the image.
    QString hostPath = rootDir;
    QString devicePath = QStringLiteral("/");
    if (!QFileInfo(hostPath).isDir())
        return;
    const QStringList parts = deviceDir.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return;
        hostPath += QLatin1Char('/') + part;
        devicePath = joinDevicePath(devicePath, part);
        const QFileInfo info(hostPath);
        if (info.isSymLink() || info.isJunction() || !info.isDir())
            return;
    }
    if (m_withDirectories && !parts.isEmpty()) {
        m_start = {devicePath, hostPath, true};
        m_pendingStart = true;
    }
    enter(devicePath, hostPath);
}

void ImageTreeWalker::enter(const QString &devicePath, const QString &hostPath)
{
    Level level;
    level.devicePath = devicePath;
    level.hostPath = hostPath;
    // NoSymLinks drops links; leaving out QDir::System drops devices, pipes
    // and sockets.
    QDirIterator it(hostPath,
                    QDir::Dirs | QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot
                        | QDir::NoSymLinks);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // Junctions are no links to QDir::NoSymLinks, but lead out all the same.
        if (info.isSymLink() || info.isJunction())
            continue;
        // Sorting a directory's names with "/" after each sub-directory's name
        // gives, depth first, exactly the order of the full device paths.
        const QString name = info.fileName();
        if (info.isDir())
            level.children.push_back({name, true, name + QLatin1Char('/')});
        else if (info.isFile())
            level.children.push_back({name, false, name});
    }
    const bool ascending = m_order == Order::Ascending;
    std::sort(level.children.begin(), level.children.end(),
              [ascending](const Child &a, const Child &b) {
                  const int cmp = a.sortKey.compare(b.sortKey);
                  return ascending ? cmp < 0 : cmp > 0;
              });
    m_stack.push_back(std::move(level));
}

bool ImageTreeWalker::next(Entry *entry)
{
    if (m_pendingStart) {
        m_pendingStart = false;
        *entry = m_start;
        return true;
    }
    while (!m_stack.empty()) {
        Level &level = m_stack.back();
        if (level.index >= level.children.size()) {
            m_stack.pop_back();
            continue;
        }
        const Child child = level.children[level.index++];
        Entry found {joinDevicePath(level.devicePath, child.name),
                     level.hostPath + QLatin1Char('/') + child.name, child.isDirectory};
        if (child.isDirectory) {
            enter(found.devicePath, found.hostPath);
            if (!m_withDirectories)
                continue;
        }
        *entry = std::move(found);
        return true;
    }
    return false;
}

} // namespace userdb
