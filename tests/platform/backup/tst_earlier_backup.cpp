#include "platform/backup/backup_format_p.h"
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

// Lists files (domain, relative path) as regular files in the manifest of
// the backup in folder, fileIdUpper giving their IDs in upper case.
bool listFiles(const QString &folder, const QVector<QPair<QString, QString>> &files,
               bool fileIdUpper)
{
    sqlite3 *db = nullptr;
    const QByteArray path = QFile::encodeName(folder + QLatin1String("/Manifest.db"));
    bool ok = sqlite3_open(path.constData(), &db) == SQLITE_OK;
    for (const auto &file : files) {
        sqlite3_stmt *insert = nullptr;
        QString id = userdb::BackupFormat::fileId(file.first, file.second);
        if (fileIdUpper)
            id = id.toUpper();
        const QByteArray fields[] = {id.toUtf8(), file.first.toUtf8(), file.second.toUtf8()};
        ok = ok
            && sqlite3_prepare_v2(db, userdb::ManifestSchema::InsertRegularFile, -1, &insert,
                                  nullptr)
                == SQLITE_OK;
        for (int i = 0; ok && i < 3; ++i)
            ok = sqlite3_bind_text(insert, i + 1, fields[i].constData(), fields[i].size(),
                                   SQLITE_TRANSIENT)
                == SQLITE_OK;
        ok = ok && sqlite3_bind_zeroblob(insert, 4, 16) == SQLITE_OK
            && sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_finalize(insert);
    }
    sqlite3_close(db);
    return ok;
}

// Where the backup in folder keeps the file of domain and relativePath.
QString storedPath(const QString &folder, const QString &domain, const QString &relativePath)
{
    return folder + QLatin1Char('/')
        + userdb::BackupFormat::storagePath(userdb::BackupFormat::fileId(domain, relativePath));
}

} // namespace

class tst_EarlierBackup : public QObject
{
    Q_OBJECT

private slots:
    void manifestBound_data();
    void manifestBound();
    void defaultBoundTakesAnOrdinaryManifest();
    void listedFilesMustBeStored_data();
    void listedFilesMustBeStored();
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

// How the stored copy of the second of two listed files is left.
enum class Stored {
    File,
    Missing,
    MissingButMayLack,
    LinkToFile,
    Folder,
    InAnotherBucket,
    InLinkedBucket,
    NameInUpperCase,
    ListedInUpperCase,
};
Q_DECLARE_METATYPE(Stored)

void tst_EarlierBackup::listedFilesMustBeStored_data()
{
    QTest::addColumn<Stored>("stored");
    QTest::addColumn<bool>("usable");

    QTest::newRow("stored") << Stored::File << true;
    QTest::newRow("missing") << Stored::Missing << false;
    QTest::newRow("missing, and the extraction does without it")
        << Stored::MissingButMayLack << true;
    QTest::newRow("a link to a file in its place") << Stored::LinkToFile << false;
    QTest::newRow("a folder in its place") << Stored::Folder << false;
    QTest::newRow("in a bucket not its own") << Stored::InAnotherBucket << false;
    QTest::newRow("its bucket a link to a folder holding it") << Stored::InLinkedBucket << false;
    QTest::newRow("stored under its ID in upper case") << Stored::NameInUpperCase << false;
    QTest::newRow("listed with its ID in upper case") << Stored::ListedInUpperCase << true;
}

void tst_EarlierBackup::listedFilesMustBeStored()
{
    QFETCH(Stored, stored);
    QFETCH(bool, usable);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString folder = dir.filePath(QLatin1String(Udid));
    QVERIFY(makeEarlierBackup(folder, 0, 0));
    const QString domain = QStringLiteral("HomeDomain");
    const QString kept = QStringLiteral("Library/SMS/sms.db");
    const QString other = QStringLiteral("Library/Notes/notes.sqlite");
    QVERIFY(
        listFiles(folder, {{domain, kept}, {domain, other}}, stored == Stored::ListedInUpperCase));

    const auto store = [](const QString &path) {
        return QDir().mkpath(QFileInfo(path).absolutePath()) && writeFile(path, "bytes");
    };
    QVERIFY(store(storedPath(folder, domain, kept)));
    const QString path = storedPath(folder, domain, other);
    const QString bucket = QFileInfo(path).absolutePath();
    const QString name = QFileInfo(path).fileName();
    const QString outside = dir.filePath(QStringLiteral("outside"));
    switch (stored) {
    case Stored::File:
    case Stored::ListedInUpperCase:
        QVERIFY(store(path));
        break;
    case Stored::Missing:
    case Stored::MissingButMayLack:
        break;
    case Stored::LinkToFile:
#ifdef Q_OS_WIN
        // QFile::link() makes a shortcut there: a regular file of its own.
        QSKIP("Wine makes shortcuts, not links");
#endif
        QVERIFY(store(outside + QLatin1String("/file")));
        QVERIFY(QDir().mkpath(bucket));
        QVERIFY(QFile::link(outside + QLatin1String("/file"), path));
        break;
    case Stored::Folder:
        QVERIFY(QDir().mkpath(path));
        break;
    case Stored::InAnotherBucket: {
        const QString another =
            name.startsWith(QLatin1String("00")) ? QStringLiteral("01") : QStringLiteral("00");
        QVERIFY(store(folder + QLatin1Char('/') + another + QLatin1Char('/') + name));
        break;
    }
    case Stored::InLinkedBucket:
        QVERIFY(store(outside + QLatin1Char('/') + name));
        QVERIFY(QFile::link(outside, bucket));
        break;
    case Stored::NameInUpperCase:
        QVERIFY(store(bucket + QLatin1Char('/') + name.toUpper()));
        break;
    }

    EarlierBackup earlier(folder, QLatin1String(Udid));
    QString error;
    QVERIFY2(earlier.seal(&error), qPrintable(error));
    // Asked about what is missing only, and then only for the extraction's
    // own reasons.
    QStringList asked;
    const auto mayLack = [&](const QString &devicePath) {
        asked.append(devicePath);
        return stored == Stored::MissingButMayLack;
    };
    QString reason;
    QCOMPARE(earlier.isUsable(false, mayLack, &reason), usable);
    const QString otherPath = QStringLiteral("/var/mobile/") + other;
    const bool present = stored == Stored::File || stored == Stored::ListedInUpperCase;
    QCOMPARE(asked, present ? QStringList() : QStringList {otherPath});
    if (!usable)
        QCOMPARE(reason, QStringLiteral("the earlier backup lacks ") + otherPath);
}

QTEST_GUILESS_MAIN(tst_EarlierBackup)
#include "tst_earlier_backup.moc"
