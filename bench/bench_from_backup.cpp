// An extraction from a plain backup folder that holds many files of which
// few are wanted, against a copy of the wanted files alone, in one run:
//
//   bench_from_backup WORK [--files N] [--runs N]
//
// A simulated device of N small filler files (and a few contacts, messages,
// attachments and notes) is backed up once into WORK; each run then extracts
// it with UserDatabaseService::extractFromBackup into a fresh output tree,
// and copies the wanted files (the same bytes as that tree's files, laid out
// flat beforehand) into a fresh folder: the floor. Prints one line of key=value pairs; times
// are medians over the runs, both read from the page cache.

#include "bench_support.h"
#include "copy_files.h"
#include "platform/device_service.h"
#include "platform/simulated/simulated_device.h"
#include "service/user_database_service.h"
#include "tools/sample_device/sample_device.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

void fail(const QString &why)
{
    std::fprintf(stderr, "bench_from_backup: %s\n", qPrintable(why));
}

// The files of an output tree, by path below it.
QStringList filesBelow(const QString &root)
{
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next().mid(root.size() + 1));
    return files;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addPositionalArgument(QStringLiteral("WORK"), QStringLiteral("A scratch folder."));
    parser.addOption({QStringLiteral("files"), QStringLiteral("Filler files."), QStringLiteral("N"),
                      QStringLiteral("100000")});
    parser.addOption({QStringLiteral("runs"), QStringLiteral("Timed runs."), QStringLiteral("N"),
                      QStringLiteral("5")});
    parser.process(app);
    if (parser.positionalArguments().size() != 1) {
        fail(QStringLiteral("usage: bench_from_backup WORK [--files N] [--runs N]"));
        return 2;
    }
    const QString work = parser.positionalArguments().first();
    const int files = parser.value(QStringLiteral("files")).toInt();
    const int runs = qMax(1, parser.value(QStringLiteral("runs")).toInt());

    const QString image = work + QLatin1String("/image");
    const QString backups = work + QLatin1String("/backups");
    const QString udid = QStringLiteral("bench");
    userdb::SampleDeviceOptions options;
    options.contacts = 20;
    options.messages = 50;
    options.attachments = 10;
    options.notes = 5;
    options.fillerFiles = files;
    options.fillerBytes = qint64(files) * 512;
    QString error;
    if (!userdb::makeSampleDevice(image, options, &error)) {
        fail(error);
        return 1;
    }
    if (!makeBackup(udid, image, backups)) {
        fail(QStringLiteral("cannot make the backup"));
        return 1;
    }
    const QString folder = backups + QLatin1Char('/') + udid;
    const QString out = work + QLatin1String("/out");
    const QString floorOut = work + QLatin1String("/floor");

    {
        UserDatabaseService service(udid);
        if (service.extractFromBackup(QString(), folder, out) != EX_SUCCESS) {
            fail(QStringLiteral("the warm-up extraction failed"));
            return 1;
        }
    }
    QStringList wanted;
    for (const QString &rel : filesBelow(out))
        wanted.append(out + QLatin1Char('/') + rel);
    const QString source = work + QLatin1String("/wanted");
    QDir(source).removeRecursively();
    QDir().mkpath(source);
    for (int i = 0; i < wanted.size(); ++i)
        QFile::copy(wanted.at(i), source + QStringLiteral("/%1").arg(i));
    QStringList sources;
    for (int i = 0; i < wanted.size(); ++i)
        sources.append(source + QStringLiteral("/%1").arg(i));

    std::vector<double> extractMs, floorMs;
    for (int run = 0; run < runs; ++run) {
        for (int step = 0; step < 2; ++step) {
            QDir(out).removeRecursively();
            QDir(floorOut).removeRecursively();
            QElapsedTimer timer;
            timer.start();
            bool ok = true;
            if (step == 1) {
                ok = copyFiles(sources, floorOut);
            } else {
                UserDatabaseService service(udid);
                ok = service.extractFromBackup(QString(), folder, out) == EX_SUCCESS;
            }
            const double ms = double(timer.nsecsElapsed()) / 1e6;
            if (!ok) {
                fail(QStringLiteral("step %1 failed").arg(step));
                return 1;
            }
            (step == 0 ? extractMs : floorMs).push_back(ms);
        }
    }
    QDir(out).removeRecursively();
    QDir(floorOut).removeRecursively();
    const double extract = median(extractMs);
    const double floor = median(floorMs);
    std::printf("backup_files=%d wanted_files=%d runs=%d extract_ms=%.1f floor_ms=%.1f "
                "extract_to_floor=%.3f us_per_backup_file=%.2f\n",
                files, int(sources.size()), runs, extract, floor, extract / floor,
                extract * 1000 / qMax(1, files));
    return 0;
}
