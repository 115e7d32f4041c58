/*
 * Runs the program named by MINIMAL_HOST_PROGRAM as a child process on a device folder built by
 * the fixture, then checks its exit code, its output and the files it leaves.
 */
#include "sample_device_fixture.h"

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

class tst_MinimalHost : public QObject
{
    Q_OBJECT

private slots:
    void extractsASimulatedDevice();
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

QTEST_GUILESS_MAIN(tst_MinimalHost)
#include "tst_minimal_host.moc"
