#ifndef USERDB_TESTS_SAMPLE_DEVICE_FIXTURE_H
#define USERDB_TESTS_SAMPLE_DEVICE_FIXTURE_H

// A small generated simulated device for tests that extract through the real
// device interface, with helpers to compare what an extraction produced with
// what the device holds.

#include "log_capture.h"
#include "platform/log.h"
#include "platform/simulated/simulated_device.h"
#include "tools/sample_device/sample_device.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QPair>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QThread>

#include <functional>
#include <mutex>

// Registered under its UDID while it lives.
class SampleDevice
{
public:
    // A few files of every kind: enough to show every category and the SMS
    // attachments, small enough to keep tests fast.
    static userdb::SampleDeviceOptions smallOptions(const QString &password = QString())
    {
        userdb::SampleDeviceOptions options;
        options.contacts = 3;
        options.messages = 8;
        options.attachments = 3;
        options.notes = 2;
        options.fillerFiles = 3;
        options.fillerBytes = 3000;
        options.password = password;
        return options;
    }

    SampleDevice(const QString &udid, const QString &imageDir,
                 const userdb::SampleDeviceOptions &options)
        : m_udid(udid), m_imageDir(imageDir)
    {
        if (!userdb::makeSampleDevice(imageDir, options, &m_error))
            return;
        if (!userdb::registerSimulatedDevice(udid, imageDir))
            m_error = QStringLiteral("cannot register ") + udid;
    }
    ~SampleDevice() { userdb::unregisterSimulatedDevice(m_udid); }

    bool isValid() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    QString udid() const { return m_udid; }
    QString imageDir() const { return m_imageDir; }
    QString rootPath() const { return m_imageDir + QLatin1String("/root"); }
    QString deviceJsonPath() const { return m_imageDir + QLatin1String("/device.json"); }

    QJsonObject deviceJson() const
    {
        QFile file(deviceJsonPath());
        if (!file.open(QIODevice::ReadOnly))
            return QJsonObject();
        return QJsonDocument::fromJson(file.readAll()).object();
    }

    // Replaces the fault settings; a session opened afterwards obeys them.
    bool setFaults(const QJsonObject &faults)
    {
        QJsonObject object = deviceJson();
        if (object.isEmpty())
            return false;
        object.insert(QLatin1String("faults"), faults);
        QFile file(deviceJsonPath());
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && file.write(QJsonDocument(object).toJson()) > 0;
    }

    // Whether the device's backups are now encrypted with exactly password
    // (an empty password: not encrypted), judged from the salted hash that
    // device.json keeps.
    bool hasBackupPassword(const QString &password) const
    {
        const QJsonValue state = deviceJson().value(QLatin1String("backupPassword"));
        if (state.isNull() || state.isUndefined())
            return password.isEmpty();
        const QByteArray salt =
            QByteArray::fromHex(state[QLatin1String("salt")].toString().toLatin1());
        const QByteArray sha =
            QByteArray::fromHex(state[QLatin1String("sha256")].toString().toLatin1());
        return !password.isEmpty() && !salt.isEmpty()
            && QCryptographicHash::hash(salt + password.toUtf8(), QCryptographicHash::Sha256)
            == sha;
    }

private:
    Q_DISABLE_COPY(SampleDevice)
    QString m_udid;
    QString m_imageDir;
    QString m_error;
};

namespace fixture {

// Relative paths of the regular files below dir.
inline QStringList filesBelow(const QString &dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(QDir(dir).relativeFilePath(it.next()));
    files.sort();
    return files;
}

inline QByteArray fileContents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline QByteArray sha1Of(const QString &path)
{
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha1);
    if (!file.open(QIODevice::ReadOnly) || !hash.addData(&file))
        return QByteArray();
    return hash.result();
}

// The device folder of each category, below the image root.
inline QList<QPair<QString, QString>> categoryFolders()
{
    return {{QStringLiteral("AddressBook"), QStringLiteral("var/mobile/Library/AddressBook")},
            {QStringLiteral("SMS"), QStringLiteral("var/mobile/Library/SMS")},
            {QStringLiteral("Notes"), QStringLiteral("var/mobile/Library/Notes")}};
}

// Empty when every file of the three categories on the device is in the
// output tree, byte for byte, and nothing else is; otherwise what differs.
// The modern notes store of the image, which joins the legacy one in the
// notes folder: its files on the device by their names in the output tree.
inline QHash<QString, QString> noteStoreFiles(const QString &imageRoot)
{
    QHash<QString, QString> files;
    const QString container =
        imageRoot + QLatin1String("/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes/");
    for (const char *name : {"NoteStore.sqlite", "NoteStore.sqlite-wal", "NoteStore.sqlite-shm"}) {
        if (QFileInfo::exists(container + QLatin1String(name)))
            files.insert(QLatin1String(name), container + QLatin1String(name));
    }
    return files;
}

inline QString compareOutputTree(const QString &imageRoot, const QString &dstDir)
{
    for (const auto &category : categoryFolders()) {
        const QString deviceDir = imageRoot + QLatin1Char('/') + category.second;
        const QString outDir = dstDir + QLatin1Char('/') + category.first;
        QHash<QString, QString> sources;
        for (const QString &file : filesBelow(deviceDir))
            sources.insert(file, deviceDir + QLatin1Char('/') + file);
        if (category.first == QLatin1String("Notes")) {
            const QHash<QString, QString> store = noteStoreFiles(imageRoot);
            for (auto it = store.cbegin(); it != store.cend(); ++it)
                sources.insert(it.key(), it.value());
        }
        QStringList expected = sources.keys();
        expected.sort();
        if (expected.isEmpty())
            return QStringLiteral("the image has no %1 files").arg(category.first);
        const QStringList got = filesBelow(outDir);
        if (got != expected)
            return QStringLiteral("%1: expected %2, got %3")
                .arg(category.first, expected.join(QLatin1Char(' ')), got.join(QLatin1Char(' ')));
        for (const QString &file : expected) {
            if (fileContents(sources.value(file)) != fileContents(outDir + QLatin1Char('/') + file))
                return QStringLiteral("%1/%2 differs").arg(category.first, file);
        }
    }
    return QString();
}

// Empty when the backup folder holds the contents of every file of the
// device, whatever the backup named them; otherwise the first one missing.
inline QString checkBackupHoldsEveryFile(const QString &imageRoot, const QString &backupDir)
{
    QHash<QByteArray, int> stored;
    for (const QString &file : filesBelow(backupDir))
        ++stored[sha1Of(backupDir + QLatin1Char('/') + file)];
    const QStringList deviceFiles = filesBelow(imageRoot);
    if (deviceFiles.isEmpty())
        return QStringLiteral("the image is empty");
    for (const QString &file : deviceFiles) {
        int &count = stored[sha1Of(imageRoot + QLatin1Char('/') + file)];
        if (count == 0)
            return file + QStringLiteral(" is not in the backup");
        --count;
    }
    return QString();
}

// The first file below dir whose bytes contain needle, or empty.
inline QString fileContaining(const QString &dir, const QByteArray &needle)
{
    for (const QString &file : filesBelow(dir)) {
        if (fileContents(dir + QLatin1Char('/') + file).contains(needle))
            return file;
    }
    return QString();
}

} // namespace fixture

namespace fixture {

// A line the receiver writes for every file a backup delivers.
inline bool isCheckFile(const LogCapture::Line &line)
{
    return line.tag == QLatin1String("BAKSER")
        && line.text.startsWith(QLatin1String("Check file: "));
}

// How many unbroken runs of one thread the backups' file lines form; the
// threads that wrote them go into threads. As many runs as backups, each on
// its own thread, means no two backups overlapped.
inline int backupRuns(const QList<LogCapture::Line> &lines, QSet<Qt::HANDLE> *threads)
{
    int runs = 0;
    Qt::HANDLE current = nullptr;
    for (const LogCapture::Line &line : lines) {
        if (!isCheckFile(line) || line.thread == current)
            continue;
        current = line.thread;
        threads->insert(current);
        ++runs;
    }
    return runs;
}

} // namespace fixture

#endif // USERDB_TESTS_SAMPLE_DEVICE_FIXTURE_H
