#include "service/user_database_service.h"
#include "service/user_database_service_p.h"

#include "platform/log.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <atomic>
#include <climits>

namespace {

enum class TreeCopy {
    Done,
    // Every entry was visited, but at least one file did not arrive.
    FilesFailed,
    // The destination could not be made, or a stop came before the start.
    Aborted,
};

// Replaces whatever file is at target with a copy of source.
bool replaceFile(const QString &source, const QString &target)
{
    QFile::remove(target);
    return QFile::copy(source, target);
}

TreeCopy copyTree(const QString &srcDir, const QString &dstDir, const std::atomic<bool> &quit)
{
    if (quit.load())
        return TreeCopy::Aborted;
    // A source that is not there would otherwise copy nothing and succeed;
    // an empty destination would put the tree at the file-system root.
    if (!QFileInfo(srcDir).isDir() || dstDir.isEmpty())
        return TreeCopy::Aborted;
    if (!QDir(dstDir).exists() && !QDir().mkdir(QFileInfo(dstDir).absoluteFilePath()))
        return TreeCopy::Aborted;

    // The default listing: files and folders, hidden and system entries left
    // out, sorted by name ignoring case.
    const QFileInfoList entries = QDir(srcDir).entryInfoList();
    TreeCopy result = TreeCopy::Done;
    for (const QFileInfo &entry : entries) {
        if (quit.load())
            break;
        const QString name = entry.fileName();
        if (name == QLatin1String(".") || name == QLatin1String(".."))
            continue;
        // A tree unpacked from a device archive may hold links to anywhere
        // on this computer, or to its own parent; neither is followed.
        if (entry.isSymLink()) {
            Log("DBSER", 1, "Skip symbolic link: %s", entry.filePath().toLocal8Bit().constData());
            continue;
        }
        const QString target = dstDir + QLatin1Char('/') + name;
        if (entry.isDir()) {
            const TreeCopy sub = copyTree(entry.filePath(), target, quit);
            if (sub == TreeCopy::Aborted)
                return TreeCopy::Aborted;
            if (sub == TreeCopy::FilesFailed)
                result = TreeCopy::FilesFailed;
        } else if (!replaceFile(entry.filePath(), target)) {
            result = TreeCopy::FilesFailed;
        }
    }
    return result;
}

} // namespace

bool UserDatabaseService::copy2Dir(const QString &srcFile, const QString &dstDir,
                                   const QString &dstName)
{
    const qint64 size = QFileInfo(srcFile).size();
    Log("DBSER", 0, "source file size: %d", int(qMin<qint64>(size, INT_MAX)));
    if (d->m_bQuit.load())
        return true;
    // An empty folder would make the target "/dstName".
    if (dstDir.isEmpty() || dstName.isEmpty())
        return false;
    if (!QDir(dstDir).exists() && !QDir().mkpath(QFileInfo(dstDir).absoluteFilePath()))
        return false;
    return replaceFile(srcFile, dstDir + QLatin1Char('/') + dstName);
}

bool UserDatabaseService::copyDir(const QString &srcDir, const QString &dstDir)
{
    return copyTree(srcDir, dstDir, d->m_bQuit) == TreeCopy::Done;
}
