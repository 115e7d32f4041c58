// A second extraction over the hard test peer, unchanged and after a change,
// against the first, and the reference host's incremental backup of the
// same change, in one run:
//
//   bench_usb_incremental IMAGE WORK [--wanted-only] [--change-mib N] [--rate-mbps R]
//
// With --rate-mbps, the peer's backup link moves at most R MB (10^6 bytes)
// a second over every backup of the run, the reference host's and the
// library's alike, as a phone on a slow cable does (about 32 over USB 2);
// unset, it runs at loopback speed.
//
// IMAGE is a sample image (bench_extract make); it is changed in place
// (changeSampleDevice: new messages and attachment files of about N MiB in
// all, 20 unless told, a contact edited, a note removed). Prints one line of
// key=value pairs: the reference host's full backup and then its
// incremental one (idevicebackup2 backup, without --full, into the folder
// holding its own full backup) after the change; this library's first
// extraction, a second with the device unchanged and a third after the
// change, each with whether it was incremental, the bytes the device
// uploaded (files) and the bytes written (-1 unless counted); a full
// extraction of the changed device into fresh folders, and whether its
// output equals the incremental one's byte for byte.

#include "fake_usbmuxd.h"
#include "written_bytes.h"

#include "service/user_database_service.h"
#include "tools/sample_device/sample_device.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QSaveFile>
#include <QtCore/QStandardPaths>

#include <cstdio>

namespace {

const QString Udid = QStringLiteral("00008120-00AA11BB22CC33DE");

int fail(const char *what)
{
    std::fprintf(stderr, "bench_usb_incremental: %s\n", what);
    return 1;
}

// The output tree's delivered files (those in its category folders) by
// path below out.
QStringList outputFiles(const QString &out)
{
    QStringList files;
    QDirIterator it(out, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = it.next().mid(out.size() + 1);
        if (rel.contains(QLatin1Char('/')))
            files.append(rel);
    }
    files.sort();
    return files;
}

bool sameContents(const QString &a, const QString &b)
{
    QFile left(a);
    QFile right(b);
    if (!left.open(QIODevice::ReadOnly) || !right.open(QIODevice::ReadOnly)
        || left.size() != right.size())
        return false;
    while (!left.atEnd()) {
        if (left.read(1 << 20) != right.read(1 << 20))
            return false;
    }
    return right.atEnd();
}

bool sameOutput(const QString &a, const QString &b)
{
    const QStringList files = outputFiles(a);
    if (files.isEmpty() || files != outputFiles(b))
        return false;
    for (const QString &rel : files) {
        if (!sameContents(a + QLatin1Char('/') + rel, b + QLatin1Char('/') + rel))
            return false;
    }
    return true;
}

qint64 recordBytes(const QString &deviceFolder)
{
    qint64 total = 0;
    for (const char *name : {"Manifest.db", "Manifest.db-wal", "Manifest.db-shm", "Manifest.plist",
                             "Status.plist", "Info.plist"})
        total += QFileInfo(deviceFolder + QLatin1Char('/') + QLatin1String(name)).size();
    return total;
}

struct Extraction
{
    EX_RET rc = EX_FAILED;
    qint64 ms = 0;
    long long written = -1;
    bool incremental = false;
    long long received = 0;
    int uploaded = 0;
};

Extraction extract(PeerHarness &h, const QString &out, const QString &backup, bool wantedOnly,
                   bool full, bool counted)
{
    Extraction e;
    // Each run writes a fresh output tree, as a host that keeps none does.
    QDir(out).removeRecursively();
    flushToDisk();
    UserDatabaseService service(Udid);
    service.setWantedFilesOnly(wantedOnly);
    service.setForceFullBackup(full);
    const long long before = writtenBytes();
    QElapsedTimer timer;
    timer.start();
    e.rc = service.extractAllDb(QString(), out, backup, true);
    e.ms = timer.elapsed();
    if (counted)
        e.written = writtenBytes() - before;
    e.incremental = service.lastBackupWasIncremental();
    e.received = service.lastBackupBytesReceived();
    e.uploaded = h.agent->lastUploaded();
    return e;
}

qint64 reference(const QString &tool, const QString &folder, bool full)
{
    QStringList args {QStringLiteral("-u"), Udid, QStringLiteral("backup")};
    if (full)
        args.append(QStringLiteral("--full"));
    args.append(folder);
    QElapsedTimer timer;
    timer.start();
    QProcess run;
    run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    run.setStandardOutputFile(QProcess::nullDevice());
    run.start(tool, args);
    if (!run.waitForFinished(-1) || run.exitStatus() != QProcess::NormalExit || run.exitCode() != 0)
        return -1;
    return timer.elapsed();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 3)
        return fail("usage: bench_usb_incremental IMAGE WORK [--wanted-only] [--change-mib N] "
                    "[--rate-mbps R]");
    const QString image = args.at(1);
    const QString work = args.at(2);
    const bool wantedOnly = args.contains(QStringLiteral("--wanted-only"));
    const int changeAt = args.indexOf(QStringLiteral("--change-mib"));
    const int changeMib =
        changeAt > 0 && changeAt + 1 < args.size() ? args.at(changeAt + 1).toInt() : 20;
    const int rateAt = args.indexOf(QStringLiteral("--rate-mbps"));
    qint64 rate = 0;
    if (rateAt > 0) {
        bool ok = false;
        const double mbps = rateAt + 1 < args.size() ? args.at(rateAt + 1).toDouble(&ok) : 0;
        if (!ok || mbps <= 0)
            return fail("--rate-mbps needs a rate above 0");
        rate = qint64(mbps * 1e6);
    }
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("idevicebackup2"));
    if (tool.isEmpty()) {
        std::printf("skipped=1\n");
        return 0;
    }
    const bool counted = writesCounted(work);
    FakeUsbmuxd::Device device;
    device.udid = Udid;
    device.name = QStringLiteral("Bench");
    PeerHarness h(device, DeviceImage::fromFolder(image, Udid));
    h.agent->behaviour.filesPerBatch = 1000;
    h.agent->behaviour.purgeDiskSpace = false; // the reference host leaves it unanswered
    h.agent->behaviour.linkBytesPerSecond = rate;

    const QString refFolder = work + QStringLiteral("/reference");
    QDir().mkpath(refFolder);
    const qint64 refFullMs = reference(tool, refFolder, true);
    if (refFullMs < 0)
        return fail("the reference host's full backup failed");

    const QString backup = work + QStringLiteral("/backup");
    const QString out = work + QStringLiteral("/out");
    const Extraction first = extract(h, out, backup, wantedOnly, false, counted);
    if (first.rc != EX_SUCCESS)
        return fail("the library's first extraction failed");
    const Extraction same = extract(h, out, backup, wantedOnly, false, counted);
    if (same.rc != EX_SUCCESS)
        return fail("the library's second extraction failed");
    const qint64 records = recordBytes(backup + QLatin1Char('/') + Udid);

    // About changeMib MiB in new attachments, a kilobyte-sized message each.
    userdb::SampleChangeOptions change;
    change.attachments = qMax(1, changeMib * 4);
    change.attachmentBytes = 256 * 1024;
    change.messages = change.attachments + 20;
    QString error;
    if (!userdb::changeSampleDevice(image, change, &error))
        return fail(qPrintable(error));
    h.agent->setImage(DeviceImage::fromFolder(image, Udid));

    const Extraction changed = extract(h, out, backup, wantedOnly, false, counted);
    if (changed.rc != EX_SUCCESS)
        return fail("the library's extraction after the change failed");
    const qint64 refIncMs = reference(tool, refFolder, false);
    if (refIncMs < 0)
        return fail("the reference host's incremental backup failed");
    const bool refIncremental = h.agent->lastWasIncremental();
    const int refUploaded = h.agent->lastUploaded();
    QDir(refFolder).removeRecursively();

    const QString outFull = work + QStringLiteral("/out-full");
    const QString backupFull = work + QStringLiteral("/backup-full");
    const Extraction full = extract(h, outFull, backupFull, wantedOnly, true, counted);
    if (full.rc != EX_SUCCESS)
        return fail("the library's full extraction after the change failed");
    const bool identical = sameOutput(out, outFull);
    h.mux->stop();
    if (!h.mux->failures().isEmpty())
        return fail(qPrintable(h.mux->failures().join(QLatin1Char(' '))));

    QStringList line;
    const auto number = [&line](const char *key, long long value) {
        line.append(QLatin1String(key) + QLatin1Char('=') + QString::number(value));
    };
    const auto ratio = [&line](const char *key, double value) {
        line.append(QLatin1String(key) + QLatin1Char('=') + QString::number(value, 'f', 3));
    };
    const auto put = [&](const char *name, const Extraction &e) {
        const QByteArray n(name);
        number((n + "_ms").constData(), e.ms);
        number((n + "_incremental").constData(), e.incremental ? 1 : 0);
        number((n + "_uploaded").constData(), e.uploaded);
        number((n + "_received_bytes").constData(), e.received);
        number((n + "_written_bytes").constData(), e.written);
    };
    number("wanted_only", wantedOnly ? 1 : 0);
    number("writes_counted", counted ? 1 : 0);
    number("rate_bytes_per_second", rate);
    ratio("rate_mbps", double(rate) / 1e6);
    number("reference_full_ms", refFullMs);
    number("reference_incremental_ms", refIncMs);
    number("reference_incremental", refIncremental ? 1 : 0);
    number("reference_uploaded", refUploaded);
    put("first", first);
    put("unchanged", same);
    put("changed", changed);
    put("full_after_change", full);
    number("records_bytes", records);
    number("unchanged_written_limit_bytes", records + (qint64(64) << 20));
    ratio("unchanged_to_first", double(same.ms) / double(qMax<qint64>(first.ms, 1)));
    ratio("changed_to_first", double(changed.ms) / double(qMax<qint64>(first.ms, 1)));
    ratio("changed_to_reference_incremental",
          double(changed.ms) / double(qMax<qint64>(refIncMs, 1)));
    number("identical", identical ? 1 : 0);
    std::printf("%s\n", qPrintable(line.join(QLatin1Char(' '))));
    return 0;
}
