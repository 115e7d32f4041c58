#include "service/user_database_service.h"
#include "service/user_database_service_p.h"

#include "platform/log.h"
#include "service/process_error_mode_p.h"

#include <QtCore/QByteArray>
#include <QtCore/QProcess>

#include <climits>

namespace {

const int PollMs = 500;
// How long a program killed on a stop request may take to go.
const int KillWaitMs = 30000;

enum RunAnswer { RunCrashed = -1, RunUnfinished = -2 };

// keepRunning belongs to the caller, who clears it from another thread. An
// atomic read sees the change at the next poll and is no data race on this
// side; the caller's store has to be atomic as well.
bool readsFalse(const bool *flag)
{
#if defined(__GNUC__) || defined(__clang__)
    return !__atomic_load_n(flag, __ATOMIC_ACQUIRE);
#else
    // MSVC gives volatile reads acquire semantics.
    return !*static_cast<const volatile bool *>(flag);
#endif
}

// A program still running when the runner returns is killed and reaped, so
// it neither outlives the call nor is left a zombie.
class KillOnReturn
{
public:
    explicit KillOnReturn(QProcess *process) : m_process(process) { }
    ~KillOnReturn()
    {
        if (m_process->state() != QProcess::NotRunning) {
            m_process->kill();
            m_process->waitForFinished(KillWaitMs);
        }
    }

private:
    Q_DISABLE_COPY(KillOnReturn)
    QProcess *m_process;
};

} // namespace

int UserDatabaseService::exeExternalCmd(const QString &program, const QStringList &arguments,
                                        int timeout, bool *keepRunning)
{
    QProcess process;
    KillOnReturn killOnReturn(&process);
    // The argument list goes to the program as it is; no shell sees it.
    userdb::startWithoutErrorDialogs(&process, program, arguments);

    int polls = timeout < 0 ? INT_MAX : timeout / PollMs;
    bool finished = false;
    bool killed = false;
    // A kill on request ends the program abnormally; that is our doing, not
    // a crash, so a killed program is judged by its status before the kill.
    QProcess::ExitStatus statusBeforeKill = QProcess::NormalExit;
    while (polls > 0) {
        --polls;
        if (process.waitForFinished(PollMs)) {
            finished = true;
            break;
        }
        // Not started (or gone without a trace): every further wait would
        // return at once, so there is nothing left to poll for.
        if (process.state() == QProcess::NotRunning)
            break;
        if (keepRunning && readsFalse(keepRunning)) {
            statusBeforeKill = process.exitStatus();
            killed = true;
            process.kill();
            break;
        }
        if (d->m_bQuit.load()) {
            statusBeforeKill = process.exitStatus();
            killed = true;
            process.kill();
            process.waitForFinished(KillWaitMs);
            break;
        }
    }

    const bool crashed =
        killed ? statusBeforeKill == QProcess::CrashExit : userdb::endedInCrash(process);
    if (crashed) {
        Log("MsgService", 2, "unzip crash.");
        return RunCrashed;
    }
    // A Windows child ends its lines in CRLF; the log keeps LF only.
    const QByteArray errorOutput = process.readAllStandardError().replace("\r\n", "\n");
    Log("unzipFileDo", 0, "unzip elog: %s", errorOutput.constData());
    if (finished)
        return process.exitCode();
    Log("MsgService", 2, "unzip timeout.");
    return RunUnfinished;
}
