// Runs the extraction jobs of several generated simulated devices through
// UserDbHelper and prints the time per device and per delivered file, to
// show that the jobs add no cost per file or per device beyond the backup
// and the receiver.
//
//   bench_jobs [devices] [files per device] [folder]
//
// Defaults: 4 devices of 20000 files each, in a temporary folder (a folder
// given is used and left behind).

#include "jobs/userdb_helper.h"
#include "tools/sample_device/sample_device.h"
#include "platform/simulated/simulated_device.h"
#include "service/user_database_service.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int devices = args.size() > 1 ? args.at(1).toInt() : 4;
    const int files = args.size() > 2 ? args.at(2).toInt() : 20000;
    QTemporaryDir tmp;
    const QString root = args.size() > 3 ? args.at(3) : tmp.path();
    if (devices <= 0 || files <= 0 || root.isEmpty()) {
        std::fprintf(stderr, "usage: bench_jobs [devices] [files per device] [folder]\n");
        return 2;
    }

    QStringList udids;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < devices; ++i) {
        const QString udid = QStringLiteral("bench-device-%1").arg(i);
        userdb::SampleDeviceOptions options;
        options.fillerFiles = files;
        options.fillerBytes = qint64(files) * 512;
        options.seed = quint64(i + 1);
        QString error;
        const QString image = root + QLatin1Char('/') + udid + QLatin1String("/image");
        if (!userdb::makeSampleDevice(image, options, &error)
            || !userdb::registerSimulatedDevice(udid, image)) {
            std::fprintf(stderr, "cannot make %s: %s\n", qPrintable(udid), qPrintable(error));
            return 1;
        }
        udids.append(udid);
    }
    std::printf("generated %d devices of %d filler files in %lld ms\n", devices, files,
                timer.elapsed());

    UserDbHelper *helper = UserDbHelper::instance();
    timer.restart();
    for (const QString &udid : udids) {
        const QString folder = root + QLatin1Char('/') + udid;
        helper->backupDB(udid, QString(), folder + QLatin1String("/out"),
                         folder + QLatin1String("/backup"), false);
    }
    QStringList pending = udids;
    while (!pending.isEmpty()) {
        for (auto it = pending.begin(); it != pending.end();) {
            int result = -1;
            if (helper->isFinished(*it, QString(), result)) {
                std::printf("%s: result %d after %lld ms\n", qPrintable(*it), result,
                            timer.elapsed());
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        QThread::msleep(5);
    }
    const qint64 total = timer.elapsed();
    std::printf("all %d extractions: %lld ms, %.1f us per filler file\n", devices, total,
                1000.0 * double(total) / (double(devices) * files));
    UserDbHelper::release();
    return 0;
}
