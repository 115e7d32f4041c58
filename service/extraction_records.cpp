#include "service/extraction_records_p.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSaveFile>
#include <QtCore/QStandardPaths>

namespace userdb {

namespace {

const char CompletionFileName[] = ".userdb-complete.json";

// Whether the JSON object in path names udid.
bool namesDevice(const QString &path, const QString &udid)
{
    QFile file(path);
    // A record is a few hundred bytes; anything larger is not one.
    if (!file.open(QIODevice::ReadOnly) || file.size() > 64 * 1024)
        return false;
    const QJsonObject object = QJsonDocument::fromJson(file.readAll()).object();
    return object.value(QLatin1String("udid")).toString() == udid;
}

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
        || (durable && !syncFileToDisk(file.handle()))) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        file.cancelWriting();
        return false;
    }
    if (!file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    if (durable && !syncFolderToDisk(dir)) {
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
    if (durable && !syncFolderToDisk(QFileInfo(path).absolutePath())) {
        *error = QStringLiteral("cannot flush %1 to disk").arg(QFileInfo(path).absolutePath());
        return false;
    }
    return true;
}

QJsonObject recordOf(const QString &udid, const char *timeKey)
{
    return QJsonObject {
        {QStringLiteral("udid"), udid},
        {QLatin1String(timeKey), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
    };
}

} // namespace

CompletionRecord::CompletionRecord(const QString &dstDir, const QString &udid)
    : m_path(dstDir + QLatin1Char('/') + QLatin1String(CompletionFileName)), m_udid(udid)
{ }

bool CompletionRecord::isPresent() const
{
    return namesDevice(m_path, m_udid);
}

bool CompletionRecord::write(QString *error) const
{
    return writeRecord(m_path, recordOf(m_udid, "completedAt"), false, error);
}

bool CompletionRecord::remove(QString *error) const
{
    return removeRecord(m_path, false, error);
}

RemovedPasswordRecord::RemovedPasswordRecord(const QString &udid) : m_udid(udid)
{
    // The UDID comes from the caller and may hold anything; its hash makes a
    // file name on every system.
    const QByteArray id = QCryptographicHash::hash(udid.toUtf8(), QCryptographicHash::Sha1).toHex();
    m_path = stateDir() + QLatin1String("/removed-backup-password-") + QLatin1String(id)
        + QLatin1String(".json");
}

QString RemovedPasswordRecord::stateDir()
{
    const QString overridden = qEnvironmentVariable("USERDB_STATE_DIR");
    if (!overridden.isEmpty())
        return QDir::cleanPath(overridden);
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QLatin1String("/userdb");
}

bool RemovedPasswordRecord::isPresent() const
{
    // A record that cannot be read still says the device may be left
    // unencrypted; only one naming another device (a hash collision) is not
    // this device's.
    if (!QFileInfo::exists(m_path))
        return false;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return true;
    const QJsonObject object = QJsonDocument::fromJson(file.read(64 * 1024)).object();
    const QJsonValue udid = object.value(QLatin1String("udid"));
    return !udid.isString() || udid.toString() == m_udid;
}

bool RemovedPasswordRecord::write(QString *error) const
{
    return writeRecord(m_path, recordOf(m_udid, "removedAt"), true, error);
}

bool RemovedPasswordRecord::remove(QString *error) const
{
    return removeRecord(m_path, true, error);
}

} // namespace userdb
