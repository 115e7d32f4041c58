#include "service/process_error_mode_p.h"

namespace userdb {

// No error dialogs to suppress here: a crashing child just ends.
void startWithoutErrorDialogs(QProcess *process, const QString &program,
                              const QStringList &arguments)
{
    process->start(program, arguments, QIODevice::ReadWrite);
}

bool endedInCrash(const QProcess &process)
{
    return process.exitStatus() == QProcess::CrashExit;
}

} // namespace userdb
