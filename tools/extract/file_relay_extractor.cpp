#include "file_relay_extractor.h"
#include "unpacker_charset.h"

#include "platform/categories_p.h"
#include "platform/fs/host_fs_p.h"
#include "platform/log.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>

#include <algorithm>

namespace {

const int kUnpackTimeoutMs = 10 * 60 * 1000;

// Renames every entry below dir whose name holds a control character to its
// host form (the one the backup way gives it too), the deepest first so
// that no rename moves a path still to come. A name already taken gets a
// number. False when an entry could not be renamed.
bool renameControlCharacters(const QString &dir)
{
    QStringList paths;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        paths.append(it.next());
    std::sort(paths.begin(), paths.end(), [](const QString &a, const QString &b) {
        return a.count(QLatin1Char('/')) > b.count(QLatin1Char('/'));
    });
    bool ok = true;
    for (const QString &path : qAsConst(paths)) {
        const QFileInfo info(path);
        bool changed = false;
        const QString name = userdb::HostFs::withoutControlCharacters(info.fileName(), &changed);
        if (!changed)
            continue;
        const QString folder = info.path() + QLatin1Char('/');
        QString target = folder + name;
        for (int n = 1; QFileInfo::exists(target) || QFileInfo(target).isSymLink(); ++n)
            target = folder + name + QLatin1Char('_') + QString::number(n);
        Log("EXTRACT", 1, "control characters in a device name replaced by '_': %s",
            path.mid(dir.size()).toLocal8Bit().constData());
        if (!QDir().rename(path, target)) {
            Log("EXTRACT", 2, "Can not rename %s", path.toLocal8Bit().constData());
            ok = false;
        }
    }
    return ok;
}

} // namespace

FileRelayExtractor::FileRelayExtractor(const QString &udid) : UserDatabaseService(udid) { }

EX_RET FileRelayExtractor::extract(const QString &outDir, const QString &workDir)
{
    m_failure.clear();
    if (!QDir().mkpath(workDir)) {
        Log("EXTRACT", 2, "Can not create the work folder");
        return EX_FAILED;
    }
    if (!downloadDatabases(workDir))
        return isStopRequested() ? EX_CANCELED : EX_FAILED;

    // The archive comes from the device: unpack it into a fresh folder with
    // an unpacker that refuses absolute paths, ".." and writes through links
    // (bsdtar does all three by default), never through a shell.
    const QString unpacked = QDir(workDir).filePath(QStringLiteral("unpacked"));
    QDir(unpacked).removeRecursively();
    if (!QDir().mkpath(unpacked))
        return EX_FAILED;
    const QString unpacker = QStandardPaths::findExecutable(QStringLiteral("bsdtar")).isEmpty()
        ? QStringLiteral("tar")
        : QStringLiteral("bsdtar");
    const QString archive = QDir(workDir).filePath(QStringLiteral("database.cpio.gz"));
    const QStringList arguments = QStringList {QStringLiteral("-x"),
                                               QStringLiteral("-f"),
                                               archive,
                                               QStringLiteral("-C"),
                                               unpacked,
                                               QStringLiteral("--no-same-owner")}
        + unpackerCharsetArguments();
    const int exitCode = exeExternalCmd(unpacker, arguments, kUnpackTimeoutMs, nullptr);
    if (isStopRequested())
        return EX_CANCELED;
    if (exitCode != 0) {
        // exeExternalCmd() answers -1 for a crash and -2 for a time-out.
        const QByteArray why = exitCode == -1 ? QByteArray("the unpacker ended abnormally")
            : exitCode == -2                  ? QByteArray("the unpacker did not finish in time")
                             : "the unpacker exited with code " + QByteArray::number(exitCode);
        Log("EXTRACT", 2, "Can not unpack the archive: %s", why.constData());
        m_failure = QStringLiteral("cannot unpack the device's archive: ") + QString::fromUtf8(why);
        return EX_FAILED;
    }

    // The archive names files as the device does; control characters in
    // them never reach the output tree.
    bool allCopied = renameControlCharacters(unpacked);
    for (const userdb::Category &category : userdb::Categories::All) {
        // The archive's names are relative: the device folder without its
        // leading "/".
        const QString source =
            QDir(unpacked).filePath(QString::fromLatin1(category.deviceFolder).mid(1));
        if (!QFileInfo(source).isDir())
            continue;
        const QString target = QDir(outDir).filePath(category.folderName());
        if (!copyDir(source, target))
            allCopied = false;
    }
    if (isStopRequested())
        return EX_CANCELED;
    // Nothing else reads the archive's databases before they are handed on
    // as the result: a damaged one fails the run by name.
    const QStringList damaged = damagedDatabases(outDir);
    for (const QString &database : damaged)
        Log("EXTRACT", 2, "A database from the device is damaged: %s",
            database.toLocal8Bit().constData());
    if (!damaged.isEmpty())
        m_failure = QStringLiteral("a database from the device is damaged: ") + damaged.first();
    else if (!allCopied)
        m_failure = QStringLiteral("not every file of the archive could be copied into the output");
    return allCopied && damaged.isEmpty() ? EX_SUCCESS : EX_FAILED;
}
