#include "platform/usb/socket_transport_p.h"

#include <cerrno>
#include <chrono>
#include <climits>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace userdb {
namespace usb {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for events until the deadline; 1 ready, 0 timed out, -1 failed.
int waitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p {fd, events, 0};
        const int rc =
            ::poll(&p, 1, left > 0 ? static_cast<int>(qMin<long long>(left, INT_MAX)) : 0);
        if (rc > 0)
            return 1;
        if (rc == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

} // namespace

SocketTransport::SocketTransport(intptr_t socket, bool ownsSocket)
    : m_socket(socket), m_ownsSocket(ownsSocket)
{ }

SocketTransport::~SocketTransport()
{
    if (m_ownsSocket && m_socket >= 0)
        ::close(static_cast<int>(m_socket));
}

IoStatus SocketTransport::send(const char *data, size_t length, int timeoutMs)
{
    const int fd = static_cast<int>(m_socket);
    size_t done = 0;
    while (done < length) {
        if (m_interrupted.load())
            return IoStatus::Interrupted;
        const int ready = waitFor(fd, POLLOUT, Clock::now() + std::chrono::milliseconds(timeoutMs));
        if (m_interrupted.load())
            return IoStatus::Interrupted;
        if (ready == 0)
            return IoStatus::Timeout;
        if (ready < 0)
            return IoStatus::Error;
        const ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
                continue;
            return m_interrupted.load() ? IoStatus::Interrupted : IoStatus::Error;
        }
        done += static_cast<size_t>(n);
    }
    return IoStatus::Ok;
}

IoStatus SocketTransport::receive(char *buffer, size_t max, int timeoutMs, size_t *received)
{
    *received = 0;
    const int fd = static_cast<int>(m_socket);
    const auto deadline = Clock::now() + std::chrono::milliseconds(qMax(timeoutMs, 0));
    for (;;) {
        if (m_interrupted.load())
            return IoStatus::Interrupted;
        const int ready = waitFor(fd, POLLIN, deadline);
        if (m_interrupted.load())
            return IoStatus::Interrupted;
        if (ready == 0)
            return IoStatus::Timeout;
        if (ready < 0)
            return IoStatus::Error;
        const ssize_t n = ::recv(fd, buffer, max, 0);
        if (n > 0) {
            *received = static_cast<size_t>(n);
            return IoStatus::Ok;
        }
        if (n == 0)
            return m_interrupted.load() ? IoStatus::Interrupted : IoStatus::Closed;
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)
            continue;
        if (m_interrupted.load())
            return IoStatus::Interrupted;
        return errno == ECONNRESET ? IoStatus::Closed : IoStatus::Error;
    }
}

void SocketTransport::interrupt()
{
    m_interrupted.store(true);
    shutdownSocket(m_socket);
}

void shutdownSocket(intptr_t socket)
{
    if (socket >= 0)
        ::shutdown(static_cast<int>(socket), SHUT_RDWR);
}

} // namespace usb
} // namespace userdb
