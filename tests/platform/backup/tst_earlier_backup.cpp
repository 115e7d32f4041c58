#include "platform/backup/earlier_backup_p.h"
#include "platform/backup/manifest_files_p.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <sqlite3.h>

using userdb::EarlierBackup;

namespace {

const char Udid[] = "00008030-0011223344556677";
constexpr qint64 MiB = 1024 * 1024;

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

QByteArray xmlDict(const QByteArray &entries)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict>"
        + entries + "</dict></plist>\n";
}

// An empty Files table and a Properties row of padding bytes, so that the
// manifest is about as large as asked.
bool makeManifest(const QString &path, qint64 padding)
{
    sqlite3 *db = nullptr;
    const QByteArray insert = "INSERT INTO Properties (key, value) VALUES ('padding', zeroblob("
        + QByteArray::number(padding) + "))";
    const bool ok = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK
        && sqlite3_exec(db, userdb::ManifestSchema::CreateTables, nullptr, nullptr, nullptr)
            == SQLITE_OK
        && sqlite3_exec(db, insert.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// A complete, sealed backup of Udid holding no files, as this library
// leaves one.
bool makeEarlierBackup(const QString &folder, qint64 padding, qint64 logBytes)
{
    return QDir().mkpath(folder)
        && writeFile(folder + QLatin1String("/Status.plist"),
                     xmlDict("<key>SnapshotState</key><string>finished</string>"))
        && writeFile(
               folder + QLatin1String("/Info.plist"),
               xmlDict(QByteArray("<key>Target Identifier</key><string>") + Udid + "</string>"))
        && writeFile(folder + QLatin1String("/Manifest.plist"),
                     xmlDict("<key>IsEncrypted</key><false/>"))
        && makeManifest(folder + QLatin1String("/Manifest.db"), padding)
        // Only its size matters here: the bound is checked before the
        // manifest is opened.
        && (logBytes == 0
            || writeFile(folder + QLatin1String("/Manifest.db-wal"), QByteArray(int(logBytes), 0)));
}

} // namespace

class tst_EarlierBackup : public QObject
{
    Q_OBJECT

private slots:
    void manifestBound_data();
    void manifestBound();
    void defaultBoundTakesAnOrdinaryManifest();
};

void tst_EarlierBackup::manifestBound_data()
{
    QTest::addColumn<qint64>("padding");
    QTest::addColumn<qint64>("logBytes");
    QTest::addColumn<qint64>("bound");
    QTest::addColumn<QString>("why");

    QTest::newRow("under the bound") << qint64(MiB) << qint64(0) << 2 * MiB << QString();
    QTest::newRow("over the bound")
        << 3 * MiB << qint64(0) << 2 * MiB
        << QStringLiteral(
               "the earlier backup's Manifest.db is 3 MiB, too large to send back to the device");
    QTest::newRow("the log counts towards it")
        << qint64(MiB) << 2 * MiB << 2 * MiB
        << QStringLiteral(
               "the earlier backup's Manifest.db is 3 MiB, too large to send back to the device");
}

void tst_EarlierBackup::manifestBound()
{
    QFETCH(qint64, padding);
    QFETCH(qint64, logBytes);
    QFETCH(qint64, bound);
    QFETCH(QString, why);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QLatin1String(Udid));
    QVERIFY(makeEarlierBackup(folder, padding, logBytes));

    EarlierBackup earlier(folder, QLatin1String(Udid));
    QString error;
    QVERIFY2(earlier.seal(&error), qPrintable(error));
    earlier.setManifestBound(bound);
    QString reason;
    const bool usable = earlier.isUsable(false, {}, &reason);
    QCOMPARE(reason, why);
    QCOMPARE(usable, why.isEmpty());
    // The bound holds before the walk of the files, for encrypted backups too.
    if (!why.isEmpty()) {
        QVERIFY(writeFile(folder + QLatin1String("/Manifest.plist"),
                          xmlDict("<key>IsEncrypted</key><true/>")));
        QVERIFY(!earlier.isUsable(true, {}, &reason));
        QCOMPARE(reason, why);
    }
}

void tst_EarlierBackup::defaultBoundTakesAnOrdinaryManifest()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QLatin1String(Udid));
    QVERIFY(makeEarlierBackup(folder, 4 * MiB, 0));
    const EarlierBackup earlier(folder, QLatin1String(Udid));
    QString error;
    QVERIFY2(earlier.seal(&error), qPrintable(error));
    QString reason;
    QVERIFY2(earlier.isUsable(false, {}, &reason), qPrintable(reason));
}

QTEST_GUILESS_MAIN(tst_EarlierBackup)
#include "tst_earlier_backup.moc"
