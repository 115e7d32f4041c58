#ifndef USERDB_PROCESS_ERROR_MODE_P_H
#define USERDB_PROCESS_ERROR_MODE_P_H

// Not part of the public API: starting a child so that a failure in it
// cannot stop the host with a system error dialog.

#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace userdb {

// Starts program with arguments, opened for reading and writing. Where the
// platform has a process error mode, the child is started under one that
// shows no dialogs, and the host's mode is restored at once.
void startWithoutErrorDialogs(QProcess *process, const QString &program,
                              const QStringList &arguments);

// True when the finished process ended by a crash: a signal on Unix; on
// Windows also an exception status as its exit code (an access violation
// ends a process quietly with 0xC0000005 under the error mode above).
bool endedInCrash(const QProcess &process);

} // namespace userdb

#endif // USERDB_PROCESS_ERROR_MODE_P_H
