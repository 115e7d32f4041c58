// A backup of one generated device over the hard test peer (TLS, odd-sized
// writes, one final move of every file), by the reference host and by this
// library, in one run:
//
//   bench_usb_peer IMAGE WORK [GENERATED_FILES] [--pair]
//
// IMAGE is a sample image (bench_extract make); GENERATED_FILES small files
// are added on top of it. Prints one line of key=value pairs: the reference
// host's bare backup (idevicebackup2 backup --full), this library's whole
// extraction (UserDatabaseService::extractAllDb: backup, delivery, output
// tree), the time to copy the wanted files on their own, and the ratio of
// the library to the reference; for each category the time from the device
// sending its last file to the category being ready (lag_*) and how long
// before the end of the extraction it was ready (early_*); and the bytes
// each of two extractions wrote to disk, the normal one and one that keeps
// the wanted files only (into fresh folders), beside the backup's size, the
// wanted files and the backup's metadata, and what a plain copy of the
// wanted files and of all the device's files writes here (copy_*). skipped=1
// when idevicebackup2 is missing; writes_counted=0 when this system or file
// system does not count written bytes, and every key of written bytes is -1
// then. With --pair only the reference host's backup and the normal
// extraction run, and the line stops after the ratio: a pair to time again,
// or to count system calls of (syscalls_per_file.py).

#include "fake_usbmuxd.h"
#include "written_bytes.h"

#include "platform/categories_p.h"
#include "service/user_database_service.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QSaveFile>
#include <QtCore/QStandardPaths>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

namespace {

const QString Udid = QStringLiteral("00008120-00AA11BB22CC33DD");
const QStringList Categories = [] {
    QStringList names;
    for (const userdb::Category &category : userdb::Categories::All)
        names.append(category.folderName());
    return names;
}();
using Clock = std::chrono::steady_clock;

int fail(const char *what)
{
    std::fprintf(stderr, "bench_usb_peer: %s\n", what);
    return 1;
}

long long msOf(Clock::duration d)
{
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Copies every file below from to the same place below to.
void copyTree(const QString &from, const QString &to)
{
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + path.mid(from.size());
        QDir().mkpath(QFileInfo(target).path());
        QFile::copy(path, target);
    }
}

// Copies the files of the three categories from the image, as a floor for
// what the extraction adds to a bare backup.
qint64 copyWanted(const QString &imageRoot, const QString &target)
{
    QElapsedTimer timer;
    timer.start();
    for (const userdb::Category &category : userdb::Categories::All)
        copyTree(imageRoot + QLatin1String(category.deviceFolder),
                 target + QLatin1String(category.deviceFolder));
    return timer.elapsed();
}

// Every file below root, hidden ones included, by path below root.
QMap<QString, qint64> filesBelow(const QString &root)
{
    QMap<QString, qint64> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        files.insert(it.filePath().mid(root.size() + 1), it.fileInfo().size());
    }
    return files;
}

qint64 totalOf(const QMap<QString, qint64> &files)
{
    qint64 total = 0;
    for (const qint64 size : files)
        total += size;
    return total;
}

// The output tree's delivered files: those of its category folders; its top
// level holds only the completion record.
QMap<QString, qint64> outputFiles(const QString &out)
{
    QMap<QString, qint64> files = filesBelow(out);
    for (auto it = files.begin(); it != files.end();)
        it = it.key().contains(QLatin1Char('/')) ? std::next(it) : files.erase(it);
    return files;
}

bool sameContents(const QString &a, const QString &b)
{
    QFile left(a);
    QFile right(b);
    if (!left.open(QIODevice::ReadOnly) || !right.open(QIODevice::ReadOnly))
        return false;
    while (!left.atEnd()) {
        if (left.read(1 << 20) != right.read(1 << 20))
            return false;
    }
    return right.atEnd();
}

bool sameOutput(const QString &a, const QString &b)
{
    const QMap<QString, qint64> files = outputFiles(a);
    if (files != outputFiles(b))
        return false;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        if (!sameContents(a + QLatin1Char('/') + it.key(), b + QLatin1Char('/') + it.key()))
            return false;
    }
    return true;
}

// The backup's metadata as it lies in the device's backup folder.
qint64 metadataBytes(const QString &deviceFolder)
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
    QMap<QString, Clock::time_point> readyAt;
    Clock::time_point endedAt;
};

// One whole extraction, each category's readiness polled as a host would,
// and the bytes it wrote (-1 unless counted).
Extraction extract(const QString &out, const QString &backup, bool wantedOnly, bool counted)
{
    Extraction e;
    QElapsedTimer timer;
    timer.start();
    UserDatabaseService service(Udid);
    service.setWantedFilesOnly(wantedOnly);
    const long long before = writtenBytes();
    std::atomic<bool> done {false};
    std::thread extraction([&] {
        e.rc = service.extractAllDb(QString(), out, backup, true);
        e.endedAt = Clock::now();
        done = true;
    });
    while (!done.load()) {
        for (const QString &category : Categories) {
            if (!e.readyAt.contains(category) && service.checkFinished(category))
                e.readyAt.insert(category, Clock::now());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    extraction.join();
    if (counted)
        e.written = writtenBytes() - before;
    for (const QString &category : Categories) {
        if (!e.readyAt.contains(category) && service.checkFinished(category))
            e.readyAt.insert(category, e.endedAt);
    }
    e.ms = timer.elapsed();
    return e;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    const bool pairOnly = args.removeAll(QStringLiteral("--pair")) > 0;
    if (args.size() < 3)
        return fail("usage: bench_usb_peer IMAGE WORK [GENERATED_FILES] [--pair]");
    const QString image = args.at(1);
    const QString work = args.at(2);
    const int generated = args.size() > 3 ? args.at(3).toInt() : 0;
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
    h.agent->behaviour.generatedFiles = generated;
    h.agent->behaviour.filesPerBatch = 1000;
    h.agent->behaviour.purgeDiskSpace = false; // the reference host leaves it unanswered

    // The reference host is a child process: what it writes is not this
    // process's. Its backup stays until the library's extraction is done:
    // on a file system without a journal, ext4 passes over the inodes of
    // files removed in the last minute or so when it makes a new file, so
    // 100,000 files removed just before would slow every file the library
    // then makes, a cost of the order of the two and of neither.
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
    flushToDisk();

    const QString out = work + QStringLiteral("/out");
    const QString backup = work + QStringLiteral("/backup");
    const Extraction normal = extract(out, backup, false, counted);
    if (normal.rc != EX_SUCCESS)
        return fail("the library's extraction failed");
    QDir(reference).removeRecursively();
    if (pairOnly) {
        h.mux->stop();
        if (!h.mux->failures().isEmpty())
            return fail(qPrintable(h.mux->failures().join(QLatin1Char(' '))));
        std::printf("files=%d reference_ms=%lld library_ms=%lld ratio=%.3f\n",
                    int(h.agent->sentEntries().size()), static_cast<long long>(referenceMs),
                    static_cast<long long>(normal.ms),
                    double(normal.ms) / double(qMax<qint64>(referenceMs, 1)));
        return 0;
    }
    const long long beforeCopy = writtenBytes();
    const qint64 copyMs =
        copyWanted(image + QStringLiteral("/root"), work + QStringLiteral("/copy"));
    const long long copyWantedWritten = counted ? writtenBytes() - beforeCopy : -1;
    flushToDisk();
    // For each category: from the device sending its last file to the
    // category being ready, and how long before the end of the extraction.
    // Taken before the second extraction sends every file again.
    const auto sent = h.agent->sentAt();
    QStringList readiness;
    for (const QString &category : Categories) {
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
        const Clock::time_point ready = normal.readyAt.value(category, normal.endedAt);
        readiness.append(QStringLiteral("lag_%1_ms=%2 early_%1_ms=%3")
                             .arg(category.toLower())
                             .arg(msOf(ready - last))
                             .arg(msOf(normal.endedAt - ready)));
    }

    const QString outWanted = work + QStringLiteral("/out-wanted");
    const QString backupWanted = work + QStringLiteral("/backup-wanted");
    const Extraction wantedOnly = extract(outWanted, backupWanted, true, counted);
    if (wantedOnly.rc != EX_SUCCESS)
        return fail("the library's wanted-files-only extraction failed");
    h.mux->stop();
    if (!h.mux->failures().isEmpty())
        return fail(qPrintable(h.mux->failures().join(QLatin1Char(' '))));
    // What this file system counts for a plain copy of the device's files:
    // the floor the backup's figures stand on.
    long long copyWritten = -1;
    if (counted) {
        const QString copyAll = work + QStringLiteral("/copy-all");
        const long long before = writtenBytes();
        copyTree(image + QStringLiteral("/root"), copyAll);
        copyWritten = writtenBytes() - before;
        QDir(copyAll).removeRecursively();
    }

    // The backup: every file the device sent, the metadata as it lies in
    // the backup folder; and the same rounded up to whole 4 KiB pages, the
    // least a file system that counts pages can count for it.
    const QList<BackupEntry> entries = h.agent->sentEntries();
    const qint64 metadata = metadataBytes(backup + QLatin1Char('/') + Udid);
    const auto inPages = [](qint64 bytes) { return (bytes + 4095) / 4096 * 4096; };
    qint64 backupBytes = metadata;
    qint64 backupPages = inPages(metadata);
    qint64 contentBytes = 0;
    for (const BackupEntry &e : entries) {
        backupBytes += e.content.size();
        contentBytes += e.content.size();
        backupPages += inPages(e.content.size());
    }
    const qint64 wanted = totalOf(outputFiles(out));
    const qint64 wantedOnlyLimit = wanted + metadata + (qint64(64) << 20);
    const qint64 left = totalOf(filesBelow(backupWanted));
    const bool identical = sameOutput(out, outWanted);
    const auto ratioOf = [counted](long long written, qint64 of) {
        return counted ? double(written) / double(qMax<qint64>(of, 1)) : -1.0;
    };

    QStringList line;
    const auto put = [&line](const char *key, const QString &value) {
        line.append(QLatin1String(key) + QLatin1Char('=') + value);
    };
    const auto number = [&put](const char *key, long long value) {
        put(key, QString::number(value));
    };
    const auto ratio = [&put](const char *key, double value) {
        put(key, QString::number(value, 'f', 3));
    };
    number("files", entries.size());
    number("reference_ms", referenceMs);
    number("library_ms", normal.ms);
    number("copy_ms", copyMs);
    ratio("ratio", double(normal.ms) / double(qMax<qint64>(referenceMs, 1)));
    number("target_ms", referenceMs + copyMs);
    number("complete", normal.readyAt.size() == Categories.size() ? 1 : 0);
    line += readiness;
    number("writes_counted", counted ? 1 : 0);
    number("backup_bytes", backupBytes);
    number("backup_in_pages_bytes", backupPages);
    number("content_bytes", contentBytes);
    number("metadata_bytes", metadata);
    number("wanted_bytes", wanted);
    number("written_bytes", normal.written);
    ratio("written_to_backup", ratioOf(normal.written, backupBytes));
    number("copy_wanted_written_bytes", copyWantedWritten);
    number("copy_written_bytes", copyWritten);
    ratio("copy_written_to_content", ratioOf(copyWritten, contentBytes));
    number("wanted_only_ms", wantedOnly.ms);
    number("wanted_only_written_bytes", wantedOnly.written);
    number("wanted_only_limit_bytes", wantedOnlyLimit);
    ratio("wanted_only_to_limit", ratioOf(wantedOnly.written, wantedOnlyLimit));
    number("wanted_only_left_bytes", left);
    number("identical", identical ? 1 : 0);
    std::printf("%s\n", qPrintable(line.join(QLatin1Char(' '))));
    return 0;
}
