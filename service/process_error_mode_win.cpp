#include "service/process_error_mode_p.h"

#include <QtCore/qt_windows.h>

namespace userdb {

void startWithoutErrorDialogs(QProcess *process, const QString &program,
                              const QStringList &arguments)
{
    // The child inherits the error mode in effect while it is created. The
    // mode is process-wide, so it is changed only around the start.
    const UINT quiet = SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOALIGNMENTFAULTEXCEPT
        | SEM_NOOPENFILEERRORBOX;
    const UINT previous = SetErrorMode(quiet);
    process->start(program, arguments, QIODevice::ReadWrite);
    SetErrorMode(previous);
}

bool endedInCrash(const QProcess &process)
{
    if (process.exitStatus() == QProcess::CrashExit)
        return true;
    // NTSTATUS error codes carry both top bits.
    return (quint32(process.exitCode()) & 0xC0000000u) == 0xC0000000u;
}

} // namespace userdb
