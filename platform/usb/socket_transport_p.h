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

// Keeps a socket blocking while it lives, then puts back the mode it had.
// libimobiledevice 1.3.0 sleeps 100 ms in a TLS handshake each time a read
// finds no answer yet, which on the non-blocking socket libusbmuxd hands
// over happens in every handshake; on a blocking one the read waits for the
// answer instead.
class USERDB_AUTOTEST_EXPORT BlockingSocketScope
{
public:
    explicit BlockingSocketScope(intptr_t socket);
    ~BlockingSocketScope();

private:
    Q_DISABLE_COPY(BlockingSocketScope)
    const intptr_t m_socket;
    const bool m_wasNonBlocking;
};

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
// Makes socket blocking; true when it was not, for makeNonBlocking() to put
// back. Where a socket's mode cannot be read (Windows) it is left alone and
// the answer is false.
bool makeBlocking(intptr_t socket);
void makeNonBlocking(intptr_t socket);

} // namespace SocketSys

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_SOCKET_TRANSPORT_P_H
