/*
 * Fills the device with files that need no more than a plausible path, size and first bytes. For
 * each file number, fillerPath() works out the path and header by arithmetic, and
 * writeSampleFiller() picks a size and hands both to the writer, which adds random bytes.
 * Different numbers map to different paths, which matters because the writer refuses to overwrite
 * a file.
 */
#include "tools/sample_device/sample_device_p.h"

namespace userdb {

namespace {

enum Purpose : quint64 { FillerStream = 0xf1, AppStream = 0xf2, BigFileStream = 0xf3 };

constexpr int AppContainers = 23;
constexpr int FilesPerFolder = 500;

// Enough of each format's header that tools recognise the files.
const QByteArray &jpegHead()
{
    // The length is given because the bytes hold zeros, at which a plain C string would end.
    static const QByteArray head(
        "\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x48\x00\x48\x00\x00", 20);
    return head;
}

// Where filler file i lives: six in ten in the camera roll, three in app
// containers, one in caches of the system or of the root user.
QString fillerPath(int i, const QStringList &apps, QByteArray *head)
{
    const int kind = i % 10;
    const int n = i / 10;
    if (kind < 6) {
        // Photos are numbered without gaps: i = 23 gives n = 2, kind = 3 and photo 15, so
        // 100APPLE/IMG_0016.JPG. A folder takes 1000 photos, fewer than the 9999 names, so the
        // wrap cannot repeat a name within one.
        const int photo = n * 6 + kind;
        *head = jpegHead();
        return QStringLiteral("/var/mobile/Media/DCIM/%1APPLE/IMG_%2.JPG")
            .arg(100 + photo / 1000)
            .arg(photo % 9999 + 1, 4, 10, QLatin1Char('0'));
    }
    if (kind < 9) {
        const int file = n * 3 + (kind - 6);
        const QString &app = apps.at(file % AppContainers);
        // Files go round the containers and slot counts the rounds. i = 236 gives file 69, so app
        // 0 and slot 3, which is a cache file without a header.
        const int slot = file / AppContainers;
        const bool cache = slot % 4 == 3;
        *head = cache ? QByteArray() : QByteArray("SQLite format 3\0", 16);
        return QStringLiteral("/var/mobile/Containers/Data/Application/%1/%2/d%3/%4")
            .arg(app, cache ? QStringLiteral("Library/Caches") : QStringLiteral("Documents"))
            .arg(slot / FilesPerFolder, 3, 10, QLatin1Char('0'))
            .arg(cache ? QStringLiteral("cache_%1.dat").arg(slot)
                       : QStringLiteral("store_%1.sqlite").arg(slot));
    }
    *head = QByteArray("bplist00", 8);
    const QString base = n % 2 == 0 ? QStringLiteral("/var/mobile/Library/Caches/com.apple.cache")
                                    : QStringLiteral("/var/root/Library/Caches/com.apple.system");
    return QStringLiteral("%1%2/%3.plist")
        .arg(base)
        .arg(n / 2 / FilesPerFolder, 2, 10, QLatin1Char('0'))
        .arg(n, 6, 10, QLatin1Char('0'));
}

} // namespace

bool writeSampleFiller(SampleWriter &writer)
{
    const SampleDeviceOptions &options = writer.options();
    QStringList apps;
    SeededRandom appRandom = writer.stream(AppStream);
    for (int a = 0; a < AppContainers; ++a)
        apps.append(SampleWriter::uuid(appRandom));

    // Sizes vary around the mean in pairs, one file larger and the next as
    // much smaller, so together they come to exactly fillerBytes.
    const int count = options.fillerFiles;
    const qint64 mean = count > 0 ? options.fillerBytes / count : 0;
    const qint64 remainder = count > 0 ? options.fillerBytes % count : 0;
    qint64 swing = 0;
    for (int i = 0; i < count && writer.ok(); ++i) {
        SeededRandom random = writer.stream(FillerStream, quint64(i));
        qint64 size = mean + (i < remainder ? 1 : 0);
        if (i % 2 == 0) {
            // At most half the mean, so the smaller file of a pair never drops below zero; a last
            // file without a partner gets no swing. 10 bytes in 3 files come to 4 + s, 3 - s and
            // 3.
            swing = i + 1 < count ? qint64(random.bounded(quint64(mean / 2 + 1))) : 0;
            size += swing;
        } else {
            size -= swing;
        }
        QByteArray head;
        const QString path = fillerPath(i, apps, &head);
        writer.writeRandomFile(path, head, size, random);
    }
    if (options.bigFileBytes > 0 && writer.ok()) {
        SeededRandom random = writer.stream(BigFileStream);
        writer.writeRandomFile(QStringLiteral("/var/mobile/Media/DCIM/100APPLE/IMG_9999.MOV"),
                               QByteArray("\x00\x00\x00\x14"
                                          "ftypqt  ",
                                          12),
                               options.bigFileBytes, random);
    }
    return writer.ok();
}

} // namespace userdb
