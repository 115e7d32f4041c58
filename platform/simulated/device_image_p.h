#ifndef USERDB_DEVICE_IMAGE_P_H
#define USERDB_DEVICE_IMAGE_P_H

#include "platform/simulated/backup_password_p.h"

#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <functional>
#include <optional>

namespace userdb {

// The fault knobs of device.json's "faults" object; all off by default.
struct SimulatedDeviceFaults
{
    bool backupConnect = false;
    bool fileRelayConnect = false;
    std::optional<int> changePassword; // answer of every change request
    std::optional<int> setPassword; // answer of a request that sets a first password
    int delayMsPerPasswordChange = 0;
    std::optional<int> backupResult; // final answer of a delivered backup
    std::optional<qint64> failAfterFiles;
    int delayMsPerFile = 0;
    int askPasscodeMs = 0; // a passcode prompt shown this long before a backup starts
    std::optional<QString> fileRelayStatus;
    std::optional<qint64> fileRelayCloseAfterBytes;
};

struct SimulatedDeviceSettings
{
    enum class Order { Sorted, Reverse, Shuffle };

    QString name;
    QString productVersion;
    QString productType;
    Order order = Order::Sorted;
    quint64 shuffleSeed = 0;
    // The bytes of data the device claims to hold ("usedBytes"); without a
    // claim, the size of the image's files.
    std::optional<qint64> usedBytes;
    SimulatedDeviceFaults faults;
    BackupKeyRounds keyRounds; // for a password set on the device
};

// One simulated device: a folder with root/ (the device's file system) and
// device.json (its settings and state). The settings are read once by
// load(); the backup password is read afresh whenever it matters, since
// another session on the same image may have changed it.
class SimulatedDeviceImage
{
public:
    SimulatedDeviceImage(const QString &udid, const QString &folder);

    // Reads device.json. False, with *error set, when it is missing or
    // malformed; a key it does not know is ignored.
    bool load(QString *error);

    const QString &udid() const { return m_udid; }
    const QString &folder() const { return m_folder; }
    QString rootPath() const { return m_folder + QLatin1String("/root"); }
    const SimulatedDeviceSettings &settings() const { return m_settings; }

    bool readBackupPassword(std::optional<BackupPasswordHash> *hash, QString *error) const;

    // Reads the password state, lets decide look at it and change it, and
    // writes a change back atomically, all under one process-wide lock so
    // two sessions on one image cannot interleave. Returns what decide returns,
    // or onFailure (with *error set) when device.json cannot be read or
    // written; then nothing changed.
    int updateBackupPassword(const std::function<int(std::optional<BackupPasswordHash> *)> &decide,
                             int onFailure, QString *error);

    // Writes a whole device.json into folder atomically. Exported for the
    // sample-device generator, which lives outside the library.
    USERDB_EXPORT static bool writeDeviceJson(const QString &folder, const QJsonObject &object,
                                              QString *error);

    static QString deviceJsonPath(const QString &folder)
    {
        return folder + QLatin1String("/device.json");
    }

private:
    bool readObject(QJsonObject *object, QString *error) const;

    QString m_udid;
    QString m_folder;
    SimulatedDeviceSettings m_settings;
};

} // namespace userdb

#endif // USERDB_DEVICE_IMAGE_P_H
