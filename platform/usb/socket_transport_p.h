#ifndef USERDB_USB_SOCKET_TRANSPORT_P_H
#define USERDB_USB_SOCKET_TRANSPORT_P_H

#include "platform/usb/transport_p.h"

#include <QtCore/qglobal.h>

#include <atomic>
#include <cstdint>

namespace userdb {
namespace usb {

// Plain stream socket I/O: a device connection without TLS, and the socket
// pairs of the tests. interrupt() shuts the socket down, which wakes a
// blocked poll in the other thread; the descriptor itself is closed only
// by the destructor.
class SocketTransport : public Transport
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

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_SOCKET_TRANSPORT_P_H
