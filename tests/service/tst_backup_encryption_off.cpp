#include "log_capture.h"
#include "sample_device_fixture.h"
#include "service/backup_encryption_off_p.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <atomic>

using userdb::BackupEncryptionOff;

Q_DECLARE_METATYPE(EX_RET)

namespace {

const QString Udid = QStringLiteral("00008101-0011223344556677");
const QString DevicePassword = QStringLiteral("c0rrect-Horse#battery");

} // namespace

// The switch-off of a device's backup encryption as one object: whatever
// path leaves its scope, the device's backups are encrypted again, and the
// record of the switch-off lasts exactly as long as they are not.
class tst_BackupEncryptionOff : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void switchOff_data();
    void switchOff();
    void failedSetBackKeepsTheRecord();
    void leftOffIsTakenOver_data();
    void leftOffIsTakenOver();
    void recordThatCannotBeWrittenLeavesEncryptionOn();

private:
    // A fresh connection to the backup service of the sample device.
    static std::unique_ptr<DeviceBackupService> connected();

    QScopedPointer<QTemporaryDir> m_tmp;
};

void tst_BackupEncryptionOff::init()
{
    m_tmp.reset(new QTemporaryDir);
    QVERIFY(m_tmp->isValid());
    qputenv("USERDB_STATE_DIR", QFile::encodeName(m_tmp->filePath(QStringLiteral("state"))));
}

std::unique_ptr<DeviceBackupService> tst_BackupEncryptionOff::connected()
{
    auto backup = std::make_unique<DeviceBackupService>();
    if (backup->connect(Udid.toUtf8().constData(), false) != userdb::DeviceOk)
        return nullptr;
    return backup;
}

void tst_BackupEncryptionOff::switchOff_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QJsonObject>("faults");
    QTest::addColumn<bool>("setBackByHand");
    QTest::addColumn<EX_RET>("expected");

    const QJsonObject none;
    QTest::newRow("set back by the scope's end") << DevicePassword << none << false << EX_SUCCESS;
    QTest::newRow("set back by hand, then the scope ends")
        << DevicePassword << none << true << EX_SUCCESS;
    QTest::newRow("wrong password holds nothing")
        << QStringLiteral("n0t-the-Password") << none << false << EX_NEED_PASSWORD;
    QTest::newRow("switch refused holds nothing")
        << DevicePassword << QJsonObject {{QStringLiteral("changePassword"), -7}} << false
        << EX_FAILED;
}

void tst_BackupEncryptionOff::switchOff()
{
    QFETCH(QString, given);
    QFETCH(QJsonObject, faults);
    QFETCH(bool, setBackByHand);
    QFETCH(EX_RET, expected);

    SampleDevice device(Udid, m_tmp->filePath(QStringLiteral("image")),
                        fixture::tinyDevice(DevicePassword));
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    QVERIFY(device.setFaults(faults));
    const auto backup = connected();
    QVERIFY(backup);

    std::atomic<bool> restored {true};
    LogCapture log;
    {
        BackupEncryptionOff off(Udid, restored);
        QVERIFY(!off.isLeftOff());
        QCOMPARE(off.switchOff(backup.get(), given), expected);
        QCOMPARE(off.isSwitchedOff(), expected == EX_SUCCESS);
        if (expected == EX_SUCCESS) {
            QVERIFY(device.hasBackupPassword(QString()));
            // Written before the switch, kept while the device is off.
            QVERIFY(BackupEncryptionOff::isLeftOff(Udid));
        }
        if (setBackByHand) {
            off.setBack();
            QVERIFY(!off.isSwitchedOff());
            QVERIFY(device.hasBackupPassword(DevicePassword));
            QVERIFY(!BackupEncryptionOff::isLeftOff(Udid));
        }
    }
    QVERIFY2(device.hasBackupPassword(DevicePassword), qPrintable(log.dump()));
    QVERIFY(!BackupEncryptionOff::isLeftOff(Udid));
    QVERIFY(restored.load());
    // Set back once, whoever did it.
    QCOMPARE(log.count(QStringLiteral("Setting the backup password back")),
             expected == EX_SUCCESS ? 1 : 0);
    QVERIFY(!log.dump().contains(DevicePassword));
}

void tst_BackupEncryptionOff::failedSetBackKeepsTheRecord()
{
    SampleDevice device(Udid, m_tmp->filePath(QStringLiteral("image")),
                        fixture::tinyDevice(DevicePassword));
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    QVERIFY(device.setFaults({{QStringLiteral("setPassword"), -7}}));
    const auto backup = connected();
    QVERIFY(backup);

    std::atomic<bool> restored {true};
    LogCapture log;
    {
        BackupEncryptionOff off(Udid, restored);
        QCOMPARE(off.switchOff(backup.get(), DevicePassword), EX_SUCCESS);
    }
    QVERIFY(device.hasBackupPassword(QString()));
    QVERIFY(!restored.load());
    QVERIFY(BackupEncryptionOff::isLeftOff(Udid));
    QCOMPARE(log.countStartingWith(QStringLiteral("Can not set the backup password back")), 1);
}

void tst_BackupEncryptionOff::leftOffIsTakenOver_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<bool>("encryptedAgain");
    QTest::addColumn<bool>("connect");
    // A record as an earlier version wrote it, without a password check.
    QTest::addColumn<bool>("oldRecord");
    QTest::addColumn<bool>("acceptUnchecked");
    QTest::addColumn<EX_RET>("expected");
    QTest::addColumn<bool>("restoredAfter");
    QTest::addColumn<QString>("passwordAfter");
    QTest::addColumn<QString>("logged");

    const QString typo = QStringLiteral("c0rrect-Horse#battery!");
    const QString notSwitchedOff =
        QStringLiteral("The password given is not the backup password that was switched off");
    const QString cannotCheck =
        QStringLiteral("The record of the switched off backup encryption cannot check");
    QTest::newRow("taken over and set back") << DevicePassword << false << true << false << false
                                             << EX_SUCCESS << true << DevicePassword << QString();
    QTest::newRow("no password to set back")
        << QString() << false << true << false << false << EX_NEED_PASSWORD << false << QString()
        << QStringLiteral("An interrupted extraction left");
    QTest::newRow("not the password switched off: nothing set")
        << typo << false << true << false << true << EX_NEED_PASSWORD << false << QString()
        << notSwitchedOff;
    QTest::newRow("no device to ask") << DevicePassword << false << false << false << false
                                      << EX_FAILED << false << QString() << QString();
    QTest::newRow("encrypted again since") << QString() << true << true << false << false
                                           << EX_SUCCESS << true << DevicePassword << QString();
    QTest::newRow("old record, unconfirmed: nothing set")
        << DevicePassword << false << true << true << false << EX_NEED_PASSWORD << false
        << QString() << cannotCheck;
    QTest::newRow("old record, confirmed: set back")
        << DevicePassword << false << true << true << true << EX_SUCCESS << true << DevicePassword
        << QString();
    QTest::newRow("old record, confirmed: the one given is set")
        << typo << false << true << true << true << EX_SUCCESS << true << typo << QString();
}

void tst_BackupEncryptionOff::leftOffIsTakenOver()
{
    QFETCH(QString, given);
    QFETCH(bool, encryptedAgain);
    QFETCH(bool, connect);
    QFETCH(bool, oldRecord);
    QFETCH(bool, acceptUnchecked);
    QFETCH(EX_RET, expected);
    QFETCH(bool, restoredAfter);
    QFETCH(QString, passwordAfter);
    QFETCH(QString, logged);

    SampleDevice device(Udid, m_tmp->filePath(QStringLiteral("image")),
                        fixture::tinyDevice(DevicePassword));
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    std::atomic<bool> restored {true};
    {
        // An interrupted run: switched off, never set back.
        QVERIFY(device.setFaults({{QStringLiteral("setPassword"), -7}}));
        const auto first = connected();
        QVERIFY(first);
        BackupEncryptionOff interrupted(Udid, restored);
        QCOMPARE(interrupted.switchOff(first.get(), DevicePassword), EX_SUCCESS);
    }
    QVERIFY(BackupEncryptionOff::canCheckLeftOff(Udid));
    const userdb::ExtractionRecord record = userdb::ExtractionRecord::removedPassword(Udid);
    {
        // The record keeps a check of the password, never the password.
        QFile file(record.path());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(!file.readAll().contains(DevicePassword.toUtf8()));
    }
    if (oldRecord) {
        QString error;
        QVERIFY2(record.write(&error), qPrintable(error));
        QVERIFY(!BackupEncryptionOff::canCheckLeftOff(Udid));
    }
    QVERIFY(device.setFaults(QJsonObject()));
    const auto backup = connected();
    QVERIFY(backup);
    if (encryptedAgain)
        QCOMPARE(backup->changePassword(QString(), DevicePassword), int(userdb::DeviceOk));
    const QJsonValue changesBefore =
        device.deviceJson().value(QStringLiteral("backupPasswordChanges"));
    restored.store(true);

    LogCapture log;
    {
        BackupEncryptionOff off(Udid, restored);
        QVERIFY(off.isLeftOff());
        QCOMPARE(off.takeOverLeftOff(connect ? backup.get() : nullptr, given, acceptUnchecked),
                 expected);
        QCOMPARE(off.isSwitchedOff(), expected == EX_SUCCESS && !encryptedAgain);
    }
    QCOMPARE(restored.load(), restoredAfter);
    QVERIFY(device.hasBackupPassword(passwordAfter));
    QCOMPARE(BackupEncryptionOff::isLeftOff(Udid), passwordAfter.isEmpty());
    if (passwordAfter.isEmpty())
        QCOMPARE(device.deviceJson().value(QStringLiteral("backupPasswordChanges")), changesBefore);
    if (!logged.isEmpty())
        QVERIFY2(log.dump().contains(QStringLiteral("|2|") + logged), qPrintable(log.dump()));
    QVERIFY(!log.dump().contains(DevicePassword));
}

void tst_BackupEncryptionOff::recordThatCannotBeWrittenLeavesEncryptionOn()
{
    SampleDevice device(Udid, m_tmp->filePath(QStringLiteral("image")),
                        fixture::tinyDevice(DevicePassword));
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    const auto backup = connected();
    QVERIFY(backup);
    // A state folder below a regular file cannot be made, root or not.
    const QString blocker = m_tmp->filePath(QStringLiteral("blocker"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    qputenv("USERDB_STATE_DIR", QFile::encodeName(blocker + QLatin1String("/state")));

    std::atomic<bool> restored {true};
    {
        BackupEncryptionOff off(Udid, restored);
        QCOMPARE(off.switchOff(backup.get(), DevicePassword), EX_FAILED);
        QVERIFY(!off.isSwitchedOff());
    }
    QVERIFY(device.hasBackupPassword(DevicePassword));
    QVERIFY(restored.load());
}

QTEST_GUILESS_MAIN(tst_BackupEncryptionOff)
#include "tst_backup_encryption_off.moc"
