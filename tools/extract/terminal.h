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
// Counts Ctrl-C presses from now on instead of ending the process.
void catchInterrupts();
int interruptCount();

} // namespace terminal

#endif // USERDB_EXTRACT_TERMINAL_H
