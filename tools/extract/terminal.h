#ifndef USERDB_EXTRACT_TERMINAL_H
#define USERDB_EXTRACT_TERMINAL_H

#include <QtCore/QString>

// What the program needs of the console, one implementation per OS.
namespace terminal {

bool isInteractive(int fd);
// Returns the width of the terminal on fd in columns, or 0 when fd is not a
// terminal or does not say.
int columns(int fd);

enum class Secret {
    Given,
    Empty, // the user pressed Enter alone
    Canceled, // Ctrl-C while asked
    NoTerminal,
};
// Asks with echo switched off: on the program's terminal, or with
// fromStdin on standard input when that is a terminal (the prompt goes to
// standard error then).
Secret readSecret(const QString &prompt, QString *secret, bool fromStdin = false);
// From now on every way the user or the system asks the program to end
// (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT; on Windows also the console's close,
// logoff and shutdown events) is counted instead of ending the process, so
// that the caller can cancel and set the device back first. A write to a
// terminal or pipe that has gone fails instead of ending the process.
void catchInterrupts();
int interruptCount();
// What asked for the first of them ("SIGHUP", "the console was closed");
// empty before any.
QString interruptName();
// Tells a console close, logoff or shutdown handler that waits for the
// cancel that the device is set back and the program may end; does nothing
// where no handler waits.
void cancelSettled();

} // namespace terminal

#endif // USERDB_EXTRACT_TERMINAL_H
