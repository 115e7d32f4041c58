#include "file_size_limit.h"
#include "log_capture.h"
#include "sample_device_fixture.h"
#include "tool_service.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <plist/plist.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace {

const char ArchiveName[] = "database.cpio.gz";
const char *const DatabaseDirs[] = {"AddressBook", "SMS", "Notes"};

// Large enough that the archive spans several chunks of the stream.
userdb::SampleDeviceOptions multiChunkDevice()
{
    userdb::SampleDeviceOptions o = fixture::smallDevice();
    o.attachments = 40;
    o.messages = 80;
    return o;
}

using fixture::readAll;
using fixture::treeOf;

// The archive as the device streams it, read through the device services
// without the library's download code.
QByteArray streamDirectly(const QString &udid)
{
    DeviceFileRelayService relay;
    if (relay.connect(udid.toUtf8().constData(), false) != 0)
        return QByteArray();
    plist_t request = plist_new_dict();
    plist_t sources = plist_new_array();
    plist_array_append_item(sources, plist_new_string("UserDatabases"));
    plist_dict_set_item(request, "Sources", sources);
    char *data = nullptr;
    uint32_t length = 0;
    plist_to_bin(request, &data, &length);
    plist_free(request);
    const int sent = relay.sendMsg(data, int(length), nullptr);
    plist_to_bin_free(data);
    char *response = nullptr;
    const int answered = relay.recvMsg(&response, nullptr);
    relay.freeBuffer(response);
    if (sent != int(length) || answered <= 0)
        return QByteArray();
    QByteArray all;
    QByteArray chunk(64 * 1024, Qt::Uninitialized);
    int n = 0;
    while ((n = relay.recv(chunk.data(), chunk.size(), nullptr)) > 0)
        all.append(chunk.constData(), n);
    return all;
}

// Two streams of one device differ only in the time the gzip header
// records of their making.
QByteArray withoutGzipTime(QByteArray archive)
{
    if (archive.size() >= 10 && archive.startsWith("\x1f\x8b"))
        archive.replace(4, 4, QByteArray(4, '\0'));
    return archive;
}

// Lines of the library, without the simulated device's own.
QStringList libraryLines(const LogCapture &capture)
{
    QStringList lines;
    for (const LogCapture::Line &line : capture.lines()) {
        if (line.tag != QLatin1String("SIMDEV"))
            lines.append(line.tag + QLatin1Char('|') + QString::number(line.level)
                         + QLatin1Char('|') + line.text);
    }
    return lines;
}

} // namespace

class tst_FileRelayDownload : public QObject
{
    Q_OBJECT

private slots:
    void storesWhatTheDeviceStreamed();
    void withoutFileRelayNothingHappens_data();
    void withoutFileRelayNothingHappens();
    void statusOtherThanAcknowledged_data();
    void statusOtherThanAcknowledged();
    void oversizedResponseIsNotParsed();
    void stepsOutOfOrderFail();
    void streamClosedByTheDevice_data();
    void streamClosedByTheDevice();
    void stopEndsTheStreamAfterTheCurrentChunk();
    void cacheFileCannotBeOpened_data();
    void cacheFileCannotBeOpened();
    void shortWriteAnswersFalse();
    void startServiceWaitsForARunningDownload();
    void archiveUnpacksToTheDatabases();
};

void tst_FileRelayDownload::storesWhatTheDeviceStreamed()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    fixture::RegisteredDevice device(fixture::makeImage(tmp.filePath("image"), multiChunkDevice()));
    const QString dir = tmp.filePath("cache");
    QVERIFY(QDir().mkpath(dir));
    // An older, longer archive is replaced, not overwritten in part.
    {
        QFile old(dir + "/" + ArchiveName);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(QByteArray(16 * 1024 * 1024, 'x'));
    }

    LogCapture capture;
    ToolService service(device.udid());
    QVERIFY(service.startService());
    QVERIFY(service.downloadDatabases(dir));

    const QByteArray stored = readAll(dir + "/" + ArchiveName);
    const QByteArray streamed = streamDirectly(device.udid());
    QVERIFY(streamed.size() > 256 * 1024);
    QCOMPARE(stored.size(), streamed.size());
    QVERIFY(withoutGzipTime(stored) == withoutGzipTime(streamed));

    const QStringList expected {"DBSERV|1|Begin to download db", "DBSERV|1|Begin to recv db",
                                QStringLiteral("SUERDB|1|Got %1 bytes, quit? 0").arg(stored.size()),
                                "DBSERV|1|Received db"};
    QCOMPARE(libraryLines(capture), expected);
}

void tst_FileRelayDownload::withoutFileRelayNothingHappens_data()
{
    QTest::addColumn<bool>("connectionRefused");
    QTest::addColumn<bool>("started");
    QTest::newRow("device refuses the file relay") << true << true;
    QTest::newRow("service never started") << false << false;
}

void tst_FileRelayDownload::withoutFileRelayNothingHappens()
{
    QFETCH(bool, connectionRefused);
    QFETCH(bool, started);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString image = fixture::makeImage(tmp.filePath("image"));
    if (connectionRefused)
        fixture::setFaults(image, {{"fileRelayConnect", true}});
    fixture::RegisteredDevice device(image);
    const QString dir = tmp.filePath("cache");
    QVERIFY(QDir().mkpath(dir));

    LogCapture capture;
    ToolService service(device.udid());
    if (started)
        QVERIFY(service.startService());
    QVERIFY(!service.downloadDatabases(dir));
    QCOMPARE(libraryLines(capture), QStringList());
    QVERIFY(QDir(dir).isEmpty());
}

void tst_FileRelayDownload::statusOtherThanAcknowledged_data()
{
    QTest::addColumn<QString>("status");
    QTest::newRow("another word") << "Busy";
    QTest::newRow("other case") << "acknowledged";
    QTest::newRow("empty") << "";
}

void tst_FileRelayDownload::statusOtherThanAcknowledged()
{
    QFETCH(QString, status);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString image = fixture::makeImage(tmp.filePath("image"));
    fixture::setFaults(image, {{"fileRelayStatus", status}});
    fixture::RegisteredDevice device(image);
    const QString dir = tmp.filePath("cache");
    QVERIFY(QDir().mkpath(dir));

    LogCapture capture;
    ToolService service(device.udid());
    QVERIFY(service.startService());
    QVERIFY(!service.downloadDatabases(dir));
    QVERIFY2(capture.contains("DBSERV", 2, "Not expected download Respones, res : " + status),
             qPrintable(capture.dump()));
    QCOMPARE(capture.count("Begin to recv db"), 0);
    QVERIFY(QDir(dir).isEmpty());
}

// An answer is a small dictionary; a huge message is refused unread.
void tst_FileRelayDownload::oversizedResponseIsNotParsed()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString image = fixture::makeImage(tmp.filePath("image"));
    fixture::setFaults(image, {{"fileRelayStatus", QString(100 * 1024, QLatin1Char('A'))}});
    fixture::RegisteredDevice device(image);

    LogCapture capture;
    ToolService service(device.udid());
    QVERIFY(service.startService());
    QVERIFY(!service.downloadDatabases(tmp.path()));
    QVERIFY2(capture.contains("DBSERV", 2, "No valid download Respones"),
             qPrintable(capture.dump()));
    QVERIFY(!QFileInfo::exists(tmp.filePath(ArchiveName)));
}

// The simulated device takes one request per connection and answers only
// after one.
void tst_FileRelayDownload::stepsOutOfOrderFail()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    fixture::RegisteredDevice device(fixture::makeImage(tmp.filePath("image")));
    LogCapture capture;
    ToolService service(device.udid());
    QVERIFY(service.startService());

    QVERIFY(!service.recvDownloadResponse(tmp.path()));
    const QRegularExpression recvFail("^DBSERV\\|2\\|Recv fail for downoad Respones -\\d+$");
    QVERIFY2(libraryLines(capture).filter(recvFail).size() == 1, qPrintable(capture.dump()));

    QVERIFY(service.sendDownloadRequest(tmp.path()));
    QVERIFY(!service.sendDownloadRequest(tmp.path()));
    QVERIFY2(capture.contains("DBSERV", 2, "Send fail for download Request"),
             qPrintable(capture.dump()));
}

void tst_FileRelayDownload::streamClosedByTheDevice_data()
{
    QTest::addColumn<int>("closeAfter");
    QTest::addColumn<bool>("expected");
    QTest::newRow("at once: empty file") << 0 << false;
    QTest::newRow("after 1000 bytes: what came is kept") << 1000 << true;
}

void tst_FileRelayDownload::streamClosedByTheDevice()
{
    QFETCH(int, closeAfter);
    QFETCH(bool, expected);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString image = fixture::makeImage(tmp.filePath("image"));
    fixture::RegisteredDevice full(image);
    const QByteArray streamed = streamDirectly(full.udid());
    fixture::setFaults(image, {{"fileRelayCloseAfterBytes", closeAfter}});
    fixture::RegisteredDevice device(image);
    const QString dir = tmp.filePath("cache");
    QVERIFY(QDir().mkpath(dir));

    LogCapture capture;
    ToolService service(device.udid());
    QVERIFY(service.startService());
    QCOMPARE(service.downloadDatabases(dir), expected);
    const QByteArray stored = readAll(dir + "/" + ArchiveName);
    QVERIFY(QFileInfo::exists(dir + "/" + ArchiveName));
    QCOMPARE(stored.size(), closeAfter);
    QVERIFY(withoutGzipTime(stored) == withoutGzipTime(streamed.left(closeAfter)));
    QVERIFY2(capture.contains("SUERDB", 1, QStringLiteral("Got %1 bytes, quit? 0").arg(closeAfter)),
             qPrintable(capture.dump()));
}

// The stop flag is read after every chunk: a stop that is already there
// when the stream starts lets exactly one chunk through.
void tst_FileRelayDownload::stopEndsTheStreamAfterTheCurrentChunk()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    fixture::RegisteredDevice device(fixture::makeImage(tmp.filePath("image"), multiChunkDevice()));
    const QByteArray streamed = streamDirectly(device.udid());
    const QString dir = tmp.path();

    LogCapture capture;
    ToolService service(device.udid());
    QVERIFY(service.startService());
    QVERIFY(service.sendDownloadRequest(dir));
    QVERIFY(service.recvDownloadResponse(dir));
    QVERIFY(service.shutdownService());
    QVERIFY(service.recvDatabases(dir));

    const QByteArray stored = readAll(dir + "/" + ArchiveName);
    QVERIFY(stored.size() > 0);
    QVERIFY2(stored.size() < streamed.size(),
             qPrintable(QStringLiteral("%1 of %2").arg(stored.size()).arg(streamed.size())));
    QVERIFY(withoutGzipTime(stored) == withoutGzipTime(streamed.left(stored.size())));
    QVERIFY2(
        capture.contains("SUERDB", 1, QStringLiteral("Got %1 bytes, quit? 1").arg(stored.size())),
        qPrintable(capture.dump()));
}

void tst_FileRelayDownload::cacheFileCannotBeOpened_data()
{
    QTest::addColumn<QString>("dirBelowTmp");
    QTest::addColumn<QString>("folderInTheWay");
    QTest::newRow("a folder named like the archive") << "cache"
                                                     << "cache/database.cpio.gz";
    QTest::newRow("directory below a regular file") << "file/cache"
                                                    << "";
}

void tst_FileRelayDownload::cacheFileCannotBeOpened()
{
    QFETCH(QString, dirBelowTmp);
    QFETCH(QString, folderInTheWay);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    fixture::RegisteredDevice device(fixture::makeImage(tmp.filePath("image")));
    {
        QFile file(tmp.filePath("file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    if (!folderInTheWay.isEmpty())
        QVERIFY(QDir().mkpath(tmp.filePath(folderInTheWay)));

    LogCapture capture;
    ToolService service(device.udid());
    QVERIFY(service.startService());
    QVERIFY(!service.downloadDatabases(tmp.filePath(dirBelowTmp)));
    QVERIFY2(capture.contains("USERDB", 2, "Can not open the cache file"),
             qPrintable(capture.dump()));
    QCOMPARE(capture.count("Received db"), 0);
}

// A write that stores only part of a chunk leaves a hole in the archive:
// the chunk is still counted, as the log reports what came, but the
// download is no success.
void tst_FileRelayDownload::shortWriteAnswersFalse()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    fixture::RegisteredDevice device(fixture::makeImage(tmp.filePath("image"), multiChunkDevice()));
    const QString dir = tmp.path();

    LogCapture capture;
    ToolService service(device.udid());
    QVERIFY(service.startService());
    if (!FileSizeLimit::isSupported())
        QSKIP("This system has no per-process file size limit to inject the short write");
    bool answer = true;
    {
        FileSizeLimit limit(1000);
        QVERIFY(limit.isActive());
        answer = service.downloadDatabases(dir);
    }
    QVERIFY(!answer);
    QCOMPARE(QFileInfo(dir + "/" + ArchiveName).size(), 1000);

    const QRegularExpression shortWrite("^Can not write (\\d+) to cache file, just: 1000$");
    const QRegularExpression got("^Got (\\d+) bytes, quit\\? 0$");
    qint64 firstChunk = -1;
    qint64 total = -1;
    for (const LogCapture::Line &line : capture.lines()) {
        const QRegularExpressionMatch s = shortWrite.match(line.text);
        if (s.hasMatch() && line.tag == "USERDB" && line.level == 2)
            firstChunk = s.captured(1).toLongLong();
        const QRegularExpressionMatch g = got.match(line.text);
        if (g.hasMatch() && line.tag == "SUERDB")
            total = g.captured(1).toLongLong();
    }
    QVERIFY2(firstChunk > 1000, qPrintable(capture.dump()));
    QCOMPARE(total, firstChunk);
}

// startService() replaces the file relay; it must wait for a download that
// uses it instead of pulling it away.
void tst_FileRelayDownload::startServiceWaitsForARunningDownload()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    userdb::SampleDeviceOptions big = multiChunkDevice();
    big.attachments = 200;
    big.messages = 300;
    fixture::RegisteredDevice device(fixture::makeImage(tmp.filePath("image"), big));
    const QByteArray streamed = streamDirectly(device.udid());
    const QString dir = tmp.filePath("cache");
    QVERIFY(QDir().mkpath(dir));

    ToolService service(device.udid());
    QVERIFY(service.startService());
    std::atomic<int> answer {-1};
    std::unique_ptr<QThread> thread(
        QThread::create([&] { answer.store(service.downloadDatabases(dir) ? 1 : 0); }));
    thread->start();
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(dir + "/" + ArchiveName).size() > 0 || answer.load() >= 0,
                             30000);
    QVERIFY(service.startService());
    QVERIFY(thread->wait(60000));

    // Cut short after a chunk, or run whole if it was that quick: either way
    // a true prefix of the stream, and the new connection works.
    QCOMPARE(answer.load(), 1);
    const QByteArray stored = readAll(dir + "/" + ArchiveName);
    QVERIFY(withoutGzipTime(stored) == withoutGzipTime(streamed.left(stored.size())));
    QVERIFY(!service.isStopRequested());
    QVERIFY(service.downloadDatabases(dir));
    QCOMPARE(QFileInfo(dir + "/" + ArchiveName).size(), qint64(streamed.size()));
}

// What a subclass does with the archive: unpack it with a standard tool run
// by the runner, then copy the databases out of the unpacked tree.
void tst_FileRelayDownload::archiveUnpacksToTheDatabases()
{
    const QString unpacker = QStandardPaths::findExecutable("bsdtar");
    QVERIFY2(!unpacker.isEmpty(), "bsdtar (libarchive-tools) is needed");
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString image = fixture::makeImage(tmp.filePath("image"), multiChunkDevice());
    fixture::RegisteredDevice device(image);
    const QString cache = tmp.filePath("cache");
    const QString unpacked = tmp.filePath("unpacked");
    const QString out = tmp.filePath("out");
    QVERIFY(QDir().mkpath(cache));
    QVERIFY(QDir().mkpath(unpacked));

    LogCapture capture;
    ToolService service(device.udid());
    QVERIFY(service.startService());
    QVERIFY(service.downloadDatabases(cache));
    QStringList arguments = {"-xf", cache + "/" + ArchiveName, "-C", unpacked};
    // bsdtar on Windows reads the names in the OEM code page unless told.
    if (QSysInfo::productType() == QLatin1String("windows"))
        arguments += {"--options", "hdrcharset=UTF-8"};
    QCOMPARE(service.exeExternalCmd(unpacker, arguments, 60000, nullptr), 0);
    QVERIFY2(capture.contains("unzipFileDo", 0, "unzip elog: "), qPrintable(capture.dump()));
    QVERIFY(service.copyDir(unpacked + "/var/mobile/Library", out));

    const QString library = QStringLiteral("/var/mobile/Library");
    QMap<QString, QByteArray> expected;
    for (const char *category : DatabaseDirs) {
        const QMap<QString, QByteArray> files =
            fixture::deviceFiles(image, library + '/' + category + '/');
        QVERIFY2(!files.isEmpty(), category);
        for (auto it = files.cbegin(); it != files.cend(); ++it)
            expected.insert(it.key().mid(library.size() + 1), it.value());
    }
    const QMap<QString, QByteArray> copied = treeOf(out);
    QCOMPARE(copied.keys(), expected.keys());
    QVERIFY(copied == expected);
}

QTEST_GUILESS_MAIN(tst_FileRelayDownload)
#include "tst_file_relay_download.moc"
