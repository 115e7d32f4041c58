// The real-device backend end to end through the real libimobiledevice and
// libusbmuxd: a fake device daemon on a unix socket of a temporary folder
// serves a device whose lockdown sessions run over TLS, and the public
// DeviceService classes list, connect, probe, back up and relay files.

#include "fake_usbmuxd.h"

#include "log_capture.h"
#include "sample_device_fixture.h"

#include "jobs/userdb_helper.h"
#include "platform/device_list.h"
#include "platform/device_service.h"
#include "receiver/backup_receiver.h"
#include "service/user_database_service.h"

#include <QtTest/QtTest>

namespace {

const QString Udid = QStringLiteral("00008030-001A2B3C4D5E6F70");

DeviceImage image()
{
    DeviceImage image;
    image.udid = Udid;
    image.files.insert(QStringLiteral("/var/mobile/Library/SMS/sms.db"), QByteArray(70000, 's'));
    image.files.insert(QStringLiteral("/var/mobile/Library/SMS/Attachments/0a/10/ABC/IMG_1.JPG"),
                       "jpeg");
    image.files.insert(QStringLiteral("/var/mobile/Library/AddressBook/AddressBook.sqlitedb"),
                       "ab");
    image.files.insert(QStringLiteral("/var/mobile/Library/Notes/notes.sqlite"), "notes");
    return image;
}

struct Harness : PeerHarness
{
    explicit Harness(FakeUsbmuxd::Device device = {}, const DeviceImage &served = image())
        : PeerHarness(withDefaults(device), served)
    { }
    static FakeUsbmuxd::Device withDefaults(FakeUsbmuxd::Device device)
    {
        if (device.udid.isEmpty()) {
            device.udid = Udid;
            device.name = QString::fromUtf8("Test\xc2\x9b"
                                            "2J\niPhone");
        }
        return device;
    }
};

} // namespace

class tst_UsbDevice : public QObject
{
    Q_OBJECT

private slots:
    void listsConnectedDevices();
    void unknownDeviceFailsToConnect();
    void backsUpEndToEnd();
    void extractsASampleDeviceThroughTheReceiver();
    void encryptedDeviceNeedsThePassword();
    void extractsThroughTheJobRegistry_data();
    void extractsThroughTheJobRegistry();
    void fileRelayRefusalIsLogged();
    void fileRelayStreamArrives();
    void deviceHangsUpInALockdownSession_data();
    void deviceHangsUpInALockdownSession();
};

void tst_UsbDevice::listsConnectedDevices()
{
    Harness h;
    const QList<userdb::DeviceInfo> devices = userdb::listDevices();
    const auto it = std::find_if(devices.cbegin(), devices.cend(), [](const userdb::DeviceInfo &d) {
        return d.backend == QLatin1String("usb");
    });
    QVERIFY(it != devices.cend());
    QCOMPARE(it->udid, Udid);
    QCOMPARE(it->name, QStringLiteral("Test?2J?iPhone"));
    QCOMPARE(it->productVersion, QStringLiteral("17.2"));
    // Listing needs no pairing: no session was started.
    QVERIFY(!h.mux->events().contains(QStringLiteral("lockdown StartSession")));

    // What the data partition holds bounds the backup: capacity less free.
    const FakeUsbmuxd::Device defaults;
    QCOMPARE(userdb::deviceUsedBytes(Udid), qint64(defaults.dataCapacity - defaults.dataAvailable));
    QCOMPARE(userdb::deviceUsedBytes(QStringLiteral("00008030-000000000000DEAD")), qint64(-1));
    QCOMPARE(h.mux->failures(), QStringList());
}

void tst_UsbDevice::unknownDeviceFailsToConnect()
{
    Harness h;
    LogCapture log;
    DeviceBackupService service;
    QVERIFY(service.connect("0000000000000000000000000000000000000001", false) != 0);
    QVERIFY(!service.isConnected());
    QVERIFY2(log.dump().contains(QLatin1String("No device")), qPrintable(log.dump()));
}

void tst_UsbDevice::backsUpEndToEnd()
{
    Harness h;
    LogCapture log;
    QTemporaryDir dir;
    const QString backupDir = dir.filePath(QStringLiteral("backup"));
    {
        DeviceBackupService service;
        QCOMPARE(service.connect(Udid.toUtf8().constData(), false), 0);
        QCOMPARE(service.changePassword(QString(), QString()), 0);
        fixture::RecordingCallback callback;
        QCOMPARE(service.startBackup(backupDir, &callback), 0);
        const DeviceImage expected = image();
        QCOMPARE(callback.contents().keys(), expected.files.keys());
        for (auto it = expected.files.cbegin(); it != expected.files.cend(); ++it) {
            QCOMPARE(callback.contents().value(it.key()), it.value());
            const QString local = callback.localPath(it.key());
            QVERIFY2(local.startsWith(backupDir + QLatin1Char('/') + Udid + QLatin1Char('/')),
                     qPrintable(local));
            QFile f(local);
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), it.value());
        }
    }
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
    const QStringList events = h.mux->events();
    // The backup service over the escrow bag; the sync lock taken and given back.
    QVERIFY2(
        events.contains(QStringLiteral("lockdown StartService com.apple.mobilebackup2 escrow")),
        qPrintable(events.join(QLatin1Char('\n'))));
    // Every lockdown session ran over TLS and left it cleanly.
    QVERIFY(events.count(QStringLiteral("lockdown StartSession")) > 1);
    QCOMPARE(events.count(QStringLiteral("lockdown TLS on")),
             events.count(QStringLiteral("lockdown StartSession")));
    QCOMPARE(events.count(QStringLiteral("lockdown TLS off")),
             events.count(QStringLiteral("lockdown StartSession")));
    QVERIFY(events.contains(QStringLiteral("afc 13 /com.apple.itunes.lock_sync")));
    QVERIFY(events.contains(QStringLiteral("afc 27 lock 6")));
    QVERIFY(events.contains(QStringLiteral("afc 27 lock 12")));
    // The device hears every sync notification, in order, though each goes
    // out on a connection of its own.
    QStringList posted;
    for (const QString &event : events) {
        if (event.startsWith(QLatin1String("np PostNotification ")))
            posted.append(event.mid(20));
    }
    QCOMPARE(posted,
             QStringList({"com.apple.itunes-mobdev.syncWillStart",
                          "com.apple.itunes-mobdev.syncLockRequest",
                          "com.apple.itunes-mobdev.syncDidStart",
                          "com.apple.itunes-mobdev.syncDidFinish"}));
    QVERIFY2(log.dump().contains(QLatin1String("Backup finished")), qPrintable(log.dump()));
    QVERIFY(
        QFileInfo(backupDir + QLatin1Char('/') + Udid + QStringLiteral("/Manifest.db")).isFile());
}

void tst_UsbDevice::extractsASampleDeviceThroughTheReceiver()
{
    QTemporaryDir dir;
    const QString imageDir = dir.filePath(QStringLiteral("image"));
    userdb::SampleDeviceOptions options = fixture::tinyDevice();
    options.fillerBytes = 64 * 1024;
    QString error;
    QVERIFY2(userdb::makeSampleDevice(imageDir, options, &error), qPrintable(error));
    const DeviceImage sample = DeviceImage::fromFolder(imageDir, Udid);
    QVERIFY(sample.files.contains(QStringLiteral("/var/mobile/Library/SMS/sms.db")));

    FakeUsbmuxd::Device device;
    device.udid = Udid;
    device.name = QStringLiteral("Sample");
    Harness h(device, sample);

    const QString out = dir.filePath(QStringLiteral("out"));
    DeviceBackupService service;
    QCOMPARE(service.connect(Udid.toUtf8().constData(), false), 0);
    AllDBBackupCB receiver;
    receiver.setOutputDir(out);
    QCOMPARE(service.startBackup(dir.filePath(QStringLiteral("backup")), &receiver), 0);
    for (const char *category : {"AddressBook", "SMS", "Notes"})
        QVERIFY2(receiver.isCategoryFinished(QLatin1String(category)), category);
    for (auto it = sample.files.cbegin(); it != sample.files.cend(); ++it) {
        const QString path = it.key();
        QString copy;
        if (path.startsWith(QLatin1String("/var/mobile/Library/SMS/")))
            copy = out + QStringLiteral("/SMS/") + path.mid(24);
        else if (path.startsWith(QLatin1String("/var/mobile/Library/AddressBook/")))
            copy = out + QStringLiteral("/AddressBook/") + path.mid(32);
        else if (path.startsWith(QLatin1String("/var/mobile/Library/Notes/")))
            copy = out + QStringLiteral("/Notes/") + path.mid(26);
        else if (path.startsWith(QLatin1String(
                     "/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes/NoteStore")))
            copy = out + QStringLiteral("/Notes/") + QFileInfo(path).fileName();
        else
            continue;
        QFile f(copy);
        QVERIFY2(f.open(QIODevice::ReadOnly), qPrintable(copy));
        QVERIFY2(f.readAll() == it.value(), qPrintable(copy));
    }
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
}

void tst_UsbDevice::encryptedDeviceNeedsThePassword()
{
    Harness h;
    h.mux->willEncrypt = true;
    DeviceBackupService service;
    QCOMPARE(service.connect(Udid.toUtf8().constData(), false), 0);
    QCOMPARE(service.changePassword(QString(), QString()), -2);
    QTemporaryDir dir;
    fixture::RecordingCallback callback;
    QCOMPARE(service.startBackup(dir.filePath(QStringLiteral("b")), &callback), 1);
    QCOMPARE(service.changePassword(QStringLiteral("the password"), QString()), 0);
    QCOMPARE(h.agent->requests().size(), 1);
    QVERIFY(h.agent->requests().first().contains("<key>OldPassword</key>"));
    QVERIFY(!h.agent->requests().first().contains("<key>NewPassword</key>"));
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
}

void tst_UsbDevice::extractsThroughTheJobRegistry_data()
{
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("passwordCode");
    QTest::addColumn<int>("result");
    QTest::newRow("password removed and set back")
        << QStringLiteral("pw 1") << 0 << int(EX_SUCCESS);
    QTest::newRow("wrong password") << QStringLiteral("wrong") << 207 << int(EX_NEED_PASSWORD);
    QTest::newRow("no password given") << QString() << 0 << int(EX_NEED_PASSWORD);
}

void tst_UsbDevice::extractsThroughTheJobRegistry()
{
    QFETCH(QString, password);
    QFETCH(int, passwordCode);
    QFETCH(int, result);
    QTemporaryDir dir;
    const QString imageDir = dir.filePath(QStringLiteral("image"));
    QVERIFY(userdb::makeSampleDevice(imageDir, fixture::tinyDevice()));
    FakeUsbmuxd::Device device;
    device.udid = Udid;
    device.name = QStringLiteral("Encrypted");
    Harness h(device, DeviceImage::fromFolder(imageDir, Udid));
    h.mux->willEncrypt = true;
    h.agent->encryption = &h.mux->willEncrypt;
    h.agent->passwordErrorCode = uint64_t(passwordCode);

    const QString out = dir.filePath(QStringLiteral("out"));
    UserDbHelper::instance()->backupDB(Udid, password, out, dir.filePath(QStringLiteral("backup")),
                                       false);
    int answer = -1;
    QTRY_VERIFY_WITH_TIMEOUT(
        UserDbHelper::instance()->isFinished(Udid, QStringLiteral("SMS"), answer), 60000);
    UserDbHelper::release();
    QCOMPARE(answer, result);
    // Whatever happened, the device's backups are encrypted again.
    QVERIFY(h.mux->willEncrypt.load());
    QStringList requests;
    for (const QByteArray &xml : h.agent->requests()) {
        userdb::PlistPtr r = userdb::parsePlist(xml.constData(), size_t(xml.size()));
        QString line =
            userdb::stringValue(userdb::dictItem(r.get(), "MessageName")).value_or(QString());
        for (const char *key : {"OldPassword", "NewPassword"}) {
            if (const auto value = userdb::stringValue(userdb::dictItem(r.get(), key)))
                line += QLatin1Char(' ') + QLatin1String(key) + QLatin1Char('=') + *value;
        }
        requests << line;
    }
    if (result == EX_SUCCESS) {
        QCOMPARE(requests,
                 (QStringList {"ChangePassword OldPassword=" + password, "Backup",
                               "ChangePassword NewPassword=" + password}));
        QVERIFY(QFileInfo(out + QStringLiteral("/SMS/sms.db")).size() > 0);
        QVERIFY(QFileInfo(out + QStringLiteral("/AddressBook/AddressBook.sqlitedb")).size() > 0);
        QVERIFY(QFileInfo(out + QStringLiteral("/Notes/notes.sqlite")).size() > 0);
    } else {
        QCOMPARE(requests,
                 password.isEmpty() ? QStringList()
                                    : QStringList {"ChangePassword OldPassword=" + password});
        QVERIFY(!QFileInfo::exists(out + QStringLiteral("/SMS")));
    }
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
}

void tst_UsbDevice::fileRelayRefusalIsLogged()
{
    FakeUsbmuxd::Device device;
    device.udid = Udid;
    device.name = QStringLiteral("Old phone");
    device.fileRelayError = "PermissionDenied";
    Harness h(device);
    LogCapture log;
    DeviceFileRelayService relay;
    QCOMPARE(relay.connect(Udid.toUtf8().constData(), false), 0);
    const QByteArray request =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Sources</key>"
        "<array><string>UserDatabases</string></array></dict></plist>";
    QCOMPARE(relay.sendMsg(request.constData(), request.size(), nullptr), request.size());
    char *reply = nullptr;
    QVERIFY(relay.recvMsg(&reply, nullptr) > 0);
    relay.freeBuffer(reply);
    QVERIFY2(
        log.dump().contains(QLatin1String("The device refused the file relay: PermissionDenied")),
        qPrintable(log.dump()));
}

void tst_UsbDevice::fileRelayStreamArrives()
{
    FakeUsbmuxd::Device device;
    device.udid = Udid;
    device.name = QStringLiteral("Old phone");
    device.fileRelayArchive = QByteArray(100000, 'z') + "end";
    Harness h(device);
    DeviceFileRelayService relay;
    QCOMPARE(relay.connect(Udid.toUtf8().constData(), false), 0);
    const QByteArray request =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Sources</key>"
        "<array><string>UserDatabases</string></array></dict></plist>";
    QCOMPARE(relay.sendMsg(request.constData(), request.size(), nullptr), request.size());
    char *reply = nullptr;
    QVERIFY(relay.recvMsg(&reply, nullptr) > 0);
    relay.freeBuffer(reply);
    QByteArray archive;
    char buffer[16384];
    int n = 0;
    while ((n = relay.recv(buffer, sizeof buffer, nullptr)) > 0)
        archive.append(buffer, n);
    QCOMPARE(n, 0);
    QCOMPARE(archive, device.fileRelayArchive);
}

// A device that leaves in the middle of a TLS lockdown session, at each kind
// of lockdown call the backend makes: the call fails with a log line that
// says what the host was doing, and the host process lives on (the session's
// end writes over TLS to a connection the device has closed).
void tst_UsbDevice::deviceHangsUpInALockdownSession_data()
{
    QTest::addColumn<QString>("leavesAt");
    QTest::addColumn<bool>("answers");
    QTest::addColumn<bool>("duringBackup");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("logged");
    QTest::newRow("starting the backup service")
        << QStringLiteral("lockdown StartService com.apple.mobilebackup2") << false << false
        << int(userdb::DeviceConnectFailed)
        << QStringLiteral("cannot start the service com.apple.mobilebackup2: the connection to "
                          "the device broke");
    // It is read with the device's facts. Read as "off", it would let an
    // encrypted backup pass for a plain one.
    QTest::newRow("reading the encryption setting")
        << QStringLiteral("lockdown GetValue com.apple.mobile.backup WillEncrypt") << false << false
        << int(userdb::DeviceConnectFailed)
        << QStringLiteral("cannot read com.apple.mobile.backup WillEncrypt: the connection to "
                          "the device broke");
    QTest::newRow("starting the file service for the sync lock")
        << QStringLiteral("lockdown StartService com.apple.afc") << false << true
        << int(userdb::DeviceConnectFailed)
        << QStringLiteral("cannot start the service com.apple.afc: the connection to the device "
                          "broke");
    // The host's StopSession is then the first write to the closed connection.
    QTest::newRow("after answering for the sync lock")
        << QStringLiteral("lockdown StartService com.apple.afc") << true << true << 0
        << QStringLiteral("Backup finished");
}

void tst_UsbDevice::deviceHangsUpInALockdownSession()
{
    QFETCH(QString, leavesAt);
    QFETCH(bool, answers);
    QFETCH(bool, duringBackup);
    QFETCH(int, result);
    QFETCH(QString, logged);
    FakeUsbmuxd::Device device;
    device.lockdownLeavesAt = leavesAt;
    device.lockdownLeaves =
        answers ? FakeUsbmuxd::Device::Leaving::Answered : FakeUsbmuxd::Device::Leaving::Unanswered;
    Harness h(device);
    LogCapture log;
    QTemporaryDir dir;
    DeviceBackupService service;
    const int connected = service.connect(Udid.toUtf8().constData(), false);
    if (duringBackup) {
        QCOMPARE(connected, 0);
        fixture::RecordingCallback callback;
        QCOMPARE(service.startBackup(dir.filePath(QStringLiteral("backup")), &callback), result);
    } else {
        QCOMPARE(connected, result);
    }
    QVERIFY2(log.dump().contains(logged), qPrintable(log.dump()));
    QVERIFY(h.mux->events().contains(QStringLiteral("lockdown hangs up")));
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
}

QTEST_GUILESS_MAIN(tst_UsbDevice)
#include "tst_usb_device.moc"
