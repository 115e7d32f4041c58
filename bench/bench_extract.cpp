// The measuring end of bench/run.sh: one step per invocation, so that the
// script can interleave runs, clean up and sync between them, and wrap any
// step in /usr/bin/time. Every step prints one line of key=value pairs.
//
//   bench_extract make IMAGE --files N --bytes B --attachments N
//                      [--big-file B] [--big-file-wanted] [--attachment-bytes B]
//                      [--order ORDER] [--seed S] [--messages N]
//   bench_extract extract IMAGE OUT BACKUP
//   bench_extract idle IMAGE
//   bench_extract jobs IMAGE WORK --devices N --mode serial|serial-threads|parallel
//
// make writes a sample device image of about the given number of files and
// bytes; extract runs one full extraction of it through
// UserDatabaseService::extractAllDb; idle sets up the same process without
// extracting (the baseline for memory); jobs extracts the image as N devices,
// one after another on one service each (serial; serial-threads runs each on
// a thread of its own) or as N jobs of the registry at once (parallel).

#include "jobs/userdb_helper.h"
#include "platform/categories_p.h"
#include "platform/simulated/simulated_device.h"
#include "service/user_database_service.h"
#include "tools/sample_device/sample_device.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QSaveFile>
#include <QtCore/QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

enum ExitCode { Done = 0, Failed = 1, Usage = 2 };

// Measured on generated images: the sample attachments average some 20 KB,
// sms.db some 600 bytes per message; the other databases stay below 1 MiB.
constexpr qint64 AttachmentBytesEstimate = 19700;
constexpr qint64 MessageBytesEstimate = 600;
constexpr int DatabaseFiles = 4; // address book, its images, sms.db, notes

const QString BigFileDevicePath = QStringLiteral("/var/mobile/Media/DCIM/100APPLE/IMG_9999.MOV");
// Below the SMS folder, so that the receiver copies it into the output too;
// sms.db does not list it, so it leaves the attachment bookkeeping alone.
const QString WantedBigFileDevicePath =
    QStringLiteral("/var/mobile/Library/SMS/Attachments/ff/15/BENCH/IMG_9999.MOV");

const QStringList WantedDeviceDirs = [] {
    QStringList dirs;
    for (const userdb::Category &category : userdb::Categories::All)
        dirs.append(QLatin1String(category.deviceFolder) + QLatin1Char('/'));
    return dirs;
}();

void fail(const QString &why)
{
    std::fprintf(stderr, "bench_extract: %s\n", qPrintable(why));
}

double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

bool readNumber(const QCommandLineParser &parser, const QString &name, qint64 *value)
{
    if (!parser.isSet(name))
        return true;
    bool ok = false;
    *value = parser.value(name).toLongLong(&ok);
    if (!ok || *value < 0) {
        fail(QStringLiteral("--%1 needs a whole number of 0 or more").arg(name));
        return false;
    }
    return true;
}

struct TreeSize
{
    qint64 files = 0;
    qint64 bytes = 0;
    qint64 wantedFiles = 0;
    qint64 wantedBytes = 0;
};

TreeSize measureTree(const QString &root)
{
    TreeSize size;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const qint64 bytes = it.fileInfo().size();
        ++size.files;
        size.bytes += bytes;
        const QString devicePath = it.filePath().mid(root.size());
        const bool wanted =
            std::any_of(WantedDeviceDirs.begin(), WantedDeviceDirs.end(),
                        [&](const QString &dir) { return devicePath.startsWith(dir); });
        if (wanted) {
            ++size.wantedFiles;
            size.wantedBytes += bytes;
        }
    }
    return size;
}

// Cuts every attachment file to at most bytes, so that a scaling run shows
// the bookkeeping per attachment rather than the disk.
bool cutAttachments(const QString &root, qint64 bytes)
{
    QDirIterator it(root + QStringLiteral("/var/mobile/Library/SMS/Attachments"), QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.size() > bytes && !file.resize(bytes)) {
            fail(QStringLiteral("cannot cut %1").arg(file.fileName()));
            return false;
        }
    }
    return true;
}

bool setDeliveryOrder(const QString &image, const QString &order)
{
    const QString path = image + QStringLiteral("/device.json");
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("cannot read %1").arg(path));
        return false;
    }
    QJsonObject device = QJsonDocument::fromJson(in.readAll()).object();
    in.close();
    device.insert(QStringLiteral("order"), order);
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(QJsonDocument(device).toJson()) < 0
        || !out.commit()) {
        fail(QStringLiteral("cannot write %1").arg(path));
        return false;
    }
    return true;
}

int makeImage(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.addPositionalArgument(QStringLiteral("IMAGE"), QString());
    parser.addOptions({
        {QStringLiteral("files"), QString(), QStringLiteral("N")},
        {QStringLiteral("bytes"), QString(), QStringLiteral("B")},
        {QStringLiteral("attachments"), QString(), QStringLiteral("N")},
        {QStringLiteral("big-file"), QString(), QStringLiteral("B")},
        {QStringLiteral("big-file-wanted"), QString()},
        {QStringLiteral("attachment-bytes"), QString(), QStringLiteral("B")},
        {QStringLiteral("order"), QString(), QStringLiteral("ORDER")},
        {QStringLiteral("seed"), QString(), QStringLiteral("S")},
        {QStringLiteral("messages"), QString(), QStringLiteral("N")},
    });
    parser.process(arguments);
    if (parser.positionalArguments().size() != 1) {
        fail(QStringLiteral("make needs one IMAGE folder"));
        return Usage;
    }
    const QString image = parser.positionalArguments().at(0);
    qint64 files = 1000;
    qint64 bytes = 64 << 20;
    qint64 attachments = 100;
    qint64 bigFile = 0;
    qint64 attachmentBytes = -1;
    qint64 seed = 1;
    qint64 messages = -1;
    if (!readNumber(parser, QStringLiteral("files"), &files)
        || !readNumber(parser, QStringLiteral("bytes"), &bytes)
        || !readNumber(parser, QStringLiteral("attachments"), &attachments)
        || !readNumber(parser, QStringLiteral("big-file"), &bigFile)
        || !readNumber(parser, QStringLiteral("attachment-bytes"), &attachmentBytes)
        || !readNumber(parser, QStringLiteral("seed"), &seed)
        || !readNumber(parser, QStringLiteral("messages"), &messages))
        return Usage;
    if (files < attachments + DatabaseFiles + (bigFile > 0 ? 1 : 0)) {
        fail(QStringLiteral("--files must leave room for the attachments and the databases"));
        return Usage;
    }

    userdb::SampleDeviceOptions options;
    options.attachments = int(attachments);
    options.messages = messages >= 0 ? int(std::max(messages, qint64(1)))
                                     : int(std::max<qint64>(100, 2 * attachments));
    options.contacts = 500;
    options.notes = 200;
    options.bigFileBytes = bigFile;
    options.seed = quint64(seed);
    options.fillerFiles = int(files - attachments - DatabaseFiles - (bigFile > 0 ? 1 : 0));
    const qint64 attachmentEstimate = attachmentBytes >= 0
        ? std::min(attachmentBytes, AttachmentBytesEstimate)
        : AttachmentBytesEstimate;
    const qint64 databaseEstimate = options.messages * MessageBytesEstimate + (1 << 20);
    options.fillerBytes =
        std::max<qint64>(0, bytes - bigFile - attachments * attachmentEstimate - databaseEstimate);
    if (options.fillerFiles == 0)
        options.fillerBytes = 0;

    QElapsedTimer timer;
    timer.start();
    QString error;
    if (!userdb::makeSampleDevice(image, options, &error)) {
        fail(error);
        return Failed;
    }
    const QString root = image + QStringLiteral("/root");
    if (attachmentBytes >= 0 && !cutAttachments(root, attachmentBytes))
        return Failed;
    if (bigFile > 0 && parser.isSet(QStringLiteral("big-file-wanted"))) {
        const QString to = root + WantedBigFileDevicePath;
        if (!QDir().mkpath(QFileInfo(to).path()) || !QFile::rename(root + BigFileDevicePath, to)) {
            fail(QStringLiteral("cannot move the big file below the SMS folder"));
            return Failed;
        }
    }
    if (parser.isSet(QStringLiteral("order"))
        && !setDeliveryOrder(image, parser.value(QStringLiteral("order"))))
        return Failed;
    const double ms = msSince(timer);
    const TreeSize size = measureTree(root);
    std::printf("files=%lld bytes=%lld wanted_files=%lld wanted_bytes=%lld attachments=%lld "
                "ms=%.1f\n",
                size.files, size.bytes, size.wantedFiles, size.wantedBytes, attachments, ms);
    return Done;
}

bool allCategoriesFinished(const UserDatabaseService &service)
{
    for (const userdb::Category &category : userdb::Categories::All) {
        if (!service.checkFinished(category.folderName()))
            return false;
    }
    return true;
}

const QString BenchUdid = QStringLiteral("bench-device");

// The set-up extract and idle share, so that idle is the same process up to
// the extraction.
bool registerBenchDevice(const QString &image)
{
    if (userdb::registerSimulatedDevice(BenchUdid, image))
        return true;
    fail(QStringLiteral("not a device image: %1").arg(image));
    return false;
}

int extract(const QStringList &arguments)
{
    if (arguments.size() != 3) {
        fail(QStringLiteral("extract needs IMAGE OUT BACKUP"));
        return Usage;
    }
    if (!registerBenchDevice(arguments.at(0)))
        return Failed;
    UserDatabaseService service(BenchUdid);
    service.startService();
    QElapsedTimer timer;
    timer.start();
    const EX_RET result = service.extractAllDb(QString(), arguments.at(1), arguments.at(2), true);
    const double ms = msSince(timer);
    const bool complete = allCategoriesFinished(service);
    // complete=0 alone is no failure: with some delivery orders the SMS
    // category is only found complete when one more SMS file follows the
    // last attachment, and the script checks the output tree then.
    std::printf("ms=%.3f result=%d complete=%d\n", ms, int(result), complete ? 1 : 0);
    return result == EX_SUCCESS ? Done : Failed;
}

// The same process as extract, up to the point where the extraction would start.
int idle(const QStringList &arguments)
{
    if (arguments.size() != 1) {
        fail(QStringLiteral("idle needs IMAGE"));
        return Usage;
    }
    if (!registerBenchDevice(arguments.at(0)))
        return Failed;
    UserDatabaseService service(BenchUdid);
    service.startService();
    std::printf("ms=0 result=0 complete=1\n");
    return Done;
}

int jobs(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.addPositionalArgument(QStringLiteral("IMAGE"), QString());
    parser.addPositionalArgument(QStringLiteral("WORK"), QString());
    parser.addOptions({
        {QStringLiteral("devices"), QString(), QStringLiteral("N")},
        {QStringLiteral("mode"), QString(), QStringLiteral("MODE")},
    });
    parser.process(arguments);
    qint64 devices = 4;
    if (parser.positionalArguments().size() != 2
        || !readNumber(parser, QStringLiteral("devices"), &devices) || devices < 1) {
        fail(QStringLiteral("jobs needs IMAGE WORK --devices N --mode MODE"));
        return Usage;
    }
    const QString mode = parser.value(QStringLiteral("mode"));
    if (mode != QLatin1String("serial") && mode != QLatin1String("serial-threads")
        && mode != QLatin1String("parallel")) {
        fail(QStringLiteral("--mode is serial, serial-threads or parallel"));
        return Usage;
    }
    const QString image = parser.positionalArguments().at(0);
    const QString work = parser.positionalArguments().at(1);
    QStringList udids;
    for (int i = 0; i < devices; ++i) {
        udids.append(QStringLiteral("bench-device-%1").arg(i + 1));
        if (!userdb::registerSimulatedDevice(udids.last(), image)) {
            fail(QStringLiteral("not a device image: %1").arg(image));
            return Failed;
        }
    }
    const auto outDir = [&](int i) { return work + QStringLiteral("/out-%1").arg(i + 1); };
    const QString backupDir = work + QStringLiteral("/backup");

    QElapsedTimer timer;
    timer.start();
    int failures = 0;
    const auto extractOne = [&](int i) {
        UserDatabaseService service(udids.at(i));
        service.startService();
        if (service.extractAllDb(QString(), outDir(i), backupDir, true) != EX_SUCCESS
            || !allCategoriesFinished(service))
            ++failures;
    };
    if (mode == QLatin1String("serial")) {
        for (int i = 0; i < devices; ++i)
            extractOne(i);
    } else if (mode == QLatin1String("serial-threads")) {
        // As serial, but each extraction on a thread of its own, as a job
        // has: what the thread costs apart from the registry.
        for (int i = 0; i < devices; ++i) {
            std::unique_ptr<QThread> thread(QThread::create(extractOne, i));
            thread->start();
            thread->wait();
        }
    } else {
        UserDbHelper *helper = UserDbHelper::instance();
        for (int i = 0; i < devices; ++i)
            helper->backupDB(udids.at(i), QString(), outDir(i), backupDir, true);
        std::vector<bool> finished(size_t(devices), false);
        for (int left = int(devices); left > 0;) {
            // A host polls; 5 ms bounds what the poll adds to the figure (at
            // most one interval after the last job) without waking the
            // process thousands of times a second, which itself showed as a
            // few per cent in a virtual machine.
            QThread::msleep(5);
            for (int i = 0; i < devices; ++i) {
                int result = -1;
                if (finished[size_t(i)] || !helper->isFinished(udids.at(i), QString(), result))
                    continue;
                finished[size_t(i)] = true;
                --left;
                if (result != EX_SUCCESS)
                    ++failures;
            }
        }
    }
    const double ms = msSince(timer);
    if (mode == QLatin1String("parallel"))
        UserDbHelper::release();
    // The output of every device must be there whole, not only the results.
    for (int i = 0; i < devices; ++i) {
        if (!QFileInfo(outDir(i) + QStringLiteral("/SMS//sms.db")).isFile())
            ++failures;
    }
    std::printf("ms=%.3f result=%d complete=%d\n", ms, failures, failures == 0 ? 1 : 0);
    return failures == 0 ? Done : Failed;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList arguments = app.arguments();
    const QString step = arguments.size() > 1 ? arguments.at(1) : QString();
    if (step == QLatin1String("make")) {
        arguments.removeAt(1);
        return makeImage(arguments);
    }
    if (step == QLatin1String("extract"))
        return extract(arguments.mid(2));
    if (step == QLatin1String("idle"))
        return idle(arguments.mid(2));
    if (step == QLatin1String("jobs")) {
        arguments.removeAt(1);
        return jobs(arguments);
    }
    fail(QStringLiteral("usage: bench_extract make|extract|idle|jobs ... (see bench/README.md)"));
    return Usage;
}
