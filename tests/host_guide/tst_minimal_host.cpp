#include "sample_device_fixture.h"

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

class tst_MinimalHost : public QObject
{
    Q_OBJECT

private slots:
    void extractsASimulatedDevice();
    void signalsHostHearsEveryCategory_data();
    void signalsHostHearsEveryCategory();
};

void tst_MinimalHost::extractsASimulatedDevice()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString devices = dir.filePath(QStringLiteral("devices"));
    const QString image = fixture::makeImage(devices + QStringLiteral("/guide-device"));
    const QString out = dir.filePath(QStringLiteral("out"));

    QProcess host;
    // The child inherits the caller's environment, less any backup password set there, which would
    // otherwise make the run depend on the machine.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("USERDB_SIMULATED_DEVICES"), devices);
    env.remove(QStringLiteral("USERDB_BACKUP_PASSWORD"));
    host.setProcessEnvironment(env);
    // The first argument must match the last part of the image's path under the devices folder.
    host.start(QStringLiteral(MINIMAL_HOST_PROGRAM),
               {QStringLiteral("guide-device"), out, dir.filePath(QStringLiteral("backup"))});
    QVERIFY(host.waitForFinished(120000));
    QCOMPARE(host.exitCode(), 0);
    // Trimming drops the line ending, so "result 0\n" passes but any further output fails.
    QCOMPARE(host.readAllStandardOutput().trimmed(), QByteArray("result 0"));
    QCOMPARE(fixture::deviceFiles(image, QStringLiteral("/var/mobile/Library/Notes/")).size(), 1);
    QVERIFY(QFileInfo(out + QStringLiteral("/Notes//notes.sqlite")).isFile());
    QVERIFY(QFileInfo(out + QStringLiteral("/SMS//sms.db")).isFile());
}

void tst_MinimalHost::signalsHostHearsEveryCategory_data()
{
    QTest::addColumn<bool>("withNotes");
    QTest::addColumn<bool>("asksPasscode");
    QTest::newRow("every category on the device") << true << false;
    QTest::newRow("a device without notes") << false << false;
    QTest::newRow("a device that asks for its passcode") << true << true;
}

void tst_MinimalHost::signalsHostHearsEveryCategory()
{
    QFETCH(bool, withNotes);
    QFETCH(bool, asksPasscode);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString devices = dir.filePath(QStringLiteral("devices"));
    const QString image = fixture::makeImage(devices + QStringLiteral("/guide-device"));
    if (!withNotes) {
        for (const QString &folder :
             {QStringLiteral("/root/var/mobile/Library/Notes"),
              QStringLiteral("/root/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes")})
            QDir(image + folder).removeRecursively();
    }
    if (asksPasscode)
        QVERIFY(fixture::setFaults(image, {{QStringLiteral("askPasscodeMs"), 200}}));

    QProcess host;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("USERDB_SIMULATED_DEVICES"), devices);
    env.remove(QStringLiteral("USERDB_BACKUP_PASSWORD"));
    host.setProcessEnvironment(env);
    host.start(QStringLiteral(SIGNALS_HOST_PROGRAM),
               {QStringLiteral("guide-device"), dir.filePath(QStringLiteral("out")),
                dir.filePath(QStringLiteral("backup"))});
    QVERIFY(host.waitForFinished(120000));
    const QByteArray errors = host.readAllStandardError().replace("\r\n", "\n");
    QVERIFY2(host.exitCode() == 0, errors.constData());
    // A line ending in "(!)" would be a slot run off the main thread.
    // A Windows console program ends its lines in CRLF.
    QByteArrayList lines =
        host.readAllStandardOutput().replace("\r\n", "\n").trimmed().split('\n');
    QCOMPARE(lines.takeLast(), QByteArray("result 0"));
    std::sort(lines.begin(), lines.end());
    QByteArrayList expected {"complete AddressBook", "complete Notes", "complete SMS"};
    if (!withNotes)
        expected = {"complete AddressBook", "complete SMS", "not on the device Notes"};
    QCOMPARE(lines, expected);
    QVERIFY2(errors.contains(" files, "), errors.constData());
    QCOMPARE(errors.count("on the device: The device asks for its passcode: enter the passcode on "
                          "the device\n"),
             asksPasscode ? 1 : 0);
}

QTEST_GUILESS_MAIN(tst_MinimalHost)
#include "tst_minimal_host.moc"
