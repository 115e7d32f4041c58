/*
 * Implements the SocketSys primitives and shutdownSocket() on Winsock. Failures are read from
 * WSAGetLastError() right after the call and sorted by faultOf(), which the transport's loops use
 * to choose between another try and giving up.
 */
#include "platform/usb/socket_transport_p.h"

#include <climits>

#include <winsock2.h>

namespace userdb {
namespace usb {

namespace {

SocketSys::Fault faultOf(int error)
{
    if (error == WSAEWOULDBLOCK || error == WSAEINTR)
        return SocketSys::Fault::Retry;
    return error == WSAECONNRESET ? SocketSys::Fault::Reset : SocketSys::Fault::Other;
}

} // namespace

bool SocketSys::isValid(intptr_t socket)
{
    // SOCKET is unsigned, so a test for >= 0 would accept every value, INVALID_SOCKET included.
    return static_cast<SOCKET>(socket) != INVALID_SOCKET;
}

void SocketSys::close(intptr_t socket)
{
    closesocket(static_cast<SOCKET>(socket));
}

SocketSys::Wait SocketSys::waitUntil(intptr_t socket, Direction direction,
                                     std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    WSAPOLLFD p {static_cast<SOCKET>(socket),
                 static_cast<short>(direction == Direction::Read ? POLLRDNORM : POLLWRNORM), 0};
    // A passed deadline becomes 0, since a negative timeout would make WSAPoll() wait without end.
    // It polls once, and a SOCKET_ERROR counts as Failed.
    const int rc = WSAPoll(&p, 1, left > 0 ? static_cast<int>(qMin<long long>(left, INT_MAX)) : 0);
    if (rc > 0)
        return Wait::Ready;
    return rc == 0 ? Wait::Timeout : Wait::Failed;
}

qint64 SocketSys::sendSome(intptr_t socket, const char *data, size_t length, Fault *fault)
{
    // Winsock takes the length as an int. Of 3 GiB, at most 2147483647 bytes go out in this call;
    // SocketTransport::send() offers the rest on its next pass.
    const int chunk = static_cast<int>(qMin<size_t>(length, INT_MAX));
    const int n = ::send(static_cast<SOCKET>(socket), data, chunk, 0);
    if (n == SOCKET_ERROR) {
        *fault = faultOf(WSAGetLastError());
        return -1;
    }
    return n;
}

qint64 SocketSys::receiveSome(intptr_t socket, char *buffer, size_t max, Fault *fault)
{
    const int n = ::recv(static_cast<SOCKET>(socket), buffer,
                         static_cast<int>(qMin<size_t>(max, INT_MAX)), 0);
    if (n == SOCKET_ERROR) {
        *fault = faultOf(WSAGetLastError());
        return -1;
    }
    return n;
}

bool SocketSys::makeBlocking(intptr_t)
{
    // Reporting no change means that ~BlockingSocketScope() does not call makeNonBlocking() here.
    return false;
}

void SocketSys::makeNonBlocking(intptr_t socket)
{
    u_long on = 1;
    ioctlsocket(static_cast<SOCKET>(socket), FIONBIO, &on);
}

void shutdownSocket(intptr_t socket)
{
    if (static_cast<SOCKET>(socket) != INVALID_SOCKET)
        ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
}

} // namespace usb
} // namespace userdb
