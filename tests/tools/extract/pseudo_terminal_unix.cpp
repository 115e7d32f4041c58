#include "pseudo_terminal.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

TerminalRun runOnTerminal(const QString &program, const QStringList &arguments,
                          const QProcessEnvironment &environment, int columns, int timeoutMs,
                          const TerminalAnswers &answers)
{
    // Everything the child needs is prepared before the fork.
    std::vector<QByteArray> args {QFile::encodeName(program)};
    for (const QString &a : arguments)
        args.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<QByteArray> env;
    for (const QString &entry : environment.toStringList())
        env.push_back(entry.toLocal8Bit());
    std::vector<char *> envp;
    for (QByteArray &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    TerminalRun run;
    winsize size {};
    size.ws_row = 24;
    size.ws_col = static_cast<unsigned short>(columns);
    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0)
        return run;
    if (pid == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    QElapsedTimer timer;
    timer.start();
    char buffer[4096];
    int answered = 0;
    int searchFrom = 0;
    bool hungUp = false;
    for (;;) {
        if (answered < answers.size()) {
            const int at = run.output.indexOf(answers[answered].first, searchFrom);
            if (at >= 0) {
                const QByteArray &typed = answers[answered].second;
                if (typed.isEmpty()) {
                    // The window closes: the kernel hangs the terminal up.
                    ::close(master);
                    hungUp = true;
                    break;
                }
                if (::write(master, typed.constData(), size_t(typed.size())) < 0)
                    break;
                searchFrom = at + answers[answered].first.size();
                ++answered;
            }
        }
        pollfd fd {master, POLLIN, 0};
        const int ready = ::poll(&fd, 1, 100);
        if (ready > 0) {
            const ssize_t n = ::read(master, buffer, sizeof buffer);
            if (n > 0) {
                run.output.append(buffer, int(n));
                continue;
            }
            // EIO: the child closed its side of the terminal.
            break;
        }
        if (ready < 0 && errno != EINTR)
            break;
        if (timer.elapsed() > timeoutMs) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    int status = 0;
    if (hungUp) {
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (timer.elapsed() > timeoutMs) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                break;
            }
            ::usleep(20000);
        }
    } else {
        ::waitpid(pid, &status, 0);
        ::close(master);
    }
    if (WIFEXITED(status) && timer.elapsed() <= timeoutMs)
        run.exitCode = WEXITSTATUS(status);
    return run;
}
