/*
 * Offers folders on disk as simulated devices, found by UDID either in a registry filled at run
 * time or among the sub-folders of a folder that an environment variable names. One process-wide
 * backend holds the registry, and the free functions at the end forward to it. Listing, measuring
 * and opening a device each load device.json anew, so edits to it count from the next call.
 * Opening turns the loaded image into a backup or file relay session unless a fault knob refuses
 * it.
 */
#include "platform/device_backend_p.h"
#include "platform/log.h"
#include "platform/simulated/backup_session_p.h"
#include "platform/simulated/device_image_p.h"
#include "platform/simulated/file_relay_session_p.h"
#include "platform/simulated/simulated_device.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>

#include <mutex>

namespace userdb {

namespace {

const char Tag[] = "SIMDEV";
const char DevicesVariable[] = "USERDB_SIMULATED_DEVICES";
constexpr int MaxUdidLength = 128;

// A UDID becomes a path component of the image and of the backup folder.
bool isUsableUdid(const QString &udid)
{
    // Two dots in a row are refused anywhere, so a..b fails as well, while a single dot inside a
    // name, as in a.b, passes.
    if (udid.isEmpty() || udid.size() > MaxUdidLength || udid == QLatin1String(".")
        || udid.contains(QLatin1String("..")))
        return false;
    for (const QChar c : udid) {
        // A separator would split the path component. The category test adds the control
        // characters 0x80 to 0x9f to those compared by value.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QLatin1Char('/')
            || c == QLatin1Char('\\') || c == QLatin1Char(':')
            || c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

class SimulatedDeviceBackend final : public DeviceBackend
{
public:
    QString name() const override { return QStringLiteral("simulated"); }
    bool servesDevice(const QString &udid) const override { return !imageFolder(udid).isEmpty(); }
    QList<DeviceInfo> devices() const override;
    qint64 usedBytes(const QString &udid) const override;
    std::unique_ptr<ServiceSession> open(const QString &udid, DeviceService::Kind kind,
                                         int *error) override;

    bool registerDevice(const QString &udid, const QString &folder);
    bool unregisterDevice(const QString &udid);

private:
    // Registered devices first, then the sub-folders of the environment's
    // folder; empty when udid is neither.
    QString imageFolder(const QString &udid) const;
    QMap<QString, QString> registered() const;

    mutable std::mutex m_mutex; // guards m_registered
    QMap<QString, QString> m_registered;
};

SimulatedDeviceBackend &backend()
{
    // Built on the first call, which C++ makes thread-safe, and shared by all the entry points
    // below.
    static SimulatedDeviceBackend instance;
    return instance;
}

QString environmentFolder()
{
    return qEnvironmentVariable(DevicesVariable);
}

QMap<QString, QString> SimulatedDeviceBackend::registered() const
{
    // The caller gets its own copy, so devices() can go through it and read files without holding
    // the lock.
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_registered;
}

QString SimulatedDeviceBackend::imageFolder(const QString &udid) const
{
    if (!isUsableUdid(udid))
        return QString();
    {
        // The lock covers the map lookup alone and is released before the disk is touched below. A
        // registered folder wins over the environment's and is returned without checking that it
        // still exists.
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_registered.constFind(udid);
        if (it != m_registered.cend())
            return it.value();
    }
    const QString base = environmentFolder();
    if (base.isEmpty())
        return QString();
    const QString folder = base + QLatin1Char('/') + udid;
    return QFileInfo(folder).isDir() ? folder : QString();
}

qint64 SimulatedDeviceBackend::usedBytes(const QString &udid) const
{
    const QString folder = imageFolder(udid);
    SimulatedDeviceImage image(udid, folder);
    QString error;
    // The empty folder is tested first so that load() never runs on it. -1 stands for unknown,
    // whereas an image without files or a claim gives 0.
    if (folder.isEmpty() || !image.load(&error))
        return -1;
    if (image.settings().usedBytes)
        return *image.settings().usedBytes;
    qint64 total = 0;
    // Links are neither counted nor followed; two files of 10 and 4096 bytes give 4106.
    QDirIterator it(image.rootPath(), QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        total += it.fileInfo().size();
    }
    return total;
}

QList<DeviceInfo> SimulatedDeviceBackend::devices() const
{
    QMap<QString, QString> all;
    const QString base = environmentFolder();
    if (!base.isEmpty()) {
        const QStringList names =
            QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
        for (const QString &name : names) {
            if (isUsableUdid(name))
                all.insert(name, base + QLatin1Char('/') + name);
        }
    }
    // Registered devices are inserted last, so they replace a sub-folder with the same UDID, the
    // precedence imageFolder() has too. The map also leaves the list sorted by UDID.
    const QMap<QString, QString> own = registered();
    for (auto it = own.cbegin(); it != own.cend(); ++it)
        all.insert(it.key(), it.value());

    QList<DeviceInfo> list;
    for (auto it = all.cbegin(); it != all.cend(); ++it) {
        SimulatedDeviceImage image(it.key(), it.value());
        QString error;
        // A folder without a readable device.json is no device to offer.
        if (!image.load(&error))
            continue;
        list.append({it.key(), image.settings().name, image.settings().productVersion, name()});
    }
    return list;
}

// *error starts as DeviceNotFound, for a UDID without a folder, and is overwritten on every later
// exit; a null result always comes with a code other than DeviceOk.
std::unique_ptr<ServiceSession> SimulatedDeviceBackend::open(const QString &udid,
                                                             DeviceService::Kind kind, int *error)
{
    *error = DeviceNotFound;
    const QString folder = imageFolder(udid);
    if (folder.isEmpty())
        return nullptr;
    const QByteArray id = udid.toLocal8Bit();
    SimulatedDeviceImage image(udid, folder);
    QString reason;
    if (!image.load(&reason)) {
        Log(Tag, 2, "Simulated device %s: cannot connect: %s", id.constData(),
            reason.toLocal8Bit().constData());
        *error = DeviceConnectFailed;
        return nullptr;
    }
    const SimulatedDeviceFaults &faults = image.settings().faults;
    if (kind == DeviceService::Kind::Backup) {
        if (faults.backupConnect) {
            Log(Tag, 1, "Simulated device %s: backup service refused (backupConnect fault)",
                id.constData());
            *error = DeviceConnectFailed;
            return nullptr;
        }
        *error = DeviceOk;
        return std::make_unique<SimulatedBackupSession>(image);
    }
    // Every kind other than Backup ends up here and is served as file relay.
    if (faults.fileRelayConnect) {
        Log(Tag, 1, "Simulated device %s: file relay service refused (fileRelayConnect fault)",
            id.constData());
        *error = DeviceConnectFailed;
        return nullptr;
    }
    *error = DeviceOk;
    // The session holds its own copy of the image, so it can outlive the local one and keeps the
    // settings loaded here.
    return std::make_unique<SimulatedFileRelaySession>(image);
}

bool SimulatedDeviceBackend::registerDevice(const QString &udid, const QString &folder)
{
    if (!isUsableUdid(udid) || folder.isEmpty() || !QFileInfo(folder).isDir())
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    // The absolute path keeps the entry valid if the working directory changes later. Registering
    // a UDID again replaces its folder. device.json is not looked at here: without a readable one,
    // devices() leaves the device out and open() fails with DeviceConnectFailed.
    m_registered.insert(udid, QFileInfo(folder).absoluteFilePath());
    return true;
}

bool SimulatedDeviceBackend::unregisterDevice(const QString &udid)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // False when the UDID was not registered. If the environment's folder has a sub-folder of this
    // name, that one serves the UDID from now on.
    return m_registered.remove(udid) > 0;
}

} // namespace

DeviceBackend *simulatedDeviceBackend()
{
    // The static instance stays the owner, so the caller must not delete the pointer.
    return &backend();
}

bool registerSimulatedDevice(const QString &udid, const QString &imageDir)
{
    return backend().registerDevice(udid, imageDir);
}

bool unregisterSimulatedDevice(const QString &udid)
{
    return backend().unregisterDevice(udid);
}

} // namespace userdb
