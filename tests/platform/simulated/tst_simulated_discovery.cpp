#include "log_capture.h"
#include "platform/device_list.h"
#include "sample_device_fixture.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <optional>

using fixture::RegisteredDevice;

class tst_SimulatedDiscovery : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { qunsetenv("USERDB_SIMULATED_DEVICES"); }
    void environmentFolderHoldsDevices();
    void registeredDevicesAreListed();
    void registrationWinsOverTheEnvironment();
    void unusableUdidsAreRefused_data();
    void unusableUdidsAreRefused();
    void udidCannotLeaveTheDevicesFolder();
    void unknownUdidDoesNotConnect();

private:
    static QList<userdb::DeviceInfo> simulatedDevices()
    {
        QList<userdb::DeviceInfo> list;
        for (const userdb::DeviceInfo &d : userdb::listDevices()) {
            if (d.backend == QLatin1String("simulated"))
                list.append(d);
        }
        return list;
    }
    static std::optional<userdb::DeviceInfo> find(const QList<userdb::DeviceInfo> &list,
                                                  const QString &udid)
    {
        for (const userdb::DeviceInfo &d : list) {
            if (d.udid == udid)
                return d;
        }
        return std::nullopt;
    }
    static userdb::SampleDeviceOptions tiny(const QString &name, const QString &version)
    {
        userdb::SampleDeviceOptions o = fixture::tinyDevice();
        o.name = name;
        o.productVersion = version;
        return o;
    }
};

void tst_SimulatedDiscovery::environmentFolderHoldsDevices()
{
    QTemporaryDir tmp;
    const QString devices = tmp.filePath(QStringLiteral("devices"));
    fixture::makeImage(devices + QStringLiteral("/00008030-001A2B3C4D5E6F70"),
                       tiny(QStringLiteral("Anna's iPhone"), QStringLiteral("16.4")));
    fixture::makeImage(devices + QStringLiteral("/0123456789abcdef0123456789abcdef01234567"),
                       tiny(QStringLiteral("Work phone"), QStringLiteral("9.3.5")));
    QVERIFY(QDir().mkpath(devices + QStringLiteral("/not-a-device"))); // no device.json
    QFile stray(devices + QStringLiteral("/stray-file"));
    QVERIFY(stray.open(QIODevice::WriteOnly));
    stray.close();

    const QByteArray udid("00008030-001A2B3C4D5E6F70");
    {
        DeviceBackupService before;
        QVERIFY(before.connect(udid.constData(), false) != 0);
    }
    // The variable is read at every lookup, so it works set after start-up.
    qputenv("USERDB_SIMULATED_DEVICES", QFile::encodeName(devices));
    const QList<userdb::DeviceInfo> list = simulatedDevices();
    QCOMPARE(list.size(), 2);
    const auto anna = find(list, QString::fromLatin1(udid));
    QVERIFY(anna);
    QCOMPARE(anna->name, QStringLiteral("Anna's iPhone"));
    QCOMPARE(anna->productVersion, QStringLiteral("16.4"));
    const auto work = find(list, QStringLiteral("0123456789abcdef0123456789abcdef01234567"));
    QVERIFY(work);
    QCOMPARE(work->productVersion, QStringLiteral("9.3.5"));

    DeviceBackupService backup;
    QCOMPARE(backup.connect(udid.constData(), false), 0);
    fixture::RecordingCallback callback;
    QCOMPARE(backup.startBackup(tmp.filePath(QStringLiteral("backup")), &callback), 0);
    QVERIFY(callback.devicePaths().contains(QStringLiteral("/var/mobile/Library/SMS/sms.db")));
    QVERIFY(callback.files().front().localPath.startsWith(
        tmp.filePath(QStringLiteral("backup/")) + QString::fromLatin1(udid) + QLatin1Char('/')));

    LogCapture log;
    DeviceBackupService broken;
    QVERIFY(broken.connect("not-a-device", false) != 0);
    QVERIFY2(log.dump().contains(QStringLiteral("cannot read device.json")),
             qPrintable(log.dump()));

    qunsetenv("USERDB_SIMULATED_DEVICES");
    DeviceBackupService after;
    QVERIFY(after.connect(udid.constData(), false) != 0);
    QVERIFY(simulatedDevices().isEmpty());
}

void tst_SimulatedDiscovery::registeredDevicesAreListed()
{
    QTemporaryDir tmp;
    const QString image =
        fixture::makeImage(tmp.filePath(QStringLiteral("image")),
                           tiny(QStringLiteral("Registered"), QStringLiteral("12.5.7")));
    QString udid;
    {
        RegisteredDevice device(image);
        udid = device.udid();
        const auto info = find(simulatedDevices(), udid);
        QVERIFY(info);
        QCOMPARE(info->name, QStringLiteral("Registered"));
        QCOMPARE(info->productVersion, QStringLiteral("12.5.7"));
    }
    QVERIFY(!find(simulatedDevices(), udid));
    QVERIFY(!userdb::unregisterSimulatedDevice(udid));
    DeviceFileRelayService relay;
    QVERIFY(relay.connect(udid.toUtf8().constData(), false) != 0);
    QVERIFY(!userdb::registerSimulatedDevice(fixture::newUdid(),
                                             tmp.filePath(QStringLiteral("missing"))));
}

void tst_SimulatedDiscovery::registrationWinsOverTheEnvironment()
{
    QTemporaryDir tmp;
    const QString devices = tmp.filePath(QStringLiteral("devices"));
    const QString udid = fixture::newUdid();
    fixture::makeImage(devices + QLatin1Char('/') + udid,
                       tiny(QStringLiteral("From the folder"), QStringLiteral("1.0")));
    const QString image =
        fixture::makeImage(tmp.filePath(QStringLiteral("image")),
                           tiny(QStringLiteral("Registered"), QStringLiteral("2.0")));
    qputenv("USERDB_SIMULATED_DEVICES", QFile::encodeName(devices));
    QVERIFY(userdb::registerSimulatedDevice(udid, image));
    const QList<userdb::DeviceInfo> list = simulatedDevices();
    QCOMPARE(list.size(), 1);
    QCOMPARE(list.first().name, QStringLiteral("Registered"));
    QVERIFY(userdb::unregisterSimulatedDevice(udid));
    QCOMPARE(simulatedDevices().first().name, QStringLiteral("From the folder"));
}

void tst_SimulatedDiscovery::unusableUdidsAreRefused_data()
{
    QTest::addColumn<QString>("udid");
    QTest::newRow("empty") << QString();
    QTest::newRow("dot") << ".";
    QTest::newRow("dot dot") << "..";
    QTest::newRow("parent inside") << "a..b";
    QTest::newRow("slash") << "a/b";
    QTest::newRow("leading slash") << "/etc";
    QTest::newRow("backslash") << "a\\b";
    QTest::newRow("drive colon") << "C:x";
    QTest::newRow("NUL") << QString(QStringLiteral("ab") + QChar(0) + QStringLiteral("cd"));
    QTest::newRow("newline") << "ab\ncd";
    QTest::newRow("escape") << "ab\x1b[2Jcd";
    QTest::newRow("very long") << QString(300, QLatin1Char('a'));
}

void tst_SimulatedDiscovery::unusableUdidsAreRefused()
{
    QFETCH(QString, udid);
    QTemporaryDir tmp;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")),
                                             tiny(QStringLiteral("x"), QStringLiteral("1")));
    QVERIFY(!userdb::registerSimulatedDevice(udid, image));
    DeviceBackupService backup;
    QVERIFY(backup.connect(udid.toUtf8().constData(), false) != 0);
}

void tst_SimulatedDiscovery::udidCannotLeaveTheDevicesFolder()
{
    QTemporaryDir tmp;
    // A device image beside the devices folder, reachable only by "..".
    fixture::makeImage(tmp.filePath(QStringLiteral("outside")),
                       tiny(QStringLiteral("x"), QStringLiteral("1")));
    QVERIFY(QDir().mkpath(tmp.filePath(QStringLiteral("devices"))));
    qputenv("USERDB_SIMULATED_DEVICES", QFile::encodeName(tmp.filePath(QStringLiteral("devices"))));
    DeviceBackupService backup;
    QVERIFY(backup.connect("../outside", false) != 0);
    QVERIFY(backup.connect("..", false) != 0);
    QVERIFY(simulatedDevices().isEmpty());
}

void tst_SimulatedDiscovery::unknownUdidDoesNotConnect()
{
    DeviceBackupService backup;
    QVERIFY(backup.connect("0000000000000000000000000000000000000000", false) != 0);
    QVERIFY(!backup.isConnected());
    QVERIFY(backup.changePassword(QString(), QString()) != 0);
}

QTEST_GUILESS_MAIN(tst_SimulatedDiscovery)
#include "tst_simulated_discovery.moc"
