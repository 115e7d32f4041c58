#include "receiver/backup_receiver.h"
#include "sample_device_fixture.h"

#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using fixture::RegisteredDevice;

namespace {

const QString notesContainer =
    QStringLiteral("/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes/");

// Backs the image up into a fresh receiver below dir, told the device's
// version as an extraction tells it.
struct Extraction
{
    AllDBBackupCB receiver;
    QString out;

    bool run(const QString &image, const QString &dir, const QString &version)
    {
        RegisteredDevice device(image);
        DeviceBackupService service;
        if (service.connect(device.utf8().constData(), false) != 0)
            return false;
        out = dir + QLatin1String("/out");
        receiver.setOutputDir(out);
        receiver.onBackupStart(version);
        return service.startBackup(dir + QLatin1String("/backup"), &receiver) == 0;
    }
};

} // namespace

// A generated device backed up into the real receiver: every wanted file is
// copied into the output tree and every category completes, whatever order
// the files come in.
class tst_SimulatedExtraction : public QObject
{
    Q_OBJECT

private slots:
    void everyOrderCompletes_data();
    void everyOrderCompletes();
    void notesOfEachVersion_data();
    void notesOfEachVersion();
    void missingAttachmentsAreNamed();
};

void tst_SimulatedExtraction::everyOrderCompletes_data()
{
    QTest::addColumn<QString>("order");
    QTest::newRow("sorted") << "sorted";
    // Attachments arrive before sms.db: the receiver must subtract them.
    QTest::newRow("reverse") << "reverse";
    QTest::newRow("shuffle 11") << "shuffle:11";
    QTest::newRow("shuffle 12345") << "shuffle:12345";
    QTest::newRow("shuffle 7") << "shuffle:7";
}

void tst_SimulatedExtraction::everyOrderCompletes()
{
    QFETCH(QString, order);
    QTemporaryDir tmp;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")));
    fixture::patchDeviceJson(image, {{QStringLiteral("order"), order}});
    Extraction extraction;
    QVERIFY(extraction.run(image, tmp.path(), fixture::smallDevice().productVersion));

    // Complete before the end of the backup: everything listed has arrived,
    // the rows only in sms.db-wal included.
    for (const char *category : {"AddressBook", "SMS", "Notes"})
        QVERIFY2(extraction.receiver.isCategoryFinished(QLatin1String(category)), category);
    const AttachmentReport report = extraction.receiver.attachmentReport();
    QVERIFY(report.listed > 0);
    QCOMPARE(report.received, report.listed);

    // Every file of the SMS folder (database, log, attachments, stickers) is
    // copied as it is.
    const QMap<QString, QByteArray> sms =
        fixture::deviceFiles(image, QStringLiteral("/var/mobile/Library/SMS/"));
    QVERIFY(sms.contains(QStringLiteral("/var/mobile/Library/SMS/sms.db-wal")));
    for (auto it = sms.cbegin(); it != sms.cend(); ++it) {
        QFile copy(extraction.out + QStringLiteral("/SMS/")
                   + it.key().mid(QStringLiteral("/var/mobile/Library/SMS/").size()));
        QVERIFY2(copy.open(QIODevice::ReadOnly), qPrintable(copy.fileName()));
        QVERIFY(copy.readAll() == it.value());
    }
    for (const char *db :
         {"/AddressBook/AddressBook.sqlitedb", "/AddressBook/AddressBookImages.sqlitedb",
          "/Notes/notes.sqlite", "/Notes/NoteStore.sqlite", "/Notes/NoteStore.sqlite-wal"})
        QVERIFY2(QFileInfo(extraction.out + QLatin1String(db)).size() > 0, db);
}

void tst_SimulatedExtraction::notesOfEachVersion_data()
{
    QTest::addColumn<QString>("imageVersion"); // what the image is generated as
    QTest::addColumn<QString>("told"); // the version the receiver is told
    QTest::addColumn<QString>("removed"); // "legacy" or "modern": that store is taken off
    QTest::addColumn<bool>("beforeEnd"); // Notes complete once every file is in
    QTest::addColumn<bool>("atEnd"); // and once the backup has ended

    QTest::newRow("modern with a legacy store") << "17.5.1"
                                                << "17.5.1"
                                                << "" << true << true;
    QTest::newRow("modern store alone") << "17.5.1"
                                        << "17.5.1"
                                        << "legacy" << true << true;
    QTest::newRow("modern, version unknown") << "14.3"
                                             << ""
                                             << "" << true << true;
    // While the backup runs the version decides; at its end the manifest
    // shows no modern store, and the legacy one the device holds completes
    // the notes.
    QTest::newRow("modern without its store") << "17.5.1"
                                              << "17.5.1"
                                              << "modern" << false << true;
    QTest::newRow("legacy device") << "8.4.1"
                                   << "8.4.1"
                                   << "" << true << true;
    QTest::newRow("legacy, version unknown") << "8.4.1"
                                             << ""
                                             << "" << false << true;
}

// Notes complete with the store the device actually uses: while the backup
// runs NoteStore.sqlite from iOS 9 on, notes.sqlite before; at its end the
// one the backup holds.
void tst_SimulatedExtraction::notesOfEachVersion()
{
    QFETCH(QString, imageVersion);
    QFETCH(QString, told);
    QFETCH(QString, removed);
    QFETCH(bool, beforeEnd);
    QFETCH(bool, atEnd);
    QTemporaryDir tmp;
    userdb::SampleDeviceOptions options = fixture::smallDevice();
    options.productVersion = imageVersion;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")), options);
    const QString container = image + QLatin1String("/root") + notesContainer;
    const bool modern = QFileInfo::exists(container + QLatin1String("NoteStore.sqlite"));
    QCOMPARE(modern, imageVersion.section(QLatin1Char('.'), 0, 0).toInt() >= 9);
    const QString legacy = image + QLatin1String("/root/var/mobile/Library/Notes/notes.sqlite");
    if (removed == QLatin1String("modern"))
        QVERIFY(QDir(container).removeRecursively());
    if (removed == QLatin1String("legacy"))
        QVERIFY(QFile::remove(legacy));
    // In reverse order the legacy store comes first: on a modern device it
    // must not complete the notes on its own.
    fixture::patchDeviceJson(image, {{QStringLiteral("order"), QStringLiteral("reverse")}});

    Extraction extraction;
    QVERIFY(extraction.run(image, tmp.path(), told));
    QCOMPARE(extraction.receiver.isCategoryFinished(QStringLiteral("Notes")), beforeEnd);
    extraction.receiver.onBackupEnd();
    QCOMPARE(extraction.receiver.isCategoryFinished(QStringLiteral("Notes")), atEnd);

    QStringList expected;
    if (removed != QLatin1String("legacy"))
        expected << QStringLiteral("notes.sqlite");
    if (modern && removed != QLatin1String("modern"))
        expected << QStringLiteral("NoteStore.sqlite") << QStringLiteral("NoteStore.sqlite-shm")
                 << QStringLiteral("NoteStore.sqlite-wal");
    expected.sort();
    QStringList got = QDir(extraction.out + QLatin1String("/Notes")).entryList(QDir::Files);
    got.sort();
    QCOMPARE(got, expected);
}

// Attachments the messages list but the device does not hold: SMS stays
// incomplete, and the end of the backup names them.
void tst_SimulatedExtraction::missingAttachmentsAreNamed()
{
    QTemporaryDir tmp;
    userdb::SampleDeviceOptions options = fixture::smallDevice();
    options.attachments = 20;
    options.missingAttachmentsPercent = 25;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")), options);
    Extraction extraction;
    QVERIFY(extraction.run(image, tmp.path(), options.productVersion));
    extraction.receiver.onBackupEnd();

    const AttachmentReport report = extraction.receiver.attachmentReport();
    QVERIFY(report.backupEnded);
    QCOMPARE(report.missing.size(), report.listed / 4);
    QCOMPARE(report.received, report.listed - report.missing.size());
    for (const QString &path : report.missing) {
        QVERIFY2(path.startsWith(QLatin1String("/var/mobile/Library/SMS/")), qPrintable(path));
        QVERIFY2(!QFileInfo::exists(image + QLatin1String("/root") + path), qPrintable(path));
    }
    QVERIFY(!extraction.receiver.isCategoryFinished(QStringLiteral("SMS")));
    QVERIFY(extraction.receiver.isCategoryFinished(QStringLiteral("AddressBook")));
}

QTEST_GUILESS_MAIN(tst_SimulatedExtraction)
#include "tst_simulated_extraction.moc"
