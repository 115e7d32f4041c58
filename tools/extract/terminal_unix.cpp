#include "terminal.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

std::atomic<int> s_interrupts {0};
static_assert(std::atomic<int>::is_always_lock_free, "used from a signal handler");

extern "C" void onInterrupt(int)
{
    s_interrupts.fetch_add(1);
}

} // namespace

namespace terminal {

bool isInteractive(int fd)
{
    return ::isatty(fd) == 1;
}

bool readSecret(const QString &prompt, QString *secret)
{
    FILE *tty = std::fopen("/dev/tty", "r+");
    if (!tty)
        return false;
    const int fd = ::fileno(tty);
    termios saved {};
    const bool haveTermios = ::tcgetattr(fd, &saved) == 0;
    if (haveTermios) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::fputs(prompt.toLocal8Bit().constData(), tty);
    std::fflush(tty);
    std::string line;
    for (int c = std::fgetc(tty); c != EOF && c != '\n'; c = std::fgetc(tty))
        line.push_back(static_cast<char>(c));
    if (haveTermios)
        ::tcsetattr(fd, TCSAFLUSH, &saved);
    std::fclose(tty);
    *secret = QString::fromLocal8Bit(line.data(), static_cast<int>(line.size()));
    std::fill(line.begin(), line.end(), '\0');
    return !secret->isEmpty();
}

void catchInterrupts()
{
    struct sigaction action
    {
    };
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

int interruptCount()
{
    return s_interrupts.load();
}

} // namespace terminal
