#include "sql_fixture.h"

#include "platform/sql_utils_p.h"

#include <QtCore/QRandomGenerator>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

// The quick check a database passes before it counts: a whole one (with
// rows only in its -wal too) passes, and one cut short, empty, or of other
// bytes fails with a reason, never a crash.
class tst_SqlQuickCheck : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void damagedDatabasesFail_data();
    void damagedDatabasesFail();
    void rowsInTheLogArePartOfIt();
    void uncheckableIsNotDamaged();

private:
    // A database of several pages at path.
    static bool makeDatabase(const QString &path);
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_SqlQuickCheck::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

bool tst_SqlQuickCheck::makeDatabase(const QString &path)
{
    sqlfixture::Db db(path);
    bool ok = db.exec(QStringLiteral("CREATE TABLE message (id INTEGER PRIMARY KEY, text TEXT); "
                                     "CREATE INDEX message_text ON message(text); BEGIN"));
    for (int i = 0; ok && i < 400; ++i)
        ok = db.run(QStringLiteral("INSERT INTO message (text) VALUES (?)"),
                    {QString(100, QLatin1Char('a' + i % 26)) + QString::number(i)});
    return ok && db.exec(QStringLiteral("COMMIT"));
}

void tst_SqlQuickCheck::damagedDatabasesFail_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("named");

    QTest::newRow("whole") << QString() << QString();
    QTest::newRow("cut in half") << QStringLiteral("half") << QString();
    QTest::newRow("header only") << QStringLiteral("header") << QStringLiteral("cut short");
    QTest::newRow("empty") << QStringLiteral("empty") << QStringLiteral("is empty");
    QTest::newRow("random bytes") << QStringLiteral("random")
                                  << QStringLiteral("not an SQLite database");
    QTest::newRow("random pages after the first") << QStringLiteral("pages") << QString();
}

void tst_SqlQuickCheck::damagedDatabasesFail()
{
    QFETCH(QString, damage);
    QFETCH(QString, named);

    const QString path = m_dir->filePath(QStringLiteral("sms.db"));
    QVERIFY(makeDatabase(path));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    QVERIFY(bytes.size() > 16 * 4096);
    QByteArray random(bytes.size(), Qt::Uninitialized);
    QRandomGenerator generator(25);
    for (char &c : random)
        c = char(generator.bounded(256));
    if (damage == QLatin1String("half"))
        bytes.truncate(bytes.size() / 2);
    else if (damage == QLatin1String("header"))
        bytes.truncate(100);
    else if (damage == QLatin1String("empty"))
        bytes.clear();
    else if (damage == QLatin1String("random"))
        bytes = random;
    else if (damage == QLatin1String("pages"))
        bytes = bytes.left(4096) + random.mid(4096);
    QVERIFY(file.resize(0));
    QVERIFY(file.seek(0));
    QCOMPARE(file.write(bytes), qint64(bytes.size()));
    file.close();

    QString error;
    const bool passed = SqlUtils::quickCheck(path, &error);
    QVERIFY2(passed == damage.isEmpty(), qPrintable(error));
    if (!named.isEmpty())
        QVERIFY2(error.contains(named), qPrintable(error));
    if (!passed)
        QVERIFY(!error.isEmpty());
    // The check changes nothing beside the file.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files), QStringList {QStringLiteral("sms.db")});
}

void tst_SqlQuickCheck::rowsInTheLogArePartOfIt()
{
    const QString path = m_dir->filePath(QStringLiteral("notes.db"));
    const QString copy = m_dir->filePath(QStringLiteral("copy"));
    QVERIFY(QDir().mkpath(copy));
    {
        sqlfixture::Db db(path);
        QVERIFY(db.exec(QStringLiteral("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                                       "CREATE TABLE note (body TEXT)")));
        QVERIFY(db.exec(QStringLiteral("INSERT INTO note VALUES ('only in the log')")));
        // Copied while open, as a device's store is: the log is not folded in.
        for (const char *suffix : {"", "-wal"})
            QVERIFY(QFile::copy(path + QLatin1String(suffix),
                                copy + QLatin1String("/notes.db") + QLatin1String(suffix)));
    }
    QString error;
    QVERIFY2(SqlUtils::quickCheck(copy + QLatin1String("/notes.db"), &error), qPrintable(error));
    // Checked with its log, and still no -shm beside it.
    QCOMPARE(QDir(copy).entryList(QDir::Files),
             (QStringList {QStringLiteral("notes.db"), QStringLiteral("notes.db-wal")}));

    bool notChecked = true;
    QVERIFY(SqlUtils::quickCheck(copy + QLatin1String("/notes.db"), &error, &notChecked));
    QVERIFY(!notChecked);
}

// A database with a log is checked on a private copy; when this computer
// cannot make one (here its temporary folder is a file, which fails for
// root too), the check fails without blaming the file.
void tst_SqlQuickCheck::uncheckableIsNotDamaged()
{
    const QString path = m_dir->filePath(QStringLiteral("notes.db"));
    {
        sqlfixture::Db db(path);
        QVERIFY(db.exec(QStringLiteral("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                                       "CREATE TABLE note (body TEXT)")));
        QVERIFY(db.exec(QStringLiteral("INSERT INTO note VALUES ('only in the log')")));
        QVERIFY(QFile::copy(path, path + QLatin1String(".copy")));
        QVERIFY(QFile::copy(path + QLatin1String("-wal"), path + QLatin1String(".copy-wal")));
    }
    const QString notAFolder = m_dir->filePath(QStringLiteral("tmp-is-a-file"));
    QVERIFY(QFile(notAFolder).open(QIODevice::WriteOnly));
    // Each system's name for the temporary folder.
    const char *const names[] = {"TMPDIR", "TMP", "TEMP"};
    QByteArray earlier[3];
    for (int i = 0; i < 3; ++i) {
        earlier[i] = qgetenv(names[i]);
        qputenv(names[i], QFile::encodeName(notAFolder));
    }
    QString error;
    bool notChecked = false;
    const bool passed = SqlUtils::quickCheck(path + QLatin1String(".copy"), &error, &notChecked);
    for (int i = 0; i < 3; ++i) {
        if (earlier[i].isNull())
            qunsetenv(names[i]);
        else
            qputenv(names[i], earlier[i]);
    }
    QVERIFY(!passed);
    QVERIFY2(notChecked, qPrintable(error));
}

QTEST_GUILESS_MAIN(tst_SqlQuickCheck)
#include "tst_sql_quick_check.moc"
