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

// Returns path made absolute with ".", ".." and links resolved as the file
// system would: each existing step is resolved before the next "..", and a
// part that does not exist yet is taken as written.
QString resolvedPath(const QString &path)
{
    const QString absolute = QDir::fromNativeSeparators(
        QFileInfo(path).isAbsolute() ? path : QDir::currentPath() + QLatin1Char('/') + path);
    const QStringList parts = absolute.split(QLatin1Char('/'));
    // "" on Unix, the drive ("C:") on Windows.
    QString resolved = parts.first();
    bool exists = true;
    for (int i = 1; i < parts.size(); ++i) {
        const QString &part = parts.at(i);
        if (part.isEmpty() || part == QLatin1String("."))
            continue;
        if (part == QLatin1String("..")) {
            const int slash = resolved.lastIndexOf(QLatin1Char('/'));
            if (slash >= 0)
                resolved.truncate(slash);
            continue;
        }
        resolved += QLatin1Char('/') + part;
        if (exists) {
            const QString canonical = QFileInfo(resolved).canonicalFilePath();
            if (canonical.isEmpty())
                exists = false;
            else
                resolved = canonical;
            // A root ("/", "C:/") keeps the separator the next part adds.
            if (resolved.endsWith(QLatin1Char('/')))
                resolved.chop(1);
        }
    }
    return resolved.isEmpty() || resolved.endsWith(QLatin1Char(':')) ? resolved + QLatin1Char('/')
                                                                     : resolved;
}

// Whether target is source itself or lies below it.
bool isSameOrInside(const QString &target, const QString &source)
{
    const QString t = resolvedPath(target);
    QString s = resolvedPath(source);
    if (t == s)
        return true;
    if (!s.endsWith(QLatin1Char('/')))
        s += QLatin1Char('/');
    return t.startsWith(s);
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
        if (entry.isSymLink() || entry.isJunction()) {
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
    const QString target = dstDir + QLatin1Char('/') + dstName;
    // Replacing a file with itself would remove it before the copy.
    if (isSameOrInside(target, srcFile)) {
        Log("DBSER", 2, "Not copying %s onto itself", srcFile.toLocal8Bit().constData());
        return false;
    }
    if (!QDir(dstDir).exists() && !QDir().mkpath(QFileInfo(dstDir).absoluteFilePath()))
        return false;
    return replaceFile(srcFile, target);
}

bool UserDatabaseService::copyDir(const QString &srcDir, const QString &dstDir)
{
    // A tree copied onto itself would replace each file by a copy of what
    // was just removed; one copied into itself would copy its own copy.
    if (!srcDir.isEmpty() && !dstDir.isEmpty() && isSameOrInside(dstDir, srcDir)) {
        Log("DBSER", 2, "Not copying the folder %s into itself (%s)",
            srcDir.toLocal8Bit().constData(), dstDir.toLocal8Bit().constData());
        return false;
    }
    return copyTree(srcDir, dstDir, d->m_bQuit) == TreeCopy::Done;
}
