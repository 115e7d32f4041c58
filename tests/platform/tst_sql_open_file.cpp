#include "sql_fixture.h"

#include "platform/sql_utils_p.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <sqlite3.h>

// A database read through a file the caller opened: SQLite reads that open
// file and nothing found by name, whatever happens to the name or beside it
// after the open, and a file that holds no database fails without a crash.
class tst_SqlOpenFile : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void readsTheOpenedFile_data();
    void readsTheOpenedFile();
    void aClosedFileDoesNotOpen();

private:
    // A database of rows rows (of 200 bytes, so a sort of them is large) at path.
    static bool makeDatabase(const QString &path, int rows);
    // The row count, or -1 when the query fails.
    static int countRows(sqlite3 *db);
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_SqlOpenFile::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

bool tst_SqlOpenFile::makeDatabase(const QString &path, int rows)
{
    sqlfixture::Db db(path);
    bool ok = db.exec(QStringLiteral("CREATE TABLE Files (fileID TEXT, domain TEXT); BEGIN"));
    for (int i = 0; ok && i < rows; ++i)
        ok = db.run(QStringLiteral("INSERT INTO Files VALUES (?, ?)"),
                    {QString::number(rows - i), QString(200, QLatin1Char('a' + i % 26))});
    return ok && db.exec(QStringLiteral("COMMIT"));
}

int tst_SqlOpenFile::countRows(sqlite3 *db)
{
    // Sorted, so that a sort larger than SQLite's cache runs too.
    sqlite3_stmt *statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT fileID FROM Files ORDER BY domain, fileID", -1, &statement,
                           nullptr)
        != SQLITE_OK) {
        sqlite3_finalize(statement);
        return -1;
    }
    int rows = 0;
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW)
        ++rows;
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE ? rows : -1;
}

void tst_SqlOpenFile::readsTheOpenedFile_data()
{
    QTest::addColumn<QString>("after"); // what happens once the file is open
    QTest::addColumn<int>("rows"); // -1: the query fails

    QTest::newRow("nothing") << QString() << 3000;
    QTest::newRow("another database moved over its name") << QStringLiteral("replace") << 3000;
    QTest::newRow("its name removed") << QStringLiteral("remove") << 3000;
    QTest::newRow("a hot journal of garbage beside it") << QStringLiteral("journal") << 3000;
    QTest::newRow("not a database") << QStringLiteral("garbage") << -1;
}

void tst_SqlOpenFile::readsTheOpenedFile()
{
    QFETCH(QString, after);
    QFETCH(int, rows);

    const QString path = m_dir->filePath(QStringLiteral("Manifest.db"));
    const QString other = m_dir->filePath(QStringLiteral("other.db"));
    QVERIFY(makeDatabase(path, 3000));
    QVERIFY(makeDatabase(other, 2));
    if (after == QLatin1String("garbage")) {
        QFile garbage(path);
        QVERIFY(garbage.open(QIODevice::WriteOnly));
        QVERIFY(garbage.write(QByteArray(64 * 1024, 'x')) > 0);
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    if (after == QLatin1String("replace") || after == QLatin1String("remove")) {
        if (!QFile::remove(path))
            QSKIP("this host keeps the name of an open file");
        if (after == QLatin1String("replace"))
            QVERIFY(QFile::rename(other, path));
    } else if (after == QLatin1String("journal")) {
        QFile journal(path + QLatin1String("-journal"));
        QVERIFY(journal.open(QIODevice::WriteOnly));
        QVERIFY(journal.write(QByteArray(8192, '\x5a')) > 0);
    }
    const QStringList before = QDir(m_dir->path()).entryList(QDir::Files, QDir::Name);

    sqlite3 *db = nullptr;
    const int rc = SqlUtils::openSqliteOnFile(&file, &db);
    const int counted = rc == SQLITE_OK ? countRows(db) : -1;
    sqlite3_close(db);
    QCOMPARE(counted, rows);
    // Nothing is made or changed beside it.
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::Files, QDir::Name), before);
}

void tst_SqlOpenFile::aClosedFileDoesNotOpen()
{
    const QString path = m_dir->filePath(QStringLiteral("Manifest.db"));
    QVERIFY(makeDatabase(path, 2));
    QFile file(path);
    sqlite3 *db = reinterpret_cast<sqlite3 *>(&file);
    QCOMPARE(SqlUtils::openSqliteOnFile(&file, &db), SQLITE_CANTOPEN);
    QCOMPARE(db, static_cast<sqlite3 *>(nullptr));
}

QTEST_GUILESS_MAIN(tst_SqlOpenFile)
#include "tst_sql_open_file.moc"
