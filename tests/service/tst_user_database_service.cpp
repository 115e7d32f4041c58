#include "platform/backup/backup_crypto_p.h"
#include "sample_device_fixture.h"
#include "service/user_database_service.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

// QTest::addColumn and QFETCH carry values in a QVariant, which needs this declaration before
// EX_RET can be a column type. It has to stand outside any namespace.
Q_DECLARE_METATYPE(EX_RET)

namespace {

const QString Udid = QStringLiteral("00008020-000A1B2C3D4E5F60");
// encryptedBackups searches the log and every file below the temporary folder for this text, so it
// must stay distinctive enough not to turn up there by chance.
const QString DevicePassword = QStringLiteral("Tr0ub4dor&3-backup");
const QString CategoryNames[] = {QStringLiteral("AddressBook"), QStringLiteral("SMS"),
                                 QStringLiteral("Notes")};
// Compared as a complete log text. A run that ends in anything but EX_SUCCESS is expected to log
// it once, with the tag DBSER at level 0.
const QString Failed = QStringLiteral("Can not extract contact database");

} // namespace

// Qt Test runs the private slots as tests, except for init and the slots ending in _data. A _data
// slot fills the table for the slot of the same name, which then runs once per row and reads its
// columns with QFETCH by name and exact type.
class tst_UserDatabaseService : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void extractsEveryCategory();
    void deviceVersionDecidesTheNotes_data();
    void deviceVersionDecidesTheNotes();
    void missingAttachmentsAreReported();
    void earlierResultsAreReused_data();
    void earlierResultsAreReused();
    void encryptedBackups_data();
    void encryptedBackups();
    void failedRestoreIsLogged();
    void failedRestoreIsRetried();
    void followUpNeverReusesFailedWork_data();
    void followUpNeverReusesFailedWork();
    void connectFailure_data();
    void connectFailure();
    void emptyFolderIsRefused_data();
    void emptyFolderIsRefused();
    void stopBeforeExtractionLastsUntilStart();

private:
    // Owns the folder that holds everything a test writes; replacing or destroying it deletes that
    // folder from disk.
    QScopedPointer<QTemporaryDir> m_tmp;
    QString m_dst;
    QString m_backup;
};

// Qt Test calls this before every test function and again before every data row, so no row finds
// the results of another. A QVERIFY that fails here keeps the test itself from running.
void tst_UserDatabaseService::init()
{
    m_tmp.reset(new QTemporaryDir);
    QVERIFY(m_tmp->isValid());
    m_dst = m_tmp->filePath(QStringLiteral("out"));
    m_backup = m_tmp->filePath(QStringLiteral("backup"));
    // Both folders exist and are empty when a test starts, so a file found in them later was put
    // there by that test.
    QVERIFY(QDir().mkpath(m_dst));
    QVERIFY(QDir().mkpath(m_backup));
    // Records of switched-off encryption stay with their test.
    qputenv("USERDB_STATE_DIR", QFile::encodeName(m_tmp->filePath(QStringLiteral("state"))));
}

// The plain case: no password, no faults and no earlier result. All three categories go from
// unfinished to finished in one run.
void tst_UserDatabaseService::extractsEveryCategory()
{
    SampleDevice device(Udid, m_tmp->filePath(QStringLiteral("image")), fixture::tinyDevice());
    QVERIFY2(device.isValid(), qPrintable(device.error()));

    UserDatabaseService service(Udid);
    QVERIFY(service.startService());
    for (const QString &category : CategoryNames)
        QVERIFY(!service.checkFinished(category));

    // Capturing starts only here, so lines logged while the service started are not counted.
    LogCapture log;
    QCOMPARE(service.extractAllDb(QString(), m_dst, m_backup, false), EX_SUCCESS);

    QCOMPARE(fixture::compareOutputTree(device.rootPath(), m_dst), QString());
    QCOMPARE(fixture::checkBackupHoldsEveryFile(device.rootPath(), m_backup), QString());
    for (const QString &category : CategoryNames) {
        QVERIFY2(service.checkFinished(category), qPrintable(category));
        // The lower-case name must find the same category, for example "sms" for "SMS".
        QVERIFY(service.checkFinished(category.toLower()));
    }
    // A name that is no known category counts as unfinished, even after a complete extraction.
    QVERIFY(!service.checkFinished(QStringLiteral("Photos")));
    QCOMPARE(log.count(Failed), 0);
}

void tst_UserDatabaseService::deviceVersionDecidesTheNotes_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("withModernStore");
    QTest::addColumn<bool>("notes");
    QTest::newRow("modern") << "17.5.1" << true << true;
    // The backup holds no modern store: the legacy one is the device's notes,
    // whatever its version says.
    QTest::newRow("modern without its store") << "14.3" << false << true;
    QTest::newRow("legacy") << "8.4.1" << false << true;
    // Message stores without the attachment table: SMS completes with what
    // they list (iOS 5's iMessage files, the MMS parts of both).
    QTest::newRow("iOS 5 messages") << "5.1.1" << false << true;
    QTest::newRow("iOS 4 messages") << "4.3.5" << false << true;
}

// The extraction tells the receiver the device's version and, at the end,
// which stores the backup holds, so Notes completes with the store that the
// device actually uses.
void tst_UserDatabaseService::deviceVersionDecidesTheNotes()
{
    QFETCH(QString, version);
    QFETCH(bool, withModernStore);
    QFETCH(bool, notes);
    userdb::SampleDeviceOptions options = SampleDevice::smallOptions();
    options.productVersion = version;
    SampleDevice device(Udid, m_tmp->filePath(QStringLiteral("image")), options);
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    const QString container = device.rootPath()
        + QStringLiteral("/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes");
    // The store is taken out of the device's file tree before the service starts. The legacy row
    // passes here too, so neither of the two rows offers a modern store.
    if (!withModernStore)
        QDir(container).removeRecursively();

    UserDatabaseService service(Udid);
    QVERIFY(service.startService());
    QCOMPARE(service.extractAllDb(QString(), m_dst, m_backup, false), EX_SUCCESS);
    QCOMPARE(service.checkFinished(QStringLiteral("Notes")), notes);
    QVERIFY(service.checkFinished(QStringLiteral("SMS")));
    // The legacy store is extracted in every row, so its presence in the output does not tell
    // whether Notes is complete.
    QVERIFY(QFileInfo(m_dst + QStringLiteral("/Notes/notes.sqlite")).isFile());
    QCOMPARE(QFileInfo(m_dst + QStringLiteral("/Notes/NoteStore.sqlite")).isFile(),
             withModernStore);
}

// Listed attachments that the backup does not hold keep SMS incomplete;
// the extraction still succeeds, and the service names them.
void tst_UserDatabaseService::missingAttachmentsAreReported()
{
    // With 8 attachments and 50 percent missing, 8 * 50 / 100 = 4 are listed in the SMS database
    // without a file on the device. The other 4 arrive, which gives the numbers compared below.
    userdb::SampleDeviceOptions options = SampleDevice::smallOptions();
    options.attachments = 8;
    options.missingAttachmentsPercent = 50;
    SampleDevice device(Udid, m_tmp->filePath(QStringLiteral("image")), options);
    QVERIFY2(device.isValid(), qPrintable(device.error()));

    UserDatabaseService service(Udid);
    QVERIFY(service.startService());
    LogCapture log;
    QCOMPARE(service.extractAllDb(QString(), m_dst, m_backup, false), EX_SUCCESS);
    const AttachmentReport report = service.attachmentReport();
    // The counts are final only once the backup has ended; before that, an attachment not yet
    // received could not be told from a missing one.
    QVERIFY(report.backupEnded);
    QCOMPARE(report.listed, 8);
    QCOMPARE(report.missing.size(), 4);
    QCOMPARE(report.received, 4);
    // The reported path is appended to the root without a separator, so it has to be a full device
    // path with its own leading slash.
    for (const QString &path : report.missing)
        QVERIFY2(!QFileInfo::exists(device.rootPath() + path), qPrintable(path));
    // Only the category that owns the attachments suffers; the other two finish as usual.
    QVERIFY(!service.checkFinished(QStringLiteral("SMS")));
    QVERIFY(service.checkFinished(QStringLiteral("AddressBook")));
    QVERIFY(service.checkFinished(QStringLiteral("Notes")));
    // The dump writes a line as tag, level and text joined by bars. Only the first missing path is
    // part of the comparison, so the line may go on after it.
    QVERIFY2(log.dump().contains(QStringLiteral("BAKSER|2|4 of 8 attachments listed in sms.db are "
                                                "not in the backup (for example kept in iCloud): ")
                                 + report.missing.first()),
             qPrintable(log.dump()));
    QCOMPARE(log.count(Failed), 0);
}

void tst_UserDatabaseService::earlierResultsAreReused_data()
{
    QTest::addColumn<bool>("completed"); // an earlier extraction into the folders succeeded
    QTest::addColumn<QString>("marker"); // below the output or the backup folder
    QTest::addColumn<bool>("force");
    QTest::addColumn<EX_RET>("expected");
    QTest::addColumn<QString>("logged");
    // What became of the earlier output since: "removed" or "cut short"
    // followed by a path below the output folder; empty: nothing.
    QTest::addColumn<QString>("damage");

    QTest::newRow("output folder has var")
        << true << "dst" << false << EX_SUCCESS << "var dir exist, so use it" << QString();
    QTest::newRow("backup folder has the device")
        << true << "backup" << false << EX_SUCCESS << "udid dir exist, so use it" << QString();
    // The device refuses every backup connection: only a run that does not
    // reuse asks it.
    QTest::newRow("forced past var") << true << "dst" << true << EX_FAILED << Failed << QString();
    QTest::newRow("forced past the device folder")
        << true << "backup" << true << EX_FAILED << Failed << QString();
    // Folders that no finished extraction left, as a failed or cancelled one
    // does, are not results.
    QTest::newRow("var alone") << false << "dst" << false << EX_FAILED << Failed << QString();
    QTest::newRow("device folder alone")
        << false << "backup" << false << EX_FAILED << Failed << QString();
    // A finished result that lost a database since is no longer one.
    QTest::newRow("database removed since")
        << true << "backup" << false << EX_FAILED << Failed << "removed SMS/sms.db";
    QTest::newRow("database cut short since") << true << "dst" << false << EX_FAILED << Failed
                                              << "cut short AddressBook/AddressBook.sqlitedb";
    // A host's own file beside the categories (a lock whose size follows
    // its process) is no part of the result.
    QTest::newRow("a host's file beside the tree changed since")
        << true << "backup" << false << EX_SUCCESS << "udid dir exist, so use it"
        << "host file .host.lock";
}

void tst_UserDatabaseService::earlierResultsAreReused()
{
    QFETCH(bool, completed);
    QFETCH(QString, marker);
    QFETCH(bool, force);
    QFETCH(EX_RET, expected);
    QFETCH(QString, logged);
    QFETCH(QString, damage);

    SampleDevice device(Udid, m_tmp->filePath(QStringLiteral("image")), fixture::tinyDevice());
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    const QString deviceBackup = m_backup + QLatin1Char('/') + Udid;
    const QString hostFile = damage.startsWith(QLatin1String("host file "))
        ? m_dst + QLatin1Char('/') + damage.mid(10)
        : QString();
    if (!hostFile.isEmpty()) {
        QVERIFY(QDir().mkpath(m_dst));
        QVERIFY(fixture::writeFile(hostFile, "pid 7"));
    }
    if (completed) {
        UserDatabaseService earlier(Udid);
        QVERIFY(earlier.startService());
        QCOMPARE(earlier.extractAllDb(QString(), m_dst, m_backup, false), EX_SUCCESS);
        if (marker == QLatin1String("dst"))
            QVERIFY(QDir(deviceBackup).removeRecursively());
    }
    if (!hostFile.isEmpty())
        QVERIFY(fixture::writeFile(hostFile, "pid 1234567"));
    if (damage.startsWith(QLatin1String("removed "))) {
        QVERIFY(QFile::remove(m_dst + QLatin1Char('/') + damage.mid(8)));
    } else if (damage.startsWith(QLatin1String("cut short "))) {
        QFile file(m_dst + QLatin1Char('/') + damage.mid(10));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.resize(file.size() / 2));
    }
    QVERIFY(device.setFaults({{QStringLiteral("backupConnect"), true}}));
    QVERIFY(QDir().mkpath(marker == QLatin1String("dst") ? m_dst + QLatin1String("/var")
                                                         : deviceBackup));

    UserDatabaseService service(Udid);
    QVERIFY(service.startService());
    LogCapture log;
    QCOMPARE(service.extractAllDb(QString(), m_dst, m_backup, force), expected);
    QVERIFY2(log.contains(QStringLiteral("DBSER"), expected == EX_SUCCESS ? 1 : 0, logged),
             qPrintable(log.dump()));
    QCOMPARE(log.countStartingWith(QStringLiteral("var dir exist"))
                 + log.countStartingWith(QStringLiteral("udid dir exist")),
             expected == EX_SUCCESS ? 1 : 0);
    // The run's fresh receiver has seen nothing.
    for (const QString &category : CategoryNames)
        QVERIFY(!service.checkFinished(category));
    if (!completed)
        QCOMPARE(fixture::filesBelow(m_dst), QStringList());
    else if (expected == EX_SUCCESS)
        QCOMPARE(fixture::compareOutputTree(device.rootPath(), m_dst), QString());
}

// The backupRuns column separates refusals before the first file, such as a wrong password, from
// failures once files are being sent. The test derives from it whether file lines and a device
// backup folder must exist.
void tst_UserDatabaseService::encryptedBackups_data()
{
    QTest::addColumn<QString>("devicePassword"); // empty: backups not encrypted
    QTest::addColumn<QString>("given");
    QTest::addColumn<QJsonObject>("faults");
    QTest::addColumn<bool>("cancelDuringBackup");
    QTest::addColumn<EX_RET>("expected");
    QTest::addColumn<bool>("backupRuns");

    const QString wrong = QStringLiteral("Wr0ng-Guess#17");
    const QJsonObject none;
    QTest::newRow("not encrypted") << ""
                                   << "" << none << false << EX_SUCCESS << true;
    // A password that is not needed must neither cause a failure nor end up being set on the
    // device.
    QTest::newRow("not encrypted, password given")
        << "" << QStringLiteral("Unused!Pass42") << none << false << EX_SUCCESS << true;
    QTest::newRow("no password") << DevicePassword << "" << none << false << EX_NEED_PASSWORD
                                 << false;
    QTest::newRow("wrong password")
        << DevicePassword << wrong << none << false << EX_NEED_PASSWORD << false;
    QTest::newRow("right password")
        << DevicePassword << DevicePassword << none << false << EX_SUCCESS << true;
    // The password is right, but encryption cannot be switched off, so the run has to end before
    // any backup starts.
    QTest::newRow("switching off refused")
        << DevicePassword << DevicePassword << QJsonObject {{QStringLiteral("changePassword"), -5}}
        << false << EX_FAILED << false;
    QTest::newRow("backup fails") << DevicePassword << DevicePassword
                                  << QJsonObject {{QStringLiteral("backupResult"), 7}} << false
                                  << EX_FAILED << true;
    QTest::newRow("connection lost after 4 files")
        << DevicePassword << DevicePassword << QJsonObject {{QStringLiteral("failAfterFiles"), 4}}
        << false << EX_FAILED << true;
    QTest::newRow("cancelled during the backup")
        << DevicePassword << DevicePassword << none << true << EX_CANCELED << true;
    // The same backup result gives two answers: without a password the caller is asked for one,
    // while in the next row asking again would not help and the run simply fails.
    QTest::newRow("backup wants a password, none given")
        << ""
        << "" << QJsonObject {{QStringLiteral("backupResult"), 1}} << false << EX_NEED_PASSWORD
        << true;
    QTest::newRow("backup wants a password, one given")
        << DevicePassword << DevicePassword << QJsonObject {{QStringLiteral("backupResult"), 1}}
        << false << EX_FAILED << true;
}

// Checks the result of each row, and also that the device ends with the password it started with
// and that no password leaks into logs or files.
void tst_UserDatabaseService::encryptedBackups()
{
    QFETCH(QString, devicePassword);
    QFETCH(QString, given);
    QFETCH(QJsonObject, faults);
    QFETCH(bool, cancelDuringBackup);
    QFETCH(EX_RET, expected);
    QFETCH(bool, backupRuns);

    SampleDevice device(Udid, m_tmp->filePath(QStringLiteral("image")),
                        fixture::tinyDevice(devicePassword));
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    QVERIFY(device.setFaults(faults));
    // Confirms the starting state; without it, the same check after the run could not show that
    // anything was preserved.
    QVERIFY(device.hasBackupPassword(devicePassword));

    UserDatabaseService service(Udid);
    QVERIFY(service.startService());
    // Declared before the log capture because its callback refers to this flag and to the service;
    // locals are destroyed in reverse order, so both outlive the callback. The flag limits the
    // shutdown to the first file line.
    bool stopped = false;
    LogCapture log([&](const LogCapture::Line &line) {
        // On the backup's own thread, so the backup is surely under way.
        if (cancelDuringBackup && !stopped && fixture::isCheckFile(line)) {
            stopped = true;
            service.shutdownService();
        }
    });
    // The service keeps its default handling of encrypted backups, which switches encryption off
    // for the backup and sets the password back afterwards.
    QCOMPARE(service.extractAllDb(given, m_dst, m_backup, false), expected);

    // Whatever happened, the device's backups are protected as before.
    QVERIFY2(device.hasBackupPassword(devicePassword), qPrintable(log.dump()));
    int checked = 0;
    for (const LogCapture::Line &line : log.lines())
        checked += fixture::isCheckFile(line) ? 1 : 0;
    // At least one file line must appear when a backup ran and none when it was refused. The exact
    // number depends on the device and on where the run stopped.
    QCOMPARE(checked > 0, backupRuns);
    // The folder is also expected after a failed or cancelled backup, so its existence alone says
    // nothing about success.
    QCOMPARE(QFileInfo::exists(m_backup + QLatin1Char('/') + Udid), backupRuns);
    if (expected == EX_SUCCESS)
        QCOMPARE(fixture::compareOutputTree(device.rootPath(), m_dst), QString());
    // Asking for a password and being cancelled count as failures here too, and each logs the line
    // once.
    QCOMPARE(log.count(Failed), expected == EX_SUCCESS ? 0 : 1);

    // The secret is in no log line and in no file, the device's own included.
    for (const QString &secret : {devicePassword, given}) {
        // Searching for an empty text would match everything and fail the row.
        if (secret.isEmpty())
            continue;
        QVERIFY2(!log.dump().contains(secret), qPrintable(log.dump()));
        // The temporary folder holds the device image, the output, the backup and the state
        // records, so one search covers them all. The expected empty result means that no file
        // matched.
        QCOMPARE(fixture::fileContaining(m_tmp->path(), secret.toUtf8()), QString());
    }
}

// The databases have been extracted by the time the password cannot be set back, so the run still
// succeeds. The user learns of the open encryption only from the log line checked here.
void tst_UserDatabaseService::failedRestoreIsLogged()
{
    SampleDevice device(Udid, m_tmp->filePath(QStringLiteral("image")),
                        fixture::tinyDevice(DevicePassword));
    QVERIFY2(device.isValid(), qPrintable(device.error()));

    UserDatabaseService service(Udid);
    QVERIFY(service.startService());
    const QString deviceJson = device.deviceJsonPath();
    const QString away = deviceJson + QLatin1String(".away");
    bool broken = false;
    LogCapture log([&](const LogCapture::Line &line) {
        // While the backup runs, the device loses its settings: setting the
        // password back fails on this connection and on a fresh one.
        if (!broken && fixture::isCheckFile(line)) {
            // The rename has to come first, since mkdir needs the name to be free. A folder under
            // that name keeps the settings file from being read or written anew. The flag turns
            // true only if both steps worked, which is verified after the run.
            broken = QFile::rename(deviceJson, away) && QDir().mkdir(deviceJson);
        }
    });
    QCOMPARE(service.extractAllDb(DevicePassword, m_dst, m_backup, false), EX_SUCCESS);
    QVERIFY(broken);

    bool reported = false;
    for (const LogCapture::Line &line : log.lines()) {
        // Only the start of the text is compared, so details may follow it. The line has to be a
        // DBSER line at level 2.
        reported |= line.tag == QLatin1String("DBSER") && line.level == 2
            && line.text.startsWith(QLatin1String("Can not set the backup password back"));
    }
    QVERIFY2(reported, qPrintable(log.dump()));
    QVERIFY2(!log.dump().contains(DevicePassword), qPrintable(log.dump()));

    QVERIFY(QDir().rmdir(deviceJson));
    QVERIFY(QFile::rename(away, deviceJson));
    // The run switched encryption off and could not undo it, so the device is now expected to have
    // no backup password.
    QVERIFY(device.hasBackupPassword(QString()));
}

// Follows a device left unencrypted through four calls: the run that leaves it so, a call without
// the password, one with it, and one with nothing left to do.
void tst_UserDatabaseService::failedRestoreIsRetried()
{
    SampleDevice device(Udid, m_tmp->filePath(QStringLiteral("image")),
                        fixture::tinyDevice(DevicePassword));
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    // Switching off works, setting back does not, on every connection.
    QVERIFY(device.setFaults({{QStringLiteral("setPassword"), -7}}));
    const QString leftOff = QStringLiteral("An interrupted extraction left the backup encryption "
                                           "of this device switched off; give the backup "
                                           "password to set it back");
    {
        // This service is gone before the next one is created, so the second can know of the
        // switched-off encryption only from what was recorded outside the object.
        UserDatabaseService service(Udid);
        QVERIFY(service.startService());
        // Nothing has been switched off yet, which counts as restored.
        QVERIFY(service.isPasswordRestored());
        LogCapture log;
        QCOMPARE(service.extractAllDb(DevicePassword, m_dst, m_backup, false), EX_SUCCESS);
        QCOMPARE(fixture::compareOutputTree(device.rootPath(), m_dst), QString());
        QVERIFY(!service.isPasswordRestored());
        QVERIFY(UserDatabaseService::isBackupEncryptionLeftOff(Udid));
        // The record belongs to one device; another identifier must not be reported along with it.
        QVERIFY(!UserDatabaseService::isBackupEncryptionLeftOff(QStringLiteral("other-device")));
        QVERIFY(device.hasBackupPassword(QString()));
        QCOMPARE(log.countStartingWith(QStringLiteral("Can not set the backup password back")), 1);
    }

    // From here on the device accepts a password again, so the next calls depend only on whether
    // one is given.
    QVERIFY(device.setFaults(QJsonObject()));
    UserDatabaseService service(Udid);
    QVERIFY(service.startService());
    LogCapture log;
    // The earlier result is complete, but the device comes first.
    QCOMPARE(service.extractAllDb(QString(), m_dst, m_backup, false), EX_NEED_PASSWORD);
    QVERIFY2(log.contains(QStringLiteral("DBSER"), 2, leftOff), qPrintable(log.dump()));
    // Being asked for the password changes nothing: the record and the unencrypted device stay as
    // they were.
    QVERIFY(!service.isPasswordRestored());
    QVERIFY(device.hasBackupPassword(QString()));

    // The same service needs no restart after the refusal. With the password given, it first sets
    // encryption back and then reuses the earlier result.
    QCOMPARE(service.extractAllDb(DevicePassword, m_dst, m_backup, false), EX_SUCCESS);
    QVERIFY2(device.hasBackupPassword(DevicePassword), qPrintable(log.dump()));
    QVERIFY(service.isPasswordRestored());
    QVERIFY(!UserDatabaseService::isBackupEncryptionLeftOff(Udid));
    // The capture spans both calls, so a count of 1 also shows that the refused call never got as
    // far as reusing the result.
    QCOMPARE(log.count(QStringLiteral("udid dir exist, so use it")), 1);
    QVERIFY(!log.dump().contains(DevicePassword));

    // Nothing is left to set back.
    log.clear();
    // The device is encrypted again and no password is given, so a fresh backup would end in
    // EX_NEED_PASSWORD. Success shows that the earlier result was reused.
    QCOMPARE(service.extractAllDb(QString(), m_dst, m_backup, false), EX_SUCCESS);
    QCOMPARE(log.count(leftOff), 0);
}

// Each row describes how the first run goes. Whether it succeeds is also the expected answer to
// whether the second run reuses its result.
void tst_UserDatabaseService::followUpNeverReusesFailedWork_data()
{
    QTest::addColumn<QJsonObject>("faults"); // of the first run
    QTest::addColumn<bool>("cancel"); // the first run is cancelled during its backup
    QTest::addColumn<bool>("firstSucceeds");
    QTest::addColumn<bool>("onHost"); // decrypted on the host instead of switched off

    using Faults = QJsonObject;
    QTest::newRow("no fault: reused") << Faults() << false << true << false;
    QTest::newRow("backupConnect")
        << Faults {{QStringLiteral("backupConnect"), true}} << false << false << false;
    // The first run does not depend on the file relay, so it succeeds without one and its result
    // can be reused.
    QTest::newRow("fileRelayConnect")
        << Faults {{QStringLiteral("fileRelayConnect"), true}} << false << true << false;
    QTest::newRow("changePassword")
        << Faults {{QStringLiteral("changePassword"), -5}} << false << false << false;
    // The databases are complete although the password was not set back. The second run is given
    // the password, so it must repair the device as well as reuse the result.
    QTest::newRow("setPassword") << Faults {{QStringLiteral("setPassword"), -5}} << false << true
                                 << false;
    QTest::newRow("backupResult") << Faults {{QStringLiteral("backupResult"), 7}} << false << false
                                  << false;
    QTest::newRow("backupResult asks for a password")
        << Faults {{QStringLiteral("backupResult"), 1}} << false << false << false;
    QTest::newRow("failAfterFiles")
        << Faults {{QStringLiteral("failAfterFiles"), 4}} << false << false << false;
    // The connection is lost before the first file, in contrast to the row above, where 4 files
    // are left behind.
    QTest::newRow("failAfterFiles 0")
        << Faults {{QStringLiteral("failAfterFiles"), 0}} << false << false << false;
    // Delays only slow the device down, so the outcome must equal that of the row without faults.
    const Faults delays {{QStringLiteral("delayMsPerFile"), 1},
                         {QStringLiteral("delayMsPerPasswordChange"), 1}};
    QTest::newRow("delays") << delays << false << true << false;
    QTest::newRow("cancelled") << Faults() << true << false << false;
    // A backup that did not finish leaves no folder that a later run
    // decrypts as if it had.
    QTest::newRow("backupResult, decrypted on the host")
        << Faults {{QStringLiteral("backupResult"), 7}} << false << false << true;
    QTest::newRow("failAfterFiles, decrypted on the host")
        << Faults {{QStringLiteral("failAfterFiles"), 4}} << false << false << true;
    QTest::newRow("cancelled, decrypted on the host") << Faults() << true << false << true;
}

// The same command again, without faults and without force, never answers
// success with a database missing, and reuses only what was complete.
void tst_UserDatabaseService::followUpNeverReusesFailedWork()
{
    QFETCH(QJsonObject, faults);
    QFETCH(bool, cancel);
    QFETCH(bool, firstSucceeds);
    QFETCH(bool, onHost);
    if (onHost && !userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    // Both runs use the same handling, so the second meets the kind of leftovers that the first
    // would produce.
    const auto how = onHost ? UserDatabaseService::EncryptedBackups::DecryptOnHost
                            : UserDatabaseService::EncryptedBackups::SwitchEncryptionOff;

    SampleDevice device(Udid, m_tmp->filePath(QStringLiteral("image")),
                        fixture::tinyDevice(DevicePassword));
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    QVERIFY(device.setFaults(faults));
    {
        // Ends with its log capture before the second run starts, so only the folders and the
        // stored state carry over.
        UserDatabaseService service(Udid);
        service.setEncryptedBackups(how);
        QVERIFY(service.startService());
        bool stopped = false;
        LogCapture log([&](const LogCapture::Line &line) {
            if (cancel && !stopped && fixture::isCheckFile(line)) {
                stopped = true;
                service.shutdownService();
            }
        });
        const EX_RET first = service.extractAllDb(DevicePassword, m_dst, m_backup, false);
        // Only success or not is compared, because failing rows end in different codes, for
        // example EX_CANCELED for a cancelled run.
        QCOMPARE(first == EX_SUCCESS, firstSucceeds);
    }

    QVERIFY(device.setFaults(QJsonObject()));
    UserDatabaseService service(Udid);
    service.setEncryptedBackups(how);
    QVERIFY(service.startService());
    LogCapture log;
    QCOMPARE(service.extractAllDb(DevicePassword, m_dst, m_backup, false), EX_SUCCESS);
    QCOMPARE(fixture::compareOutputTree(device.rootPath(), m_dst), QString());
    // This line would mean that the leftovers of the first run were taken for a finished backup
    // that only waits for its password.
    QCOMPARE(log.count(QStringLiteral("The encrypted backup kept for its password is decrypted")),
             0);
    const bool reused = log.count(QStringLiteral("udid dir exist, so use it")) == 1;
    // Both directions count: a failed first run must not be reused, and a successful one must not
    // be repeated.
    QCOMPARE(reused, firstSucceeds);
    // A run that did not reuse delivered every category afresh.
    for (const QString &category : CategoryNames)
        QCOMPARE(service.checkFinished(category), !reused);
    // Holds for both ways of handling encryption, and also for the setPassword row, in which the
    // first run left the device without its password.
    QVERIFY2(device.hasBackupPassword(DevicePassword), qPrintable(log.dump()));
    QVERIFY(!UserDatabaseService::isBackupEncryptionLeftOff(Udid));
}

void tst_UserDatabaseService::connectFailure_data()
{
    QTest::addColumn<bool>("deviceExists");
    QTest::newRow("device refuses the backup service") << true;
    QTest::newRow("no such device") << false;
}

void tst_UserDatabaseService::connectFailure()
{
    QFETCH(bool, deviceExists);
    // Stays null in the row without a device; otherwise it keeps the sample device alive until the
    // test ends.
    QScopedPointer<SampleDevice> device;
    if (deviceExists) {
        device.reset(new SampleDevice(Udid, m_tmp->filePath(QStringLiteral("image")),
                                      fixture::tinyDevice()));
        QVERIFY2(device->isValid(), qPrintable(device->error()));
        QVERIFY(device->setFaults({{QStringLiteral("backupConnect"), true}}));
    }
    UserDatabaseService service(deviceExists ? Udid : QStringLiteral("no-such-device"));
    QVERIFY(service.startService()); // a missing file relay is not fatal
    LogCapture log;
    QCOMPARE(service.extractAllDb(QString(), m_dst, m_backup, false), EX_FAILED);
    QVERIFY2(log.contains(QStringLiteral("DBSER"), 0, Failed), qPrintable(log.dump()));
    // A run that never reached the backup service must leave no file in the output folder.
    QCOMPARE(fixture::filesBelow(m_dst), QStringList());
}

void tst_UserDatabaseService::emptyFolderIsRefused_data()
{
    QTest::addColumn<bool>("emptyOutput");
    QTest::addColumn<bool>("emptyBackup");
    // An empty output folder would make the host's /var look like an
    // earlier result.
    QTest::newRow("no output folder") << true << false;
    QTest::newRow("no backup folder") << false << true;
}

void tst_UserDatabaseService::emptyFolderIsRefused()
{
    QFETCH(bool, emptyOutput);
    QFETCH(bool, emptyBackup);
    SampleDevice device(Udid, m_tmp->filePath(QStringLiteral("image")), fixture::tinyDevice());
    QVERIFY2(device.isValid(), qPrintable(device.error()));

    UserDatabaseService service(Udid);
    QVERIFY(service.startService());
    LogCapture log;
    // Exactly one folder is empty in each row. The device has no faults, so the failure can come
    // only from the missing folder.
    QCOMPARE(service.extractAllDb(QString(), emptyOutput ? QString() : m_dst,
                                  emptyBackup ? QString() : m_backup, false),
             EX_FAILED);
    QVERIFY(log.contains(QStringLiteral("DBSER"), 0, Failed));
    // Looks at the real folders, including the one that was not passed on, to show that the
    // refusal came before anything was written.
    QCOMPARE(fixture::filesBelow(m_tmp->filePath(QStringLiteral("out"))), QStringList());
    QCOMPARE(fixture::filesBelow(m_backup), QStringList());
}

// A stop requested while nothing is running must not be lost: it cancels the next extraction and
// holds until startService is called again.
void tst_UserDatabaseService::stopBeforeExtractionLastsUntilStart()
{
    SampleDevice device(Udid, m_tmp->filePath(QStringLiteral("image")),
                        fixture::tinyDevice(DevicePassword));
    QVERIFY2(device.isValid(), qPrintable(device.error()));

    UserDatabaseService service(Udid);
    QCOMPARE(service.progress(0), 0);
    QVERIFY(service.startService());
    QCOMPARE(service.progress(0), 0);
    QVERIFY(service.shutdownService());
    // A progress value of 2 stands for a requested stop and 0 for going on. The stop shows
    // whatever percentage is passed in, here 50 and later 0.
    QCOMPARE(service.progress(50), 2);

    {
        LogCapture log;
        QCOMPARE(service.extractAllDb(DevicePassword, m_dst, m_backup, false), EX_CANCELED);
        // The cancelled call does not use up the stop, so a further extraction would be cancelled
        // as well.
        QCOMPARE(service.progress(0), 2);
        // Nobody wanted the backup any more: the device was not asked.
        QCOMPARE(fixture::filesBelow(m_backup), QStringList());
        QCOMPARE(fixture::filesBelow(m_dst), QStringList());
        // Encryption was not switched off for a backup that would never run.
        QVERIFY(device.hasBackupPassword(DevicePassword));
    }

    // Starting again clears the stop, and the same object then completes a full extraction.
    QVERIFY(service.startService());
    QCOMPARE(service.progress(0), 0);
    QCOMPARE(service.extractAllDb(DevicePassword, m_dst, m_backup, false), EX_SUCCESS);
    QCOMPARE(fixture::compareOutputTree(device.rootPath(), m_dst), QString());
    QVERIFY(device.hasBackupPassword(DevicePassword));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc include below is
// required because the class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(tst_UserDatabaseService)
#include "tst_user_database_service.moc"
