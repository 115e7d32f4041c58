/*
 * Implements the SocketSys primitives and shutdownSocket() with POSIX calls. The transport waits
 * in waitUntil(), then calls sendSome() or receiveSome(), which pass errno through faultOf() so
 * that its loops know whether to try again. makeBlocking() reports whether makeNonBlocking() has
 * anything to put back.
 */
#include "platform/usb/socket_transport_p.h"

#include <cerrno>
#include <climits>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace userdb {
namespace usb {

namespace {

SocketSys::Fault faultOf(int error)
{
    // Retry covers a signal, and a non-blocking socket that could move nothing after all; the
    // transport then waits again.
    if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK)
        return SocketSys::Fault::Retry;
    return error == ECONNRESET ? SocketSys::Fault::Reset : SocketSys::Fault::Other;
}

} // namespace

bool SocketSys::isValid(intptr_t socket)
{
    return socket >= 0;
}

void SocketSys::close(intptr_t socket)
{
    ::close(static_cast<int>(socket));
}

SocketSys::Wait SocketSys::waitUntil(intptr_t socket, Direction direction,
                                     std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        // Worked out anew on each pass, so that signals do not stretch the wait past the deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd p {static_cast<int>(socket),
                  static_cast<short>(direction == Direction::Read ? POLLIN : POLLOUT), 0};
        // A deadline already passed gives 0, as poll() takes a negative timeout to mean forever;
        // the upper clamp keeps the cast to int in range.
        const int rc =
            ::poll(&p, 1, left > 0 ? static_cast<int>(qMin<long long>(left, INT_MAX)) : 0);
        // Also reached for POLLERR and POLLHUP; the send or recv that follows then reports what
        // happened.
        if (rc > 0)
            return Wait::Ready;
        if (rc == 0)
            return Wait::Timeout;
        if (errno != EINTR)
            return Wait::Failed;
    }
}

qint64 SocketSys::sendSome(intptr_t socket, const char *data, size_t length, Fault *fault)
{
    const ssize_t n = ::send(static_cast<int>(socket), data, length, MSG_NOSIGNAL);
    if (n < 0)
        *fault = faultOf(errno);
    return n;
}

qint64 SocketSys::receiveSome(intptr_t socket, char *buffer, size_t max, Fault *fault)
{
    const ssize_t n = ::recv(static_cast<int>(socket), buffer, max, 0);
    if (n < 0)
        *fault = faultOf(errno);
    return n;
}

bool SocketSys::makeBlocking(intptr_t socket)
{
    const int flags = ::fcntl(static_cast<int>(socket), F_GETFL);
    // True only if the mode was really changed: unreadable flags, an already blocking socket or a
    // failed F_SETFL give false.
    return flags >= 0 && (flags & O_NONBLOCK)
        && ::fcntl(static_cast<int>(socket), F_SETFL, flags & ~O_NONBLOCK) == 0;
}

void SocketSys::makeNonBlocking(intptr_t socket)
{
    // The flags are read afresh so that the other status flags keep their present values.
    const int flags = ::fcntl(static_cast<int>(socket), F_GETFL);
    if (flags >= 0)
        ::fcntl(static_cast<int>(socket), F_SETFL, flags | O_NONBLOCK);
}

void shutdownSocket(intptr_t socket)
{
    if (socket >= 0)
        ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

} // namespace usb
} // namespace userdb
