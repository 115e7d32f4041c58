#ifndef USERDB_TESTS_PSEUDO_TERMINAL_H
#define USERDB_TESTS_PSEUDO_TERMINAL_H

#include <QtCore/QByteArray>
#include <QtCore/QProcessEnvironment>
#include <QtCore/QStringList>

#include <QtCore/QList>
#include <QtCore/QPair>

// Runs program with arguments on a pseudo-terminal of the given width as
// its standard input, output and error, and collects everything it writes
// there. Each answer is typed once the output so far holds its prompt, in
// their order; an empty answer closes the terminal instead, as a closed
// window does, and the output stops there. exitCode is -1 when it did not end by itself within
// timeoutMs.
struct TerminalRun
{
    int exitCode = -1;
    QByteArray output;
};
using TerminalAnswers = QList<QPair<QByteArray, QByteArray>>;
TerminalRun runOnTerminal(const QString &program, const QStringList &arguments,
                          const QProcessEnvironment &environment, int columns, int timeoutMs,
                          const TerminalAnswers &answers = TerminalAnswers());

#endif // USERDB_TESTS_PSEUDO_TERMINAL_H
