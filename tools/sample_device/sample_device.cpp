/*
 * Generates a new device image in an empty folder. makeSampleDevice checks the options, creates
 * the root folder, lets four writers fill it in turn and finally describes the device in
 * device.json. The writers share one SampleWriter, which maps device paths to host files, derives
 * random streams from the seed and keeps the first error. Since streams are derived and not
 * shared, one writer's draws do not affect another's.
 */
#include "tools/sample_device/sample_device.h"
#include "platform/simulated/backup_password_p.h"
#include "platform/simulated/device_image_p.h"
#include "tools/sample_device/sample_device_p.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonObject>

namespace userdb {

namespace {

// Bounds the memory writeRandomFile needs, whatever the size of the file.
constexpr qint64 ChunkBytes = 64 * 1024;
// 2016-01-01 and three years on, in seconds after 2001-01-01.
constexpr qint64 FirstDate = 473299200;
// Comes to 94608000 seconds or 1095 days. As 2016 is a leap year, the last day covered is
// 2018-12-30.
constexpr qint64 DateSpan = 3 * 365 * 24 * 3600;

// Stops at the first broken rule. It writes through error unchecked, so the pointer must not be
// null.
bool validate(const SampleDeviceOptions &o, QString *error)
{
    if (o.contacts < 0 || o.messages < 0 || o.attachments < 0 || o.notes < 0 || o.fillerFiles < 0
        || o.fillerBytes < 0 || o.bigFileBytes < 0) {
        *error = QStringLiteral("counts and sizes cannot be negative");
        return false;
    }
    if (o.missingAttachmentsPercent < 0 || o.missingAttachmentsPercent > 100) {
        *error = QStringLiteral("the share of missing attachments must be 0 to 100 %");
        return false;
    }
    bool versionOk = false;
    // For "17.5.1" only "17" is parsed. The comparison has to come first because its toInt call
    // sets versionOk; text that is no number gives 0 and is refused by it already.
    if (o.productVersion.section(QLatin1Char('.'), 0, 0).toInt(&versionOk) < 1 || !versionOk) {
        *error = QStringLiteral("the iOS version must be a number such as 17.5.1");
        return false;
    }
    if (o.attachments > 0 && o.messages == 0) {
        *error = QStringLiteral("attachments need at least one message to belong to");
        return false;
    }
    if (o.fillerBytes > 0 && o.fillerFiles == 0) {
        *error = QStringLiteral("filler bytes need at least one filler file");
        return false;
    }
    return true;
}

} // namespace

SampleWriter::SampleWriter(const QString &rootDir, const SampleDeviceOptions &options)
    : m_root(rootDir), m_options(options)
{ }

// Changes no state, so the same seed, purpose and index give the same sequence whatever was drawn
// before. The products wrap at 64 bits, and because the factors are odd, different purposes or
// indexes never give the same product.
SeededRandom SampleWriter::stream(quint64 purpose, quint64 index) const
{
    SeededRandom mix(m_options.seed ^ (purpose * 0x9e3779b97f4a7c15ULL));
    return SeededRandom(mix.next() ^ (index * 0xd1b54a32d192ed03ULL));
}

// Only the first error is kept. The constant false lets callers report and return in one
// statement.
bool SampleWriter::fail(const QString &error)
{
    if (m_error.isEmpty())
        m_error = error;
    return false;
}

// Cuts the path at its last slash, so "/var/mobile/a.db" makes "/var/mobile". Folders already made
// are remembered to spare repeated disk calls.
bool SampleWriter::makeParent(const QString &devicePath)
{
    const QString dir = devicePath.left(devicePath.lastIndexOf(QLatin1Char('/')));
    if (m_madeDirs.contains(dir))
        return true;
    if (!QDir().mkpath(hostPath(dir)))
        return fail(QStringLiteral("cannot create %1").arg(hostPath(dir)));
    m_madeDirs.insert(dir);
    return true;
}

bool SampleWriter::writeFile(const QString &devicePath, const QByteArray &bytes)
{
    if (!ok() || !makeParent(devicePath))
        return false;
    QFile file(hostPath(devicePath));
    // NewOnly refuses an existing file, so two writers cannot silently overwrite each other. Data
    // may still sit in QFile's buffer after write, and flush brings out errors such as a full
    // disk.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || file.write(bytes) != bytes.size()
        || !file.flush()) {
        return fail(QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString()));
    }
    return true;
}

bool SampleWriter::writeRandomFile(const QString &devicePath, const QByteArray &prefix, qint64 size,
                                   SeededRandom &random)
{
    if (!ok() || !makeParent(devicePath))
        return false;
    QFile file(hostPath(devicePath));
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return fail(QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString()));
    QByteArray chunk(int(ChunkBytes), Qt::Uninitialized);
    qint64 left = size;
    // The size includes the prefix: with a 12-byte prefix, 100000 bytes become 12, then chunks of
    // 65536 and 34452. A size of 10 writes the first 10 prefix bytes and no noise.
    const QByteArray head = prefix.left(int(qMin<qint64>(prefix.size(), size)));
    if (file.write(head) != head.size())
        return fail(QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString()));
    left -= head.size();
    while (left > 0) {
        const qint64 n = qMin(left, ChunkBytes);
        random.fill(chunk.data(), n);
        if (file.write(chunk.constData(), n) != n)
            return fail(
                QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString()));
        left -= n;
    }
    if (!file.flush())
        return fail(QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString()));
    return true;
}

QString SampleWriter::uuid(SeededRandom &random)
{
    // Two draws padded to 16 hex digits each always give 32, which the cuts below rely on. No
    // version bits are set.
    const quint64 high = random.next();
    const quint64 low = random.next();
    const QString hex = QStringLiteral("%1%2")
                            .arg(high, 16, 16, QLatin1Char('0'))
                            .arg(low, 16, 16, QLatin1Char('0'))
                            .toUpper();
    return hex.mid(0, 8) + QLatin1Char('-') + hex.mid(8, 4) + QLatin1Char('-') + hex.mid(12, 4)
        + QLatin1Char('-') + hex.mid(16, 4) + QLatin1Char('-') + hex.mid(20, 12);
}

qint64 SampleWriter::macTime(SeededRandom &random)
{
    return FirstDate + qint64(random.bounded(quint64(DateSpan)));
}

// Has no error result of its own; makeSampleDevice has already refused versions below 1 or without
// a leading number.
int SampleWriter::majorVersion() const
{
    return m_options.productVersion.section(QLatin1Char('.'), 0, 0).toInt();
}

bool makeSampleDevice(const QString &imageDir, const SampleDeviceOptions &options, QString *error)
{
    QString ignored;
    QString &why = error ? *error : ignored;
    why.clear();
    if (!validate(options, &why))
        return false;
    const QFileInfo info(imageDir);
    if (info.exists() && !info.isDir()) {
        why = QStringLiteral("%1 is not a folder").arg(imageDir);
        return false;
    }
    // Hidden and system entries count as content too, since without these flags a folder with only
    // such files would pass as empty.
    if (info.exists()
        && !QDir(imageDir).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
                                   | QDir::System)) {
        why = QStringLiteral("%1 is not empty").arg(imageDir);
        return false;
    }
    const QString root = imageDir + QLatin1String("/root");
    if (!QDir().mkpath(root)) {
        why = QStringLiteral("cannot create %1").arg(root);
        return false;
    }

    SampleWriter writer(root, options);
    // The first writer to fail stops the rest, with its reason in the writer. Files written so far
    // are left in place.
    if (!writeSampleAddressBook(writer) || !writeSampleMessages(writer) || !writeSampleNotes(writer)
        || !writeSampleFiller(writer)) {
        why = writer.error();
        return false;
    }

    // The same rounds go into the password hash and into backupKeyRounds, so the two descriptions
    // agree.
    BackupKeyRounds rounds;
    rounds.firstStep = options.keyRoundsSha256;
    rounds.second = options.keyRoundsSha1;
    QJsonObject device;
    device.insert(QLatin1String("name"), options.name);
    device.insert(QLatin1String("productVersion"), options.productVersion);
    // An empty password is stored as JSON null, not as the hash of an empty string.
    device.insert(QLatin1String("backupPassword"),
                  options.password.isEmpty()
                      ? QJsonValue(QJsonValue::Null)
                      : BackupPasswordHash::fromPassword(options.password, rounds).toJson());
    QJsonObject roundsObject;
    roundsObject.insert(QLatin1String("sha256"), qint64(rounds.firstStep));
    roundsObject.insert(QLatin1String("sha1"), qint64(rounds.second));
    device.insert(QLatin1String("backupKeyRounds"), roundsObject);
    device.insert(QLatin1String("order"), QStringLiteral("sorted"));
    // The object is written even when it is empty; a delay of 0 or less is left out.
    QJsonObject faults;
    if (options.delayMsPerFile > 0)
        faults.insert(QLatin1String("delayMsPerFile"), options.delayMsPerFile);
    device.insert(QLatin1String("faults"), faults);
    return SimulatedDeviceImage::writeDeviceJson(imageDir, device, &why);
}

} // namespace userdb
