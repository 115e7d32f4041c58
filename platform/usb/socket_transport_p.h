#ifndef USERDB_USB_SOCKET_TRANSPORT_P_H
#define USERDB_USB_SOCKET_TRANSPORT_P_H

#include "platform/userdb_global.h"

#include "platform/usb/transport_p.h"

#include <QtCore/qglobal.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace userdb {
namespace usb {

// Plain stream socket I/O: a device connection without TLS, and the socket
// pairs of the tests. interrupt() shuts the socket down, which wakes a
// blocked poll in the other thread; the descriptor itself is closed only
// by the destructor.
class USERDB_AUTOTEST_EXPORT SocketTransport : public Transport
{
public:
    // socket is a file descriptor (a SOCKET on Windows); closed on
    // destruction when ownsSocket.
    SocketTransport(intptr_t socket, bool ownsSocket);
    ~SocketTransport() override;

    IoStatus send(const char *data, size_t length, int timeoutMs) override;
    IoStatus receive(char *buffer, size_t max, int timeoutMs, size_t *received) override;
    void interrupt() override;

private:
    Q_DISABLE_COPY(SocketTransport)
    const intptr_t m_socket;
    const bool m_ownsSocket;
    std::atomic<bool> m_interrupted {false};
};

// Ends both directions of a connected socket without closing it.
void shutdownSocket(intptr_t socket);

// The per-OS primitives under SocketTransport's loops, in
// socket_transport_unix.cpp and socket_transport_win.cpp.
namespace SocketSys {

enum class Wait { Ready, Timeout, Failed };
enum class Direction { Read, Write };
// Why a send or receive moved nothing: try again, the peer reset the
// connection, or anything else.
enum class Fault { Retry, Reset, Other };

bool isValid(intptr_t socket);
void close(intptr_t socket);
// Waits until the socket is ready for direction or the deadline passes;
// an interrupted wait goes on.
Wait waitUntil(intptr_t socket, Direction direction,
               std::chrono::steady_clock::time_point deadline);
// The number of bytes moved, or -1 with fault set; a receive returns 0 when
// the peer closed the connection. A send never raises a signal.
qint64 sendSome(intptr_t socket, const char *data, size_t length, Fault *fault);
qint64 receiveSome(intptr_t socket, char *buffer, size_t max, Fault *fault);

} // namespace SocketSys

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_SOCKET_TRANSPORT_P_H
