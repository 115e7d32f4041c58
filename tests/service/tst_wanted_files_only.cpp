#include "platform/backup/backup_crypto_p.h"
#include "platform/backup/backup_format_p.h"
#include "receiver/backup_receiver.h"
#include "sample_device_fixture.h"
#include "service/user_database_service.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <algorithm>

Q_DECLARE_METATYPE(EX_RET)

namespace {

const QString Udid = QStringLiteral("00008020-000B1B2C3D4E5F61");
const QString CategoryNames[] = {QStringLiteral("AddressBook"), QStringLiteral("SMS"),
                                 QStringLiteral("Notes")};
const QStringList Records = {QStringLiteral("Info.plist"), QStringLiteral("Manifest.plist"),
                             QStringLiteral("Manifest.db"), QStringLiteral("Status.plist")};

// The contents of the files below dir, in order: what a tree holds whatever
// its files are called.
QList<QByteArray> sortedContents(const QMap<QString, QByteArray> &tree)
{
    QList<QByteArray> contents = tree.values();
    std::sort(contents.begin(), contents.end());
    return contents;
}

// The folders below dir that hold nothing.
QStringList emptyFoldersBelow(const QString &dir)
{
    QStringList empty;
    QDirIterator it(dir, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QDir(path).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden))
            empty.append(path);
    }
    return empty;
}

} // namespace

// Extractions that keep only the wanted files: the output tree is the one a
// whole backup gives, the backup folder holds nothing but those files and
// the backup's records, and it is known not to be a whole backup.
class tst_WantedFilesOnly : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void keepsOnlyWhatItPromises_data();
    void keepsOnlyWhatItPromises();
    void wholeBackupClearsTheMark();

private:
    QScopedPointer<QTemporaryDir> m_tmp;
};

void tst_WantedFilesOnly::init()
{
    m_tmp.reset(new QTemporaryDir);
    QVERIFY(m_tmp->isValid());
    qputenv("USERDB_STATE_DIR", QFile::encodeName(m_tmp->filePath(QStringLiteral("state"))));
}

void tst_WantedFilesOnly::keepsOnlyWhatItPromises_data()
{
    QTest::addColumn<QString>("order");
    QTest::addColumn<bool>("encrypted"); // and decrypted on the host
    QTest::newRow("sorted") << "sorted" << false;
    // The attachments come before the SMS database that names them.
    QTest::newRow("reverse") << "reverse" << false;
    QTest::newRow("shuffle 7") << "shuffle:7" << false;
    QTest::newRow("encrypted") << "sorted" << true;
    QTest::newRow("encrypted, reverse") << "reverse" << true;
}

void tst_WantedFilesOnly::keepsOnlyWhatItPromises()
{
    QFETCH(QString, order);
    QFETCH(bool, encrypted);
    if (encrypted && !userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    const QString password = encrypted ? QStringLiteral("wanted-pw") : QString();
    SampleDevice device(Udid, m_tmp->filePath(QStringLiteral("image")),
                        fixture::tinyDevice(password));
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    fixture::patchDeviceJson(device.imageDir(), {{QStringLiteral("order"), order}});
    const auto how = UserDatabaseService::EncryptedBackups::DecryptOnHost;

    const QString wholeOut = m_tmp->filePath(QStringLiteral("whole/out"));
    const QString wholeBackup = m_tmp->filePath(QStringLiteral("whole/backup"));
    const QString out = m_tmp->filePath(QStringLiteral("wanted/out"));
    const QString backup = m_tmp->filePath(QStringLiteral("wanted/backup"));
    for (const QString &dir : {wholeOut, wholeBackup, out, backup})
        QVERIFY(QDir().mkpath(dir));
    {
        UserDatabaseService whole(Udid);
        whole.setEncryptedBackups(how);
        QVERIFY(!whole.wantedFilesOnly());
        QCOMPARE(whole.extractAllDb(password, wholeOut, wholeBackup, false), EX_SUCCESS);
    }
    UserDatabaseService service(Udid);
    service.setEncryptedBackups(how);
    service.setWantedFilesOnly(true);
    QCOMPARE(service.extractAllDb(password, out, backup, false), EX_SUCCESS);
    for (const QString &category : CategoryNames)
        QVERIFY2(service.checkFinished(category), qPrintable(category));
    QVERIFY(service.unstoredFiles().isEmpty());

    const QMap<QString, QByteArray> tree = fixture::outputTreeOf(out);
    QCOMPARE(tree, fixture::outputTreeOf(wholeOut));
    QCOMPARE(fixture::compareOutputTree(device.rootPath(), out), QString());

    // Beside the records, the backup folder holds exactly the files of the
    // output tree, under their file IDs, and no folder left empty.
    const QString folder = backup + QLatin1Char('/') + Udid;
    QMap<QString, QByteArray> kept = fixture::treeOf(folder);
    QStringList records;
    for (auto it = kept.begin(); it != kept.end();) {
        if (it.key().contains(QLatin1Char('/'))) {
            ++it;
            continue;
        }
        records.append(it.key());
        it = kept.erase(it);
    }
    for (const QString &record : Records)
        QVERIFY2(records.contains(record), qPrintable(record));
    for (const QString &record : qAsConst(records))
        QVERIFY2(Records.contains(record) || record.startsWith(QLatin1String("Manifest.db-"))
                     || record == QLatin1String(".userdb-wanted-files-only.json"),
                 qPrintable(record));
    // An encrypted backup keeps the files as the device sent them, so they
    // are known by their IDs alone.
    AllDBBackupCB wants;
    wants.setOutputDir(m_tmp->filePath(QStringLiteral("wants")));
    QStringList wanted;
    for (const QString &file : fixture::filesBelow(device.rootPath())) {
        const QString devicePath = QLatin1Char('/') + file;
        if (!wants.targetPath(devicePath).isEmpty())
            wanted << userdb::BackupFileName::forDevicePath(devicePath).storagePath();
    }
    wanted.sort();
    QStringList keptNames = kept.keys();
    keptNames.sort();
    QCOMPARE(keptNames, wanted);
    if (!encrypted)
        QCOMPARE(sortedContents(kept), sortedContents(tree));
    QCOMPARE(emptyFoldersBelow(folder), QStringList());
    QVERIFY(fixture::treeOf(wholeBackup + QLatin1Char('/') + Udid).size()
            > kept.size() + records.size());

    QVERIFY(UserDatabaseService::isWantedFilesOnlyBackup(backup, Udid));
    QVERIFY(!UserDatabaseService::isWantedFilesOnlyBackup(wholeBackup, Udid));

    // Written once: an output file and its copy in the backup folder are one
    // file, as a change to one shows in the other.
    if (!encrypted) {
        QFile output(out + QStringLiteral("/SMS/sms.db"));
        QVERIFY(output.open(QIODevice::Append));
        QVERIFY(output.write("x") == 1);
        output.close();
        const QString kept = folder + QLatin1Char('/')
            + userdb::BackupFileName::forDevicePath(
                  QStringLiteral("/var/mobile/Library/SMS/sms.db"))
                  .storagePath();
        QCOMPARE(QFileInfo(kept).size(), output.size());
    }
}

void tst_WantedFilesOnly::wholeBackupClearsTheMark()
{
    SampleDevice device(Udid, m_tmp->filePath(QStringLiteral("image")), fixture::tinyDevice());
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    const QString out = m_tmp->filePath(QStringLiteral("out"));
    const QString backup = m_tmp->filePath(QStringLiteral("backup"));
    QVERIFY(QDir().mkpath(out));
    QVERIFY(QDir().mkpath(backup));
    {
        UserDatabaseService service(Udid);
        service.setWantedFilesOnly(true);
        QCOMPARE(service.extractAllDb(QString(), out, backup, false), EX_SUCCESS);
    }
    QVERIFY(UserDatabaseService::isWantedFilesOnlyBackup(backup, Udid));
    QVERIFY(!fixture::checkBackupHoldsEveryFile(device.rootPath(), backup).isEmpty());

    UserDatabaseService service(Udid);
    // The output tree is reused as it is; the folder stays marked, since no
    // whole backup was made.
    QCOMPARE(service.extractAllDb(QString(), out, backup, false), EX_SUCCESS);
    QVERIFY(service.extractionProgress().reused);
    QVERIFY(UserDatabaseService::isWantedFilesOnlyBackup(backup, Udid));

    QCOMPARE(service.extractAllDb(QString(), out, backup, true), EX_SUCCESS);
    QVERIFY(!UserDatabaseService::isWantedFilesOnlyBackup(backup, Udid));
    QCOMPARE(fixture::checkBackupHoldsEveryFile(device.rootPath(), backup), QString());
    QCOMPARE(fixture::compareOutputTree(device.rootPath(), out), QString());
}

QTEST_GUILESS_MAIN(tst_WantedFilesOnly)
#include "tst_wanted_files_only.moc"
