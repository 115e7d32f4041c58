// Downloads the user databases of a large simulated device through the file
// relay and prints the archive size, the time taken and the peak memory of
// the process, to show that the archive is streamed to disk and never held
// whole.
//
//   bench_file_relay_download [attachments] [folder]
//
// Default: 3000 SMS attachments (about 100 MiB of archive), in a temporary
// folder (a folder given is used and left behind).

#include "platform/simulated/simulated_device.h"
#include "service/user_database_service.h"
#include "tools/sample_device/sample_device.h"

#include "peak_memory.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <cstdio>

namespace {

class DownloadingService : public UserDatabaseService
{
public:
    using UserDatabaseService::downloadDatabases;
    using UserDatabaseService::UserDatabaseService;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int attachments = args.size() > 1 ? args.at(1).toInt() : 3000;
    QTemporaryDir tmp;
    const QString folder = args.size() > 2 ? args.at(2) : tmp.path();
    const QString image = folder + QStringLiteral("/image");
    const QString cache = folder + QStringLiteral("/cache");

    userdb::SampleDeviceOptions options;
    options.messages = attachments * 2;
    options.attachments = attachments;
    options.fillerFiles = 10;
    options.fillerBytes = 1024 * 1024;
    QString error;
    if (!userdb::makeSampleDevice(image, options, &error)) {
        std::fprintf(stderr, "cannot make the device: %s\n", qPrintable(error));
        return 1;
    }
    const QString udid = QStringLiteral("bench-file-relay");
    if (!userdb::registerSimulatedDevice(udid, image) || !QDir().mkpath(cache)) {
        std::fprintf(stderr, "cannot register the device\n");
        return 1;
    }
    const long before = peakResidentKiB();

    DownloadingService service(udid);
    service.startService();
    QElapsedTimer timer;
    timer.start();
    const bool ok = service.downloadDatabases(cache);
    const qint64 ms = timer.elapsed();
    const qint64 bytes = QFileInfo(cache + QStringLiteral("/database.cpio.gz")).size();

    std::printf("download %s: %lld bytes in %lld ms (%.1f MiB/s)\n", ok ? "ok" : "FAILED",
                static_cast<long long>(bytes), static_cast<long long>(ms),
                ms > 0 ? double(bytes) / (1024.0 * 1024.0) / (double(ms) / 1000.0) : 0.0);
    std::printf("peak resident memory: %ld KiB before the download, %ld KiB after\n", before,
                peakResidentKiB());
    return ok ? 0 : 1;
}
