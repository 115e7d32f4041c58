#include "file_relay_extractor.h"
#include "unpacker_charset.h"

#include "platform/log.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>

namespace {

struct CategoryFolder
{
    const char *category;
    const char *deviceFolder;
};

const CategoryFolder kFolders[] = {
    {"AddressBook", "var/mobile/Library/AddressBook"},
    {"SMS", "var/mobile/Library/SMS"},
    {"Notes", "var/mobile/Library/Notes"},
};

const int kUnpackTimeoutMs = 10 * 60 * 1000;

} // namespace

FileRelayExtractor::FileRelayExtractor(const QString &udid) : UserDatabaseService(udid) { }

EX_RET FileRelayExtractor::extract(const QString &outDir, const QString &workDir)
{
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
        Log("EXTRACT", 2, "Can not unpack the archive: %d", exitCode);
        return EX_FAILED;
    }

    bool allCopied = true;
    for (const CategoryFolder &folder : kFolders) {
        const QString source = QDir(unpacked).filePath(QLatin1String(folder.deviceFolder));
        if (!QFileInfo(source).isDir())
            continue;
        const QString target = QDir(outDir).filePath(QLatin1String(folder.category));
        if (!copyDir(source, target))
            allCopied = false;
    }
    if (isStopRequested())
        return EX_CANCELED;
    return allCopied ? EX_SUCCESS : EX_FAILED;
}
