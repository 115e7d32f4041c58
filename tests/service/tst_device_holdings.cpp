// What a device holds decides what the end of its extraction can complete:
// every source (a simulated device's backup, a kept backup folder, an
// encrypted backup decrypted here, the job registry) tells the same.

#include "sample_device_fixture.h"

#include "jobs/userdb_helper.h"
#include "platform/backup/backup_crypto_p.h"
#include "service/user_database_service.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

namespace {

const char Password[] = "holdings-pw";

enum class Source { Backup, BackupFolder, DecryptedHere, Registry };

} // namespace

Q_DECLARE_METATYPE(Source)

class tst_DeviceHoldings : public QObject
{
    Q_OBJECT

private slots:
    void endTellsWhatTheDeviceHolds_data();
    void endTellsWhatTheDeviceHolds();
};

void tst_DeviceHoldings::endTellsWhatTheDeviceHolds_data()
{
    QTest::addColumn<Source>("source");
    QTest::addColumn<int>("notesStores"); // a SampleDeviceOptions::NotesStores
    // Whether Notes is complete at the end; otherwise it is not on the device.
    QTest::addColumn<bool>("notesComplete");

    const int legacy = int(userdb::SampleDeviceOptions::NotesStores::LegacyOnly);
    const int none = int(userdb::SampleDeviceOptions::NotesStores::None);
    const struct
    {
        const char *name;
        Source source;
    } sources[] = {{"backup", Source::Backup},
                   {"backup folder", Source::BackupFolder},
                   {"decrypted here", Source::DecryptedHere},
                   {"registry", Source::Registry}};
    for (const auto &each : sources) {
        QTest::addRow("%s, iOS 9.3 with the legacy notes store alone", each.name)
            << each.source << legacy << true;
        QTest::addRow("%s, no notes at all", each.name) << each.source << none << false;
    }
}

void tst_DeviceHoldings::endTellsWhatTheDeviceHolds()
{
    QFETCH(Source, source);
    QFETCH(int, notesStores);
    QFETCH(bool, notesComplete);
    if (source == Source::DecryptedHere && !userdb::backupcrypto::isAvailable())
        QSKIP("this build cannot decrypt backups");
    QTemporaryDir dir;
    userdb::SampleDeviceOptions options =
        fixture::tinyDevice(source == Source::DecryptedHere ? QLatin1String(Password) : QString());
    options.productVersion = QStringLiteral("9.3.5");
    options.notesStores = userdb::SampleDeviceOptions::NotesStores(notesStores);
    SampleDevice device(fixture::newUdid(), dir.filePath(QStringLiteral("image")), options);
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    const QString out = dir.filePath(QStringLiteral("out"));
    const QString backups = dir.filePath(QStringLiteral("backups"));
    const QStringList notOnDevice =
        notesComplete ? QStringList() : QStringList {QStringLiteral("Notes")};
    LogCapture log;

    if (source == Source::Registry) {
        UserDbHelper *helper = UserDbHelper::instance();
        helper->backupDB(device.udid(), QString(), out, backups, true);
        int result = -1;
        QTRY_VERIFY_WITH_TIMEOUT(helper->isFinished(device.udid(), QStringLiteral("Notes"), result),
                                 60000);
        QCOMPARE(result, int(EX_SUCCESS));
        QCOMPARE(helper->isOnDevice(device.udid(), QStringLiteral("notes")), notesComplete);
        QVERIFY(helper->isOnDevice(device.udid(), QStringLiteral("SMS")));
        QCOMPARE(helper->categoriesNotOnDevice(device.udid()), notOnDevice);
        ExtractionProgress progress;
        QVERIFY(helper->extractionProgress(device.udid(), &progress));
        QCOMPARE(progress.categoriesNotOnDevice, notOnDevice);
        QCOMPARE(progress.completeCategories.contains(QStringLiteral("Notes")), notesComplete);
        QVERIFY(progress.completeCategories.contains(QStringLiteral("SMS")));
        UserDbHelper::release();
    } else {
        UserDatabaseService service(device.udid());
        EX_RET result = EX_FAILED;
        if (source == Source::BackupFolder) {
            QCOMPARE(UserDatabaseService(device.udid()).extractAllDb(QString(), out, backups, true),
                     EX_SUCCESS);
            result =
                service.extractFromBackup(QString(), backups + QLatin1Char('/') + device.udid(),
                                          dir.filePath(QStringLiteral("again")));
        } else {
            if (source == Source::DecryptedHere)
                service.setEncryptedBackups(UserDatabaseService::EncryptedBackups::DecryptOnHost);
            result = service.extractAllDb(source == Source::DecryptedHere ? QLatin1String(Password)
                                                                          : QString(),
                                          out, backups, true);
        }
        QCOMPARE(result, EX_SUCCESS);
        for (const char *category : {"AddressBook", "SMS"}) {
            QVERIFY2(service.checkFinished(QLatin1String(category)), category);
            QVERIFY2(service.isOnDevice(QLatin1String(category)), category);
        }
        QCOMPARE(service.checkFinished(QStringLiteral("Notes")), notesComplete);
        QCOMPARE(service.isOnDevice(QStringLiteral("Notes")), notesComplete);
        QCOMPARE(service.categoriesNotOnDevice(), notOnDevice);
    }
    QCOMPARE(log.contains(QStringLiteral("BAKSER"), 2,
                          QStringLiteral("Notes is not on the device: its backup holds none of "
                                         "NoteStore.sqlite, notes.sqlite")),
             !notesComplete);
}

QTEST_GUILESS_MAIN(tst_DeviceHoldings)
#include "tst_device_holdings.moc"
