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
// the library to the reference; and for each category the time from the
// device sending its last file to the category being ready (lag_*) and how
// long before the end of the extraction it was ready (early_*). skipped=1
// when idevicebackup2 is missing.

#include "fake_usbmuxd.h"

#include "service/user_database_service.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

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
    using Clock = std::chrono::steady_clock;
    const QStringList categories {"AddressBook", "SMS", "Notes"};
    QMap<QString, Clock::time_point> readyAt;
    Clock::time_point endedAt;
    EX_RET rc = EX_FAILED;
    {
        UserDatabaseService service(Udid);
        std::atomic<bool> done {false};
        std::thread extraction([&] {
            rc = service.extractAllDb(QString(), work + QStringLiteral("/out"),
                                      work + QStringLiteral("/backup"), true);
            endedAt = Clock::now();
            done = true;
        });
        // When each category became ready, polled as a host would.
        while (!done.load()) {
            for (const QString &category : categories) {
                if (!readyAt.contains(category) && service.checkFinished(category))
                    readyAt.insert(category, Clock::now());
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        extraction.join();
        for (const QString &category : categories) {
            if (!readyAt.contains(category) && service.checkFinished(category))
                readyAt.insert(category, endedAt);
        }
    }
    if (rc != EX_SUCCESS)
        return fail("the library's extraction failed");
    const int complete = readyAt.size();
    const qint64 libraryMs = timer.elapsed();
    const qint64 copyMs =
        copyWanted(image + QStringLiteral("/root"), work + QStringLiteral("/copy"));
    h.mux->stop();
    if (!h.mux->failures().isEmpty())
        return fail(qPrintable(h.mux->failures().join(QLatin1Char(' '))));
    // For each category: from the device sending its last file to the
    // category being ready, and how long before the end of the extraction.
    const auto sent = h.agent->sentAt();
    QString readiness;
    for (const QString &category : categories) {
        Clock::time_point last {};
        for (auto it = sent.cbegin(); it != sent.cend(); ++it) {
            const QString &rel = it.key();
            // The notes of a modern device are its NoteStore.sqlite alone.
            const bool mine = category == QLatin1String("Notes")
                ? rel == QLatin1String("NoteStore.sqlite")
                : rel.startsWith(QLatin1String("Library/") + category + QLatin1Char('/'));
            if (mine && it.value() > last)
                last = it.value();
        }
        const auto ms = [](Clock::duration d) {
            return static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        };
        const Clock::time_point ready = readyAt.value(category, endedAt);
        readiness += QStringLiteral(" lag_%1_ms=%2 early_%1_ms=%3")
                         .arg(category.toLower())
                         .arg(ms(ready - last))
                         .arg(ms(endedAt - ready));
    }
    std::printf("files=%d reference_ms=%lld library_ms=%lld copy_ms=%lld ratio=%.3f "
                "target_ms=%lld complete=%d%s\n",
                int(h.agent->sentEntries().size()), static_cast<long long>(referenceMs),
                static_cast<long long>(libraryMs), static_cast<long long>(copyMs),
                double(libraryMs) / double(qMax<qint64>(referenceMs, 1)),
                static_cast<long long>(referenceMs + copyMs), complete == 3 ? 1 : 0,
                readiness.toLatin1().constData());
    return 0;
}
