#include "log_capture.h"
#include "tool_service.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <atomic>
#include <memory>

namespace {

QString childHelper()
{
    return QStandardPaths::findExecutable(QStringLiteral("child_helper"),
                                          {QCoreApplication::applicationDirPath()});
}

int lineIndex(const LogCapture &capture, const QString &text)
{
    const QList<LogCapture::Line> lines = capture.lines();
    for (int i = 0; i < lines.size(); ++i) {
        if (lines.at(i).text == text)
            return i;
    }
    return -1;
}

enum KeepRunning { NoFlag, FlagFalse, FlagTrue };

// Runs the runner on a thread of its own, so that the test can act on the
// running program.
class BackgroundRun
{
public:
    BackgroundRun(ToolService *service, const QStringList &arguments, bool *keepRunning)
        : m_thread(QThread::create([=] {
              m_result.store(service->exeExternalCmd(childHelper(), arguments, -1, keepRunning));
              m_done.store(true);
          }))
    {
        m_thread->start();
    }
    ~BackgroundRun() { m_thread->wait(); }

    bool done() const { return m_done.load(); }
    int result() const { return m_result.load(); }

private:
    Q_DISABLE_COPY(BackgroundRun)
    std::atomic<int> m_result {0};
    std::atomic<bool> m_done {false};
    std::unique_ptr<QThread> m_thread;
};

} // namespace

class tst_ExternalCommand : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void finishedProgramAnswersItsExitCode_data();
    void finishedProgramAnswersItsExitCode();
    void crashAnswersMinusOne_data();
    void crashAnswersMinusOne();
    void unfinishedProgramAnswersMinusTwo_data();
    void unfinishedProgramAnswersMinusTwo();
    void argumentsReachTheProgramUnchanged();
    void keepRunningClearedFromAnotherThreadKills();
    void stopRequestKills();
};

void tst_ExternalCommand::initTestCase()
{
    QVERIFY2(!childHelper().isEmpty(), "child_helper is built beside the test");
}

void tst_ExternalCommand::finishedProgramAnswersItsExitCode_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("keepRunning");
    QTest::addColumn<int>("expected");
    QTest::addColumn<QString>("errorLog");

    QTest::newRow("exit code 0") << QStringList {"exit", "0"} << 10000 << int(NoFlag) << 0
                                 << "unzip elog: ";
    QTest::newRow("exit code 7 without a limit")
        << QStringList {"exit", "7"} << -1 << int(NoFlag) << 7 << "unzip elog: ";
    QTest::newRow("ends at 700 ms in the last poll of a 1000 ms limit")
        << QStringList {"sleep", "700", "exit", "5"} << 1000 << int(NoFlag) << 5 << "unzip elog: ";
    QTest::newRow("keepRunning left true")
        << QStringList {"sleep", "600", "exit", "4"} << -1 << int(FlagTrue) << 4 << "unzip elog: ";
    QTest::newRow("error output is logged as written")
        << QStringList {"stderr", "bad header: 100%s %d", "exit", "2"} << 10000 << int(NoFlag) << 2
        << "unzip elog: bad header: 100%s %d";
}

void tst_ExternalCommand::finishedProgramAnswersItsExitCode()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, timeout);
    QFETCH(int, keepRunning);
    QFETCH(int, expected);
    QFETCH(QString, errorLog);

    LogCapture capture;
    ToolService service;
    bool keep = keepRunning == FlagTrue;
    QCOMPARE(service.exeExternalCmd(childHelper(), arguments, timeout,
                                    keepRunning == NoFlag ? nullptr : &keep),
             expected);
    QVERIFY2(capture.contains("unzipFileDo", 0, errorLog), qPrintable(capture.dump()));
    QCOMPARE(capture.count("unzip timeout."), 0);
    QCOMPARE(capture.count("unzip crash."), 0);
}

void tst_ExternalCommand::crashAnswersMinusOne_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("abort") << "abort";
    QTest::newRow("segmentation fault") << "segv";
}

void tst_ExternalCommand::crashAnswersMinusOne()
{
    QFETCH(QString, how);
    if (how == QLatin1String("abort") && QSysInfo::productType() == QLatin1String("windows"))
        QSKIP("On Windows abort() ends a process with exit code 3, which no parent can tell "
              "from a program that exits with 3");
    LogCapture capture;
    ToolService service;
    QCOMPARE(service.exeExternalCmd(childHelper(), {"stderr", "dying", how}, 10000, nullptr), -1);
    QVERIFY2(capture.contains("MsgService", 2, "unzip crash."), qPrintable(capture.dump()));
    // A crash is answered before the error output would be read.
    QCOMPARE(capture.count("unzip elog: dying"), 0);
}

void tst_ExternalCommand::unfinishedProgramAnswersMinusTwo_data()
{
    QTest::addColumn<bool>("existingProgram");
    QTest::addColumn<int>("timeout");
    QTest::addColumn<int>("keepRunning");

    QTest::newRow("limit reached") << true << 1000 << int(NoFlag);
    QTest::newRow("limit below one poll") << true << 499 << int(NoFlag);
    QTest::newRow("keepRunning false at the first poll") << true << -1 << int(FlagFalse);
    QTest::newRow("program that does not exist, no limit") << false << -1 << int(NoFlag);
    QTest::newRow("program that does not exist, keepRunning true") << false << -1 << int(FlagTrue);
}

void tst_ExternalCommand::unfinishedProgramAnswersMinusTwo()
{
    QFETCH(bool, existingProgram);
    QFETCH(int, timeout);
    QFETCH(int, keepRunning);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString program = existingProgram ? childHelper() : dir.filePath("no-such-program");
    LogCapture capture;
    ToolService service;
    bool keep = keepRunning == FlagTrue;
    QCOMPARE(service.exeExternalCmd(program, {"sleep", "120000"}, timeout,
                                    keepRunning == NoFlag ? nullptr : &keep),
             -2);
    QVERIFY2(capture.contains("MsgService", 2, "unzip timeout."), qPrintable(capture.dump()));
    QCOMPARE(capture.count("unzip crash."), 0);
    const int errorLog = lineIndex(capture, "unzip elog: ");
    QVERIFY2(errorLog >= 0, qPrintable(capture.dump()));
    QVERIFY(errorLog < lineIndex(capture, "unzip timeout."));
}

void tst_ExternalCommand::argumentsReachTheProgramUnchanged()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString planted = dir.filePath("planted");
    const QStringList words {"two words",
                             "$(touch " + planted + ")",
                             "; touch " + planted,
                             "`touch " + planted + "`",
                             "*",
                             "'single'",
                             "\"double\"",
                             "back\\slash",
                             "|",
                             ""};
    LogCapture capture;
    ToolService service;
    QCOMPARE(
        service.exeExternalCmd(childHelper(), QStringList {"echo-args"} + words, 10000, nullptr),
        0);
    QVERIFY2(capture.contains("unzipFileDo", 0, "unzip elog: " + words.join('\n') + '\n'),
             qPrintable(capture.dump()));
    QVERIFY(!QFile::exists(planted));
}

void tst_ExternalCommand::keepRunningClearedFromAnotherThreadKills()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString running = dir.filePath("running");
    LogCapture capture;
    ToolService service;
    // The runner reads the flag atomically; so does the writer here.
    bool keep = true;
    BackgroundRun run(&service, {"touch", running, "sleep", "120000"}, &keep);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(running), 30000);
    __atomic_store_n(&keep, false, __ATOMIC_RELEASE);
    QTRY_VERIFY_WITH_TIMEOUT(run.done(), 30000);
    QCOMPARE(run.result(), -2);
    QVERIFY2(capture.contains("MsgService", 2, "unzip timeout."), qPrintable(capture.dump()));
}

void tst_ExternalCommand::stopRequestKills()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString running = dir.filePath("running");
    LogCapture capture;
    ToolService service;
    BackgroundRun run(&service, {"touch", running, "sleep", "120000"}, nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(running), 30000);
    QVERIFY(service.shutdownService());
    QTRY_VERIFY_WITH_TIMEOUT(run.done(), 60000);
    // Killed on request, which is no crash of the program.
    QCOMPARE(run.result(), -2);
    QVERIFY2(capture.contains("MsgService", 2, "unzip timeout."), qPrintable(capture.dump()));
    QCOMPARE(capture.count("unzip crash."), 0);
}

QTEST_GUILESS_MAIN(tst_ExternalCommand)
#include "tst_external_command.moc"
