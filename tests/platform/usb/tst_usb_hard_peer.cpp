// Whole extractions against the hard test peer: a device over TLS that
// behaves as real ones do (pauses, a passcode prompt, a device slow to
// answer after its encryption changed, a sync lock held by another program,
// a file that fails on the device, a cancel on the device, a very large
// file count), and categories that become ready while its backup runs. The
// backend's liveness checks and back-off are made short here, so the peer's
// pauses of a second or two span many of them; a pause outlasting a
// deadline of the backend would fail the row. CTest runs each test
// function as a program run of its own, so that each stays short.

#include "fake_usbmuxd.h"

#include "jobs/userdb_helper.h"
#include "platform/backup/backup_format_p.h"
#include "sample_device_fixture.h"
#include "service/user_database_service.h"

#include <QtCore/QCryptographicHash>
#include <QtTest/QtTest>

#include <functional>
#include <thread>

namespace {

// A UDID of its own for every row, taken from the row's function and name
// so that the runs of this program CTest starts side by side differ too: a
// row that leaves the device unencrypted leaves a record behind that the
// next run of the same UDID would act on.
QString rowUdid()
{
    const QByteArray row = QByteArray(QTest::currentTestFunction()) + '/' + QTest::currentDataTag();
    const QByteArray hash = QCryptographicHash::hash(row, QCryptographicHash::Sha1).toHex();
    return QStringLiteral("00008110-") + QString::fromLatin1(hash.left(16)).toUpper();
}

FakeUsbmuxd::Device named(const QString &udid)
{
    FakeUsbmuxd::Device device;
    device.udid = udid;
    device.name = QStringLiteral("Hard");
    return device;
}

// A tiny sample device served by the hard peer under a UDID of its own.
struct HardDevice
{
    explicit HardDevice(const userdb::SampleDeviceOptions &options = fixture::tinyDevice())
        : image(fixture::makeImage(dir.filePath(QStringLiteral("image")), options))
    { }
    QTemporaryDir dir;
    QString udid = rowUdid();
    QString image;
    PeerHarness peer {named(udid), DeviceImage::fromFolder(image, udid)};
};

using Setup = std::function<void(AgentBehaviour &, FakeBackupAgent &)>;

QMap<QString, Setup> &setups()
{
    static QMap<QString, Setup> table;
    return table;
}

// Adds a row of an extraction table (the columns extractionColumns() names)
// with what its peer does differently.
void extractionRow(const char *name, bool encrypted, int result, const char *logged, Setup setup)
{
    setups().insert(QLatin1String(name), std::move(setup));
    QTest::newRow(name) << encrypted << result << QString::fromUtf8(logged);
}

void extractionColumns()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("logged");
}

const Setup none = [](AgentBehaviour &, FakeBackupAgent &) {};

// The tiny device after a day of use: more messages and an attachment, an
// address book with one more contact, one note fewer.
userdb::SampleDeviceOptions changedDevice()
{
    userdb::SampleDeviceOptions options = fixture::tinyDevice();
    options.messages += 7;
    options.attachments += 1;
    options.contacts += 1;
    options.notes -= 1;
    return options;
}

// One extraction of the peer's device with a service of its own.
struct Extraction
{
    int answer = -1;
    bool incremental = false;
    qint64 bytes = -1;
};

// With decryptOnHost, an encrypted device's backup is kept as the device
// stores it and decrypted on the host.
Extraction extract(const QString &udid, bool encrypted, bool wantedOnly, bool forceFull,
                   const QString &out, const QString &backup, bool decryptOnHost = false)
{
    UserDatabaseService service(udid);
    service.setWantedFilesOnly(wantedOnly);
    if (decryptOnHost)
        service.setEncryptedBackups(UserDatabaseService::EncryptedBackups::DecryptOnHost);
    service.setForceFullBackup(forceFull);
    Extraction e;
    e.answer =
        service.extractAllDb(encrypted ? QStringLiteral("pw") : QString(), out, backup, true);
    e.incremental = service.lastBackupWasIncremental();
    e.bytes = service.lastBackupBytesReceived();
    return e;
}

void incrementalColumns()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("wantedOnly");
    QTest::addColumn<bool>("decryptOnHost");
    QTest::newRow("plain") << false << false << false;
    QTest::newRow("plain, wanted files only") << false << true << false;
    QTest::newRow("encrypted") << true << false << false;
    QTest::newRow("encrypted, wanted files only") << true << true << false;
    QTest::newRow("encrypted, decrypted on the host") << true << false << true;
    QTest::newRow("encrypted, decrypted on the host, wanted files only") << true << true << true;
}

// The peer's device says whether its backups are encrypted, as the
// encryption setting does; with decrypted, it encrypts them itself with the
// password the extractions give, as a device whose backup password is set.
void setEncryption(PeerHarness &h, bool encrypted, bool decrypted)
{
    h.mux->willEncrypt = encrypted;
    h.agent->encryption = &h.mux->willEncrypt;
    if (decrypted)
        h.agent->encryptBackups(QStringLiteral("pw"));
}

void encryptBackups(PeerHarness &h)
{
    setEncryption(h, true, true);
}

// The tiny device with filler that never changes, so that a change is a
// small part of the whole.
userdb::SampleDeviceOptions fillerDevice()
{
    userdb::SampleDeviceOptions options = fixture::tinyDevice();
    options.fillerBytes = 4 * 1024 * 1024;
    return options;
}

// A copy of the image at imageDir after a phone's use: new messages and
// attachments, an edited contact, a note gone, and an attachment the user
// deleted. Empty on a failure.
QString changedCopy(const QString &imageDir, const QString &copyDir)
{
    userdb::SampleChangeOptions change;
    change.attachmentBytes = 16 * 1024;
    QString error;
    if (!fixture::copyTree(imageDir, copyDir)
        || !userdb::changeSampleDevice(copyDir, change, &error))
        return QString();
    const QString attachments =
        copyDir + QStringLiteral("/root/var/mobile/Library/SMS/Attachments");
    const QStringList files = fixture::filesBelow(attachments);
    if (files.isEmpty() || !QFile::remove(attachments + QLatin1Char('/') + files.first()))
        return QString();
    return copyDir;
}

// Makes the kept backup of a device (its backupDir/UDID) unusable.
using Damage = std::function<void(const QString &deviceBackup)>;

} // namespace

Q_DECLARE_METATYPE(Damage)

class tst_UsbHardPeer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void extractsWhileTheDeviceWorks_data();
    void extractsWhileTheDeviceWorks() { extractFromTheHardPeer(); }
    void endsTheBackupAsTheDeviceDoes_data();
    void endsTheBackupAsTheDeviceDoes() { extractFromTheHardPeer(); }
    void categoriesAreReadyWhileTheBackupRuns_data();
    void categoriesAreReadyWhileTheBackupRuns();
    void incrementalBackupGivesTheWholeOutput_data();
    void incrementalBackupGivesTheWholeOutput();
    void unusableEarlierBackupGivesAFullOne_data();
    void unusableEarlierBackupGivesAFullOne();
    void encryptedIncrementalBackup_data();
    void encryptedIncrementalBackup();
    void encryptionChangeGivesAFullOne_data();
    void encryptionChangeGivesAFullOne();
    void encryptedFolderMissingAFile();
    void deviceLeavingAnIncrementalBackup_data();
    void deviceLeavingAnIncrementalBackup();
    void refusedSyncLockKeepsTheEarlierBackup_data();
    void refusedSyncLockKeepsTheEarlierBackup();
    void deviceSilentAfterTheRecords_data();
    void deviceSilentAfterTheRecords();
    void cancelWhileTheDeviceReadsTheRecords();
    void incrementalSendsWhatTheDeviceChanged_data();
    void incrementalSendsWhatTheDeviceChanged();
    void incrementalBackupKeepingFewerFiles();
    void endTellsWhatTheDeviceHolds_data();
    void endTellsWhatTheDeviceHolds();
    void cancelGivesControlBackAtOnce_data();
    void cancelGivesControlBackAtOnce();

private:
    static void extractFromTheHardPeer();
};

namespace {

const QByteArray ShortWaits = "liveness=250,slice=50,settle=8000,restore=8000,backoff=200,"
                              "maxbackoff=800,lock=1500";

// The short waits, with the device's silence after it read the earlier
// backup's records bounded at recordsMs whatever the manifest's size.
struct RecordsBound
{
    explicit RecordsBound(int recordsMs)
    {
        qputenv("USERDB_USB_WAITS",
                ShortWaits + ",records=" + QByteArray::number(recordsMs) + ",recordspermib=0");
    }
    ~RecordsBound() { qputenv("USERDB_USB_WAITS", ShortWaits); }
};

// How many backups the peer was asked for.
int backupRequests(const FakeBackupAgent &agent)
{
    int count = 0;
    for (const QByteArray &request : agent.requests()) {
        if (request.contains("<string>Backup</string>"))
            ++count;
    }
    return count;
}

} // namespace

void tst_UsbHardPeer::initTestCase()
{
    // Short checks and back-off, bounded waits of a few seconds.
    qputenv("USERDB_USB_WAITS", ShortWaits);
}

// What a device does while it works: pauses, prompts, slow answers.
void tst_UsbHardPeer::extractsWhileTheDeviceWorks_data()
{
    extractionColumns();
    const auto row = extractionRow;
    row("plain device", false, EX_SUCCESS, "Backup finished", none);
    row("encrypted device", true, EX_SUCCESS, "Switching backup encryption on", none);
    row("pause inside an upload batch", false, EX_SUCCESS, "Backup finished",
        [](AgentBehaviour &b, FakeBackupAgent &) {
            b.filesPerBatch = 100;
            b.pauseInBatchMs = 1500;
        });
    // The rest of the file is read in liveness periods: none may lose a byte.
    row("pause inside a file", false, EX_SUCCESS, "Backup finished",
        [](AgentBehaviour &b, FakeBackupAgent &) {
            b.filesPerBatch = 100;
            b.pauseInBatchMs = 1500;
            b.pauseInsideFile = true;
        });
    row("pause before the first message", false, EX_SUCCESS, "Backup finished",
        [](AgentBehaviour &b, FakeBackupAgent &) { b.pauseBeforeFirstMs = 1000; });
    row("unresponsive after the password change", true, EX_SUCCESS,
        "does not answer yet (attempt 1)",
        [](AgentBehaviour &b, FakeBackupAgent &) { b.unresponsiveAfterPasswordMs = 1000; });
    row("unresponsive when the password is set back", true, EX_SUCCESS,
        "Setting the backup password failed (attempt 1)",
        [](AgentBehaviour &b, FakeBackupAgent &) { b.unresponsiveAfterBackupMs = 2500; });
    row("passcode asked for the password change", true, EX_SUCCESS,
        "enter the passcode on the device",
        [](AgentBehaviour &b, FakeBackupAgent &) { b.passwordReplyMs = 1000; });
    // Bytes in short bursts with pauses between, cut where the link's pace
    // says rather than where the messages end, both ways.
    row("link paced as a slow cable", false, EX_SUCCESS, "Backup finished",
        [](AgentBehaviour &b, FakeBackupAgent &) {
            b.oddWrites = false;
            b.linkBytesPerSecond = 1 << 20;
        });
}

// How a backup ends: refusals, failures, cancels, a dead link, size.
void tst_UsbHardPeer::endsTheBackupAsTheDeviceDoes_data()
{
    extractionColumns();
    const auto row = extractionRow;
    row("sync lock busy for a moment", false, EX_SUCCESS, "holds the device's sync lock",
        [](AgentBehaviour &b, FakeBackupAgent &) { b.lockBusyMs = 700; });
    row("sync lock held by another program", true, EX_FAILED, "is another program syncing it",
        [](AgentBehaviour &b, FakeBackupAgent &) { b.lockBusyMs = -1; });
    row("file failed on the device", false, EX_SUCCESS, "Input/output error",
        [](AgentBehaviour &b, FakeBackupAgent &) {
            b.failOneFile = true;
            b.filesPerBatch = 5;
        });
    row("cancelled on the device", true, EX_FAILED, "The backup was cancelled on the device",
        [](AgentBehaviour &b, FakeBackupAgent &) {
            b.filesPerBatch = 4;
            b.cancelAfterFiles = 6;
        });
    row("device gone while silent", false, EX_FAILED, "no longer connected",
        [](AgentBehaviour &b, FakeBackupAgent &) {
            b.stallAfterFiles = 5;
            b.goneWhileStalled = true;
        });
    row("device gone inside a file", false, EX_FAILED, "no longer connected",
        [](AgentBehaviour &b, FakeBackupAgent &) {
            b.stallAfterFiles = 5;
            b.stallInsideFile = true;
            b.goneWhileStalled = true;
        });
    row("snapshot not finished", false, EX_FAILED, "Status.plist says \"uploading\"",
        [](AgentBehaviour &, FakeBackupAgent &a) { a.finalSnapshotState = "uploading"; });
    row("snapshot cannot be created", false, EX_FAILED, "restart the device and try again",
        [](AgentBehaviour &, FakeBackupAgent &a) {
            a.finalErrorCode = 3;
            a.finalDescription = "Failed to create snapshot (MBErrorDomain/3)";
        });
    row("many files in one final move", false, EX_SUCCESS, "Backup finished",
        [](AgentBehaviour &b, FakeBackupAgent &) {
            b.generatedFiles = 3000;
            b.filesPerBatch = 500;
        });
}

// The body of both extraction tables.
void tst_UsbHardPeer::extractFromTheHardPeer()
{
    QFETCH(bool, encrypted);
    QFETCH(int, result);
    QFETCH(QString, logged);
    HardDevice d;
    const QString &Udid = d.udid;
    QTemporaryDir &dir = d.dir;
    const QString &image = d.image;
    PeerHarness &h = d.peer;
    setups().value(QLatin1String(QTest::currentDataTag()))(h.agent->behaviour, *h.agent);
    h.mux->willEncrypt = encrypted;
    h.agent->encryption = &h.mux->willEncrypt;

    LogWatcher log;
    const QString out = dir.filePath(QStringLiteral("out"));
    const QString backup = dir.filePath(QStringLiteral("backup"));
    UserDbHelper::instance()->backupDB(Udid, encrypted ? QStringLiteral("pw") : QString(), out,
                                       backup, false);
    int answer = -1;
    QTRY_VERIFY_WITH_TIMEOUT(
        UserDbHelper::instance()->isFinished(Udid, QStringLiteral("SMS"), answer), 60000);
    UserDbHelper::release();
    h.mux->stop();
    QVERIFY2(answer == result, qPrintable(QString::number(answer) + '\n' + log.dump()));
    QVERIFY2(log.dump().contains(logged), qPrintable(log.dump()));
    // The peer saw every answer it expected.
    QCOMPARE(h.mux->failures(), QStringList());
    // Whatever happened, an encrypted device is encrypted again.
    QCOMPARE(h.mux->willEncrypt.load(), encrypted);
    if (result == EX_SUCCESS) {
        QCOMPARE(fixture::compareOutputTree(image + QStringLiteral("/root"), out), QString());
        QVERIFY(
            QFileInfo(backup + QLatin1Char('/') + Udid + QStringLiteral("/Manifest.db")).isFile());
    } else {
        // Nothing half-done passes for a backup.
        QVERIFY(!QFileInfo::exists(backup + QLatin1Char('/') + Udid));
        // Files handed over while the backup ran may be in the output tree;
        // it is not marked complete, so no later run reuses it.
        QVERIFY(!QFileInfo::exists(out + QStringLiteral("/.userdb-complete.json")));
    }
    if (QByteArray(QTest::currentDataTag()) == "cancelled on the device") {
        // The device was told, rather than finding the connection gone.
        QVERIFY(h.agent->requests().contains("DLMessageDisconnect"));
    }
    if (QByteArray(QTest::currentDataTag()) == "unresponsive after the password change")
        QVERIFY(h.agent->dropped() > 0);
}

void tst_UsbHardPeer::categoriesAreReadyWhileTheBackupRuns_data()
{
    QTest::addColumn<bool>("smsDatabaseFirst");
    QTest::addColumn<bool>("smsDatabaseTwice");
    QTest::addColumn<bool>("addressBookFails");
    QTest::addColumn<QStringList>("ready");
    const QStringList all {"AddressBook", "SMS", "Notes"};
    QTest::newRow("attachments before sms.db") << false << false << false << all;
    QTest::newRow("attachments after sms.db") << true << false << false << all;
    QTest::newRow("sms.db sent twice") << true << true << false << all;
    // A database the device fails is never delivered: its category stays
    // incomplete, and so do the messages, which need the contacts.
    QTest::newRow("address book failed on the device")
        << false << false << true << QStringList {"Notes"};
}

void tst_UsbHardPeer::categoriesAreReadyWhileTheBackupRuns()
{
    QFETCH(bool, smsDatabaseFirst);
    QFETCH(bool, smsDatabaseTwice);
    QFETCH(bool, addressBookFails);
    QFETCH(QStringList, ready);
    HardDevice d;
    const QString &Udid = d.udid;
    QTemporaryDir &dir = d.dir;
    const QString &image = d.image;
    PeerHarness &h = d.peer;
    // Every file is sent; the device then takes its time before the
    // metadata and the final moves, as large devices do.
    h.agent->behaviour.holdBeforeMetadataMs = 2000;
    h.agent->behaviour.smsDatabaseFirst = smsDatabaseFirst;
    h.agent->behaviour.smsDatabaseTwice = smsDatabaseTwice;
    if (addressBookFails) {
        h.agent->behaviour.failOneFile = true;
        h.agent->behaviour.failRelativePath =
            QStringLiteral("Library/AddressBook/AddressBook.sqlitedb");
    }
    const QString out = dir.filePath(QStringLiteral("out"));
    UserDatabaseService service(Udid);
    std::atomic<bool> done {false};
    EX_RET result = EX_FAILED;
    std::thread extraction([&] {
        result = service.extractAllDb(QString(), out, dir.filePath(QStringLiteral("backup")), true);
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(h.agent->holding() || done.load(), 20000);
    // Every category is usable before the backup ends: the databases went
    // as they arrived, and the attachments as soon as sms.db had named them
    // (those that came before it at once).
    QStringList readyWhileHeld;
    for (const QString &category : qAsConst(ready)) {
        QTRY_VERIFY_WITH_TIMEOUT(service.checkFinished(category), 1500);
        if (h.agent->holding())
            readyWhileHeld << category;
    }
    extraction.join();
    h.mux->stop();
    QCOMPARE(readyWhileHeld, ready);
    QCOMPARE(result, EX_SUCCESS);
    QStringList readyAtTheEnd;
    for (const char *category : {"AddressBook", "SMS", "Notes"}) {
        if (service.checkFinished(QLatin1String(category)))
            readyAtTheEnd << QLatin1String(category);
    }
    QCOMPARE(readyAtTheEnd, ready);
    if (!addressBookFails)
        QCOMPARE(fixture::compareOutputTree(image + QStringLiteral("/root"), out), QString());
    else
        QVERIFY(!QFileInfo::exists(out + QStringLiteral("/AddressBook/AddressBook.sqlitedb")));
    QCOMPARE(h.mux->failures(), QStringList());
}

void tst_UsbHardPeer::incrementalBackupGivesTheWholeOutput_data()
{
    incrementalColumns();
}

// A second extraction after the device changed: the device sends only what
// changed, the output tree is the device's as a full backup gives it, and a
// full backup asked for is one.
void tst_UsbHardPeer::incrementalBackupGivesTheWholeOutput()
{
    QFETCH(bool, encrypted);
    QFETCH(bool, wantedOnly);
    QFETCH(bool, decryptOnHost);
    HardDevice d;
    PeerHarness &h = d.peer;
    setEncryption(h, encrypted, decryptOnHost);
    const QString backup = d.dir.filePath(QStringLiteral("backup"));
    const QString deviceBackup = backup + QLatin1Char('/') + d.udid;
    LogWatcher log;

    const Extraction first = extract(d.udid, encrypted, wantedOnly, false,
                                     d.dir.filePath(QStringLiteral("out1")), backup, decryptOnHost);
    QVERIFY2(first.answer == EX_SUCCESS, qPrintable(log.dump()));
    QVERIFY(!first.incremental);
    QVERIFY(!h.agent->lastWasIncremental());
    const int everything = h.agent->lastUploaded();

    const QString changed =
        fixture::makeImage(d.dir.filePath(QStringLiteral("changed")), changedDevice());
    h.agent->setImage(DeviceImage::fromFolder(changed, d.udid));
    const QString out2 = d.dir.filePath(QStringLiteral("out2"));
    if (decryptOnHost)
        QVERIFY(fixture::fileContaining(deviceBackup, "SQLite format 3").isEmpty());
    const Extraction second =
        extract(d.udid, encrypted, wantedOnly, false, out2, backup, decryptOnHost);
    QVERIFY2(second.answer == EX_SUCCESS, qPrintable(log.dump()));
    QVERIFY2(second.incremental, qPrintable(log.dump()));
    QVERIFY(h.agent->lastWasIncremental());
    QVERIFY2(h.agent->lastUploaded() > 0 && h.agent->lastUploaded() < everything,
             qPrintable(QString::number(h.agent->lastUploaded())));
    QVERIFY(log.dump().contains(QLatin1String("An incremental backup")));
    QCOMPARE(fixture::compareOutputTree(changed + QStringLiteral("/root"), out2), QString());

    // And a third, with nothing changed on the device, builds on the second.
    const QString out3 = d.dir.filePath(QStringLiteral("out3"));
    const Extraction third =
        extract(d.udid, encrypted, wantedOnly, false, out3, backup, decryptOnHost);
    QVERIFY2(third.answer == EX_SUCCESS && third.incremental, qPrintable(log.dump()));
    QCOMPARE(h.agent->lastUploaded(), 0);
    QCOMPARE(fixture::compareOutputTree(changed + QStringLiteral("/root"), out3), QString());

    const QString out4 = d.dir.filePath(QStringLiteral("out4"));
    const Extraction full =
        extract(d.udid, encrypted, wantedOnly, true, out4, backup, decryptOnHost);
    QVERIFY2(full.answer == EX_SUCCESS && !full.incremental, qPrintable(log.dump()));
    QCOMPARE(h.agent->lastUploaded(), everything + 1);
    QVERIFY(log.dump().contains(QLatin1String("A full backup: a full backup was asked for")));
    QCOMPARE(fixture::compareOutputTree(changed + QStringLiteral("/root"), out4), QString());
    QCOMPARE(fixture::outputTreeOf(out2), fixture::outputTreeOf(out4));
    QCOMPARE(fixture::outputTreeOf(out3), fixture::outputTreeOf(out4));
    // The device sent less than for a full backup of the same files, and
    // with nothing changed only its records.
    QVERIFY2(
        third.bytes > 0 && third.bytes < second.bytes && second.bytes < full.bytes,
        qPrintable(
            QStringLiteral("%1, %2, full %3").arg(second.bytes).arg(third.bytes).arg(full.bytes)));
    // What the device did not send again, and the wanted-files-only folder
    // did not keep, is no file missing from the backup.
    const QRegularExpression missing(QStringLiteral("[1-9][0-9]* listed but not received"));
    QVERIFY2(!log.dump().contains(missing), qPrintable(log.dump()));
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
    QCOMPARE(h.mux->willEncrypt.load(), encrypted);
}

void tst_UsbHardPeer::unusableEarlierBackupGivesAFullOne_data()
{
    QTest::addColumn<QString>("logged");
    QTest::addColumn<Damage>("damage");
    const auto rewrite = [](const QString &path, const QByteArray &from, const QByteArray &to) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QByteArray text = f.readAll();
        f.close();
        QVERIFY(text.contains(from));
        text.replace(from, to);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(f.write(text), qint64(text.size()));
    };
    QTest::newRow("another device's records") << QStringLiteral(
        "Info.plist names another device") << Damage([rewrite](const QString &folder) {
        const QString udid = QFileInfo(folder).fileName();
        rewrite(folder + QStringLiteral("/Info.plist"), udid.toUtf8(), "00008110-0000000000000000");
    });
    QTest::newRow("half-written status")
        << QStringLiteral("Status.plist does not say it is finished")
        << Damage([rewrite](const QString &folder) {
               rewrite(folder + QStringLiteral("/Status.plist"), "finished", "uploading");
           });
    QTest::newRow("damaged manifest")
        << QStringLiteral("Manifest.db cannot be read") << Damage([](const QString &folder) {
               QFile f(folder + QStringLiteral("/Manifest.db"));
               QVERIFY(f.open(QIODevice::ReadWrite));
               QVERIFY(f.resize(100));
           });
    QTest::newRow("a stored file gone")
        << QStringLiteral("the earlier backup lacks /var/mobile/Library/SMS/sms.db")
        << Damage([](const QString &folder) {
               const QString id = userdb::BackupFormat::fileId(
                   QStringLiteral("HomeDomain"), QStringLiteral("Library/SMS/sms.db"));
               QVERIFY(QFile::remove(folder + QLatin1Char('/')
                                     + userdb::BackupFormat::storagePath(id)));
           });
    QTest::newRow("records another program wrote")
        << QStringLiteral("another program changed the earlier backup's records")
        << Damage([rewrite](const QString &folder) {
               rewrite(folder + QStringLiteral("/Manifest.plist"), "10.0", "11.0");
           });
    QTest::newRow("no seal") << QStringLiteral("not sealed as complete")
                             << Damage([](const QString &folder) {
                                    const QFileInfo info(folder);
                                    QVERIFY(QFile::remove(info.absolutePath()
                                                          + QStringLiteral("/.userdb-sealed-")
                                                          + info.fileName()));
                                });
}

// Each thing that makes the earlier backup unusable gives a full backup,
// with a line that says why, and the whole output.
void tst_UsbHardPeer::unusableEarlierBackupGivesAFullOne()
{
    QFETCH(QString, logged);
    QFETCH(Damage, damage);
    HardDevice d;
    PeerHarness &h = d.peer;
    const QString backup = d.dir.filePath(QStringLiteral("backup"));
    LogWatcher log;
    QCOMPARE(
        extract(d.udid, false, false, false, d.dir.filePath(QStringLiteral("out1")), backup).answer,
        int(EX_SUCCESS));
    const int everything = h.agent->lastUploaded();
    damage(backup + QLatin1Char('/') + d.udid);
    if (QTest::currentTestFailed())
        return;
    const QString out = d.dir.filePath(QStringLiteral("out2"));
    const Extraction again = extract(d.udid, false, false, false, out, backup);
    QVERIFY2(again.answer == EX_SUCCESS && !again.incremental, qPrintable(log.dump()));
    QVERIFY2(log.dump().contains(QStringLiteral("A full backup: ")) && log.dump().contains(logged),
             qPrintable(log.dump()));
    QVERIFY(!h.agent->lastWasIncremental());
    QCOMPARE(h.agent->lastUploaded(), everything);
    QCOMPARE(fixture::compareOutputTree(d.image + QStringLiteral("/root"), out), QString());
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
}

void tst_UsbHardPeer::encryptedIncrementalBackup_data()
{
    QTest::addColumn<bool>("wantedOnly");
    QTest::newRow("kept whole") << false;
    QTest::newRow("wanted files only") << true;
}

// An encrypted device's backups kept as the device stores them and
// decrypted on the host: after a change (messages and attachments added,
// a contact edited, a note and an attachment gone) the device sends only
// what changed, and the output is a full extraction's.
void tst_UsbHardPeer::encryptedIncrementalBackup()
{
    QFETCH(bool, wantedOnly);
    HardDevice d(fillerDevice());
    PeerHarness &h = d.peer;
    encryptBackups(h);
    const QString backup = d.dir.filePath(QStringLiteral("backup"));
    LogWatcher log;
    const Extraction first = extract(d.udid, true, wantedOnly, false,
                                     d.dir.filePath(QStringLiteral("out1")), backup, true);
    QVERIFY2(first.answer == EX_SUCCESS && !first.incremental, qPrintable(log.dump()));
    QVERIFY(log.dump().contains(QLatin1String("Extracting from the encrypted backup")));
    const int everything = h.agent->lastUploaded();

    const QString changed = changedCopy(d.image, d.dir.filePath(QStringLiteral("changed")));
    QVERIFY(!changed.isEmpty());
    const QString changedRoot = changed + QStringLiteral("/root");
    h.agent->setImage(DeviceImage::fromFolder(changed, d.udid));
    const QString out2 = d.dir.filePath(QStringLiteral("out2"));
    const Extraction second = extract(d.udid, true, wantedOnly, false, out2, backup, true);
    QVERIFY2(second.answer == EX_SUCCESS && second.incremental, qPrintable(log.dump()));
    QVERIFY(h.agent->lastWasIncremental());
    QVERIFY2(h.agent->lastUploaded() > 0 && h.agent->lastUploaded() < everything,
             qPrintable(QString::number(h.agent->lastUploaded())));
    QVERIFY2(second.bytes > 0 && second.bytes * 4 < first.bytes,
             qPrintable(QStringLiteral("%1 of %2").arg(second.bytes).arg(first.bytes)));
    QCOMPARE(fixture::compareOutputTree(changedRoot, out2), QString());
    // The folder is still the device's ciphertext.
    QVERIFY(fixture::fileContaining(backup, "SQLite format 3").isEmpty());

    const QString out3 = d.dir.filePath(QStringLiteral("out3"));
    const Extraction full = extract(d.udid, true, wantedOnly, true, out3,
                                    d.dir.filePath(QStringLiteral("backup-full")), true);
    QVERIFY2(full.answer == EX_SUCCESS && !full.incremental, qPrintable(log.dump()));
    QCOMPARE(fixture::compareOutputTree(changedRoot, out3), QString());
    QCOMPARE(fixture::outputTreeOf(out2), fixture::outputTreeOf(out3));
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
    QVERIFY(h.mux->willEncrypt.load());
}

void tst_UsbHardPeer::encryptionChangeGivesAFullOne_data()
{
    QTest::addColumn<bool>("firstEncrypted");
    QTest::addColumn<bool>("firstWantedOnly");
    QTest::addColumn<bool>("secondEncrypted");
    QTest::addColumn<bool>("secondOnHost");
    QTest::addColumn<QString>("logged");
    QTest::newRow("plain, then encrypted")
        << false << false << true << true
        << QStringLiteral("A full backup: the earlier backup is not encrypted, this one is");
    QTest::newRow("encrypted, then plain")
        << true << false << false << true
        << QStringLiteral("A full backup: the earlier backup is encrypted, this one is not");
    QTest::newRow("encrypted, then switched off for the backup")
        << true << false << true << false
        << QStringLiteral("A full backup: the earlier backup is encrypted, this one is not");
    // The folder lacks what the first extraction dropped, and only the
    // service knows it.
    QTest::newRow("encrypted wanted files only, then every file")
        << true << true << true << true
        << QStringLiteral("The earlier encrypted backup keeps the wanted files only");
}

// An earlier plain backup never serves an encrypted one, nor the reverse,
// nor does an encrypted folder of the wanted files only serve a backup of
// every file.
void tst_UsbHardPeer::encryptionChangeGivesAFullOne()
{
    QFETCH(bool, firstEncrypted);
    QFETCH(bool, firstWantedOnly);
    QFETCH(bool, secondEncrypted);
    QFETCH(bool, secondOnHost);
    QFETCH(QString, logged);
    HardDevice d;
    PeerHarness &h = d.peer;
    encryptBackups(h);
    h.mux->willEncrypt = firstEncrypted;
    const QString backup = d.dir.filePath(QStringLiteral("backup"));
    LogWatcher log;
    const Extraction first = extract(d.udid, firstEncrypted, firstWantedOnly, false,
                                     d.dir.filePath(QStringLiteral("out1")), backup, true);
    QVERIFY2(first.answer == EX_SUCCESS, qPrintable(log.dump()));
    const int everything = h.agent->lastUploaded();
    h.mux->willEncrypt = secondEncrypted;
    const QString out = d.dir.filePath(QStringLiteral("out2"));
    const Extraction second =
        extract(d.udid, secondEncrypted, false, false, out, backup, secondOnHost);
    QVERIFY2(second.answer == EX_SUCCESS && !second.incremental, qPrintable(log.dump()));
    QVERIFY2(log.dump().contains(logged), qPrintable(log.dump()));
    QVERIFY(!h.agent->lastWasIncremental());
    QCOMPARE(h.agent->lastUploaded(), everything);
    QCOMPARE(fixture::compareOutputTree(d.image + QStringLiteral("/root"), out), QString());
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
    QCOMPARE(h.mux->willEncrypt.load(), secondEncrypted);
}

// A wanted file gone from an encrypted backup's folder is found only as the
// folder is decrypted: that extraction fails, the folder is not built on
// again, and the next run, a full one, gives the whole output.
void tst_UsbHardPeer::encryptedFolderMissingAFile()
{
    HardDevice d;
    PeerHarness &h = d.peer;
    encryptBackups(h);
    const QString backup = d.dir.filePath(QStringLiteral("backup"));
    LogWatcher log;
    QCOMPARE(
        extract(d.udid, true, false, false, d.dir.filePath(QStringLiteral("out1")), backup, true)
            .answer,
        int(EX_SUCCESS));
    const QString id = userdb::BackupFormat::fileId(QStringLiteral("HomeDomain"),
                                                    QStringLiteral("Library/SMS/sms.db"));
    QVERIFY(QFile::remove(backup + QLatin1Char('/') + d.udid + QLatin1Char('/')
                          + userdb::BackupFormat::storagePath(id)));
    const QString out2 = d.dir.filePath(QStringLiteral("out2"));
    const Extraction broken = extract(d.udid, true, false, false, out2, backup, true);
    QVERIFY2(broken.answer == EX_FAILED && broken.incremental, qPrintable(log.dump()));
    QVERIFY2(log.dump().contains(QLatin1String("the next backup of the device is a full one")),
             qPrintable(log.dump()));
    QVERIFY(!QFileInfo::exists(out2 + QStringLiteral("/.userdb-complete.json")));

    const QString out3 = d.dir.filePath(QStringLiteral("out3"));
    const Extraction again = extract(d.udid, true, false, false, out3, backup, true);
    QVERIFY2(again.answer == EX_SUCCESS && !again.incremental, qPrintable(log.dump()));
    QVERIFY(log.dump().contains(QLatin1String("A full backup: the earlier backup was not sealed")));
    QCOMPARE(fixture::compareOutputTree(d.image + QStringLiteral("/root"), out3), QString());
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
}

void tst_UsbHardPeer::deviceLeavingAnIncrementalBackup_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain") << false;
    QTest::newRow("encrypted, decrypted on the host") << true;
}

// The device leaves halfway through an incremental backup: the extraction
// fails, nothing passes for a backup, and the next run, a full one, gives
// the whole output.
void tst_UsbHardPeer::deviceLeavingAnIncrementalBackup()
{
    QFETCH(bool, encrypted);
    HardDevice d;
    PeerHarness &h = d.peer;
    if (encrypted)
        encryptBackups(h);
    const QString backup = d.dir.filePath(QStringLiteral("backup"));
    LogWatcher log;
    QCOMPARE(extract(d.udid, encrypted, false, false, d.dir.filePath(QStringLiteral("out1")),
                     backup, encrypted)
                 .answer,
             int(EX_SUCCESS));
    const QString changed =
        fixture::makeImage(d.dir.filePath(QStringLiteral("changed")), changedDevice());
    h.agent->setImage(DeviceImage::fromFolder(changed, d.udid));
    h.agent->behaviour.stallAfterFiles = 1;
    h.agent->behaviour.goneWhileStalled = true;
    const QString out2 = d.dir.filePath(QStringLiteral("out2"));
    QCOMPARE(extract(d.udid, encrypted, false, false, out2, backup, encrypted).answer,
             int(EX_FAILED));
    QVERIFY(log.dump().contains(QLatin1String("An incremental backup")));
    QVERIFY(
        !QFileInfo(backup + QLatin1Char('/') + d.udid + QStringLiteral("/Manifest.db")).exists());
    QVERIFY(!QFileInfo::exists(out2 + QStringLiteral("/.userdb-complete.json")));

    // The device is back, whole.
    h.agent->behaviour.stallAfterFiles = -1;
    h.agent->behaviour.goneWhileStalled = false;
    h.mux->detached = false;
    const QString out3 = d.dir.filePath(QStringLiteral("out3"));
    const Extraction again = extract(d.udid, encrypted, false, false, out3, backup, encrypted);
    QVERIFY2(again.answer == EX_SUCCESS && !again.incremental, qPrintable(log.dump()));
    QCOMPARE(fixture::compareOutputTree(changed + QStringLiteral("/root"), out3), QString());
}

void tst_UsbHardPeer::refusedSyncLockKeepsTheEarlierBackup_data()
{
    incrementalColumns();
}

// Another program holds the device's sync lock: the extraction fails with
// the earlier backup as it was, sealed, and the next run builds on it.
void tst_UsbHardPeer::refusedSyncLockKeepsTheEarlierBackup()
{
    QFETCH(bool, encrypted);
    QFETCH(bool, wantedOnly);
    QFETCH(bool, decryptOnHost);
    HardDevice d;
    PeerHarness &h = d.peer;
    setEncryption(h, encrypted, decryptOnHost);
    const QString backup = d.dir.filePath(QStringLiteral("backup"));
    LogWatcher log;
    const Extraction first = extract(d.udid, encrypted, wantedOnly, false,
                                     d.dir.filePath(QStringLiteral("out1")), backup, decryptOnHost);
    QVERIFY2(first.answer == EX_SUCCESS && !first.incremental, qPrintable(log.dump()));
    const int everything = h.agent->lastUploaded();
    const QMap<QString, QByteArray> kept = fixture::treeOf(backup);

    const QString changed =
        fixture::makeImage(d.dir.filePath(QStringLiteral("changed")), changedDevice());
    h.agent->setImage(DeviceImage::fromFolder(changed, d.udid));
    h.agent->behaviour.lockBusyMs = -1;
    const QString out2 = d.dir.filePath(QStringLiteral("out2"));
    const Extraction refused =
        extract(d.udid, encrypted, wantedOnly, false, out2, backup, decryptOnHost);
    QVERIFY2(refused.answer == EX_FAILED, qPrintable(log.dump()));
    QVERIFY2(log.dump().contains(QLatin1String("is another program syncing it")),
             qPrintable(log.dump()));
    QCOMPARE(backupRequests(*h.agent), 1);
    QVERIFY(!QFileInfo::exists(out2 + QStringLiteral("/.userdb-complete.json")));
    QCOMPARE(fixture::treeOf(backup), kept);

    h.agent->behaviour.lockBusyMs = 0;
    const QString out3 = d.dir.filePath(QStringLiteral("out3"));
    const Extraction again =
        extract(d.udid, encrypted, wantedOnly, false, out3, backup, decryptOnHost);
    QVERIFY2(again.answer == EX_SUCCESS && again.incremental, qPrintable(log.dump()));
    QVERIFY(h.agent->lastWasIncremental());
    QVERIFY2(h.agent->lastUploaded() > 0 && h.agent->lastUploaded() < everything,
             qPrintable(QString::number(h.agent->lastUploaded())));
    QCOMPARE(fixture::compareOutputTree(changed + QStringLiteral("/root"), out3), QString());
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
    QCOMPARE(h.mux->willEncrypt.load(), encrypted);
}

void tst_UsbHardPeer::deviceSilentAfterTheRecords_data()
{
    QTest::addColumn<int>("pauseAfterRecordsMs"); // AgentBehaviour::pauseAfterRecordsMs
    QTest::addColumn<bool>("fullAgain");
    QTest::newRow("hangs for good") << -1 << true;
    QTest::newRow("slow, within the bound") << 600 << false;
}

// A device that goes silent once it has read the earlier backup's records
// (as devices whose backup agent hung on a large manifest): that backup
// ends after the bound and a full one follows in the same run, with the
// whole output, a line that says why, and a base for the next run. A
// device that only takes its time is waited for.
void tst_UsbHardPeer::deviceSilentAfterTheRecords()
{
    QFETCH(int, pauseAfterRecordsMs);
    QFETCH(bool, fullAgain);
    const RecordsBound bound(2500);
    HardDevice d;
    PeerHarness &h = d.peer;
    const QString backup = d.dir.filePath(QStringLiteral("backup"));
    LogWatcher log;
    QCOMPARE(
        extract(d.udid, false, false, false, d.dir.filePath(QStringLiteral("out1")), backup).answer,
        int(EX_SUCCESS));
    const QString changed =
        fixture::makeImage(d.dir.filePath(QStringLiteral("changed")), changedDevice());
    h.agent->setImage(DeviceImage::fromFolder(changed, d.udid));
    h.agent->behaviour.pauseAfterRecordsMs = pauseAfterRecordsMs;

    const QString out2 = d.dir.filePath(QStringLiteral("out2"));
    const Extraction second = extract(d.udid, false, false, false, out2, backup);
    QVERIFY2(second.answer == EX_SUCCESS, qPrintable(log.dump()));
    QCOMPARE(second.incremental, !fullAgain);
    QCOMPARE(h.agent->lastWasIncremental(), !fullAgain);
    QCOMPARE(backupRequests(*h.agent), fullAgain ? 3 : 2);
    const QString line = QStringLiteral("The device did not go on after reading the earlier "
                                        "backup's records (silent for 2 s): ending that backup "
                                        "and making a full backup instead");
    QVERIFY2(log.dump().contains(line) == fullAgain, qPrintable(log.dump()));
    QCOMPARE(log.dump().contains(QStringLiteral("A full backup: the device did not go on after "
                                                "reading the earlier backup's records")),
             fullAgain);
    if (fullAgain) {
        // The device heard that the silent backup was over.
        QVERIFY(h.agent->requests().contains("DLMessageDisconnect"));
        QVERIFY(h.agent->requests().last().contains("ForceFullBackup"));
    }
    QCOMPARE(fixture::compareOutputTree(changed + QStringLiteral("/root"), out2), QString());

    // The full backup is the base of the next one.
    h.agent->behaviour.pauseAfterRecordsMs = 0;
    const QString out3 = d.dir.filePath(QStringLiteral("out3"));
    const Extraction third = extract(d.udid, false, false, false, out3, backup);
    QVERIFY2(third.answer == EX_SUCCESS && third.incremental, qPrintable(log.dump()));
    QCOMPARE(h.agent->lastUploaded(), 0);
    QCOMPARE(fixture::compareOutputTree(changed + QStringLiteral("/root"), out3), QString());
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
}

// A cancel while the device is silent over the records ends the
// extraction at once, long before the bound, and no full backup follows.
void tst_UsbHardPeer::cancelWhileTheDeviceReadsTheRecords()
{
    const RecordsBound bound(60000);
    HardDevice d;
    PeerHarness &h = d.peer;
    const QString backup = d.dir.filePath(QStringLiteral("backup"));
    LogWatcher log;
    QCOMPARE(
        extract(d.udid, false, false, false, d.dir.filePath(QStringLiteral("out1")), backup).answer,
        int(EX_SUCCESS));
    h.agent->behaviour.pauseAfterRecordsMs = -1;
    UserDatabaseService service(d.udid);
    std::atomic<bool> done {false};
    EX_RET result = EX_SUCCESS;
    std::thread extraction([&] {
        result =
            service.extractAllDb(QString(), d.dir.filePath(QStringLiteral("out2")), backup, true);
        done = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(h.agent->readingRecords() || done.load(), 20000);
    QElapsedTimer took;
    took.start();
    service.shutdownService();
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 5000);
    const qint64 ms = took.elapsed();
    extraction.join();
    h.mux->stop();
    QVERIFY2(result == EX_CANCELED, qPrintable(QString::number(result) + '\n' + log.dump()));
    QVERIFY2(ms < 5000, qPrintable(QString::number(ms)));
    QCOMPARE(backupRequests(*h.agent), 2);
    QVERIFY(!log.dump().contains(QStringLiteral("making a full backup instead")));
    QVERIFY(
        !QFileInfo::exists(backup + QLatin1Char('/') + d.udid + QStringLiteral("/Manifest.db")));
}

void tst_UsbHardPeer::incrementalSendsWhatTheDeviceChanged_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<int>("uploaded");
    QTest::newRow("nothing") << QStringLiteral("nothing") << 0;
    QTest::newRow("an attachment rewritten, as many bytes") << QStringLiteral("rewritten") << 1;
    QTest::newRow("a photo added") << QStringLiteral("added") << 1;
    QTest::newRow("a photo removed") << QStringLiteral("removed") << 0;
}

// The peer tells what changed from the records it keeps of its files, not
// by reading them again, as a device does: a file written since with new
// bytes of the same size travels, so does a new one, a removed one goes
// from the host's folder, and nothing else is sent.
void tst_UsbHardPeer::incrementalSendsWhatTheDeviceChanged()
{
    QFETCH(QString, change);
    QFETCH(int, uploaded);
    HardDevice d;
    PeerHarness &h = d.peer;
    const QString photo = QStringLiteral("/var/mobile/Media/DCIM/100APPLE/IMG_0042.JPG");
    const QString newPhoto = QStringLiteral("/var/mobile/Media/DCIM/100APPLE/IMG_0043.JPG");
    DeviceImage image = DeviceImage::fromFolder(d.image, d.udid);
    image.files.insert(photo, QByteArray(5000, 'p'));
    h.agent->setImage(image);
    const QString backup = d.dir.filePath(QStringLiteral("backup"));
    LogWatcher log;
    QVERIFY2(
        extract(d.udid, false, false, false, d.dir.filePath(QStringLiteral("out1")), backup).answer
            == EX_SUCCESS,
        qPrintable(log.dump()));

    QString attachment;
    for (auto it = image.files.cbegin(); it != image.files.cend() && attachment.isEmpty(); ++it) {
        if (it.key().contains(QLatin1String("/Library/SMS/Attachments/")) && !it.value().isEmpty())
            attachment = it.key();
    }
    QVERIFY(!attachment.isEmpty());
    if (change == QLatin1String("rewritten")) {
        // In place: the device's copy of the map shares the old bytes.
        QByteArray &content = image.files[attachment];
        for (char &c : content)
            c = char(~c);
        QFile onDisk(d.image + QStringLiteral("/root") + attachment);
        QVERIFY(onDisk.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(onDisk.write(content), qint64(content.size()));
    } else if (change == QLatin1String("added")) {
        image.files.insert(newPhoto, QByteArray(3000, 'q'));
    } else if (change == QLatin1String("removed")) {
        image.files.remove(photo);
    }
    h.agent->setImage(image);
    const QString out2 = d.dir.filePath(QStringLiteral("out2"));
    const Extraction second = extract(d.udid, false, false, false, out2, backup);
    QVERIFY2(second.answer == EX_SUCCESS && second.incremental, qPrintable(log.dump()));
    QCOMPARE(h.agent->lastUploaded(), uploaded);
    QCOMPARE(fixture::compareOutputTree(d.image + QStringLiteral("/root"), out2), QString());
    const auto kept = [&](const QString &path) {
        const userdb::BackupFileName name = userdb::BackupFileName::forDevicePath(path);
        return QFileInfo::exists(backup + QLatin1Char('/') + d.udid + QLatin1Char('/')
                                 + userdb::BackupFormat::storagePath(name.fileId));
    };
    QCOMPARE(kept(photo), change != QLatin1String("removed"));
    QCOMPARE(kept(newPhoto), change == QLatin1String("added"));
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
}

// A backup folder kept whole, then an extraction that keeps the wanted files
// only: it builds on the whole one, the unwanted files leave the folder
// without counting as missing, and the next one builds on what is left.
void tst_UsbHardPeer::incrementalBackupKeepingFewerFiles()
{
    HardDevice d;
    PeerHarness &h = d.peer;
    const QString photo = QStringLiteral("/var/mobile/Media/DCIM/100APPLE/IMG_0042.JPG");
    DeviceImage image = DeviceImage::fromFolder(d.image, d.udid);
    image.files.insert(photo, QByteArray(5000, 'p'));
    h.agent->setImage(image);
    const QString backup = d.dir.filePath(QStringLiteral("backup"));
    const QString photoCopy = backup + QLatin1Char('/') + d.udid + QLatin1Char('/')
        + userdb::BackupFormat::storagePath(userdb::BackupFileName::forDevicePath(photo).fileId);
    LogWatcher log;
    QVERIFY2(
        extract(d.udid, false, false, false, d.dir.filePath(QStringLiteral("out1")), backup).answer
            == EX_SUCCESS,
        qPrintable(log.dump()));
    QVERIFY(QFileInfo(photoCopy).isFile());
    for (const char *name : {"out2", "out3"}) {
        const QString out = d.dir.filePath(QLatin1String(name));
        const Extraction e = extract(d.udid, false, true, false, out, backup);
        QVERIFY2(e.answer == EX_SUCCESS && e.incremental, qPrintable(log.dump()));
        QCOMPARE(h.agent->lastUploaded(), 0);
        QCOMPARE(fixture::compareOutputTree(d.image + QStringLiteral("/root"), out), QString());
        QVERIFY(!QFileInfo::exists(photoCopy));
    }
    const QRegularExpression missing(QStringLiteral("[1-9][0-9]* listed but not received"));
    QVERIFY2(!log.dump().contains(missing), qPrintable(log.dump()));
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
}

void tst_UsbHardPeer::endTellsWhatTheDeviceHolds_data()
{
    QTest::addColumn<int>("notesStores"); // a SampleDeviceOptions::NotesStores
    QTest::addColumn<bool>("notesComplete"); // otherwise not on the device
    QTest::newRow("iOS 9.3 with the legacy notes store alone")
        << int(userdb::SampleDeviceOptions::NotesStores::LegacyOnly) << true;
    QTest::newRow("no notes at all")
        << int(userdb::SampleDeviceOptions::NotesStores::None) << false;
}

// The manifest the device sends last tells which category databases it
// holds: the legacy notes store alone completes the notes of an iOS 9.3
// device, and a device without notes says so instead of leaving a host to
// wait.
void tst_UsbHardPeer::endTellsWhatTheDeviceHolds()
{
    QFETCH(int, notesStores);
    QFETCH(bool, notesComplete);
    userdb::SampleDeviceOptions options = fixture::tinyDevice();
    options.productVersion = QStringLiteral("9.3.5");
    options.notesStores = userdb::SampleDeviceOptions::NotesStores(notesStores);
    HardDevice d(options);
    const QString out = d.dir.filePath(QStringLiteral("out"));
    UserDatabaseService service(d.udid);
    LogWatcher log;
    const EX_RET result =
        service.extractAllDb(QString(), out, d.dir.filePath(QStringLiteral("backup")), true);
    d.peer.mux->stop();
    QVERIFY2(result == EX_SUCCESS, qPrintable(log.dump()));
    QVERIFY(service.checkFinished(QStringLiteral("AddressBook")));
    QVERIFY(service.checkFinished(QStringLiteral("SMS")));
    QCOMPARE(service.checkFinished(QStringLiteral("Notes")), notesComplete);
    QCOMPARE(service.isOnDevice(QStringLiteral("Notes")), notesComplete);
    QCOMPARE(service.categoriesNotOnDevice(),
             notesComplete ? QStringList() : QStringList {QStringLiteral("Notes")});
    QCOMPARE(log.dump().contains("Notes is not on the device"), !notesComplete);
    if (notesComplete)
        QCOMPARE(fixture::compareOutputTree(d.image + QStringLiteral("/root"), out), QString());
    else
        QVERIFY(QDir(out + QStringLiteral("/Notes")).isEmpty());
    QCOMPARE(d.peer.mux->failures(), QStringList());
}

namespace {

// Every file below the folders with its size.
QMap<QString, qint64> listing(const QStringList &folders)
{
    QMap<QString, qint64> files;
    for (const QString &folder : folders) {
        QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            files.insert(it.filePath(), it.fileInfo().size());
        }
    }
    return files;
}

// What appeared in now, or grew, since before; files may have gone.
QStringList written(const QMap<QString, qint64> &before, const QMap<QString, qint64> &now)
{
    QStringList changed;
    for (auto it = now.begin(); it != now.end(); ++it) {
        if (!before.contains(it.key()) || before.value(it.key()) < it.value())
            changed << it.key();
    }
    return changed;
}

} // namespace

// A device that stops answering every call, in the middle of a file or
// inside a lockdown call: the registry's cancel answers within a second
// (the bound here leaves slack for a loaded machine), the job's remainder
// writes nothing afterwards, and the next extraction of the device waits
// for it, saying so.
void tst_UsbHardPeer::cancelGivesControlBackAtOnce_data()
{
    QTest::addColumn<QString>("lockdownFreezesAt");
    QTest::addColumn<bool>("oneDevice"); // cancel(udid) rather than release()
    QTest::newRow("frozen in the middle of a file") << QString() << false;
    QTest::newRow("frozen in the middle of a file, that device canceled") << QString() << true;
    // Each row runs in a process of its own (see CMakeLists.txt): after a
    // peer froze, the device library of the process finds no later peer's
    // device.
    QTest::newRow("frozen inside a lockdown call")
        << QStringLiteral("lockdown StartService com.apple.afc") << false;
}

void tst_UsbHardPeer::cancelGivesControlBackAtOnce()
{
    QFETCH(QString, lockdownFreezesAt);
    QFETCH(bool, oneDevice);
    QTemporaryDir dir;
    const QString udid = rowUdid();
    const QString image =
        fixture::makeImage(dir.filePath(QStringLiteral("image")), fixture::tinyDevice());
    FakeUsbmuxd::Device device = named(udid);
    AgentBehaviour behaviour;
    if (lockdownFreezesAt.isEmpty()) {
        behaviour.stallAfterFiles = 3;
        behaviour.stallInsideFile = true;
        behaviour.frozenWhileStalled = true;
    } else {
        device.lockdownLeavesAt = lockdownFreezesAt;
        device.lockdownLeaves = FakeUsbmuxd::Device::Leaving::Frozen;
    }
    PeerHarness h(device, DeviceImage::fromFolder(image, udid), behaviour);
    LogWatcher log;
    const QString out = dir.filePath(QStringLiteral("out"));
    const QString backup = dir.filePath(QStringLiteral("backup"));
    UserDbHelper::instance()->backupDB(udid, QString(), out, backup, true);
    QTRY_VERIFY2_WITH_TIMEOUT(h.mux->frozen.load(), qPrintable(log.dump()), 20000);

    QSignalSpy finished(UserDbHelper::instance(), &UserDbHelper::finished);
    QElapsedTimer took;
    took.start();
    if (oneDevice)
        QVERIFY(UserDbHelper::instance()->cancel(udid));
    else
        UserDbHelper::release();
    const qint64 cancelMs = took.elapsed();
    QVERIFY2(cancelMs < 5000, qPrintable(QString::number(cancelMs) + '\n' + log.dump()));
    if (oneDevice) {
        // A host that only listens hears of the end too, without polling,
        // though the device still holds the job's thread.
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
        QCOMPARE(finished.first().at(0).toString(), udid);
        QCOMPARE(finished.first().at(1).toInt(), int(EX_CANCELED));
        int canceled = -1;
        QVERIFY(UserDbHelper::instance()->isFinished(udid, QStringLiteral("SMS"), canceled));
        QCOMPARE(canceled, int(EX_CANCELED));
    }

    // Nothing is written while the job's remainder still waits on the
    // device.
    const QMap<QString, qint64> atCancel = listing({out, backup});
    QElapsedTimer watched;
    watched.start();
    while (watched.elapsed() < 3000) {
        QTest::qWait(100);
        const QStringList changed = written(atCancel, listing({out, backup}));
        QVERIFY2(changed.isEmpty(), qPrintable(changed.join('\n')));
    }

    // The device is still held: a new extraction waits, and says why.
    UserDbHelper::instance()->backupDB(udid, QString(), out, backup, true);
    QTRY_VERIFY_WITH_TIMEOUT(log.dump().contains("An earlier extraction of this device is still "
                                                 "ending"),
                             5000);
    int answer = -1;
    QVERIFY(!UserDbHelper::instance()->isFinished(udid, QStringLiteral("SMS"), answer));
    // The device lets go (it is unplugged): the remainder ends, then the
    // waiting extraction runs, and finds no device.
    h.mux->stop();
    QTRY_VERIFY_WITH_TIMEOUT(
        UserDbHelper::instance()->isFinished(udid, QStringLiteral("SMS"), answer), 60000);
    QCOMPARE(answer, int(EX_FAILED));
    UserDbHelper::release();
}

QTEST_GUILESS_MAIN(tst_UsbHardPeer)
#include "tst_usb_hard_peer.moc"
