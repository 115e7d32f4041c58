// The hard test peer checked against the reference host: the Debian
// package's own backup tool backs up the same peer and image as this
// library, over the real libimobiledevice. It must succeed, and both
// backups must hold the same files. A peer the reference host cannot back
// up is not realistic enough to test the library with.

#include "fake_usbmuxd.h"
#include "recording_callback.h"
#include "test_files.h"

#include "platform/backup/backup_folder_p.h"
#include "platform/device_service.h"
#include "tools/sample_device/sample_device.h"

#include <QtCore/QBuffer>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtTest/QtTest>

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <cstdlib>

namespace {

const QString Udid = QStringLiteral("00008101-000A1B2C3D4E5F60");

// Every file of a backup below folder/UDID, by its path there, with its
// content; Info.plist is the host's own and differs by design.
QMap<QString, QByteArray> backupFiles(const QString &folder)
{
    QMap<QString, QByteArray> files = fixture::treeOf(folder + QLatin1Char('/') + Udid);
    files.remove(QStringLiteral("Info.plist"));
    return files;
}

// Every file an encrypted backup below folder/UDID lists, by its device
// path, decrypted with password; *error says what failed.
QMap<QString, QByteArray> decryptedFiles(const QString &folder, const QByteArray &password,
                                         QString *error)
{
    QMap<QString, QByteArray> files;
    userdb::BackupFolderReader reader(folder + QLatin1Char('/') + Udid);
    if (reader.open(password, error) != userdb::BackupFolderReader::Status::Ok)
        return files;
    if (!reader.isEncrypted()) {
        *error = QStringLiteral("the backup is not encrypted");
        return files;
    }
    quint64 refused = 0;
    reader.forEachFile(
        [&](const userdb::BackupFolderReader::Entry &entry) {
            QBuffer out;
            out.open(QIODevice::WriteOnly);
            if (!reader.readFile(entry, &out, error))
                return false;
            files.insert(entry.devicePath, out.data());
            return true;
        },
        &refused, error);
    return files;
}

// The reference host backs up the peer at folder; extra goes before the
// folder. Empty on success, otherwise what the tool and the peer said.
QByteArray referenceBackup(const QString &tool, PeerHarness &h, const QStringList &extra,
                           const QString &folder)
{
    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(tool,
              QStringList {QStringLiteral("-u"), Udid, QStringLiteral("backup")} + extra
                  + QStringList {folder});
    const bool ended = run.waitForStarted() && run.waitForFinished(120000);
    const QByteArray output = run.readAll();
    return ended && run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0
        ? QByteArray()
        : output.right(4000) + '\n' + h.mux->failures().join(QLatin1Char('\n')).toUtf8();
}

} // namespace

class tst_UsbReferenceHost : public QObject
{
    Q_OBJECT

private slots:
    void referenceHostBacksUpTheSamePeer();
    void lockdownGoesPlainAfterStopSession();
    void referenceIncrementalBackupEqualsAFullOne_data();
    void referenceIncrementalBackupEqualsAFullOne();
};

void tst_UsbReferenceHost::referenceHostBacksUpTheSamePeer()
{
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("idevicebackup2"));
    if (tool.isEmpty())
        QSKIP("idevicebackup2 is not installed (Debian package libimobiledevice-utils)");
    QTemporaryDir dir;
    const QString imageDir = dir.filePath(QStringLiteral("image"));
    userdb::SampleDeviceOptions options;
    options.contacts = 4;
    options.messages = 12;
    options.attachments = 3;
    options.notes = 2;
    options.fillerFiles = 4;
    options.fillerBytes = 70000;
    QVERIFY(userdb::makeSampleDevice(imageDir, options));
    FakeUsbmuxd::Device device;
    device.udid = Udid;
    device.name = QStringLiteral("Reference");
    AgentBehaviour b;
    b.filesPerBatch = 4;
    b.pauseInBatchMs = 50;
    b.failOneFile = true;
    b.generatedFiles = 40;
    PeerHarness h(device, DeviceImage::fromFolder(imageDir, Udid), b);

    const QString reference = dir.filePath(QStringLiteral("reference"));
    QVERIFY(QDir().mkpath(reference));
    QProcess run;
    run.setProcessChannelMode(QProcess::MergedChannels);
    run.start(tool,
              {QStringLiteral("-u"), Udid, QStringLiteral("backup"), QStringLiteral("--full"),
               reference});
    QVERIFY(run.waitForStarted());
    const bool ended = run.waitForFinished(120000);
    const QByteArray output = run.readAll();
    QVERIFY2(ended, output.right(4000).constData());
    QVERIFY2(run.exitStatus() == QProcess::NormalExit && run.exitCode() == 0,
             (output.right(4000) + '\n' + h.mux->failures().join(QLatin1Char('\n')).toUtf8())
                 .constData());
    QCOMPARE(h.mux->failures(), QStringList());
    QVERIFY(h.mux->events().contains(QStringLiteral("lockdown TLS on")));

    const QString ours = dir.filePath(QStringLiteral("ours"));
    {
        DeviceBackupService service;
        QCOMPARE(service.connect(Udid.toUtf8().constData(), false), 0);
        fixture::RecordingCallback callback;
        QCOMPARE(service.startBackup(ours, &callback), 0);
        QCOMPARE(callback.violations(), QStringList());
    }
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());

    const QMap<QString, QByteArray> expected = backupFiles(reference);
    const QMap<QString, QByteArray> got = backupFiles(ours);
    QVERIFY(expected.contains(QStringLiteral("Manifest.db")));
    QVERIFY(expected.size() > 40);
    QCOMPARE(got.keys(), expected.keys());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QVERIFY2(got.value(it.key()) == it.value(), qPrintable(it.key()));
}

// The peer against libimobiledevice's own lockdown client, not against this
// library: sessions begin and end TLS on one connection, and what comes
// between and after them is plain, as on a real device. A peer out of step
// here would fail later tests in ways that point nowhere.
void tst_UsbReferenceHost::lockdownGoesPlainAfterStopSession()
{
    FakeUsbmuxd::Device served;
    served.udid = Udid;
    served.name = QStringLiteral("Reference");
    PeerHarness h(served, DeviceImage());
    idevice_t device = nullptr;
    QCOMPARE(idevice_new_with_options(&device, Udid.toUtf8().constData(), IDEVICE_LOOKUP_USBMUX),
             IDEVICE_E_SUCCESS);
    lockdownd_client_t client = nullptr;
    // Its handshake starts a session; starting another ends that one first.
    QCOMPARE(lockdownd_client_new_with_handshake(device, &client, "test"), LOCKDOWN_E_SUCCESS);
    char *id = nullptr;
    int tls = 0;
    QCOMPARE(lockdownd_start_session(client, "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE", &id, &tls),
             LOCKDOWN_E_SUCCESS);
    QCOMPARE(tls, 1);
    plist_t name = nullptr;
    QCOMPARE(lockdownd_get_value(client, nullptr, "DeviceName", &name), LOCKDOWN_E_SUCCESS);
    plist_free(name);
    QCOMPARE(lockdownd_stop_session(client, id), LOCKDOWN_E_SUCCESS);
    std::free(id);
    char *type = nullptr;
    QCOMPARE(lockdownd_query_type(client, &type), LOCKDOWN_E_SUCCESS);
    QCOMPARE(QByteArray(type), QByteArray("com.apple.mobile.lockdown"));
    std::free(type);
    QCOMPARE(lockdownd_goodbye(client), LOCKDOWN_E_SUCCESS);
    lockdownd_client_free(client);
    idevice_free(device);
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
    const QStringList lockdown =
        h.mux->events().filter(QRegularExpression(QStringLiteral("^lockdown ")));
    const int first = lockdown.indexOf(QStringLiteral("lockdown StartSession"));
    QVERIFY(first >= 0);
    QCOMPARE(lockdown.mid(first),
             (QStringList {"lockdown StartSession", "lockdown TLS on", "lockdown StopSession",
                           "lockdown TLS off", "lockdown StartSession", "lockdown TLS on",
                           "lockdown GetValue  DeviceName", "lockdown StopSession",
                           "lockdown TLS off", "lockdown QueryType", "lockdown Goodbye"}));
}

void tst_UsbReferenceHost::referenceIncrementalBackupEqualsAFullOne_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << false;
    // The reference host keeps an encrypted backup as the device sends it.
    QTest::newRow("encrypted") << true;
}

// The reference host's own incremental backup against the peer, after the
// device changed, holds the same files, byte for byte, as this library's
// full backup of the changed device (and, encrypted, decrypts with the
// password to the same contents): the peer builds on the host's records as
// a device does.
void tst_UsbReferenceHost::referenceIncrementalBackupEqualsAFullOne()
{
    QFETCH(bool, encrypted);
    const QString tool = QStandardPaths::findExecutable(QStringLiteral("idevicebackup2"));
    if (tool.isEmpty())
        QSKIP("idevicebackup2 is not installed (Debian package libimobiledevice-utils)");
    QTemporaryDir dir;
    userdb::SampleDeviceOptions options;
    options.contacts = 4;
    options.messages = 12;
    options.attachments = 3;
    options.notes = 2;
    options.fillerFiles = 4;
    const QString before = dir.filePath(QStringLiteral("before"));
    QVERIFY(userdb::makeSampleDevice(before, options));
    options.messages += 3;
    options.attachments += 1;
    options.notes -= 1;
    const QString after = dir.filePath(QStringLiteral("after"));
    QVERIFY(userdb::makeSampleDevice(after, options));
    FakeUsbmuxd::Device device;
    device.udid = Udid;
    device.name = QStringLiteral("Reference");
    PeerHarness h(device, DeviceImage::fromFolder(before, Udid));
    if (encrypted) {
        h.mux->willEncrypt = true;
        h.agent->encryption = &h.mux->willEncrypt;
        h.agent->encryptBackups(QStringLiteral("pw"));
    }

    const QString reference = dir.filePath(QStringLiteral("reference"));
    QVERIFY(QDir().mkpath(reference));
    QCOMPARE(referenceBackup(tool, h, {QStringLiteral("--full")}, reference), QByteArray());
    QVERIFY(!h.agent->lastWasIncremental());
    h.agent->setImage(DeviceImage::fromFolder(after, Udid));
    QCOMPARE(referenceBackup(tool, h, {}, reference), QByteArray());
    QVERIFY(h.agent->lastWasIncremental());
    QVERIFY(h.agent->lastUploaded() > 0);

    const QString ours = dir.filePath(QStringLiteral("ours"));
    {
        DeviceBackupService service;
        QCOMPARE(service.connect(Udid.toUtf8().constData(), false), 0);
        service.setForceFullBackup(true);
        fixture::RecordingCallback callback;
        QCOMPARE(encrypted ? service.startEncryptedBackup(ours, &callback)
                           : service.startBackup(ours, &callback),
                 0);
        QVERIFY(!service.lastBackupWasIncremental());
    }
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
    QMap<QString, QByteArray> expected = backupFiles(reference);
    QMap<QString, QByteArray> got = backupFiles(ours);
    // Only the status says how each was made; encrypted, each backup's
    // manifest also has a key of its own.
    QStringList records {QStringLiteral("Status.plist")};
    if (encrypted)
        records << QStringLiteral("Manifest.plist") << QStringLiteral("Manifest.db");
    for (const QString &record : qAsConst(records)) {
        QVERIFY(expected.remove(record) == 1);
        QVERIFY(got.remove(record) == 1);
    }
    QCOMPARE(got.keys(), expected.keys());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QVERIFY2(got.value(it.key()) == it.value(), qPrintable(it.key()));
    if (!encrypted)
        return;
    QString error;
    const QMap<QString, QByteArray> referenceContents = decryptedFiles(reference, "pw", &error);
    QVERIFY2(!referenceContents.isEmpty(), qPrintable(error));
    const QMap<QString, QByteArray> ourContents = decryptedFiles(ours, "pw", &error);
    QVERIFY2(!ourContents.isEmpty(), qPrintable(error));
    QCOMPARE(ourContents.keys(), referenceContents.keys());
    QVERIFY(ourContents == referenceContents);
    QCOMPARE(ourContents.value(QStringLiteral("/var/mobile/Library/SMS/sms.db")),
             fixture::readAll(after + QStringLiteral("/root/var/mobile/Library/SMS/sms.db")));
}

QTEST_GUILESS_MAIN(tst_UsbReferenceHost)
#include "tst_usb_reference_host.moc"
