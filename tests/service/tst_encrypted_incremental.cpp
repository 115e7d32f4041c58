#include "log_capture.h"
#include "platform/backup/backup_crypto_p.h"
#include "sample_device_fixture.h"
#include "service/user_database_service.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <memory>

Q_DECLARE_METATYPE(EX_RET)
Q_DECLARE_METATYPE(UserDatabaseService::EncryptedBackups)

namespace {

const QString Udid = QStringLiteral("00008020-000C1D2E3F405162");
const QString Password = QStringLiteral("incremental-encrypted-pw");

struct Extraction
{
    EX_RET result = EX_FAILED;
    bool incremental = false;
    qint64 bytes = -1;
};

using How = UserDatabaseService::EncryptedBackups;

// One extraction of the encrypted device, decrypted on the host unless how
// says otherwise, as a host program makes it: a fresh service each time, as
// each run is a process.
Extraction extract(const QString &password, const QString &out, const QString &backup,
                   bool wantedOnly, bool forceFull = false, How how = How::DecryptOnHost)
{
    UserDatabaseService service(Udid);
    service.setEncryptedBackups(how);
    service.setWantedFilesOnly(wantedOnly);
    service.setForceFullBackup(forceFull);
    Extraction made;
    if (!QDir().mkpath(out) || !QDir().mkpath(backup))
        return made;
    made.result = service.extractAllDb(password, out, backup, false);
    made.incremental = service.lastBackupWasIncremental();
    made.bytes = service.lastBackupBytesReceived();
    return made;
}

bool isEncryptedManifest(const QString &backup)
{
    QFile manifest(backup + QLatin1Char('/') + Udid + QLatin1String("/Manifest.db"));
    return manifest.open(QIODevice::ReadOnly) && manifest.size() > 0
        && !manifest.read(16).startsWith("SQLite format 3");
}

} // namespace

// An encrypted device whose backup is decrypted on the host builds each
// backup on the one before: the device sends what changed, the folder stays
// encrypted, and the output is the one a full backup gives.
class tst_EncryptedIncremental : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void afterEachChange_data();
    void afterEachChange();
    void wrongPasswordThenRight_data();
    void wrongPasswordThenRight();
    void brokenOffThenNormalRun_data();
    void brokenOffThenNormalRun();
    void otherEncryptionWayGivesFull_data();
    void otherEncryptionWayGivesFull();
    void newBackupEndsTheWaitForAPassword_data();
    void newBackupEndsTheWaitForAPassword();

private:
    QString path(const QString &name) const { return m_tmp->filePath(name); }
    // The device, aged so that its files are older than any backup.
    void makeDevice();
    // The device made, extracted once into backup, then changed as by use.
    void extractThenChange(const QString &backup, bool wantedOnly);

    std::unique_ptr<QTemporaryDir> m_tmp;
    std::unique_ptr<SampleDevice> m_device;
};

void tst_EncryptedIncremental::init()
{
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    m_tmp = std::make_unique<QTemporaryDir>();
    QVERIFY(m_tmp->isValid());
    qputenv("USERDB_STATE_DIR", QFile::encodeName(path(QStringLiteral("state"))));
}

void tst_EncryptedIncremental::cleanup()
{
    // The device goes before its folder, and before the next test's device
    // registers the same UDID.
    m_device.reset();
    m_tmp.reset();
}

void tst_EncryptedIncremental::makeDevice()
{
    userdb::SampleDeviceOptions options = fixture::smallDevice();
    options.password = Password;
    m_device = std::make_unique<SampleDevice>(Udid, path(QStringLiteral("image")), options);
    QVERIFY2(m_device->isValid(), qPrintable(m_device->error()));
    fixture::ageImage(m_device->rootPath());
}

void tst_EncryptedIncremental::extractThenChange(const QString &backup, bool wantedOnly)
{
    makeDevice();
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(extract(Password, path(QStringLiteral("out1")), backup, wantedOnly).result,
             EX_SUCCESS);
    userdb::SampleChangeOptions change;
    change.attachmentBytes = 32 * 1024;
    QString error;
    QVERIFY2(userdb::changeSampleDevice(m_device->imageDir(), change, &error), qPrintable(error));
}

void tst_EncryptedIncremental::afterEachChange_data()
{
    QTest::addColumn<int>("attachments");
    QTest::addColumn<bool>("editContact");
    QTest::addColumn<bool>("removeNote");
    QTest::addColumn<bool>("wantedOnly");
    const struct
    {
        const char *name;
        int attachments; // -1: the device is left as it is
        bool editContact;
        bool removeNote;
    } changes[] = {{"unchanged", -1, false, false},
                   {"messages and attachments added", 4, false, false},
                   {"contact edited", 0, true, false},
                   {"note removed", 0, false, true},
                   {"all at once", 3, true, true}};
    for (const auto &c : changes) {
        for (const bool wantedOnly : {false, true})
            QTest::addRow("%s%s", c.name, wantedOnly ? ", wanted only" : "")
                << c.attachments << c.editContact << c.removeNote << wantedOnly;
    }
}

void tst_EncryptedIncremental::afterEachChange()
{
    QFETCH(int, attachments);
    QFETCH(bool, editContact);
    QFETCH(bool, removeNote);
    QFETCH(bool, wantedOnly);
    makeDevice();
    const QString backup = path(QStringLiteral("backup"));
    const Extraction first = extract(Password, path(QStringLiteral("out1")), backup, wantedOnly);
    QCOMPARE(first.result, EX_SUCCESS);
    QVERIFY(!first.incremental);
    QVERIFY(first.bytes > 0);

    qint64 added = 0;
    if (attachments >= 0) {
        userdb::SampleChangeOptions change;
        change.attachments = attachments;
        change.messages = attachments > 0 ? 10 : 0;
        change.attachmentBytes = 16 * 1024;
        change.editContact = editContact;
        change.removeNote = removeNote;
        QString error;
        QVERIFY2(userdb::changeSampleDevice(m_device->imageDir(), change, &error),
                 qPrintable(error));
        added = qint64(attachments) * change.attachmentBytes;
    }
    const QString out = path(QStringLiteral("out2"));
    const Extraction second = extract(Password, out, backup, wantedOnly);
    QCOMPARE(second.result, EX_SUCCESS);
    QVERIFY(second.incremental);
    // The device sends the new attachments and no more than the files that
    // changed since the first backup (all older files were aged an hour).
    qint64 changed = 0;
    QDirIterator files(m_device->rootPath(), QDir::Files | QDir::Hidden,
                       QDirIterator::Subdirectories);
    const QDateTime recent = QDateTime::currentDateTimeUtc().addSecs(-1800);
    while (files.hasNext()) {
        files.next();
        if (files.fileInfo().lastModified() > recent)
            changed += files.fileInfo().size();
    }
    QVERIFY2(second.bytes >= added && second.bytes <= changed && second.bytes < first.bytes,
             qPrintable(QStringLiteral("%1 of %2, %3 changed")
                            .arg(second.bytes)
                            .arg(first.bytes)
                            .arg(changed)));
    if (attachments < 0)
        QCOMPARE(second.bytes, 0);
    QVERIFY(isEncryptedManifest(backup));
    QCOMPARE(UserDatabaseService::isWantedFilesOnlyBackup(backup, Udid), wantedOnly);

    // The reference: a full backup of the changed device.
    const QString fullOut = path(QStringLiteral("out-full"));
    const Extraction full =
        extract(Password, fullOut, path(QStringLiteral("backup-full")), wantedOnly, true);
    QCOMPARE(full.result, EX_SUCCESS);
    QVERIFY(!full.incremental);
    QCOMPARE(fixture::compareOutputTree(m_device->rootPath(), out), QString());
    QCOMPARE(fixture::outputTreeOf(out), fixture::outputTreeOf(fullOut));

    // The incremental backup is itself a base for the next one.
    const QString third = path(QStringLiteral("out3"));
    const Extraction again = extract(Password, third, backup, wantedOnly);
    QCOMPARE(again.result, EX_SUCCESS);
    QVERIFY(again.incremental);
    QVERIFY(again.bytes <= second.bytes);
    QCOMPARE(fixture::outputTreeOf(third), fixture::outputTreeOf(fullOut));
}

void tst_EncryptedIncremental::wrongPasswordThenRight_data()
{
    QTest::addColumn<bool>("wantedOnly");
    QTest::newRow("whole") << false;
    QTest::newRow("wanted only") << true;
}

// The incremental backup that a wrong password could not open is the one
// the right password opens: the output is the changed device's, never the
// earlier backup's, and the next run builds on it again.
void tst_EncryptedIncremental::wrongPasswordThenRight()
{
    QFETCH(bool, wantedOnly);
    const QString backup = path(QStringLiteral("backup"));
    extractThenChange(backup, wantedOnly);
    if (QTest::currentTestFailed())
        return;

    const QString out = path(QStringLiteral("out2"));
    const Extraction wrong = extract(QStringLiteral("not the password"), out, backup, wantedOnly);
    QCOMPARE(wrong.result, EX_NEED_PASSWORD);
    QVERIFY(wrong.incremental);
    QVERIFY(UserDatabaseService::holdsBackupAwaitingPassword(backup, Udid));
    QVERIFY(fixture::compareOutputTree(m_device->rootPath(), out) != QString());

    // The device could not make another backup now: the kept one serves.
    QVERIFY(m_device->setFaults({{QStringLiteral("failAfterFiles"), 0}}));
    const Extraction right = extract(Password, out, backup, wantedOnly);
    QCOMPARE(right.result, EX_SUCCESS);
    // No backup was made by this run, and it claims none.
    QVERIFY(!right.incremental);
    QCOMPARE(right.bytes, qint64(-1));
    QVERIFY(!UserDatabaseService::holdsBackupAwaitingPassword(backup, Udid));
    QCOMPARE(fixture::compareOutputTree(m_device->rootPath(), out), QString());

    QVERIFY(m_device->setFaults(QJsonObject()));
    const QString next = path(QStringLiteral("out3"));
    const Extraction again = extract(Password, next, backup, wantedOnly);
    QCOMPARE(again.result, EX_SUCCESS);
    QVERIFY(again.incremental);
    QCOMPARE(fixture::outputTreeOf(next), fixture::outputTreeOf(out));
}

void tst_EncryptedIncremental::brokenOffThenNormalRun_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<bool>("wantedOnly");
    for (const char *how : {"cancel", "device gone"}) {
        for (const bool wantedOnly : {false, true})
            QTest::addRow("%s%s", how, wantedOnly ? ", wanted only" : "")
                << QString::fromLatin1(how) << wantedOnly;
    }
}

// An encrypted incremental backup broken off half way leaves nothing that
// the next run takes for a backup or for a result: it makes a full backup,
// and its output is the changed device's.
void tst_EncryptedIncremental::brokenOffThenNormalRun()
{
    QFETCH(QString, how);
    QFETCH(bool, wantedOnly);
    const QString backup = path(QStringLiteral("backup"));
    extractThenChange(backup, wantedOnly);
    if (QTest::currentTestFailed())
        return;

    const QString out = path(QStringLiteral("out2"));
    if (how == QLatin1String("cancel")) {
        QVERIFY(m_device->setFaults({{QStringLiteral("delayMsPerFile"), 20}}));
        UserDatabaseService service(Udid);
        service.setEncryptedBackups(UserDatabaseService::EncryptedBackups::DecryptOnHost);
        service.setWantedFilesOnly(wantedOnly);
        std::atomic<int> result {-1};
        std::unique_ptr<QThread> worker(QThread::create(
            [&] { result.store(int(service.extractAllDb(Password, out, backup, false))); }));
        worker->start();
        // Stopped once the device has taken the earlier backup aside.
        const QString staged = backup + QLatin1String("/.userdb-staging-") + Udid;
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(staged).isDir(), 30000);
        service.shutdownService();
        QVERIFY(worker->wait(60000));
        QCOMPARE(EX_RET(result.load()), EX_CANCELED);
    } else {
        QVERIFY(m_device->setFaults({{QStringLiteral("failAfterFiles"), 5}}));
        const Extraction broken = extract(Password, out, backup, wantedOnly);
        QCOMPARE(broken.result, EX_FAILED);
    }
    QVERIFY(!UserDatabaseService::holdsBackupAwaitingPassword(backup, Udid));
    QVERIFY(!QFileInfo::exists(backup + QLatin1Char('/') + Udid + QLatin1String("/Manifest.db")));

    QVERIFY(m_device->setFaults(QJsonObject()));
    const Extraction next = extract(Password, out, backup, wantedOnly);
    QCOMPARE(next.result, EX_SUCCESS);
    QVERIFY(!next.incremental);
    QCOMPARE(fixture::compareOutputTree(m_device->rootPath(), out), QString());
    // And the full backup it made is the base of the next.
    const Extraction after = extract(Password, path(QStringLiteral("out3")), backup, wantedOnly);
    QCOMPARE(after.result, EX_SUCCESS);
    QVERIFY(after.incremental);
    QCOMPARE(fixture::outputTreeOf(path(QStringLiteral("out3"))), fixture::outputTreeOf(out));
}

void tst_EncryptedIncremental::otherEncryptionWayGivesFull_data()
{
    QTest::addColumn<How>("before");
    QTest::addColumn<How>("after");
    QTest::addColumn<QString>("line");
    QTest::newRow("decrypted on the host, then switched off")
        << How::DecryptOnHost << How::SwitchEncryptionOff
        << "a full backup: the earlier backup is encrypted, this one is not";
    QTest::newRow("switched off, then decrypted on the host")
        << How::SwitchEncryptionOff << How::DecryptOnHost
        << "a full backup: the earlier backup is not encrypted, this one is";
    // The control: the same way twice builds on the earlier backup.
    QTest::newRow("switched off twice")
        << How::SwitchEncryptionOff << How::SwitchEncryptionOff << "an incremental backup";
}

// A backup made the other way (encrypted and decrypted here, or plain with
// the encryption switched off) is no base for this one: a full backup, with
// its line, and the output the device's.
void tst_EncryptedIncremental::otherEncryptionWayGivesFull()
{
    QFETCH(How, before);
    QFETCH(How, after);
    QFETCH(QString, line);
    makeDevice();
    const QString backup = path(QStringLiteral("backup"));
    QCOMPARE(extract(Password, path(QStringLiteral("out1")), backup, false, false, before).result,
             EX_SUCCESS);
    userdb::SampleChangeOptions change;
    change.attachmentBytes = 16 * 1024;
    QString error;
    QVERIFY2(userdb::changeSampleDevice(m_device->imageDir(), change, &error), qPrintable(error));
    LogCapture log;
    const QString out = path(QStringLiteral("out2"));
    const Extraction second = extract(Password, out, backup, false, false, after);
    QCOMPARE(second.result, EX_SUCCESS);
    QCOMPARE(second.incremental, before == after);
    QVERIFY2(log.dump().contains(line), qPrintable(log.dump()));
    QCOMPARE(fixture::compareOutputTree(m_device->rootPath(), out), QString());
    QCOMPARE(isEncryptedManifest(backup), after == How::DecryptOnHost);
    QVERIFY(fixture::hasBackupPassword(m_device->imageDir(), Password));
}

void tst_EncryptedIncremental::newBackupEndsTheWaitForAPassword_data()
{
    QTest::addColumn<How>("between");
    QTest::addColumn<bool>("forceFull");
    QTest::newRow("switched off in between") << How::SwitchEncryptionOff << false;
    QTest::newRow("decrypted on the host, forced full, in between") << How::DecryptOnHost << true;
}

// A backup that waits for its password stops waiting once another backup
// is made into its folder: a later run with the right password asks the
// device again instead of taking the newer folder for the one that waited.
void tst_EncryptedIncremental::newBackupEndsTheWaitForAPassword()
{
    QFETCH(How, between);
    QFETCH(bool, forceFull);
    makeDevice();
    const QString backup = path(QStringLiteral("backup"));
    QCOMPARE(
        extract(QStringLiteral("not the password"), path(QStringLiteral("out1")), backup, false)
            .result,
        EX_NEED_PASSWORD);
    QVERIFY(UserDatabaseService::holdsBackupAwaitingPassword(backup, Udid));
    // The backup made in between is made and opened: nothing waits now.
    UserDatabaseService service(Udid);
    service.setEncryptedBackups(between);
    service.setForceFullBackup(forceFull);
    const QString out2 = path(QStringLiteral("out2"));
    QVERIFY(QDir().mkpath(out2));
    QCOMPARE(service.extractAllDb(Password, out2, backup, true), EX_SUCCESS);
    QVERIFY(!UserDatabaseService::holdsBackupAwaitingPassword(backup, Udid));

    userdb::SampleChangeOptions change;
    change.attachmentBytes = 16 * 1024;
    QString error;
    QVERIFY2(userdb::changeSampleDevice(m_device->imageDir(), change, &error), qPrintable(error));
    const QString out = path(QStringLiteral("out3"));
    const Extraction next = extract(Password, out, backup, false);
    QCOMPARE(next.result, EX_SUCCESS);
    QVERIFY(next.bytes >= 0);
    QCOMPARE(fixture::compareOutputTree(m_device->rootPath(), out), QString());
}

QTEST_GUILESS_MAIN(tst_EncryptedIncremental)
#include "tst_encrypted_incremental.moc"
