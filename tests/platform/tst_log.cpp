/*
 * Checks the logger through what it emits: formatting, long lines, concurrent callers, and which
 * levels userdb::logWanted reports as needed. In-process checks read lines back through a
 * LogCapture that lives as long as its scope. Where the result depends on USERDB_LOG and
 * USERDB_LOG_LEVEL, a test starts its own binary again with TST_LOG_CHILD set and names the one
 * function to run. The child takes that function's early branch and returns, and the parent judges
 * its exit code or the file it wrote.
 */
#include "log_capture.h"
#include "platform/log_p.h"

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <string>

class tst_Log : public QObject
{
    Q_OBJECT

private slots:
    void formatsLikePrintf_data();
    void formatsLikePrintf();
    void longLineIsNotCut();
    void concurrentCallersAreSerialised();
    void environmentChoosesDestinationAndLevel();
    void lineIsWantedWhenSomeoneReadsIt();
};

namespace {

struct Observer : userdb::ThreadLogObserver
{
    int lowest = 0;
    int lines = 0;
    void lineLogged(const char *, int, const char *, bool) override { ++lines; }
    int lowestLevel() const override { return lowest; }
};

} // namespace

void tst_Log::formatsLikePrintf_data()
{
    QTest::addColumn<QString>("expected");
    QTest::newRow("string") << "Check file: /var/mobile/Library/SMS/sms.db";
    // 8589934592 is 2 to the 33rd, so its low 32 bits are zero: an argument cut to int would print
    // as 0 and fail the row.
    QTest::newRow("int and 64-bit") << "Got 123 bytes, quit? 1 of 8589934592";
}

void tst_Log::formatsLikePrintf()
{
    QFETCH(QString, expected);
    LogCapture capture;
    // A printf argument list cannot travel in a data column, so the row's tag picks the call. A
    // tag other than "string" takes the else branch, so a new row needs a branch of its own.
    if (QByteArray(QTest::currentDataTag()) == "string")
        Log("BAKSER", 1, "Check file: %s", "/var/mobile/Library/SMS/sms.db");
    else
        Log("SUERDB", 1, "Got %d bytes, quit? %d of %lld", 123, 1, 8589934592LL);
    QCOMPARE(capture.lines().size(), 1);
    QCOMPARE(capture.lines().first().text, expected);
}

void tst_Log::longLineIsNotCut()
{
    LogCapture capture;
    const std::string big(5000, 'x');
    Log("T", 0, "%s", big.c_str());
    QCOMPARE(capture.lines().first().text.size(), 5000);
}

void tst_Log::concurrentCallersAreSerialised()
{
    LogCapture capture;
    QList<QThread *> threads;
    for (int t = 0; t < 8; ++t) {
        threads.append(QThread::create([t] {
            for (int i = 0; i < 200; ++i)
                Log("T", 1, "thread %d line %d", t, i);
        }));
        threads.last()->start();
    }
    for (QThread *thread : threads) {
        // The wait comes before the delete because destroying a QThread that still runs ends the
        // process.
        QVERIFY(thread->wait(30000));
        delete thread;
    }
    QCOMPARE(capture.lines().size(), 8 * 200);
}

// The destination is read once per process, so it is checked in a child.
void tst_Log::environmentChoosesDestinationAndLevel()
{
    if (qEnvironmentVariableIsSet("TST_LOG_CHILD")) {
        Log("DBSER", 0, "detail line");
        Log("DBSER", 2, "failure line");
        Log("BAKSER", 1, "Check file: %s", "/var/a\nDBSER L2 forged\r");
        return;
    }
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString logFile = dir.filePath("userdb.log");
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // This variable stops the recursion: without it the child would start a child of its own.
    env.insert("TST_LOG_CHILD", "1");
    env.insert("USERDB_LOG", logFile);
    env.insert("USERDB_LOG_LEVEL", "1");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {"environmentChoosesDestinationAndLevel"});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitCode(), 0);
    QFile file(logFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray content = file.readAll();
    QVERIFY2(content.contains("DBSER L2 failure line"), content.constData());
    QVERIFY(!content.contains("detail line"));
    // A line break inside a device path stays inside its own line.
    QVERIFY2(content.contains("Check file: /var/a?DBSER L2 forged?\n"), content.constData());
    // Levels 2 and 1 pass and level 0 does not, which makes two lines; a raw line break from the
    // path would make three.
    QCOMPARE(content.count('\n'), 2);
}

// A sink reads every line, the destination those at its level and above,
// an observer those at its lowest level and above on its own thread.
void tst_Log::lineIsWantedWhenSomeoneReadsIt()
{
    if (qEnvironmentVariableIsSet("TST_LOG_CHILD")) {
        if (userdb::logWanted(0) || !userdb::logWanted(1))
            qFatal("the destination's level is not followed");
        return;
    }
    if (qEnvironmentVariableIsSet("USERDB_LOG"))
        QSKIP("USERDB_LOG is set for this run");
    QVERIFY(!userdb::logWanted(2));
    {
        LogCapture capture;
        QVERIFY(userdb::logWanted(0));
    }
    QVERIFY(!userdb::logWanted(2));
    Observer observer;
    observer.lowest = 2;
    userdb::setThreadLogObserver(&observer);
    // The answers are stored and checked only after the observer is taken off. A failing QVERIFY
    // returns at once and would leave the logger pointing at a local that is gone.
    const bool detail = userdb::logWanted(1);
    const bool failure = userdb::logWanted(2);
    // Starts as true, so a thread that never ran cannot pass for one that was refused.
    bool elsewhere = true;
    QThread *other = QThread::create([&elsewhere] { elsewhere = userdb::logWanted(2); });
    other->start();
    const bool joined = other->wait(30000);
    delete other;
    userdb::setThreadLogObserver(nullptr);
    QVERIFY(joined);
    QVERIFY(!detail);
    QVERIFY(failure);
    QVERIFY(!elsewhere);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TST_LOG_CHILD", "1");
    env.insert("USERDB_LOG", dir.filePath("userdb.log"));
    env.insert("USERDB_LOG_LEVEL", "1");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {"lineIsWantedWhenSomeoneReadsIt"});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitCode(), 0);
}

QTEST_GUILESS_MAIN(tst_Log)
#include "tst_log.moc"
