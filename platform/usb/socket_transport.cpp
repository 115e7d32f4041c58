#include "platform/usb/socket_transport_p.h"

namespace userdb {
namespace usb {

using Clock = std::chrono::steady_clock;

SocketTransport::SocketTransport(intptr_t socket, bool ownsSocket)
    : m_socket(socket), m_ownsSocket(ownsSocket)
{ }

SocketTransport::~SocketTransport()
{
    if (m_ownsSocket && SocketSys::isValid(m_socket))
        SocketSys::close(m_socket);
}

IoStatus SocketTransport::send(const char *data, size_t length, int timeoutMs)
{
    size_t done = 0;
    while (done < length) {
        if (m_interrupted.load())
            return IoStatus::Interrupted;
        const SocketSys::Wait ready =
            SocketSys::waitUntil(m_socket, SocketSys::Direction::Write,
                                 Clock::now() + std::chrono::milliseconds(timeoutMs));
        if (m_interrupted.load())
            return IoStatus::Interrupted;
        if (ready == SocketSys::Wait::Timeout)
            return IoStatus::Timeout;
        if (ready == SocketSys::Wait::Failed)
            return IoStatus::Error;
        SocketSys::Fault fault = SocketSys::Fault::Other;
        const qint64 n = SocketSys::sendSome(m_socket, data + done, length - done, &fault);
        if (n < 0) {
            if (fault == SocketSys::Fault::Retry)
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
    const auto deadline = Clock::now() + std::chrono::milliseconds(qMax(timeoutMs, 0));
    for (;;) {
        if (m_interrupted.load())
            return IoStatus::Interrupted;
        const SocketSys::Wait ready =
            SocketSys::waitUntil(m_socket, SocketSys::Direction::Read, deadline);
        if (m_interrupted.load())
            return IoStatus::Interrupted;
        if (ready == SocketSys::Wait::Timeout)
            return IoStatus::Timeout;
        if (ready == SocketSys::Wait::Failed)
            return IoStatus::Error;
        SocketSys::Fault fault = SocketSys::Fault::Other;
        const qint64 n = SocketSys::receiveSome(m_socket, buffer, max, &fault);
        if (n > 0) {
            *received = static_cast<size_t>(n);
            return IoStatus::Ok;
        }
        if (n == 0)
            return m_interrupted.load() ? IoStatus::Interrupted : IoStatus::Closed;
        if (fault == SocketSys::Fault::Retry)
            continue;
        if (m_interrupted.load())
            return IoStatus::Interrupted;
        return fault == SocketSys::Fault::Reset ? IoStatus::Closed : IoStatus::Error;
    }
}

void SocketTransport::interrupt()
{
    m_interrupted.store(true);
    shutdownSocket(m_socket);
}

} // namespace usb
} // namespace userdb
