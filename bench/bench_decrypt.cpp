// Decryption of wanted files on the host against copying them, in one run:
// the same wanted files (the SMS folder holds BYTES of attachments) are
// extracted from a plain and from an encrypted backup folder of one
// simulated device through UserDatabaseService::extractFromBackup, and
// copied once more byte for byte as the floor. Prints one line of key=value
// pairs; times are medians over the runs, each run on a fresh output.
//
//   bench_decrypt WORK [--mib N] [--runs N]
//
// The encrypted backup's key bag uses few rounds, so that the ratio shows
// the decryption; real_rounds_ms is one extraction of a backup whose key bag
// has a real device's rounds, whose 10,000,000-round derivation runs once.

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
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const char Password[] = "bench-password";
const QString Attachments = QStringLiteral("/var/mobile/Library/SMS/Attachments/ff/15/BENCH/");

void fail(const QString &why)
{
    std::fprintf(stderr, "bench_decrypt: %s\n", qPrintable(why));
}

// Writes files of 16 MiB (pseudo-random, so nothing compresses) below the
// SMS folder of the image until mib MiB are there.
bool addWantedFiles(const QString &image, qint64 mib)
{
    const QString dir = image + QLatin1String("/root") + Attachments;
    if (!QDir().mkpath(dir))
        return false;
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    quint64 x = 88172645463325252ull;
    for (qint64 file = 0; file * 16 < mib; ++file) {
        QFile out(dir + QStringLiteral("IMG_%1.MOV").arg(file, 4, 10, QLatin1Char('0')));
        if (!out.open(QIODevice::WriteOnly))
            return false;
        for (int m = 0; m < 16 && file * 16 + m < mib; ++m) {
            for (int i = 0; i + 8 <= block.size(); i += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                std::memcpy(block.data() + i, &x, 8);
            }
            if (out.write(block) != block.size())
                return false;
        }
    }
    return true;
}

bool makeImage(const QString &image, qint64 mib, const QString &password, quint32 rounds256,
               quint32 rounds1)
{
    userdb::SampleDeviceOptions options;
    options.contacts = 20;
    options.messages = 50;
    options.attachments = 5;
    options.notes = 5;
    options.fillerFiles = 10;
    options.fillerBytes = 100 * 1024;
    options.password = password;
    options.keyRoundsSha256 = rounds256;
    options.keyRoundsSha1 = rounds1;
    QString error;
    if (!userdb::makeSampleDevice(image, options, &error)) {
        fail(error);
        return false;
    }
    return addWantedFiles(image, mib);
}

// The floor: the wanted files, as the device holds them, copied into out.
bool copyFloor(const QString &image, const QString &out)
{
    QStringList sources;
    QDirIterator it(image + QLatin1String("/root") + Attachments, QDir::Files);
    while (it.hasNext())
        sources.append(it.next());
    return copyFiles(sources, out);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addPositionalArgument(QStringLiteral("WORK"), QStringLiteral("A scratch folder."));
    parser.addOption({QStringLiteral("mib"), QStringLiteral("Wanted MiB."), QStringLiteral("N"),
                      QStringLiteral("1024")});
    parser.addOption({QStringLiteral("runs"), QStringLiteral("Timed runs."), QStringLiteral("N"),
                      QStringLiteral("3")});
    parser.process(app);
    if (parser.positionalArguments().size() != 1) {
        fail(QStringLiteral("usage: bench_decrypt WORK [--mib N] [--runs N]"));
        return 2;
    }
    const QString work = parser.positionalArguments().first();
    const qint64 mib = parser.value(QStringLiteral("mib")).toLongLong();
    const int runs = qMax(1, parser.value(QStringLiteral("runs")).toInt());

    const QString plainImage = work + QLatin1String("/plain-image");
    const QString lockedImage = work + QLatin1String("/locked-image");
    const QString realImage = work + QLatin1String("/real-image");
    const QString backups = work + QLatin1String("/backups");
    if (!makeImage(plainImage, mib, QString(), 10, 10)
        || !makeImage(lockedImage, mib, QString::fromLatin1(Password), 10, 10)
        || !makeImage(realImage, 1, QString::fromLatin1(Password), 10000000, 10000)
        || !makeBackup(QStringLiteral("plain"), plainImage, backups)
        || !makeBackup(QStringLiteral("locked"), lockedImage, backups)
        || !makeBackup(QStringLiteral("real"), realImage, backups)) {
        fail(QStringLiteral("cannot make the backups"));
        return 1;
    }

    std::vector<double> copyMs, decryptMs, floorMs;
    const QString out = work + QLatin1String("/out");
    for (int run = 0; run < runs; ++run) {
        for (int step = 0; step < 3; ++step) {
            QDir(out).removeRecursively();
            QElapsedTimer timer;
            timer.start();
            bool ok = true;
            if (step == 2) {
                ok = copyFloor(plainImage, out);
            } else {
                UserDatabaseService service(QStringLiteral("bench"));
                const QString folder =
                    backups + (step == 0 ? QLatin1String("/plain") : QLatin1String("/locked"));
                ok = service.extractFromBackup(QString::fromLatin1(Password), folder, out)
                    == EX_SUCCESS;
            }
            const double ms = double(timer.nsecsElapsed()) / 1e6;
            if (!ok) {
                fail(QStringLiteral("step %1 failed").arg(step));
                return 1;
            }
            (step == 0 ? copyMs : step == 1 ? decryptMs : floorMs).push_back(ms);
        }
    }
    QDir(out).removeRecursively();
    QElapsedTimer timer;
    timer.start();
    {
        UserDatabaseService service(QStringLiteral("bench"));
        if (service.extractFromBackup(QString::fromLatin1(Password),
                                      backups + QLatin1String("/real"), out)
            != EX_SUCCESS) {
            fail(QStringLiteral("the real-rounds backup failed"));
            return 1;
        }
    }
    const double realMs = double(timer.nsecsElapsed()) / 1e6;
    QDir(out).removeRecursively();

    const double copy = median(copyMs);
    const double decrypt = median(decryptMs);
    const double floor = median(floorMs);
    std::printf("mib=%lld runs=%d plain_ms=%.1f decrypt_ms=%.1f floor_ms=%.1f "
                "decrypt_to_plain=%.3f decrypt_to_floor=%.3f real_rounds_ms=%.1f\n",
                mib, runs, copy, decrypt, floor, decrypt / copy, decrypt / floor, realMs);
    return 0;
}
