#include "platform/usb/socket_transport_p.h"

#include <chrono>
#include <climits>

#include <winsock2.h>

namespace userdb {
namespace usb {

namespace {

using Clock = std::chrono::steady_clock;

int waitFor(SOCKET s, short events, Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    WSAPOLLFD p {s, events, 0};
    const int rc = WSAPoll(&p, 1, left > 0 ? static_cast<int>(qMin<long long>(left, INT_MAX)) : 0);
    if (rc > 0)
        return 1;
    return rc == 0 ? 0 : -1;
}

} // namespace

SocketTransport::SocketTransport(intptr_t socket, bool ownsSocket)
    : m_socket(socket), m_ownsSocket(ownsSocket)
{ }

SocketTransport::~SocketTransport()
{
    if (m_ownsSocket && static_cast<SOCKET>(m_socket) != INVALID_SOCKET)
        closesocket(static_cast<SOCKET>(m_socket));
}

IoStatus SocketTransport::send(const char *data, size_t length, int timeoutMs)
{
    const SOCKET s = static_cast<SOCKET>(m_socket);
    size_t done = 0;
    while (done < length) {
        if (m_interrupted.load())
            return IoStatus::Interrupted;
        const int ready =
            waitFor(s, POLLWRNORM, Clock::now() + std::chrono::milliseconds(timeoutMs));
        if (m_interrupted.load())
            return IoStatus::Interrupted;
        if (ready == 0)
            return IoStatus::Timeout;
        if (ready < 0)
            return IoStatus::Error;
        const int chunk = static_cast<int>(qMin<size_t>(length - done, INT_MAX));
        const int n = ::send(s, data + done, chunk, 0);
        if (n == SOCKET_ERROR) {
            if (WSAGetLastError() == WSAEWOULDBLOCK || WSAGetLastError() == WSAEINTR)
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
    const SOCKET s = static_cast<SOCKET>(m_socket);
    const auto deadline = Clock::now() + std::chrono::milliseconds(qMax(timeoutMs, 0));
    for (;;) {
        if (m_interrupted.load())
            return IoStatus::Interrupted;
        const int ready = waitFor(s, POLLRDNORM, deadline);
        if (m_interrupted.load())
            return IoStatus::Interrupted;
        if (ready == 0)
            return IoStatus::Timeout;
        if (ready < 0)
            return IoStatus::Error;
        const int n = ::recv(s, buffer, static_cast<int>(qMin<size_t>(max, INT_MAX)), 0);
        if (n > 0) {
            *received = static_cast<size_t>(n);
            return IoStatus::Ok;
        }
        if (n == 0)
            return m_interrupted.load() ? IoStatus::Interrupted : IoStatus::Closed;
        const int err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK || err == WSAEINTR)
            continue;
        if (m_interrupted.load())
            return IoStatus::Interrupted;
        return err == WSAECONNRESET ? IoStatus::Closed : IoStatus::Error;
    }
}

void SocketTransport::interrupt()
{
    m_interrupted.store(true);
    shutdownSocket(m_socket);
}

void shutdownSocket(intptr_t socket)
{
    if (static_cast<SOCKET>(socket) != INVALID_SOCKET)
        ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

} // namespace usb
} // namespace userdb
