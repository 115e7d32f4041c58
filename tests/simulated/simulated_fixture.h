#ifndef USERDB_TESTS_SIMULATED_FIXTURE_H
#define USERDB_TESTS_SIMULATED_FIXTURE_H

// Helpers for the simulated device tests: images, device.json edits, and a
// backup callback that writes what it is given and records the calls.

#include "platform/device_service.h"
#include "tools/sample_device/sample_device.h"
#include "platform/simulated/simulated_device.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QMap>
#include <QtCore/QSaveFile>
#include <QtCore/QStringList>
#include <QtCore/QUuid>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace fixture {

// Small enough to be quick, large enough that one file spans several chunks.
inline userdb::SampleDeviceOptions smallDevice()
{
    userdb::SampleDeviceOptions o;
    o.contacts = 12;
    o.messages = 40;
    o.attachments = 8;
    o.notes = 4;
    o.fillerFiles = 30;
    o.fillerBytes = 300 * 1024;
    o.bigFileBytes = 200 * 1024 + 123;
    o.seed = 42;
    return o;
}

// A fresh UDID for one test, so registrations of tests never meet.
inline QString newUdid()
{
    return QStringLiteral("sim-") + QUuid::createUuid().toString(QUuid::Id128);
}

inline QString makeImage(const QString &folder,
                         const userdb::SampleDeviceOptions &options = smallDevice())
{
    QString error;
    if (!userdb::makeSampleDevice(folder, options, &error))
        qFatal("cannot make a sample device: %s", qPrintable(error));
    return folder;
}

inline QJsonObject readDeviceJson(const QString &image)
{
    QFile file(image + QLatin1String("/device.json"));
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
}

inline void writeDeviceJsonText(const QString &image, const QByteArray &text)
{
    QSaveFile file(image + QLatin1String("/device.json"));
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        qFatal("cannot write device.json");
}

// Sets the given keys of device.json, keeping the others.
inline void patchDeviceJson(const QString &image, const QJsonObject &patch)
{
    QJsonObject object = readDeviceJson(image);
    for (auto it = patch.begin(); it != patch.end(); ++it)
        object.insert(it.key(), it.value());
    writeDeviceJsonText(image, QJsonDocument(object).toJson());
}

inline void setFaults(const QString &image, const QJsonObject &faults)
{
    patchDeviceJson(image, {{QStringLiteral("faults"), faults}});
}

// Every regular file of the image's root/ (no links), by device path.
inline QMap<QString, QByteArray> deviceFiles(const QString &image, const QString &below = QString())
{
    const QString root = image + QLatin1String("/root");
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileInfo().isSymLink() || !it.fileInfo().isFile())
            continue;
        const QString devicePath = path.mid(root.size());
        if (!below.isEmpty() && !devicePath.startsWith(below))
            continue;
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            files.insert(devicePath, file.readAll());
    }
    return files;
}

// The name a device backup stores a file under, worked out independently
// of the library.
inline QString fileId(const QString &domain, const QString &relativePath)
{
    return QString::fromLatin1(
        QCryptographicHash::hash((domain + QLatin1Char('-') + relativePath).toUtf8(),
                                 QCryptographicHash::Sha1)
            .toHex());
}

// Writes each file to the local path it is given, as a receiver would, and
// records every call.
class RecordingCallback : public DeviceBackupService::BackupCallback
{
public:
    struct File
    {
        QString devicePath;
        QString localPath;
        int beginAnswer = 0;
        int chunks = 0;
        int largestChunk = 0;
        bool ended = false;
    };

    std::function<int(const QString &devicePath)> beginAnswer;
    std::function<void(const File &file)> onData; // after each chunk is written
    std::atomic<int> begins {0};

    int onFileBegin(const QString &devicePath, const QString &localPath) override
    {
        File f;
        f.devicePath = devicePath;
        f.localPath = localPath;
        f.beginAnswer = beginAnswer ? beginAnswer(devicePath) : 0;
        if (f.beginAnswer == 0) {
            m_out.setFileName(localPath);
            if (!m_out.open(QIODevice::WriteOnly))
                f.beginAnswer = 1;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_files.push_back(f);
        }
        begins.fetch_add(1);
        return f.beginAnswer;
    }
    int onFileData(const char *data, int length) override
    {
        const qint64 written = m_out.write(data, length);
        File snapshot;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            File &f = m_files.back();
            ++f.chunks;
            f.largestChunk = qMax(f.largestChunk, length);
            snapshot = f;
        }
        if (onData)
            onData(snapshot);
        return int(written);
    }
    int onFileEnd() override
    {
        m_out.close();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_files.back().ended = true;
        return 0;
    }

    std::vector<File> files() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_files;
    }
    QStringList devicePaths() const
    {
        QStringList paths;
        for (const File &f : files())
            paths.append(f.devicePath);
        return paths;
    }

private:
    QFile m_out;
    mutable std::mutex m_mutex; // guards m_files
    std::vector<File> m_files;
};

// Registers an image under a fresh UDID for one test's lifetime.
class RegisteredDevice
{
public:
    explicit RegisteredDevice(const QString &image) : m_udid(newUdid())
    {
        if (!userdb::registerSimulatedDevice(m_udid, image))
            qFatal("cannot register a simulated device");
    }
    ~RegisteredDevice() { userdb::unregisterSimulatedDevice(m_udid); }
    const QString &udid() const { return m_udid; }
    QByteArray utf8() const { return m_udid.toUtf8(); }

private:
    Q_DISABLE_COPY(RegisteredDevice)
    QString m_udid;
};

} // namespace fixture

#endif // USERDB_TESTS_SIMULATED_FIXTURE_H
