#include "service/extraction_records_p.h"

#include "platform/fs/host_fs_p.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSaveFile>
#include <QtCore/QStandardPaths>

namespace userdb {

namespace {

const char CompletionFileName[] = ".userdb-complete.json";
const char WantedFilesOnlyFileName[] = ".userdb-wanted-files-only.json";

// Writes a small JSON object at path by way of a temporary, renamed into
// place; with durable, the file and then its folder are flushed to disk.
bool writeRecord(const QString &path, const QJsonObject &object, bool durable, QString *error)
{
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir)) {
        *error = QStringLiteral("cannot create %1").arg(dir);
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray bytes = QJsonDocument(object).toJson();
    if (file.write(bytes) != bytes.size() || !file.flush()
        || (durable && !HostFs::syncFileToDisk(file.handle()))) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    if (durable && !HostFs::syncFolderToDisk(dir)) {
        *error = QStringLiteral("cannot flush %1 to disk").arg(dir);
        return false;
    }
    return true;
}

bool removeRecord(const QString &path, bool durable, QString *error)
{
    QFile file(path);
    if (!file.exists())
        return true;
    if (!file.remove()) {
        *error = QStringLiteral("cannot remove %1: %2").arg(path, file.errorString());
        return false;
    }
    if (durable && !HostFs::syncFolderToDisk(QFileInfo(path).absolutePath())) {
        *error = QStringLiteral("cannot flush %1 to disk").arg(QFileInfo(path).absolutePath());
        return false;
    }
    return true;
}

// Returns every regular file of the output tree below dir, each with its
// size, keyed by its path relative to dir. The tree is the categories'
// folders: a file at the top is no result but a record or a host's lock
// (userdb-extract's, whose size changes with the process that holds it).
QJsonObject filesBelow(const QString &dir)
{
    QJsonObject files;
    const QDir base(dir);
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = base.relativeFilePath(it.next());
        if (name.contains(QLatin1Char('/')) && !it.fileInfo().isSymLink())
            files.insert(name, double(it.fileInfo().size()));
    }
    return files;
}

// Whether every file a completion record lists is still below dir with the
// size it had when the record was written.
bool filesAreIntact(const QString &dir, const QJsonValue &listed)
{
    if (!listed.isObject())
        return false;
    const QJsonObject files = listed.toObject();
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        const QFileInfo info(dir + QLatin1Char('/') + it.key());
        if (!info.isFile() || info.isSymLink() || double(info.size()) != it.value().toDouble(-1))
            return false;
    }
    return true;
}

} // namespace

ExtractionRecord::ExtractionRecord(const QString &path, const QString &udid, bool durable,
                                   const char *stampKey)
    : m_path(path), m_udid(udid), m_durable(durable), m_stampKey(stampKey)
{ }

ExtractionRecord ExtractionRecord::completion(const QString &dstDir, const QString &udid)
{
    return ExtractionRecord(dstDir + QLatin1Char('/') + QLatin1String(CompletionFileName), udid,
                            false, "completedAt");
}

ExtractionRecord ExtractionRecord::removedPassword(const QString &udid)
{
    // The UDID comes from the caller and may hold anything; its hash makes a
    // file name on every system.
    const QByteArray id = QCryptographicHash::hash(udid.toUtf8(), QCryptographicHash::Sha1).toHex();
    return ExtractionRecord(stateDir() + QLatin1String("/removed-backup-password-")
                                + QLatin1String(id) + QLatin1String(".json"),
                            udid, true, "removedAt");
}

ExtractionRecord ExtractionRecord::wantedFilesOnly(const QString &backupDir, const QString &udid)
{
    return ExtractionRecord(backupDir + QLatin1Char('/') + udid + QLatin1Char('/')
                                + QLatin1String(WantedFilesOnlyFileName),
                            udid, true, "keptWantedFilesOnlyAt");
}

QString ExtractionRecord::stateDir()
{
    const QString overridden = qEnvironmentVariable("USERDB_STATE_DIR");
    if (!overridden.isEmpty())
        return QDir::cleanPath(overridden);
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QLatin1String("/userdb");
}

namespace {

QJsonObject readRecord(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    // A record lists at most the output tree's files; anything far larger
    // is not one.
    return QJsonDocument::fromJson(file.read(64 * 1024 * 1024)).object();
}

} // namespace

QJsonObject ExtractionRecord::contents() const
{
    const QJsonObject object = readRecord(m_path);
    return object.value(QLatin1String("udid")).toString() == m_udid ? object : QJsonObject();
}

bool ExtractionRecord::isPresent() const
{
    if (!QFileInfo::exists(m_path))
        return false;
    const QJsonObject object = readRecord(m_path);
    const QJsonValue udid = object.value(QLatin1String("udid"));
    if (!udid.isString())
        return m_durable;
    if (udid.toString() != m_udid)
        return false;
    // A result whose files were removed or cut short since is no result.
    return m_durable
        || filesAreIntact(QFileInfo(m_path).absolutePath(), object.value(QLatin1String("files")));
}

bool ExtractionRecord::write(QString *error, const QJsonObject &details) const
{
    QJsonObject object = details;
    const QJsonObject common {
        {QStringLiteral("udid"), m_udid},
        {QLatin1String(m_stampKey), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
    };
    for (auto it = common.begin(); it != common.end(); ++it)
        object.insert(it.key(), it.value());
    if (!m_durable)
        object.insert(QStringLiteral("files"), filesBelow(QFileInfo(m_path).absolutePath()));
    return writeRecord(m_path, object, m_durable, error);
}

bool ExtractionRecord::remove(QString *error) const
{
    return removeRecord(m_path, m_durable, error);
}

} // namespace userdb
