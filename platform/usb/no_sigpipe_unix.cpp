/*
 * Blocks SIGPIPE on the calling thread while the outermost guard lives, then takes back a signal
 * raised meanwhile and restores the mask as it was.
 */
#include "platform/usb/no_sigpipe_p.h"

#include <cerrno>
#include <csignal>
#include <ctime>

#include <pthread.h>

namespace userdb {
namespace usb {

namespace {

// Guards alive on this thread.
thread_local int guardDepth = 0;

} // namespace

NoSigpipe::NoSigpipe()
{
    // The depth before the increment decides: 0 makes this the outermost guard, which does the
    // work, and 1 or more a nested one.
    m_nested = guardDepth++ > 0;
    if (m_nested)
        return;
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    // A SIGPIPE pending before the guard is not the guard's to swallow, so the destructor leaves
    // it pending.
    m_wasPending = sigismember(&pending, SIGPIPE) == 1;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t old;
    sigemptyset(&old);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    m_wasBlocked = sigismember(&old, SIGPIPE) == 1;
}

NoSigpipe::~NoSigpipe()
{
    --guardDepth;
    if (m_nested)
        return;
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (!m_wasPending) {
        // Takes back a SIGPIPE raised meanwhile, so that unblocking does not
        // deliver it.
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            const timespec none {0, 0};
            // The zero timeout makes this a poll; only an interruption by another signal repeats
            // it.
            while (sigtimedwait(&pipe, nullptr, &none) == -1 && errno == EINTR) {
            }
        }
    }
    if (!m_wasBlocked)
        pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
}

} // namespace usb
} // namespace userdb
