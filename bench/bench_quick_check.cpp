// Times the check a category database passes before it counts (SQLite's
// quick check, on a private copy when a -wal lies beside it) on a message
// store of a generated device, against a plain copy of the same files: the
// check runs when a category completes, and again for a live readiness
// question about a store that changed.
//
//   bench_quick_check [--messages N] [--runs N] WORK
//
// Defaults: 1,000,000 messages, 3 runs. WORK must be missing or empty; the
// image is written there and left behind.

#include "bench_support.h"
#include "platform/sql_utils_p.h"
#include "tools/sample_device/sample_device.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

int fail(const QString &why)
{
    std::fprintf(stderr, "bench_quick_check: %s\n", qPrintable(why));
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({QStringLiteral("messages"), QStringLiteral("Messages."), QStringLiteral("N"),
                      QStringLiteral("1000000")});
    parser.addOption({QStringLiteral("runs"), QStringLiteral("Runs."), QStringLiteral("N"),
                      QStringLiteral("3")});
    parser.addPositionalArgument(QStringLiteral("WORK"), QStringLiteral("A new folder."));
    parser.process(app);
    if (parser.positionalArguments().size() != 1)
        return fail(QStringLiteral("one WORK folder, please"));
    const QString work = parser.positionalArguments().first();
    const int runs = std::max(1, parser.value(QStringLiteral("runs")).toInt());

    userdb::SampleDeviceOptions options;
    options.messages = parser.value(QStringLiteral("messages")).toInt();
    options.attachments = 0;
    options.notes = 0;
    options.fillerFiles = 0;
    options.fillerBytes = 0;
    QString error;
    if (!userdb::makeSampleDevice(work + QLatin1String("/image"), options, &error))
        return fail(error);
    const QString sms = work + QLatin1String("/image/root/var/mobile/Library/SMS/sms.db");
    const QString wal = sms + QLatin1String("-wal");
    const qint64 bytes = QFileInfo(sms).size() + QFileInfo(wal).size();

    std::vector<double> checks;
    std::vector<double> copies;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        if (!SqlUtils::quickCheck(sms, &error))
            return fail(QStringLiteral("the store fails its check: ") + error);
        checks.push_back(timer.nsecsElapsed() / 1e6);
        // What the check's private copy costs on its own.
        const QString copy = work + QLatin1String("/copy.db");
        QFile::remove(copy);
        QFile::remove(copy + QLatin1String("-wal"));
        timer.restart();
        if (!QFile::copy(sms, copy) || !QFile::copy(wal, copy + QLatin1String("-wal")))
            return fail(QStringLiteral("cannot copy the store"));
        copies.push_back(timer.nsecsElapsed() / 1e6);
    }
    const double check = median(checks);
    std::printf("messages=%d store_bytes=%lld runs=%d check_ms=%.1f copy_ms=%.1f "
                "check_mib_per_s=%.1f check_to_copy=%.2f\n",
                options.messages, static_cast<long long>(bytes), runs, check, median(copies),
                check > 0 ? bytes / 1048576.0 / (check / 1000.0) : 0.0,
                median(copies) > 0 ? check / median(copies) : 0.0);
    return 0;
}
