// Files handed over while a real-device backup runs: the hard peer sends a
// generated device in a chosen order and holds back the rest of the backup,
// and the receiver must answer for the categories whose files are in, with
// nothing in the backup folder that passes for a finished backup.

#include "fake_usbmuxd.h"

#include "growing_wants_receiver.h"
#include "log_capture.h"
#include "sample_device_fixture.h"

#include "platform/backup/backup_format_p.h"
#include "platform/device_service.h"
#include "receiver/backup_receiver.h"
#include "service/user_database_service.h"

#include <QtCore/QDirIterator>
#include <QtTest/QtTest>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace {

const QString Udid = QStringLiteral("00008030-001A2B3C4D5E6F71");
const QLatin1String AddressBookDir("/var/mobile/Library/AddressBook/");
const QLatin1String SmsDir("/var/mobile/Library/SMS/");
const QLatin1String AttachmentsDir("/var/mobile/Library/SMS/Attachments/");

struct Sample
{
    QTemporaryDir dir;
    DeviceImage image;
    QStringList addressBook;
    QStringList smsDatabase; // sms.db with its -wal and -shm
    QStringList attachments;

    Sample()
    {
        const QString imageDir = dir.filePath(QStringLiteral("image"));
        QString error;
        if (!userdb::makeSampleDevice(imageDir, fixture::tinyDevice(), &error))
            qFatal("cannot make the sample device: %s", qPrintable(error));
        image = DeviceImage::fromFolder(imageDir, Udid);
        for (auto it = image.files.cbegin(); it != image.files.cend(); ++it) {
            if (it.key().startsWith(AddressBookDir))
                addressBook << it.key();
            else if (it.key().startsWith(AttachmentsDir))
                attachments << it.key();
            else if (it.key().startsWith(SmsDir + QLatin1String("sms.db")))
                smsDatabase << it.key();
        }
        if (addressBook.size() < 2 || smsDatabase.size() < 2 || attachments.size() < 2)
            qFatal("the sample device lacks the files these tests need");
    }
    // The device paths of the groups named in order, comma-separated: ab
    // (the address book), db (sms.db with its logs), att (the attachments),
    // att1 (the first of them) and attRest (the others).
    QStringList inOrder(const QString &order) const
    {
        QStringList paths;
        for (const QString &group : order.split(QLatin1Char(','))) {
            if (group == QLatin1String("ab"))
                paths << addressBook;
            else if (group == QLatin1String("db"))
                paths << smsDatabase;
            else if (group == QLatin1String("att"))
                paths << attachments;
            else if (group == QLatin1String("att1"))
                paths << attachments.first();
            else if (group == QLatin1String("attRest"))
                paths << attachments.mid(1);
        }
        return paths;
    }
    QString backupDir() const { return dir.filePath(QStringLiteral("backup")); }
    QString outDir() const { return dir.filePath(QStringLiteral("out")); }
};

// Where the receiver puts a device file of a category.
QString outputCopy(const QString &out, const QString &devicePath)
{
    if (devicePath.startsWith(SmsDir))
        return out + QStringLiteral("/SMS/") + devicePath.mid(SmsDir.size() - 1);
    if (devicePath.startsWith(AddressBookDir))
        return out + QStringLiteral("/AddressBook/") + devicePath.mid(AddressBookDir.size() - 1);
    return QString();
}

// Where a device file stands in the device's folder of a backup.
QString localCopy(const QString &backupDir, const QString &devicePath)
{
    return backupDir + QLatin1Char('/') + Udid + QLatin1Char('/')
        + userdb::BackupFileName::forDevicePath(devicePath).storagePath();
}

// A backup on a thread of its own, so the test can ask while it runs.
struct RunningBackup
{
    DeviceBackupService service;
    std::thread thread;
    std::atomic<bool> done {false};
    int result = -100;

    bool start(const QString &backupDir, DeviceBackupService::BackupCallback *callback)
    {
        if (service.connect(Udid.toUtf8().constData(), false) != 0)
            return false;
        thread = std::thread([this, backupDir, callback] {
            result = service.startBackup(backupDir, callback);
            done.store(true);
        });
        return true;
    }
    void wait()
    {
        if (thread.joinable())
            thread.join();
    }
    ~RunningBackup()
    {
        service.cancel();
        wait();
    }
};

FakeUsbmuxd::Device device()
{
    FakeUsbmuxd::Device d;
    d.udid = Udid;
    d.name = QStringLiteral("Live");
    return d;
}

// Backs the sample up into receiver to the end; the backup's answer.
int backUpWhole(const Sample &s, AllDBBackupCB *receiver)
{
    receiver->setOutputDir(s.outDir());
    DeviceBackupService service;
    if (service.connect(Udid.toUtf8().constData(), false) != 0)
        return -100;
    return service.startBackup(s.backupDir(), receiver);
}

// No record a host or a later run takes for a finished backup.
bool looksFinished(const QString &backupDir)
{
    const QString folder = backupDir + QLatin1Char('/') + Udid;
    for (const char *name : {"Manifest.db", "Status.plist", "Manifest.plist"}) {
        if (QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(name)))
            return true;
    }
    return false;
}

} // namespace

class tst_UsbLiveDelivery : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void readyWhileTheBackupRuns_data();
    void readyWhileTheBackupRuns();
    void fileSentTwiceEndsAsItsLaterCopy();
    void wantedFileFailedOnTheDevice();
    void nameOnlyTheManifestMatches();
    void wantedFilesOnly_data();
    void wantedFilesOnly();
    void fileWantedSinceTheEarlierBackup_data();
    void fileWantedSinceTheEarlierBackup();
    void unwantedBytesNeverWritten_data();
    void unwantedBytesNeverWritten();
    void fileDroppedOnAMisleadingNameFailsTheBackup();
    void stopAfterLiveDeliveryLeavesNothingReusable_data();
    void stopAfterLiveDeliveryLeavesNothingReusable();
};

void tst_UsbLiveDelivery::initTestCase()
{
    // Bounded waits of a few seconds.
    qputenv("USERDB_USB_WAITS",
            "liveness=250,slice=50,settle=8000,restore=8000,backoff=200,maxbackoff=800,"
            "lock=1500");
}

void tst_UsbLiveDelivery::readyWhileTheBackupRuns_data()
{
    QTest::addColumn<QString>("order"); // which groups the device sends first
    QTest::addColumn<bool>("smsReadyEarly");
    QTest::newRow("attachments after sms.db") << "ab,db,att" << true;
    QTest::newRow("attachments before sms.db") << "att,ab,db" << true;
    QTest::newRow("attachments around sms.db") << "att1,ab,db,attRest" << true;
    QTest::newRow("one attachment still to come") << "ab,db,attRest" << false;
}

void tst_UsbLiveDelivery::readyWhileTheBackupRuns()
{
    QFETCH(QString, order);
    QFETCH(bool, smsReadyEarly);
    Sample s;
    const QStringList first = s.inOrder(order);
    AgentBehaviour b;
    b.sendFirst = first;
    b.holdAfterFiles = first.size();
    b.release = std::make_shared<std::atomic<bool>>(false);
    PeerHarness h(device(), s.image, b);

    AllDBBackupCB receiver;
    receiver.setOutputDir(s.outDir());
    RunningBackup backup;
    QVERIFY(backup.start(s.backupDir(), &receiver));
    // Every file sent so far reaches the output tree while the rest is held.
    auto allCopied = [&] {
        for (const QString &path : first) {
            QFile copy(outputCopy(s.outDir(), path));
            if (!copy.open(QIODevice::ReadOnly) || copy.readAll() != s.image.files.value(path))
                return false;
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allCopied(), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(receiver.isCategoryFinished(QStringLiteral("AddressBook")), 10000);
    if (smsReadyEarly)
        QTRY_VERIFY_WITH_TIMEOUT(receiver.isCategoryFinished(QStringLiteral("SMS")), 10000);
    else
        QVERIFY(!receiver.isCategoryFinished(QStringLiteral("SMS")));
    // Still held: the device has not even sent its manifest.
    QVERIFY(!backup.done.load());
    QVERIFY(!looksFinished(s.backupDir()));

    b.release->store(true);
    backup.wait();
    QCOMPARE(backup.result, 0);
    for (const char *category : {"AddressBook", "SMS", "Notes"})
        QVERIFY2(receiver.isCategoryFinished(QLatin1String(category)), category);
    // Every file is at its local path once, whichever way it came.
    for (auto it = s.image.files.cbegin(); it != s.image.files.cend(); ++it) {
        QFile local(localCopy(s.backupDir(), it.key()));
        QVERIFY2(local.open(QIODevice::ReadOnly), qPrintable(it.key()));
        QVERIFY2(local.readAll() == it.value(), qPrintable(it.key()));
    }
    QVERIFY(looksFinished(s.backupDir()));
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
}

void tst_UsbLiveDelivery::fileSentTwiceEndsAsItsLaterCopy()
{
    Sample s;
    const QString book = s.addressBook.first();
    AgentBehaviour b;
    b.sendFirst = s.addressBook;
    b.sendTwice = QStringList(book);
    PeerHarness h(device(), s.image, b);
    AllDBBackupCB receiver;
    QCOMPARE(backUpWhole(s, &receiver), 0);
    const QByteArray later = FakeBackupAgent::secondCopy(s.image.files.value(book));
    QFile copy(outputCopy(s.outDir(), book));
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), later);
    QFile local(localCopy(s.backupDir(), book));
    QVERIFY(local.open(QIODevice::ReadOnly));
    QCOMPARE(local.readAll(), later);
    QVERIFY(receiver.isCategoryFinished(QStringLiteral("AddressBook")));
    QCOMPARE(receiver.unstoredFiles(), QStringList());
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
}

void tst_UsbLiveDelivery::wantedFileFailedOnTheDevice()
{
    Sample s;
    const QString failing = s.addressBook.last();
    AgentBehaviour b;
    b.sendFirst = s.addressBook;
    b.failOnDevice = QStringList(failing);
    PeerHarness h(device(), s.image, b);
    AllDBBackupCB receiver;
    LogCapture log;
    QCOMPARE(backUpWhole(s, &receiver), 0);
    // Its data came, then the device's error: nothing of it may stand for it.
    QVERIFY(!QFileInfo::exists(outputCopy(s.outDir(), failing)));
    QVERIFY(!receiver.isCategoryFinished(QStringLiteral("AddressBook")));
    QVERIFY(!receiver.isCategoryFinished(QStringLiteral("SMS")));
    QVERIFY(receiver.isCategoryFinished(QStringLiteral("Notes")));
    QVERIFY2(log.dump().contains(QLatin1String("The device could not send")),
             qPrintable(log.dump()));
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
}

void tst_UsbLiveDelivery::nameOnlyTheManifestMatches()
{
    Sample s;
    // The device spells the file's name otherwise than sms.db does: its file
    // ID is not the one the database's name gives, so only the manifest
    // names it.
    const QString listed = s.attachments.first();
    const int slash = listed.lastIndexOf(QLatin1Char('/'));
    const QString spelled = listed.left(slash + 1) + listed.mid(slash + 1).toLower();
    QVERIFY(spelled != listed);
    s.image.files.insert(spelled, s.image.files.take(listed));
    AgentBehaviour b;
    b.sendFirst = QStringList(s.addressBook) << s.smsDatabase << s.attachments.mid(1) << spelled;
    b.holdAfterFiles = b.sendFirst.size();
    b.release = std::make_shared<std::atomic<bool>>(false);
    PeerHarness h(device(), s.image, b);
    AllDBBackupCB receiver;
    receiver.setOutputDir(s.outDir());
    RunningBackup backup;
    QVERIFY(backup.start(s.backupDir(), &receiver));
    QTRY_VERIFY_WITH_TIMEOUT(receiver.isCategoryFinished(QStringLiteral("AddressBook")), 10000);
    // The other attachments came before it and are in, it is not.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(outputCopy(s.outDir(), s.attachments.last())),
                             10000);
    QVERIFY(!receiver.isCategoryFinished(QStringLiteral("SMS")));
    QVERIFY(!QFileInfo::exists(outputCopy(s.outDir(), spelled)));
    b.release->store(true);
    backup.wait();
    QCOMPARE(backup.result, 0);
    QVERIFY(QFileInfo(outputCopy(s.outDir(), spelled)).isFile());
    QVERIFY(receiver.isCategoryFinished(QStringLiteral("SMS")));
    QVERIFY(receiver.attachmentReport().missing.isEmpty());
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
}

void tst_UsbLiveDelivery::wantedFilesOnly_data()
{
    QTest::addColumn<QString>("order");
    QTest::newRow("attachments before sms.db") << "att,ab,db";
    QTest::newRow("attachments around sms.db") << "att1,ab,db,attRest";
}

void tst_UsbLiveDelivery::wantedFilesOnly()
{
    QFETCH(QString, order);
    Sample s;
    const QStringList first = s.inOrder(order);
    AgentBehaviour b;
    b.sendFirst = first;
    PeerHarness h(device(), s.image, b);

    const QString out = s.outDir();
    const QString backupDir = s.backupDir();
    AllDBBackupCB receiver;
    receiver.setOutputDir(out);
    receiver.setWantedFilesOnly(true);
    {
        DeviceBackupService service;
        QCOMPARE(service.connect(Udid.toUtf8().constData(), false), 0);
        QCOMPARE(service.startBackup(backupDir, &receiver), 0);
    }
    for (const char *category : {"AddressBook", "SMS", "Notes"})
        QVERIFY2(receiver.isCategoryFinished(QLatin1String(category)), category);
    QCOMPARE(receiver.unstoredFiles(), QStringList());
    // The tree the normal mode gives: every file of the categories, nothing
    // else.
    QCOMPARE(fixture::compareOutputTree(s.dir.filePath(QStringLiteral("image/root")), out),
             QString());

    // The backup folder: the backup's records and, by file ID, the files of
    // the output tree, the attachments that came before sms.db included.
    const QString folder = backupDir + QLatin1Char('/') + Udid;
    QStringList expected;
    for (auto it = s.image.files.cbegin(); it != s.image.files.cend(); ++it) {
        if (!receiver.targetPath(it.key()).isEmpty())
            expected << userdb::BackupFileName::forDevicePath(it.key()).storagePath();
    }
    QVERIFY(expected.size() >= s.addressBook.size() + s.smsDatabase.size() + s.attachments.size());
    QVERIFY(expected.size() < s.image.files.size());
    QStringList kept;
    for (const QString &name : fixture::filesBelow(folder)) {
        if (name.contains(QLatin1Char('/')))
            kept << name;
        else
            QVERIFY2(name == QLatin1String("Info.plist") || name == QLatin1String("Manifest.plist")
                         || name == QLatin1String("Status.plist")
                         || name.startsWith(QLatin1String("Manifest.db")),
                     qPrintable(name));
    }
    expected.sort();
    QCOMPARE(kept, expected);
    for (const QString &name : {QStringLiteral("Manifest.db"), QStringLiteral("Info.plist")})
        QVERIFY2(QFileInfo(folder + QLatin1Char('/') + name).isFile(), qPrintable(name));
    QDirIterator dirs(folder, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (dirs.hasNext()) {
        const QString dir = dirs.next();
        QVERIFY2(!QDir(dir).isEmpty(), qPrintable(dir));
    }
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
}

void tst_UsbLiveDelivery::fileWantedSinceTheEarlierBackup_data()
{
    QTest::addColumn<bool>("wantedNow");
    QTest::newRow("wanted once the new sms.db came") << true;
    QTest::newRow("still unwanted") << false;
}

// The earlier backup kept the wanted files only and left an attachment out;
// the device's new sms.db makes the extraction want it, but the device sends
// only what changed, and the attachment did not. The backup that built on
// the earlier one is followed by a full one in the same run, which brings
// it, with a line that says why; an attachment still unwanted costs no
// second backup.
void tst_UsbLiveDelivery::fileWantedSinceTheEarlierBackup()
{
    QFETCH(bool, wantedNow);
    Sample s;
    const QString root = s.dir.filePath(QStringLiteral("image/root"));
    const QString later = s.attachments.first();
    AgentBehaviour b;
    b.smsDatabaseFirst = true;
    PeerHarness h(device(), s.image, b);
    const QString backupDir = s.backupDir();
    {
        GrowingWantsReceiver receiver(s.dir.filePath(QStringLiteral("out1")), {later}, false);
        DeviceBackupService service;
        QCOMPARE(service.connect(Udid.toUtf8().constData(), false), 0);
        QCOMPARE(service.startBackup(backupDir, &receiver), 0);
        QVERIFY(!QFileInfo::exists(localCopy(backupDir, later)));
    }
    QVERIFY(editSmsDatabase(root));
    h.agent->setImage(DeviceImage::fromFolder(s.dir.filePath(QStringLiteral("image")), Udid));

    LogCapture log;
    const QString out = s.dir.filePath(QStringLiteral("out2"));
    GrowingWantsReceiver receiver(out, {later}, wantedNow);
    DeviceBackupService service;
    QCOMPARE(service.connect(Udid.toUtf8().constData(), false), 0);
    QVERIFY2(service.startBackup(backupDir, &receiver) == 0, qPrintable(log.dump()));
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
    const QString line = QStringLiteral("The earlier backup lacks files the extraction now wants "
                                        "(1: %1), and the device sent only what changed: making a "
                                        "full backup to fetch them")
                             .arg(later);
    QVERIFY2(log.dump().contains(line) == wantedNow, qPrintable(log.dump()));
    QCOMPARE(service.lastBackupWasIncremental(), !wantedNow);
    QCOMPARE(h.agent->lastWasIncremental(), !wantedNow);
    QCOMPARE(QFileInfo::exists(outputCopy(out, later)), wantedNow);
    QCOMPARE(QFileInfo::exists(localCopy(backupDir, later)), wantedNow);
    if (wantedNow) {
        QVERIFY(log.dump().contains(QStringLiteral(
            "A full backup: the earlier backup lacks files the extraction now wants")));
        QCOMPARE(fixture::compareOutputTree(root, out), QString());
    }
    receiver.onBackupEnd();
    QCOMPARE(receiver.isCategoryFinished(QStringLiteral("SMS")), wantedNow);
}

void tst_UsbLiveDelivery::unwantedBytesNeverWritten_data()
{
    QTest::addColumn<int>("opaque");
    QTest::newRow("named as real devices name them") << 0;
    // A name that tells nothing keeps its file until the manifest names it.
    QTest::newRow("two unwanted files under opaque names") << 2;
}

void tst_UsbLiveDelivery::unwantedBytesNeverWritten()
{
    QFETCH(int, opaque);
    Sample s;
    AllDBBackupCB receiver;
    receiver.setOutputDir(s.outDir());
    receiver.setWantedFilesOnly(true);
    QSet<QString> wanted;
    QSet<QString> kept;
    for (auto it = s.image.files.cbegin(); it != s.image.files.cend(); ++it) {
        const QString id = userdb::BackupFileName::forDevicePath(it.key()).fileId;
        if (!receiver.targetPath(it.key()).isEmpty())
            wanted.insert(id);
    }
    AgentBehaviour b;
    b.holdBeforeMetadataMs = 20000;
    b.release = std::make_shared<std::atomic<bool>>(false);
    for (auto it = s.image.files.cbegin(); it != s.image.files.cend() && kept.size() < opaque;
         ++it) {
        const QString id = userdb::BackupFileName::forDevicePath(it.key()).fileId;
        if (wanted.contains(id))
            continue;
        b.deviceSideNames.insert(it.key(), "/var/tmp/tmp.0." + id.left(6).toLatin1());
        kept.insert(id);
    }
    QVERIFY(s.image.files.size() > wanted.size() + kept.size());
    PeerHarness h(device(), s.image, b);

    // Every file ID anywhere below the backup folder, staged or delivered.
    auto idsOnDisk = [&] {
        QSet<QString> ids;
        for (const QString &name : fixture::filesBelow(s.backupDir())) {
            const QString last = name.section(QLatin1Char('/'), -1);
            if (userdb::BackupFormat::isFileId(last))
                ids.insert(last);
        }
        return ids;
    };
    RunningBackup backup;
    QVERIFY(backup.start(s.backupDir(), &receiver));
    // Every file is in and answered; the device holds its metadata back.
    QTRY_VERIFY_WITH_TIMEOUT(h.agent->holding() || backup.done.load(), 10000);
    QVERIFY(!backup.done.load());
    QCOMPARE(idsOnDisk(), wanted + kept);
    b.release->store(true);
    backup.wait();
    QCOMPARE(backup.result, 0);
    for (const char *category : {"AddressBook", "SMS", "Notes"})
        QVERIFY2(receiver.isCategoryFinished(QLatin1String(category)), category);
    QCOMPARE(receiver.unstoredFiles(), QStringList());
    QCOMPARE(fixture::compareOutputTree(s.dir.filePath(QStringLiteral("image/root")), s.outDir()),
             QString());
    QCOMPARE(idsOnDisk(), wanted);
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
}

void tst_UsbLiveDelivery::fileDroppedOnAMisleadingNameFailsTheBackup()
{
    Sample s;
    AgentBehaviour b;
    // An attachment before the database that lists it, under a name that
    // reads as an app's file.
    const QString attachment = s.attachments.first();
    b.sendFirst = QStringList {attachment} + s.smsDatabase;
    b.deviceSideNames.insert(attachment,
                             "/var/mobile/Containers/Data/Application/"
                             "0E6A5C1D-2B3F-4A5B-9C8D-7E6F5A4B3C2D/Documents/a.bin");
    PeerHarness h(device(), s.image, b);
    AllDBBackupCB receiver;
    receiver.setWantedFilesOnly(true);
    LogCapture log;
    QVERIFY(backUpWhole(s, &receiver) != 0);
    QCOMPARE(
        log.countStartingWith(attachment + QStringLiteral(" was dropped while the backup ran")), 1);
    QVERIFY(!receiver.isCategoryFinished(QStringLiteral("SMS")));
    QVERIFY(!QFileInfo::exists(outputCopy(s.outDir(), attachment)));
    h.mux->stop();
    QCOMPARE(h.mux->failures(), QStringList());
}

void tst_UsbLiveDelivery::stopAfterLiveDeliveryLeavesNothingReusable_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::newRow("cancelled") << true;
    QTest::newRow("the device fails the backup") << false;
}

void tst_UsbLiveDelivery::stopAfterLiveDeliveryLeavesNothingReusable()
{
    QFETCH(bool, cancel);
    Sample s;
    // An earlier backup of the device is in the folder.
    const QString folder = s.backupDir() + QLatin1Char('/') + Udid;
    QVERIFY(QDir().mkpath(folder));
    for (const char *name : {"Manifest.db", "Status.plist", "Manifest.plist"}) {
        QFile old(folder + QLatin1Char('/') + QLatin1String(name));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("earlier backup");
    }
    AgentBehaviour b;
    b.sendFirst = s.addressBook;
    b.holdAfterFiles = s.addressBook.size();
    b.release = std::make_shared<std::atomic<bool>>(false);
    PeerHarness h(device(), s.image, b);
    h.mux->willEncrypt = true;
    h.agent->encryption = &h.mux->willEncrypt;
    if (!cancel)
        h.agent->finalErrorCode = 105;

    const QString password = QStringLiteral("pw live");
    UserDatabaseService service(Udid);
    QVERIFY(service.startService());
    std::atomic<int> result {-1};
    struct Extraction
    {
        std::thread thread;
        std::function<void()> stop;
        ~Extraction()
        {
            if (thread.joinable()) {
                stop();
                thread.join();
            }
        }
    } extraction;
    extraction.stop = [&] {
        service.shutdownService();
        b.release->store(true);
    };
    extraction.thread = std::thread(
        [&] { result.store(service.extractAllDb(password, s.outDir(), s.backupDir(), false)); });
    QTRY_VERIFY_WITH_TIMEOUT(service.checkFinished(QStringLiteral("AddressBook")), 10000);
    // The address book was handed over while the backup ran.
    QVERIFY(QFileInfo(outputCopy(s.outDir(), s.addressBook.first())).isFile());
    QVERIFY(!looksFinished(s.backupDir()));
    if (cancel)
        service.shutdownService();
    b.release->store(true);
    extraction.thread.join();
    QCOMPARE(result.load(), int(cancel ? EX_CANCELED : EX_FAILED));
    // Nothing a later run or a host takes for a finished backup or output.
    QVERIFY(!looksFinished(s.backupDir()));
    QVERIFY(!QFileInfo::exists(s.outDir() + QStringLiteral("/.userdb-complete.json")));
    QVERIFY(!QFileInfo::exists(s.backupDir() + QStringLiteral("/.userdb-staging-") + Udid));
    // The password is back.
    QVERIFY(h.mux->willEncrypt.load());
    QVERIFY(service.isPasswordRestored());
    QVERIFY(!UserDatabaseService::isBackupEncryptionLeftOff(Udid));
    h.mux->stop();
}

QTEST_GUILESS_MAIN(tst_UsbLiveDelivery)
#include "tst_usb_live_delivery.moc"
