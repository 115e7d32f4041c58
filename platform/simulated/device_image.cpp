#include "platform/simulated/device_image_p.h"

#include "platform/backup/backup_keybag_p.h"
#include "platform/fs/host_fs_p.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>

#include <cmath>
#include <limits>
#include <mutex>

namespace userdb {

namespace {

// A device.json larger than this is not a settings file.
constexpr qint64 MaxDeviceJsonBytes = 1024 * 1024;

// Serialises every read-change-write of the password state in the process.
std::mutex &passwordStateMutex()
{
    static std::mutex mutex;
    return mutex;
}

// A missing or null key leaves *value alone, so callers put the default there beforehand. An empty
// string counts as a value and replaces it.
bool readString(const QJsonObject &object, const char *key, QString *value, QString *error)
{
    const QJsonValue v = object.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return true;
    if (!v.isString()) {
        *error = QStringLiteral("\"%1\" must be a string").arg(QLatin1String(key));
        return false;
    }
    *value = v.toString();
    return true;
}

// JSON numbers are doubles: accept whole numbers in range only.
bool readInteger(const QJsonObject &object, const char *key, qint64 minimum, qint64 maximum,
                 std::optional<qint64> *value, QString *error)
{
    const QJsonValue v = object.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return true;
    const double d = v.toDouble(std::numeric_limits<double>::quiet_NaN());
    // The range is checked on the double, before the cast, because converting a double that does
    // not fit in qint64 is undefined. 3.0 passes as 3, while 2.5 fails because its floor is 2.
    if (!v.isDouble() || std::floor(d) != d || d < double(minimum) || d > double(maximum)) {
        *error = QStringLiteral("\"faults\".\"%1\" must be a whole number from %2 to %3")
                     .arg(QLatin1String(key))
                     .arg(minimum)
                     .arg(maximum);
        return false;
    }
    *value = qint64(d);
    return true;
}

bool readBool(const QJsonObject &object, const char *key, bool *value, QString *error)
{
    const QJsonValue v = object.value(QLatin1String(key));
    if (v.isUndefined() || v.isNull())
        return true;
    if (!v.isBool()) {
        *error = QStringLiteral("\"faults\".\"%1\" must be true or false").arg(QLatin1String(key));
        return false;
    }
    *value = v.toBool();
    return true;
}

bool readUsedBytes(const QJsonObject &object, SimulatedDeviceSettings *settings, QString *error)
{
    const QJsonValue v = object.value(QLatin1String("usedBytes"));
    if (v.isUndefined() || v.isNull())
        return true;
    const double d = v.toDouble(-1);
    // 9.0e15 lies just below 2^53 (9007199254740992), so every whole number allowed here has an
    // exact double.
    if (!v.isDouble() || std::floor(d) != d || d < 0 || d > 9.0e15) {
        *error = QStringLiteral("\"usedBytes\" must be a whole number of bytes");
        return false;
    }
    settings->usedBytes = qint64(d);
    return true;
}

bool readOrder(const QJsonObject &object, SimulatedDeviceSettings *settings, QString *error)
{
    // The default goes through the same comparison as a given value, so a missing key selects
    // Sorted.
    QString order = QStringLiteral("sorted");
    if (!readString(object, "order", &order, error))
        return false;
    if (order == QLatin1String("sorted")) {
        settings->order = SimulatedDeviceSettings::Order::Sorted;
        return true;
    }
    if (order == QLatin1String("reverse")) {
        settings->order = SimulatedDeviceSettings::Order::Reverse;
        return true;
    }
    const QLatin1String shuffle("shuffle:");
    if (order.startsWith(shuffle)) {
        bool ok = false;
        const QString digits = order.mid(shuffle.size());
        const quint64 seed = digits.toULongLong(&ok, 10);
        // toULongLong() accepts a leading plus sign, so that is refused separately: "shuffle:42"
        // gives seed 42 and "shuffle:+42" is an error. An empty seed or one too large for 64 bits
        // leaves ok false.
        if (ok && !digits.startsWith(QLatin1Char('+'))) {
            settings->order = SimulatedDeviceSettings::Order::Shuffle;
            settings->shuffleSeed = seed;
            return true;
        }
    }
    *error = QStringLiteral("\"order\" must be \"sorted\", \"reverse\" or \"shuffle:SEED\"");
    return false;
}

// "backupKeyRounds": {"sha256": N, "sha1": M}, the rounds of the key bag
// made when the backup password is set; a real device's when absent.
bool readKeyRounds(const QJsonObject &root, BackupKeyRounds *rounds, QString *error)
{
    const QJsonValue value = root.value(QLatin1String("backupKeyRounds"));
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isObject()) {
        *error = QStringLiteral("\"backupKeyRounds\" must be an object");
        return false;
    }
    const QJsonObject object = value.toObject();
    std::optional<qint64> first, second;
    if (!readInteger(object, "sha256", 1, BackupKeybag::MaxFirstStepRounds, &first, error)
        || !readInteger(object, "sha1", 1, BackupKeybag::MaxRounds, &second, error))
        return false;
    rounds->firstStep = quint32(first.value_or(rounds->firstStep));
    rounds->second = quint32(second.value_or(rounds->second));
    return true;
}

bool readFaults(const QJsonObject &root, SimulatedDeviceFaults *faults, QString *error)
{
    const QJsonValue value = root.value(QLatin1String("faults"));
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isObject()) {
        *error = QStringLiteral("\"faults\" must be an object");
        return false;
    }
    const QJsonObject object = value.toObject();
    constexpr qint64 IntMin = std::numeric_limits<int>::min();
    constexpr qint64 IntMax = std::numeric_limits<int>::max();
    constexpr qint64 CountMax = qint64(1) << 53;
    std::optional<qint64> changePassword, setPassword, backupResult, delay, passwordDelay,
        askPasscode;
    if (!readBool(object, "backupConnect", &faults->backupConnect, error)
        || !readBool(object, "fileRelayConnect", &faults->fileRelayConnect, error)
        || !readInteger(object, "changePassword", IntMin, IntMax, &changePassword, error)
        || !readInteger(object, "setPassword", IntMin, IntMax, &setPassword, error)
        || !readInteger(object, "delayMsPerPasswordChange", 0, 60 * 60 * 1000, &passwordDelay,
                        error)
        || !readInteger(object, "backupResult", IntMin, IntMax, &backupResult, error)
        || !readInteger(object, "failAfterFiles", 0, CountMax, &faults->failAfterFiles, error)
        || !readInteger(object, "delayMsPerFile", 0, 60 * 60 * 1000, &delay, error)
        || !readInteger(object, "askPasscodeMs", 0, 60 * 60 * 1000, &askPasscode, error)
        || !readInteger(object, "fileRelayCloseAfterBytes", 0, CountMax,
                        &faults->fileRelayCloseAfterBytes, error))
        return false;
    if (changePassword)
        faults->changePassword = int(*changePassword);
    if (setPassword)
        faults->setPassword = int(*setPassword);
    if (backupResult)
        faults->backupResult = int(*backupResult);
    faults->delayMsPerPasswordChange = int(passwordDelay.value_or(0));
    faults->delayMsPerFile = int(delay.value_or(0));
    faults->askPasscodeMs = int(askPasscode.value_or(0));
    const QJsonValue status = object.value(QLatin1String("fileRelayStatus"));
    if (!status.isUndefined() && !status.isNull()) {
        if (!status.isString()) {
            *error = QStringLiteral("\"faults\".\"fileRelayStatus\" must be a string");
            return false;
        }
        faults->fileRelayStatus = status.toString();
    }
    return true;
}

} // namespace

SimulatedDeviceImage::SimulatedDeviceImage(const QString &udid, const QString &folder)
    : m_udid(udid), m_folder(folder)
{ }

// Opens the file afresh on every call, so edits made outside the program are seen. *object is
// written only on success.
bool SimulatedDeviceImage::readObject(QJsonObject *object, QString *error) const
{
    QFile file(deviceJsonPath(m_folder));
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read device.json: %1").arg(file.errorString());
        return false;
    }
    if (file.size() > MaxDeviceJsonBytes) {
        *error = QStringLiteral("device.json is larger than %1 bytes").arg(MaxDeviceJsonBytes);
        return false;
    }
    QJsonParseError parseError;
    // The read is capped as well, so a file that grows after the size check costs at most one byte
    // over the limit.
    const QJsonDocument document =
        QJsonDocument::fromJson(file.read(MaxDeviceJsonBytes + 1), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("device.json is not JSON: %1 at offset %2")
                     .arg(parseError.errorString())
                     .arg(parseError.offset);
        return false;
    }
    if (!document.isObject()) {
        *error = QStringLiteral("device.json is not a JSON object");
        return false;
    }
    *object = document.object();
    return true;
}

bool SimulatedDeviceImage::load(QString *error)
{
    QJsonObject object;
    if (!readObject(&object, error))
        return false;
    SimulatedDeviceSettings settings;
    // Defaults for keys that device.json leaves out; the readString() calls below then keep them.
    settings.name = QStringLiteral("Simulated iPhone");
    settings.productVersion = QStringLiteral("12.5.7");
    settings.productType = QStringLiteral("iPhone10,4");
    // Parsed only so that a malformed backupPassword makes the load fail; the result is dropped,
    // and later calls take the state from the file.
    std::optional<BackupPasswordHash> password;
    if (!readString(object, "name", &settings.name, error)
        || !readString(object, "productVersion", &settings.productVersion, error)
        || !readString(object, "productType", &settings.productType, error)
        || !readOrder(object, &settings, error) || !readUsedBytes(object, &settings, error)
        || !readFaults(object, &settings.faults, error)
        || !readKeyRounds(object, &settings.keyRounds, error)
        || !BackupPasswordHash::fromJson(object.value(QLatin1String("backupPassword")), &password,
                                         error))
        return false;
    m_settings = settings;
    return true;
}

bool SimulatedDeviceImage::readBackupPassword(std::optional<BackupPasswordHash> *hash,
                                              QString *error) const
{
    // Shares the lock with updateBackupPassword(), so it waits until a running change is written
    // or given up.
    std::lock_guard<std::mutex> lock(passwordStateMutex());
    QJsonObject object;
    return readObject(&object, error)
        && BackupPasswordHash::fromJson(object.value(QLatin1String("backupPassword")), hash, error);
}

// Runs decide on the current state and saves what it leaves there. decide runs with the mutex
// held, so it must not call readBackupPassword() or this method, on any image: the mutex is not
// recursive. When the state cannot be read, decide is not called and onFailure is returned.
int SimulatedDeviceImage::updateBackupPassword(
    const std::function<int(std::optional<BackupPasswordHash> *)> &decide, int onFailure,
    QString *error)
{
    std::lock_guard<std::mutex> lock(passwordStateMutex());
    QJsonObject object;
    std::optional<BackupPasswordHash> state;
    if (!readObject(&object, error)
        || !BackupPasswordHash::fromJson(object.value(QLatin1String("backupPassword")), &state,
                                         error))
        return onFailure;
    const std::optional<BackupPasswordHash> before = state;
    const int answer = decide(&state);
    // An empty state becomes JSON null, so setting, replacing and removing a password all show up
    // in one comparison.
    const QJsonValue after = state ? state->toJson() : QJsonValue(QJsonValue::Null);
    const QJsonValue previous = before ? before->toJson() : QJsonValue(QJsonValue::Null);
    // When decide leaves the state as it was, the file is not rewritten and the change count stays
    // the same.
    if (after == previous)
        return answer;
    // Every other key, unknown ones included, is written back as it was.
    object.insert(QLatin1String("backupPassword"), after);
    // Counted so that a test can tell whether anything ever changed the
    // password, even when it was set back to the same one.
    object.insert(QLatin1String("backupPasswordChanges"),
                  object.value(QLatin1String("backupPasswordChanges")).toInt() + 1);
    // If saving fails, the answer of decide is dropped, so the caller is not told of a change that
    // was not saved.
    if (!writeDeviceJson(m_folder, object, error))
        return onFailure;
    return answer;
}

// Takes no lock itself, because updateBackupPassword() calls it with the mutex held.
bool SimulatedDeviceImage::writeDeviceJson(const QString &folder, const QJsonObject &object,
                                           QString *error)
{
    // A temporary beside the file, then one move over it: a link planted at
    // device.json is replaced, not written through.
    const QString path = deviceJsonPath(folder);
    HostFs::ReplacementFile file(path);
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);
    // The replacement is a new file, so the old permissions are carried over explicitly. A first
    // device.json can be written by its owner and read by everyone.
    const QFileDevice::Permissions permissions = QFileInfo::exists(path)
        ? QFile::permissions(path)
        : QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    // commit() is reached only after the full length was written, so a short write does not
    // replace the old device.json.
    if (!file.open() || file.device()->write(bytes) != bytes.size() || !file.commit(permissions)) {
        *error = QStringLiteral("cannot write device.json: %1").arg(file.errorString());
        return false;
    }
    return true;
}

} // namespace userdb
