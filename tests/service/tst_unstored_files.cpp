#include "jobs/userdb_helper.h"
#include "sample_device_fixture.h"
#include "scratch_mount.h"
#include "service/user_database_service.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

Q_DECLARE_METATYPE(EX_RET)

namespace {

const QString Udid = QStringLiteral("00008020-000A1B2C3D4E5FAA");
const QString SmsFolder = QStringLiteral("/var/mobile/Library/SMS/");

// Device paths of the image's files below a device folder, sorted.
QStringList deviceFilesBelow(const SampleDevice &device, const QString &folder)
{
    QStringList paths;
    for (const QString &file : fixture::filesBelow(device.rootPath() + folder))
        paths.append(folder + file);
    return paths;
}

// Makes the first SMS attachment of the image size bytes long; answers its
// device path.
QString growAttachment(const SampleDevice &device, qint64 size)
{
    const QStringList attachments = deviceFilesBelow(device, SmsFolder + "Attachments/");
    if (attachments.isEmpty())
        return QString();
    QFile file(device.rootPath() + attachments.first());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || file.write(QByteArray(int(size), 'v')) != size)
        return QString();
    return attachments.first();
}

} // namespace

// A file that cannot be written into the output tree fails the extraction
// once the backup has ended, is named with its reason, and keeps its
// category from being complete; everything else still arrives.
class tst_UnstoredFiles : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void outputFault_data();
    void outputFault();
    void registryNamesTheFiles();

private:
    QScopedPointer<QTemporaryDir> m_tmp;
    QString m_out;
    QString m_backup;
};

void tst_UnstoredFiles::init()
{
    m_tmp.reset(new QTemporaryDir);
    QVERIFY(m_tmp->isValid());
    m_out = m_tmp->filePath(QStringLiteral("out"));
    m_backup = m_tmp->filePath(QStringLiteral("backup"));
    QVERIFY(QDir().mkpath(m_backup));
}

void tst_UnstoredFiles::outputFault_data()
{
    QTest::addColumn<QString>("fault");
    // What the log line ends with: the cause.
    QTest::addColumn<QString>("reason");
    QTest::newRow("disk full") << "full"
                               << ": No space left on device$";
    // A folder that cannot be made has no error text of its own.
    QTest::newRow("remounted read-only mid-run")
        << "read-only"
        << "(: Read-only file system|: cannot create the folder .*)$";
}

void tst_UnstoredFiles::outputFault()
{
    QFETCH(QString, fault);
    QFETCH(QString, reason);
    SampleDevice device(Udid, m_tmp->filePath(QStringLiteral("image")),
                        SampleDevice::smallOptions());
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    const QString big = growAttachment(device, 2 * 1024 * 1024);
    QVERIFY(!big.isEmpty());
    ScratchMount mount(m_out, 1024);
    if (!mount.isMounted())
        QSKIP(qPrintable("needs a small tmpfs for the output: " + mount.why()));

    // The files arrive sorted by device path: the address book and the
    // notes before the SMS folder.
    QStringList expected {big};
    std::atomic<bool> remounted {false};
    LogCapture log([&](const LogCapture::Line &line) {
        if (fault == QLatin1String("read-only") && !remounted.load()
            && line.text.startsWith(QStringLiteral("Check file: ") + SmsFolder))
            remounted.store(mount.remountReadOnly());
    });
    if (fault == QLatin1String("read-only"))
        expected = deviceFilesBelow(device, SmsFolder);

    UserDatabaseService service(Udid);
    QVERIFY(service.startService());
    QCOMPARE(service.extractAllDb(QString(), m_out, m_backup, false), EX_FAILED);
    if (fault == QLatin1String("read-only"))
        QVERIFY(remounted.load());

    QStringList unstored = service.unstoredFiles();
    unstored.sort();
    QCOMPARE(unstored, expected);
    for (const QString &path : expected) {
        bool named = false;
        for (const LogCapture::Line &line : log.lines()) {
            named = named
                || (line.level == 2
                    && line.text.startsWith("Can not store " + path + " in the output folder: ")
                    && line.text.contains(QRegularExpression(reason)));
        }
        QVERIFY2(named, qPrintable(path + '\n' + log.dump()));
    }
    QVERIFY(log.contains(
        QStringLiteral("DBSER"), 2,
        QStringLiteral("%1 files could not be stored in the output folder").arg(expected.size())));
    QVERIFY(!service.checkFinished(QStringLiteral("SMS")));
    // The backup went on: the other categories arrived whole.
    QVERIFY(service.checkFinished(QStringLiteral("AddressBook")));
    QVERIFY(service.checkFinished(QStringLiteral("Notes")));
    QCOMPARE(fixture::checkBackupHoldsEveryFile(device.rootPath(), m_backup), QString());
    for (const char *db : {"/AddressBook/AddressBook.sqlitedb",
                           "/AddressBook/AddressBookImages.sqlitedb", "/Notes/notes.sqlite"})
        QVERIFY2(QFileInfo(m_out + QLatin1String(db)).size() > 0, db);
}

// The registry hands a host the list once the job has ended.
void tst_UnstoredFiles::registryNamesTheFiles()
{
    SampleDevice device(Udid, m_tmp->filePath(QStringLiteral("image")),
                        SampleDevice::smallOptions());
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    // A folder where the SMS database should go fails the copy for root too.
    QVERIFY(QDir().mkpath(m_out + QStringLiteral("/SMS/sms.db")));

    UserDbHelper *registry = UserDbHelper::instance();
    QVERIFY(registry->unstoredFiles(Udid).isEmpty());
    registry->backupDB(Udid, QString(), m_out, m_backup, false);
    int result = -1;
    QTRY_VERIFY_WITH_TIMEOUT(registry->isFinished(Udid, QStringLiteral("SMS"), result), 60000);
    QCOMPARE(result, int(EX_FAILED));
    QCOMPARE(registry->unstoredFiles(Udid), QStringList {SmsFolder + QStringLiteral("sms.db")});

    // Output with a file missing is never reused: the same request again
    // backs up anew once the way is clear.
    QVERIFY(QDir(m_out + QStringLiteral("/SMS/sms.db")).removeRecursively());
    LogCapture log;
    registry->backupDB(Udid, QString(), m_out, m_backup, false);
    QTRY_VERIFY_WITH_TIMEOUT(registry->isFinished(Udid, QStringLiteral("SMS"), result), 60000);
    QCOMPARE(result, int(EX_SUCCESS));
    QVERIFY2(!log.dump().contains(QStringLiteral("so use it")), qPrintable(log.dump()));
    QVERIFY(registry->unstoredFiles(Udid).isEmpty());
    QVERIFY(QFileInfo(m_out + QStringLiteral("/SMS/sms.db")).isFile());
    UserDbHelper::release();
}

QTEST_GUILESS_MAIN(tst_UnstoredFiles)
#include "tst_unstored_files.moc"
