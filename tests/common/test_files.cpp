/*
 * Reads, writes, lists, hashes and copies files for the tests, and locates real sample files where
 * they exist. Listings use paths relative to the folder asked for and come out sorted, so two
 * trees can be compared directly. Failures come back as a marker, false or an empty result,
 * leaving the test to decide what to do.
 */
#include "test_files.h"

#include "platform/backup/backup_format_p.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace fixture {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    // The marker keeps an unreadable file distinct from an empty one in comparisons.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

bool writeFile(const QString &path, const QByteArray &content)
{
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return false;
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

QStringList filesBelow(const QString &dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(dir).relativeFilePath(it.next()));
    files.sort();
    return files;
}

QMap<QString, QByteArray> treeOf(const QString &root)
{
    QMap<QString, QByteArray> tree;
    // Unlike filesBelow(), this asks for System entries too, so a broken link appears in the tree
    // with the unreadable marker as its content.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        tree.insert(QDir(root).relativeFilePath(path), readAll(path));
    }
    return tree;
}

QMap<QString, QByteArray> outputTreeOf(const QString &outDir)
{
    QMap<QString, QByteArray> tree = treeOf(outDir);
    for (auto it = tree.begin(); it != tree.end();)
        it = it.key().contains(QLatin1Char('/')) ? it + 1 : tree.erase(it);
    return tree;
}

bool copyTree(const QString &from, const QString &to)
{
    for (const QString &relative : filesBelow(from)) {
        const QString target = to + QLatin1Char('/') + relative;
        // QFile::copy() does not overwrite, so an existing target makes the copy fail. It also
        // carries over permissions, which are then reset so that copies of read-only files can be
        // changed.
        if (!QDir().mkpath(QFileInfo(target).absolutePath())
            || !QFile::copy(from + QLatin1Char('/') + relative, target)
            || !QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner))
            return false;
    }
    return true;
}

QByteArray sha1Of(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray();
    return hash.result();
}

QString fileId(const QString &domain, const QString &relativePath)
{
    return userdb::BackupFormat::fileId(domain, relativePath);
}

QString realSample(const QString &relative)
{
    const QString path = relative.isEmpty() ? QStringLiteral(USERDB_SHARED_SAMPLES)
                                            : QStringLiteral(USERDB_SHARED_SAMPLES "/") + relative;
    return QFileInfo::exists(path) ? path : QString();
}

QString realSampleCopy(const QString &relative, const QString &toFolder)
{
    const QString from = realSample(relative);
    const QString target = toFolder + QLatin1Char('/') + QFileInfo(relative).fileName();
    // An empty relative path resolves to the samples folder itself, which isFile() rejects. Only
    // the file name is kept, so a/b.db lands as b.db directly in toFolder.
    if (from.isEmpty() || !QFileInfo(from).isFile() || !QDir().mkpath(toFolder)
        || !QFile::copy(from, target)
        || !QFile::setPermissions(target, QFile::ReadOwner | QFile::WriteOwner))
        return QString();
    return target;
}

} // namespace fixture
