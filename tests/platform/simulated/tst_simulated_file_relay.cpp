#include "log_capture.h"
#include "sample_device_fixture.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <archive.h>
#include <archive_entry.h>
#include <plist/plist.h>

#include <cstdlib>

using fixture::RegisteredDevice;

class tst_SimulatedFileRelay : public QObject
{
    Q_OBJECT

private slots:
    void streamUnpacksToTheUserDatabases_data();
    void streamUnpacksToTheUserDatabases();
    void badRequestsAreAnsweredWithAnError_data();
    void badRequestsAreAnsweredWithAnError();
    void forcedStatusSendsNoStream();
    void closeAfterBytesCutsTheStream();
    void connectFault();
    void linksAreNotFollowed();

private:
    static QByteArray xmlRequest(const QStringList &sources);
    static QByteArray binaryRequest(const QStringList &sources);
    // The answer's root dictionary as key -> string value.
    static QMap<QString, QString> answer(DeviceFileRelayService &relay);
    static QByteArray receiveAll(DeviceFileRelayService &relay, int bufferSize, int *largest);
    // Unpacks a .cpio.gz: regular files by name; false when it is damaged.
    static bool unpack(const QByteArray &archive, QMap<QString, QByteArray> *files,
                       QStringList *directories = nullptr);
};

QByteArray tst_SimulatedFileRelay::xmlRequest(const QStringList &sources)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                     "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                     "<plist version=\"1.0\"><dict><key>Sources</key><array>";
    for (const QString &s : sources)
        xml += "<string>" + s.toUtf8() + "</string>";
    return xml + "</array></dict></plist>\n";
}

QByteArray tst_SimulatedFileRelay::binaryRequest(const QStringList &sources)
{
    plist_t dict = plist_new_dict();
    plist_t array = plist_new_array();
    for (const QString &s : sources)
        plist_array_append_item(array, plist_new_string(s.toUtf8().constData()));
    plist_dict_set_item(dict, "Sources", array);
    char *data = nullptr;
    uint32_t length = 0;
    plist_to_bin(dict, &data, &length);
    const QByteArray bytes(data, int(length));
    plist_to_bin_free(data);
    plist_free(dict);
    return bytes;
}

QMap<QString, QString> tst_SimulatedFileRelay::answer(DeviceFileRelayService &relay)
{
    QMap<QString, QString> values;
    char *buffer = nullptr;
    const int length = relay.recvMsg(&buffer, nullptr);
    if (length <= 0)
        return values;
    plist_t root = nullptr;
    plist_from_bin(buffer, uint32_t(length), &root);
    relay.freeBuffer(buffer);
    if (!root || plist_get_node_type(root) != PLIST_DICT) {
        plist_free(root);
        return values;
    }
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(root, &it);
    char *key = nullptr;
    plist_t item = nullptr;
    for (plist_dict_next_item(root, it, &key, &item); key;
         plist_dict_next_item(root, it, &key, &item)) {
        char *text = nullptr;
        if (plist_get_node_type(item) == PLIST_STRING)
            plist_get_string_val(item, &text);
        values.insert(QString::fromUtf8(key), QString::fromUtf8(text ? text : "<not a string>"));
        std::free(text);
        std::free(key);
        key = nullptr;
    }
    std::free(it);
    plist_free(root);
    return values;
}

QByteArray tst_SimulatedFileRelay::receiveAll(DeviceFileRelayService &relay, int bufferSize,
                                              int *largest)
{
    QByteArray all;
    QByteArray buffer(bufferSize, Qt::Uninitialized);
    *largest = 0;
    for (;;) {
        const int n = relay.recv(buffer.data(), bufferSize, nullptr);
        if (n <= 0)
            break;
        *largest = qMax(*largest, n);
        all.append(buffer.constData(), n);
    }
    return all;
}

bool tst_SimulatedFileRelay::unpack(const QByteArray &bytes, QMap<QString, QByteArray> *files,
                                    QStringList *directories)
{
    archive *a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_cpio(a);
    bool ok = archive_read_open_memory(a, bytes.constData(), size_t(bytes.size())) == ARCHIVE_OK;
    archive_entry *entry = nullptr;
    int rc = ARCHIVE_OK;
    while (ok && (rc = archive_read_next_header(a, &entry)) == ARCHIVE_OK) {
        const QString name = QString::fromUtf8(archive_entry_pathname(entry));
        if (archive_entry_filetype(entry) == AE_IFDIR) {
            if (directories)
                directories->append(name);
            continue;
        }
        QByteArray data;
        char chunk[16384];
        la_ssize_t n;
        while ((n = archive_read_data(a, chunk, sizeof chunk)) > 0)
            data.append(chunk, int(n));
        if (n < 0)
            ok = false;
        files->insert(name, data);
    }
    ok = ok && rc == ARCHIVE_EOF;
    archive_read_free(a);
    return ok;
}

void tst_SimulatedFileRelay::streamUnpacksToTheUserDatabases_data()
{
    QTest::addColumn<bool>("binary");
    QTest::addColumn<int>("bufferSize");
    QTest::newRow("binary request, 8 MiB reads") << true << 8 * 1024 * 1024;
    QTest::newRow("XML request, 4 KiB reads") << false << 4096;
}

void tst_SimulatedFileRelay::streamUnpacksToTheUserDatabases()
{
    QFETCH(bool, binary);
    QFETCH(int, bufferSize);
    QTemporaryDir tmp;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")));
    RegisteredDevice device(image);
    DeviceFileRelayService relay;
    QCOMPARE(relay.connect(device.utf8().constData(), false), 0);
    const QStringList sources {QStringLiteral("UserDatabases")};
    const QByteArray request = binary ? binaryRequest(sources) : xmlRequest(sources);
    QCOMPARE(relay.sendMsg(request.constData(), request.size(), nullptr), request.size());
    QCOMPARE(answer(relay), (QMap<QString, QString> {{"Status", "Acknowledged"}}));
    int largest = 0;
    const QByteArray archive = receiveAll(relay, bufferSize, &largest);
    QVERIFY(largest <= bufferSize);
    QCOMPARE(archive.left(2), QByteArray("\x1f\x8b")); // gzip
    QMap<QString, QByteArray> files;
    QStringList directories;
    QVERIFY(unpack(archive, &files, &directories));

    QMap<QString, QByteArray> expected;
    for (const char *dir : {"/var/mobile/Library/AddressBook/", "/var/mobile/Library/SMS/",
                            "/var/mobile/Library/Notes/"}) {
        const QMap<QString, QByteArray> part = fixture::deviceFiles(image, QLatin1String(dir));
        for (auto it = part.cbegin(); it != part.cend(); ++it)
            expected.insert(QLatin1Char('.') + it.key(), it.value());
    }
    QCOMPARE(files.keys(), expected.keys());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QVERIFY2(files.value(it.key()) == it.value(), qPrintable(it.key()));
    QVERIFY(files.contains(QStringLiteral("./var/mobile/Library/SMS/sms.db")));
    QVERIFY(directories.contains(QStringLiteral("./var/mobile/Library/SMS/Attachments")));
    // The stream has ended; it stays ended.
    char byte;
    QCOMPARE(relay.recv(&byte, 1, nullptr), 0);
}

void tst_SimulatedFileRelay::badRequestsAreAnsweredWithAnError_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QString>("error");
    QTest::newRow("not a property list")
        << QByteArray("GET / HTTP/1.0\r\n\r\n") << "InvalidRequest";
    QTest::newRow("empty") << QByteArray() << "InvalidRequest";
    QTest::newRow("an array, not a dictionary")
        << QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>UserDatabases"
                      "</string></array></plist>")
        << "InvalidRequest";
    QTest::newRow("no Sources") << QByteArray(
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Source</key>"
        "<string>UserDatabases</string></dict></plist>")
                                << "InvalidRequest";
    QTest::newRow("Sources not an array")
        << QByteArray("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Sources</key>"
                      "<string>UserDatabases</string></dict></plist>")
        << "InvalidRequest";
    QTest::newRow("empty Sources") << xmlRequest({}) << "InvalidRequest";
    QTest::newRow("unknown source")
        << xmlRequest({QStringLiteral("UserDatabases"), QStringLiteral("Keychains")})
        << "InvalidSource";
    QTest::newRow("source with nothing on the device")
        << xmlRequest({QStringLiteral("CrashReporter")}) << "StagingEmpty";
}

void tst_SimulatedFileRelay::badRequestsAreAnsweredWithAnError()
{
    QFETCH(QByteArray, request);
    QFETCH(QString, error);
    QTemporaryDir tmp;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")));
    RegisteredDevice device(image);
    DeviceFileRelayService relay;
    QCOMPARE(relay.connect(device.utf8().constData(), false), 0);
    QCOMPARE(relay.sendMsg(request.constData(), request.size(), nullptr), request.size());
    const QMap<QString, QString> values = answer(relay);
    QCOMPARE(values.value(QStringLiteral("Error")), error);
    QVERIFY(!values.contains(QStringLiteral("Status")));
    char buffer[64];
    QCOMPARE(relay.recv(buffer, sizeof buffer, nullptr), 0);
}

void tst_SimulatedFileRelay::forcedStatusSendsNoStream()
{
    QTemporaryDir tmp;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")));
    fixture::setFaults(image, {{"fileRelayStatus", "Busy"}});
    RegisteredDevice device(image);
    DeviceFileRelayService relay;
    QCOMPARE(relay.connect(device.utf8().constData(), false), 0);
    const QByteArray request = binaryRequest({QStringLiteral("UserDatabases")});
    QCOMPARE(relay.sendMsg(request.constData(), request.size(), nullptr), request.size());
    QCOMPARE(answer(relay), (QMap<QString, QString> {{"Status", "Busy"}}));
    char buffer[64];
    QCOMPARE(relay.recv(buffer, sizeof buffer, nullptr), 0);
}

void tst_SimulatedFileRelay::closeAfterBytesCutsTheStream()
{
    QTemporaryDir tmp;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")));
    fixture::setFaults(image, {{"fileRelayCloseAfterBytes", 1000}});
    RegisteredDevice device(image);
    DeviceFileRelayService relay;
    QCOMPARE(relay.connect(device.utf8().constData(), false), 0);
    const QByteArray request = binaryRequest({QStringLiteral("UserDatabases")});
    QCOMPARE(relay.sendMsg(request.constData(), request.size(), nullptr), request.size());
    QCOMPARE(answer(relay).value(QStringLiteral("Status")), QStringLiteral("Acknowledged"));
    int largest = 0;
    const QByteArray archive = receiveAll(relay, 300, &largest);
    QCOMPARE(archive.size(), 1000);
    QMap<QString, QByteArray> files;
    QVERIFY(!unpack(archive, &files));
}

void tst_SimulatedFileRelay::connectFault()
{
    QTemporaryDir tmp;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")));
    fixture::setFaults(image, {{"fileRelayConnect", true}});
    RegisteredDevice device(image);
    LogCapture log;
    DeviceFileRelayService relay;
    QVERIFY(relay.connect(device.utf8().constData(), false) != 0);
    QVERIFY(!relay.isConnected());
    QVERIFY2(log.dump().contains(QStringLiteral("(fileRelayConnect fault)")),
             qPrintable(log.dump()));
    DeviceBackupService backup;
    QCOMPARE(backup.connect(device.utf8().constData(), false), 0);
}

void tst_SimulatedFileRelay::linksAreNotFollowed()
{
    QTemporaryDir tmp;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")));
    const QString outside = tmp.filePath(QStringLiteral("host"));
    QVERIFY(QDir().mkpath(outside + QStringLiteral("/Notes")));
    const QByteArray secret("host secret that must stay on the host");
    for (const QString &name :
         {QStringLiteral("/secret.txt"), QStringLiteral("/Notes/notes.sqlite")}) {
        QFile f(outside + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(secret);
    }
    const QString library = image + QStringLiteral("/root/var/mobile/Library");
    // On Windows a .lnk shortcut, which is what Wine can make there (it
    // cannot create symbolic links) and which Qt reports as a link.
    const QString lnk =
        QSysInfo::productType() == QLatin1String("windows") ? QStringLiteral(".lnk") : QString();
    QVERIFY(QFile::link(outside + QStringLiteral("/secret.txt"),
                        library + QStringLiteral("/SMS/leak.db") + lnk));
    QVERIFY(QFile::link(outside, library + QStringLiteral("/SMS/Attachments/host") + lnk));
    // A whole category folder that is a link out of the image.
    QVERIFY(QDir(library + QStringLiteral("/Notes")).removeRecursively());
    QVERIFY(
        QFile::link(outside + QStringLiteral("/Notes"), library + QStringLiteral("/Notes") + lnk));

    RegisteredDevice device(image);
    DeviceFileRelayService relay;
    QCOMPARE(relay.connect(device.utf8().constData(), false), 0);
    const QByteArray request = binaryRequest({QStringLiteral("UserDatabases")});
    QCOMPARE(relay.sendMsg(request.constData(), request.size(), nullptr), request.size());
    QCOMPARE(answer(relay).value(QStringLiteral("Status")), QStringLiteral("Acknowledged"));
    int largest = 0;
    QMap<QString, QByteArray> files;
    QVERIFY(unpack(receiveAll(relay, 65536, &largest), &files));
    QVERIFY(!files.isEmpty());
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        QVERIFY2(!it.value().contains(secret), qPrintable(it.key()));
        QVERIFY2(!it.key().contains(QStringLiteral("/Notes/")), qPrintable(it.key()));
        QVERIFY2(!it.key().endsWith(QStringLiteral("leak.db") + lnk), qPrintable(it.key()));
    }
}

QTEST_GUILESS_MAIN(tst_SimulatedFileRelay)
#include "tst_simulated_file_relay.moc"
