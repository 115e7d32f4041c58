#include "log_capture.h"
#include "sample_device_fixture.h"
#include "test_files.h"

#include "service/user_database_service.h"

#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <cstring>

Q_DECLARE_METATYPE(UnstoredFile::Cause)

// A category database that does not open never makes its extraction a
// success, whichever source it came from, and is named as damaged.
class tst_DamagedDatabases : public QObject
{
    Q_OBJECT

private slots:
    void damagedDatabaseFailsTheExtraction_data();
    void damagedDatabaseFailsTheExtraction();
};

namespace {

// Returns bytes damaged as damage says: cut in half, emptied, or replaced
// by as many random bytes.
QByteArray damaged(const QByteArray &bytes, const QString &damage)
{
    if (damage == QLatin1String("half"))
        return bytes.left(bytes.size() / 2);
    if (damage == QLatin1String("empty"))
        return QByteArray();
    QByteArray random(bytes.size(), Qt::Uninitialized);
    QRandomGenerator generator(25);
    for (char &c : random)
        c = char(generator.bounded(256));
    return random;
}

bool damageFile(const QString &path, const QString &damage)
{
    const QByteArray bytes = fixture::readAll(path);
    return !bytes.isEmpty() && QFile::remove(path)
        && fixture::writeFile(path, damaged(bytes, damage));
}

} // namespace

void tst_DamagedDatabases::damagedDatabaseFailsTheExtraction_data()
{
    QTest::addColumn<bool>("fromFolder"); // a backup folder, else the device
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<QString>("damage");
    // A backup folder records each file's size: a file of another size is
    // damaged in the folder before it is a damaged database.
    QTest::addColumn<UnstoredFile::Cause>("cause");

    const QString sms = QStringLiteral("Library/SMS/sms.db");
    const QString addressBook = QStringLiteral("Library/AddressBook/AddressBook.sqlitedb");
    for (const bool fromFolder : {false, true}) {
        const char *source = fromFolder ? "backup folder" : "device";
        for (const char *damage : {"half", "empty", "random"}) {
            const bool resized = fromFolder && std::strcmp(damage, "random") != 0;
            QTest::addRow("%s: sms.db %s", source, damage)
                << fromFolder << QStringLiteral("HomeDomain") << sms << QString::fromLatin1(damage)
                << (resized ? UnstoredFile::Cause::DamagedInBackup
                            : UnstoredFile::Cause::DamagedDatabase);
        }
        QTest::addRow("%s: address book random", source)
            << fromFolder << QStringLiteral("HomeDomain") << addressBook << QStringLiteral("random")
            << UnstoredFile::Cause::DamagedDatabase;
    }
}

void tst_DamagedDatabases::damagedDatabaseFailsTheExtraction()
{
    QFETCH(bool, fromFolder);
    QFETCH(QString, domain);
    QFETCH(QString, relativePath);
    QFETCH(QString, damage);
    QFETCH(UnstoredFile::Cause, cause);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString image =
        fixture::makeImage(dir.filePath(QStringLiteral("image")), fixture::tinyDevice());
    const QString devicePath = QStringLiteral("/var/mobile/") + relativePath;
    const QString category = relativePath.section(QLatin1Char('/'), 1, 1);
    const QString out = dir.filePath(QStringLiteral("out"));
    fixture::RegisteredDevice device(image);
    LogCapture log;
    EX_RET result;
    QVector<UnstoredFile> unstored;
    bool finished = true;
    if (!fromFolder) {
        QVERIFY(damageFile(image + QStringLiteral("/root") + devicePath, damage));
        UserDatabaseService service(device.udid());
        result =
            service.extractAllDb(QString(), out, dir.filePath(QStringLiteral("backups")), false);
        unstored = service.unstoredFileCauses();
        finished = service.checkFinished(category);
    } else {
        // A whole backup made by the device, then its stored file damaged.
        const QString backups = dir.filePath(QStringLiteral("backups"));
        {
            UserDatabaseService service(device.udid());
            QCOMPARE(service.extractAllDb(QString(), dir.filePath(QStringLiteral("first")), backups,
                                          true),
                     EX_SUCCESS);
        }
        const QString folder = backups + QLatin1Char('/') + device.udid();
        const QString id = fixture::fileId(domain, relativePath);
        QVERIFY(damageFile(folder + QLatin1Char('/') + id.left(2) + QLatin1Char('/') + id, damage));
        UserDatabaseService service(QStringLiteral("no-such-device"));
        result = service.extractFromBackup(QString(), folder, out);
        unstored = service.unstoredFileCauses();
        finished = service.checkFinished(category);
    }

    QCOMPARE(result, EX_FAILED);
    QVERIFY(!finished);
    QCOMPARE(unstored.size(), 1);
    QCOMPARE(unstored.first().devicePath, devicePath);
    QCOMPARE(unstored.first().cause, cause);
    if (cause == UnstoredFile::Cause::DamagedDatabase) {
        QVERIFY2(unstored.first().reason.startsWith(
                     QStringLiteral("not a readable SQLite database: the file ")),
                 qPrintable(unstored.first().reason));
        // The last level-2 line, what a host shows, names the file.
        QString last;
        for (const LogCapture::Line &line : log.lines()) {
            if (line.level == 2)
                last = line.text;
        }
        QCOMPARE(last,
                 devicePath
                     + QStringLiteral(" is damaged: it is not a readable SQLite "
                                      "database"));
    }
}

QTEST_GUILESS_MAIN(tst_DamagedDatabases)
#include "tst_damaged_databases.moc"
