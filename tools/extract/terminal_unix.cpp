#include "platform/secret_wipe_p.h"
#include "terminal.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

std::atomic<int> s_interrupts {0};
std::atomic<int> s_firstSignal {0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

// Every signal by which a user or the system asks a program to end; only
// SIGKILL, which cannot be caught, is left to the switch-off record.
const int EndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void onInterrupt(int signal)
{
    int none = 0;
    s_firstSignal.compare_exchange_strong(none, signal);
    s_interrupts.fetch_add(1);
}

void install(int flags)
{
    struct sigaction action
    {
    };
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    for (const int signal : EndingSignals)
        ::sigaction(signal, &action, nullptr);
    // A closed terminal or a reader that went away makes writes fail with
    // EIO or EPIPE; the cancel that follows must not die of them.
    struct sigaction ignore
    {
    };
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

} // namespace

namespace terminal {

bool isInteractive(int fd)
{
    return ::isatty(fd) == 1;
}

int columns(int fd)
{
    winsize size {};
    if (::isatty(fd) != 1 || ::ioctl(fd, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

Secret readSecret(const QString &prompt, QString *secret, bool fromStdin)
{
    int fd = -1;
    bool ownsFd = false;
    if (fromStdin) {
        if (::isatty(0) != 1)
            return Secret::NoTerminal;
        fd = 0;
    } else {
        fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return Secret::NoTerminal;
        ownsFd = true;
    }
    const int promptFd = fromStdin ? 2 : fd;
    termios saved {};
    const bool haveTermios = ::tcgetattr(fd, &saved) == 0;
    if (haveTermios) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    // Counted from before the question, so a Ctrl-C right after it counts.
    const int before = s_interrupts.load();
    install(SA_RESTART);
    const QByteArray text = prompt.toLocal8Bit();
    if (::write(promptFd, text.constData(), size_t(text.size())) < 0) {
        // Nothing to do: the question is asked anyway.
    }
    // Waits in short steps, so a Ctrl-C is seen however the signal and the
    // wait meet.
    std::string line;
    bool canceled = false;
    for (;;) {
        if (s_interrupts.load() != before) {
            canceled = true;
            break;
        }
        pollfd ready {fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n == 1 && c != '\n') {
            line.push_back(c);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    if (haveTermios)
        ::tcsetattr(fd, TCSAFLUSH, &saved);
    if (canceled && ::write(promptFd, "\n", 1) < 0) {
        // The line end only tidies the terminal.
    }
    if (ownsFd)
        ::close(fd);
    *secret = QString::fromLocal8Bit(line.data(), static_cast<int>(line.size()));
    userdb::wipe(&line);
    if (canceled) {
        secret->clear();
        return Secret::Canceled;
    }
    return secret->isEmpty() ? Secret::Empty : Secret::Given;
}

void catchInterrupts()
{
    install(SA_RESTART);
}

int interruptCount()
{
    return s_interrupts.load();
}

QString interruptName()
{
    switch (s_firstSignal.load()) {
    case 0:
        return QString();
    case SIGINT:
        return QStringLiteral("Ctrl-C");
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGHUP:
        return QStringLiteral("SIGHUP (the terminal was closed)");
    case SIGQUIT:
        return QStringLiteral("SIGQUIT");
    }
    return QStringLiteral("a signal");
}

void cancelSettled() { }

} // namespace terminal
