// A backup of one generated device over the hard test peer (TLS, odd-sized
// writes, one final move of every file), by the reference host and by this
// library, in one run:
//
//   bench_usb_peer IMAGE WORK [GENERATED_FILES]
//
// IMAGE is a sample image (bench_extract make); GENERATED_FILES small files
// are added on top of it. Prints one line of key=value pairs: the reference
// host's bare backup (idevicebackup2 backup --full), this library's whole
// extraction (UserDatabaseService::extractAllDb: backup, delivery, output
// tree), the time to copy the wanted files on their own, and the ratio of
// the library to the reference. skipped=1 when idevicebackup2 is missing.

#include "fake_usbmuxd.h"

#include "service/user_database_service.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <cstdio>

namespace {

const QString Udid = QStringLiteral("00008120-00AA11BB22CC33DD");

int fail(const char *what)
{
    std::fprintf(stderr, "bench_usb_peer: %s\n", what);
    return 1;
}

// Copies the files of the three categories from the image, as a floor for
// what the extraction adds to a bare backup.
qint64 copyWanted(const QString &imageRoot, const QString &target)
{
    QElapsedTimer timer;
    timer.start();
    for (const char *folder :
         {"var/mobile/Library/AddressBook", "var/mobile/Library/SMS", "var/mobile/Library/Notes"}) {
        const QString from = imageRoot + QLatin1Char('/') + QLatin1String(folder);
        QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString to = target + path.mid(imageRoot.size());
            QDir().mkpath(QFileInfo(to).path());
            QFile::copy(path, to);
        }
    }
    return timer.elapsed();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return fail("usage: bench_usb_peer IMAGE WORK [GENERATED_FILES]");
    const QString image = args.at(1);
    const QString work = args.at(2);
    const int generated = args.size() > 3 ? args.at(3).toInt() : 0;
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("idevicebackup2"));
    if (tool.isEmpty()) {
        std::printf("skipped=1\n");
        return 0;
    }
    FakeUsbmuxd::Device device;
    device.udid = Udid;
    device.name = QStringLiteral("Bench");
    PeerHarness h(device, DeviceImage::fromFolder(image, Udid));
    h.agent->behaviour.generatedFiles = generated;
    h.agent->behaviour.filesPerBatch = 1000;
    h.agent->behaviour.purgeDiskSpace = false; // the reference host leaves it unanswered

    const QString reference = work + QStringLiteral("/reference");
    QDir().mkpath(reference);
    QElapsedTimer timer;
    timer.start();
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.setStandardOutputFile(QProcess::nullDevice());
    run.start(tool,
              {QStringLiteral("-u"), Udid, QStringLiteral("backup"), QStringLiteral("--full"),
               reference});
    if (!run.waitForFinished(-1) || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0)
        return fail("the reference host's backup failed");
    const qint64 referenceMs = timer.elapsed();

    timer.restart();
    int complete = 0;
    {
        UserDatabaseService service(Udid);
        const EX_RET rc = service.extractAllDb(QString(), work + QStringLiteral("/out"),
                                               work + QStringLiteral("/backup"), true);
        if (rc != EX_SUCCESS)
            return fail("the library's extraction failed");
        for (const char *category : {"AddressBook", "SMS", "Notes"})
            complete += service.checkFinished(QLatin1String(category)) ? 1 : 0;
    }
    const qint64 libraryMs = timer.elapsed();
    const qint64 copyMs =
        copyWanted(image + QStringLiteral("/root"), work + QStringLiteral("/copy"));
    h.mux->stop();
    if (!h.mux->failures().isEmpty())
        return fail(qPrintable(h.mux->failures().join(QLatin1Char(' '))));
    std::printf("files=%d reference_ms=%lld library_ms=%lld copy_ms=%lld ratio=%.3f "
                "target_ms=%lld complete=%d\n",
                int(h.agent->sentEntries().size()), static_cast<long long>(referenceMs),
                static_cast<long long>(libraryMs), static_cast<long long>(copyMs),
                double(libraryMs) / double(qMax<qint64>(referenceMs, 1)),
                static_cast<long long>(referenceMs + copyMs), complete == 3 ? 1 : 0);
    return 0;
}
