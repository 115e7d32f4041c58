#ifndef USERDB_EXTRACT_TERMINAL_H
#define USERDB_EXTRACT_TERMINAL_H

#include <QtCore/QString>

// What the program needs of the console, one implementation per OS.
namespace terminal {

bool isInteractive(int fd);
// Asks on the terminal with echo switched off; false when there is no
// terminal to ask on or the user gave nothing.
bool readSecret(const QString &prompt, QString *secret);
// Counts Ctrl-C presses from now on instead of ending the process.
void catchInterrupts();
int interruptCount();

} // namespace terminal

#endif // USERDB_EXTRACT_TERMINAL_H
