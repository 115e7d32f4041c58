#include "sample_device_fixture.h"
#include "test_files.h"

#include "platform/backup/backup_crypto_p.h"

#include "service/user_database_service.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

Q_DECLARE_METATYPE(UnstoredFile::Cause)

namespace {

const char *const Categories[] = {"AddressBook", "SMS", "Notes"};

QString encryptedSample()
{
    return fixture::realSample(
        QStringLiteral("encrypted-backup/ios-mini-encrypted-backup/00008030-001C195E0A88805E"));
}

QString plainSample()
{
    return fixture::realSample(
        QStringLiteral("encrypted-backup/ios-mini-backup/00008030-001C195E0A88802E"));
}

} // namespace

class tst_BackupExtraction : public QObject
{
    Q_OBJECT

private slots:
    void keptBackupGivesTheSameResults();
    void damagedFilesFailTheExtraction_data();
    void damagedFilesFailTheExtraction();
    void stopBeforeTheStart();
};

void tst_BackupExtraction::keptBackupGivesTheSameResults()
{
    QTemporaryDir dir;
    SampleDevice device(QStringLiteral("kept-backup"), dir.filePath(QStringLiteral("image")),
                        SampleDevice::smallOptions());
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    const QString backups = dir.filePath(QStringLiteral("backups"));
    const QString first = dir.filePath(QStringLiteral("first"));
    {
        UserDatabaseService service(device.udid());
        QCOMPARE(service.extractAllDb(QString(), first, backups, true), EX_SUCCESS);
    }

    UserDatabaseService service(QStringLiteral("no-such-device"));
    const QString second = dir.filePath(QStringLiteral("second"));
    QCOMPARE(service.extractFromBackup(QString(), backups + QStringLiteral("/kept-backup"), second),
             EX_SUCCESS);
    QCOMPARE(fixture::outputTreeOf(second), fixture::outputTreeOf(first));
    for (const char *category : Categories)
        QVERIFY2(service.checkFinished(QLatin1String(category)), category);
    const AttachmentReport report = service.attachmentReport();
    QVERIFY(report.backupEnded);
    QCOMPARE(report.listed, 3);
    QCOMPARE(report.received, 3);
    QVERIFY(report.missing.isEmpty());
}

void tst_BackupExtraction::damagedFilesFailTheExtraction_data()
{
    QTest::addColumn<QString>("file"); // below the sample's folder
    QTest::addColumn<QString>("lost"); // the output file that must not appear
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("plain"); // the plain twin of the encrypted sample
    QTest::addColumn<UnstoredFile::Cause>("cause");
    QTest::addColumn<QString>("sentence"); // the level-2 line, before the reason

    const QString attachment = QStringLiteral("15/15c623b616f5e146bbc68d7cd0b35ec8ccea5383");
    const QString sms = QStringLiteral("3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28");
    QTest::newRow("attachment cut short")
        << attachment << "/SMS/Attachments/7b/42/ORE-MAP-0001/ore-map.png"
        << "do not match the recorded size" << false << UnstoredFile::Cause::NotDecrypted
        << "/var/mobile/Library/SMS/Attachments/7b/42/ORE-MAP-0001/ore-map.png could not be "
           "decrypted: ";
    QTest::newRow("sms.db missing")
        << sms << "/SMS/sms.db"
        << "is missing" << false << UnstoredFile::Cause::AbsentFromBackup
        << "/var/mobile/Library/SMS/sms.db is absent from the backup folder: ";
    QTest::newRow("address book a folder")
        << "31/31bb7ba8914766d4ba40d6dfb6113c8b614be442"
        << "/AddressBook/AddressBook.sqlitedb"
        << "is not a regular file" << false << UnstoredFile::Cause::DamagedInBackup
        << "/var/mobile/Library/AddressBook/AddressBook.sqlitedb is damaged in the backup "
           "folder: ";
    QTest::newRow("sms.db last block damaged")
        << sms << "/SMS/sms.db"
        << "padding is wrong" << false << UnstoredFile::Cause::NotDecrypted
        << "/var/mobile/Library/SMS/sms.db could not be decrypted: ";
    QTest::newRow("plain: sms.db missing")
        << sms << "/SMS/sms.db"
        << "is missing" << true << UnstoredFile::Cause::AbsentFromBackup
        << "/var/mobile/Library/SMS/sms.db is absent from the backup folder: ";
    QTest::newRow("plain: attachment ten times its recorded size")
        << attachment << "/SMS/Attachments/7b/42/ORE-MAP-0001/ore-map.png"
        << "do not match the recorded size" << true << UnstoredFile::Cause::DamagedInBackup
        << "/var/mobile/Library/SMS/Attachments/7b/42/ORE-MAP-0001/ore-map.png is damaged in "
           "the backup folder: ";
}

void tst_BackupExtraction::damagedFilesFailTheExtraction()
{
    QFETCH(QString, file);
    QFETCH(QString, lost);
    QFETCH(QString, message);
    QFETCH(bool, plain);
    QFETCH(UnstoredFile::Cause, cause);
    QFETCH(QString, sentence);
    if (!QFileInfo(encryptedSample()).isDir())
        QSKIP("the shared real samples are not here");
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("backup"));
    QVERIFY(fixture::copyTree(plain ? plainSample() : encryptedSample(), folder));
    const QString damaged = folder + QLatin1Char('/') + file;
    QByteArray bytes = fixture::readAll(damaged);
    QVERIFY(QFile::remove(damaged));
    if (lost.contains(QLatin1String("ore-map"))) {
        QFile cut(damaged);
        const QByteArray changed = plain ? bytes.repeated(10) : bytes.left(bytes.size() - 32);
        QVERIFY(cut.open(QIODevice::WriteOnly) && cut.write(changed) > 0);
    } else if (lost.contains(QLatin1String("AddressBook"))) {
        QVERIFY(QDir().mkdir(damaged));
    } else if (message.contains(QLatin1String("padding"))) {
        bytes[bytes.size() - 1] = char(bytes[bytes.size() - 1] ^ 0x40);
        QVERIFY(fixture::writeFile(damaged, bytes));
    }

    LogCapture log;
    UserDatabaseService service(QStringLiteral("no-such-device"));
    const QString out = dir.filePath(QStringLiteral("out"));
    QCOMPARE(
        service.extractFromBackup(plain ? QString() : QStringLiteral("G0lemine-M5!"), folder, out),
        EX_FAILED);
    const QMap<QString, QByteArray> tree = fixture::outputTreeOf(out);
    QVERIFY(!tree.contains(lost.mid(1)));
    // Everything else still arrives.
    QCOMPARE(tree.size(), 5);
    bool named = false;
    for (const LogCapture::Line &line : log.lines())
        named = named || (line.level == 2 && line.text.contains(message));
    QVERIFY2(named, qPrintable(message));
    QVERIFY(!service.checkFinished(lost.section(QLatin1Char('/'), 1, 1)));
    // Named for what it is, and never blamed on the output folder.
    QCOMPARE(log.countStartingWith(sentence), 1);
    QCOMPARE(log.countStartingWith(QStringLiteral("Can not store")), 0);
    const QVector<UnstoredFile> unstored = service.unstoredFileCauses();
    QCOMPARE(unstored.size(), 1);
    QCOMPARE(unstored.first().devicePath, sentence.section(QLatin1Char(' '), 0, 0));
    QCOMPARE(unstored.first().cause, cause);
    QVERIFY2(unstored.first().reason.contains(message), qPrintable(unstored.first().reason));
    QCOMPARE(service.unstoredFiles(), QStringList({unstored.first().devicePath}));
}

void tst_BackupExtraction::stopBeforeTheStart()
{
    QTemporaryDir dir;
    UserDatabaseService service(QStringLiteral("no-such-device"));
    service.shutdownService();
    QCOMPARE(service.extractFromBackup(QString(), dir.path(), dir.filePath(QStringLiteral("out"))),
             EX_CANCELED);
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("out"))));
}

QTEST_GUILESS_MAIN(tst_BackupExtraction)
#include "tst_backup_extraction.moc"
