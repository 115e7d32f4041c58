/*
 * Builds simulated device images, edits the device.json that configures them, and compares backups
 * and extracted files with what an image holds. An image folder has device.json beside a root
 * folder of device files: the JSON helpers and deviceFiles() take the image folder, while
 * compareOutputTree() and checkBackupHoldsEveryFile() take the root folder itself. An image is
 * made first and then registered under a UDID, which the destructor of the registering object
 * withdraws. The free helpers that make images or write device.json end the program on failure,
 * whereas SampleDevice keeps an error text for the test to read.
 */
#include "sample_device_fixture.h"

#include "platform/simulated/simulated_device.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QSaveFile>
#include <QtCore/QUuid>

namespace fixture {

namespace {

userdb::SampleDeviceOptions sized(int contacts, int messages, int attachments, int notes,
                                  int fillerFiles, qint64 fillerBytes)
{
    userdb::SampleDeviceOptions o;
    o.contacts = contacts;
    o.messages = messages;
    o.attachments = attachments;
    o.notes = notes;
    o.fillerFiles = fillerFiles;
    o.fillerBytes = fillerBytes;
    // Key bags made in a blink: a real device's rounds take seconds.
    o.keyRoundsSha256 = 10;
    o.keyRoundsSha1 = 10;
    return o;
}

} // namespace

userdb::SampleDeviceOptions tinyDevice(const QString &password)
{
    userdb::SampleDeviceOptions o = sized(3, 8, 3, 2, 3, 3000);
    o.password = password;
    return o;
}

userdb::SampleDeviceOptions smallDevice()
{
    userdb::SampleDeviceOptions o = sized(12, 40, 8, 4, 30, 300 * 1024);
    // This is 204,923 bytes, not a multiple of 1024, so with any chunk size in whole KiB the last
    // chunk is a partial one.
    o.bigFileBytes = 200 * 1024 + 123;
    o.seed = 42;
    return o;
}

QString newUdid()
{
    // Id128 gives 32 hex digits without braces or dashes, so the whole name has 36 characters.
    return QStringLiteral("sim-") + QUuid::createUuid().toString(QUuid::Id128);
}

QString makeImage(const QString &folder, const userdb::SampleDeviceOptions &options)
{
    QString error;
    if (!userdb::makeSampleDevice(folder, options, &error))
        qFatal("cannot make a sample device: %s", qPrintable(error));
    return folder;
}

void ageImage(const QString &root)
{
    const QDateTime past = QDateTime::currentDateTimeUtc().addSecs(-3600);
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        // ReadWrite keeps the contents, where WriteOnly alone would truncate them; setFileTime()
        // needs the file open. A file that cannot be opened keeps its old time.
        if (file.open(QIODevice::ReadWrite))
            file.setFileTime(past, QFileDevice::FileModificationTime);
    }
}

QJsonObject readDeviceJson(const QString &image)
{
    QFile file(image + QLatin1String("/device.json"));
    // A missing file and malformed JSON both end up as an empty object, which setFaults() relies
    // on to detect an unusable image.
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
}

void writeDeviceJsonText(const QString &image, const QByteArray &text)
{
    QSaveFile file(image + QLatin1String("/device.json"));
    // The text is not parsed, so a test can store malformed JSON on purpose. QSaveFile replaces
    // the old file only at commit(), so a reader never meets a half-written one.
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        qFatal("cannot write device.json");
}

void patchDeviceJson(const QString &image, const QJsonObject &patch)
{
    QJsonObject object = readDeviceJson(image);
    // The merge covers top-level keys only: a nested object such as "faults" is replaced whole,
    // dropping its earlier settings.
    for (auto it = patch.begin(); it != patch.end(); ++it)
        object.insert(it.key(), it.value());
    writeDeviceJsonText(image, QJsonDocument(object).toJson());
}

bool setFaults(const QString &image, const QJsonObject &faults)
{
    // Without this check, patchDeviceJson() would create a device.json holding nothing but the
    // faults.
    if (readDeviceJson(image).isEmpty())
        return false;
    patchDeviceJson(image, {{QStringLiteral("faults"), faults}});
    return true;
}

bool hasBackupPassword(const QString &image, const QString &password)
{
    const QJsonValue state = readDeviceJson(image).value(QLatin1String("backupPassword"));
    // No password record means the backups are not encrypted, which only the empty password
    // matches.
    if (state.isNull() || state.isUndefined())
        return password.isEmpty();
    const QByteArray salt = QByteArray::fromHex(state[QLatin1String("salt")].toString().toLatin1());
    const QByteArray sha =
        QByteArray::fromHex(state[QLatin1String("sha256")].toString().toLatin1());
    // The hash covers the raw salt bytes followed by the password in UTF-8. A record without a
    // salt matches no password.
    return !password.isEmpty() && !salt.isEmpty()
        && QCryptographicHash::hash(salt + password.toUtf8(), QCryptographicHash::Sha256) == sha;
}

QMap<QString, QByteArray> deviceFiles(const QString &image, const QString &below)
{
    const QString root = image + QLatin1String("/root");
    QMap<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (it.fileInfo().isSymLink() || !it.fileInfo().isFile())
            continue;
        // The leading slash stays: image/root/var/a becomes /var/a. So below must start with a
        // slash too, and as a plain text prefix it also matches longer names, /var/mob taking in
        // /var/mobile.
        const QString devicePath = path.mid(root.size());
        if (!below.isEmpty() && !devicePath.startsWith(below))
            continue;
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            files.insert(devicePath, file.readAll());
    }
    return files;
}

RegisteredDevice::RegisteredDevice(const QString &image) : m_udid(newUdid())
{
    if (!userdb::registerSimulatedDevice(m_udid, image))
        qFatal("cannot register a simulated device");
}

RegisteredDevice::~RegisteredDevice()
{
    userdb::unregisterSimulatedDevice(m_udid);
}

QList<QPair<QString, QString>> categoryFolders()
{
    return {{QStringLiteral("AddressBook"), QStringLiteral("var/mobile/Library/AddressBook")},
            {QStringLiteral("SMS"), QStringLiteral("var/mobile/Library/SMS")},
            {QStringLiteral("Notes"), QStringLiteral("var/mobile/Library/Notes")}};
}

QString compareOutputTree(const QString &imageRoot, const QString &dstDir)
{
    // The modern notes store joins the legacy one in the notes folder.
    const QString noteStore =
        imageRoot + QLatin1String("/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes/");
    for (const auto &category : categoryFolders()) {
        const QString deviceDir = imageRoot + QLatin1Char('/') + category.second;
        const QString outDir = dstDir + QLatin1Char('/') + category.first;
        QHash<QString, QString> sources;
        // Maps each name expected in the output to its full path on the device, since the Notes
        // folder is filled from two places.
        for (const QString &file : filesBelow(deviceDir))
            sources.insert(file, deviceDir + QLatin1Char('/') + file);
        if (category.first == QLatin1String("Notes")) {
            for (const char *name :
                 {"NoteStore.sqlite", "NoteStore.sqlite-wal", "NoteStore.sqlite-shm"}) {
                // The -wal and -shm files exist only in some states of a SQLite database, so each
                // is expected only when the image has it.
                if (QFileInfo::exists(noteStore + QLatin1String(name)))
                    sources.insert(QLatin1String(name), noteStore + QLatin1String(name));
            }
        }
        QStringList expected = sources.keys();
        // QHash returns its keys in no fixed order; sorting matches the order of filesBelow(), so
        // one list comparison finds both missing and extra files.
        expected.sort();
        // An image without files in a category is reported, as two empty trees would otherwise
        // compare equal.
        if (expected.isEmpty())
            return QStringLiteral("the image has no %1 files").arg(category.first);
        const QStringList got = filesBelow(outDir);
        if (got != expected)
            return QStringLiteral("%1: expected %2, got %3")
                .arg(category.first, expected.join(QLatin1Char(' ')), got.join(QLatin1Char(' ')));
        for (const QString &file : expected) {
            if (readAll(sources.value(file)) != readAll(outDir + QLatin1Char('/') + file))
                return QStringLiteral("%1/%2 differs").arg(category.first, file);
        }
    }
    return QString();
}

QString checkBackupHoldsEveryFile(const QString &imageRoot, const QString &backupDir)
{
    QHash<QByteArray, int> stored;
    // Files are matched by content hash with a count, because the names in the backup need not be
    // those on the device.
    for (const QString &file : filesBelow(backupDir))
        ++stored[sha1Of(backupDir + QLatin1Char('/') + file)];
    const QStringList deviceFiles = filesBelow(imageRoot);
    if (deviceFiles.isEmpty())
        return QStringLiteral("the image is empty");
    for (const QString &file : deviceFiles) {
        int &count = stored[sha1Of(imageRoot + QLatin1Char('/') + file)];
        if (count == 0)
            return file + QStringLiteral(" is not in the backup");
        // Each device file uses up one stored copy. If two device files have the same bytes and
        // the backup holds them once, the count goes from 1 to 0 and the second file is reported.
        // Copies left over at the end are ignored.
        --count;
    }
    return QString();
}

QString fileContaining(const QString &dir, const QByteArray &needle)
{
    for (const QString &file : filesBelow(dir)) {
        if (readAll(dir + QLatin1Char('/') + file).contains(needle))
            return file;
    }
    return QString();
}

bool isCheckFile(const LogCapture::Line &line)
{
    return line.tag == QLatin1String("BAKSER")
        && line.text.startsWith(QLatin1String("Check file: "));
}

int backupRuns(const QList<LogCapture::Line> &lines, QSet<Qt::HANDLE> *threads)
{
    int runs = 0;
    Qt::HANDLE current = nullptr;
    for (const LogCapture::Line &line : lines) {
        // Only a change of thread among the check-file lines starts a run; other lines are skipped
        // and do not break one. Lines from threads A, A, B, A give 3 runs but 2 threads, which
        // reveals an overlap. Two backups in a row on one thread count as a single run.
        if (!isCheckFile(line) || line.thread == current)
            continue;
        current = line.thread;
        threads->insert(current);
        ++runs;
    }
    return runs;
}

} // namespace fixture

SampleDevice::SampleDevice(const QString &udid, const QString &imageDir,
                           const userdb::SampleDeviceOptions &options)
    : m_udid(udid), m_imageDir(imageDir)
{
    // On failure the image is not registered, and the text left in m_error makes isValid() false.
    if (!userdb::makeSampleDevice(imageDir, options, &m_error))
        return;
    if (!userdb::registerSimulatedDevice(udid, imageDir))
        m_error = QStringLiteral("cannot register ") + udid;
}

SampleDevice::~SampleDevice()
{
    userdb::unregisterSimulatedDevice(m_udid);
}
