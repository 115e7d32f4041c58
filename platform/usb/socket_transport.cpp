/*
 * Moves bytes over a stream socket with timeouts, and lets another thread cut a wait short. send()
 * and receive() both loop over awaitReady() and one SocketSys call, so each pass waits for
 * readiness before it moves data. The threads share m_interrupted: interrupt() sets it and shuts
 * the socket down, and the loops consult it to tell that shutdown from a peer's hang-up or a real
 * error.
 */
#include "platform/usb/socket_transport_p.h"

namespace userdb {
namespace usb {

using Clock = std::chrono::steady_clock;

namespace {

// Ok once the socket is ready for direction; otherwise the status the
// calling send or receive ends with.
IoStatus awaitReady(const std::atomic<bool> &interrupted, intptr_t socket,
                    SocketSys::Direction direction, Clock::time_point deadline)
{
    if (interrupted.load())
        return IoStatus::Interrupted;
    const SocketSys::Wait ready = SocketSys::waitUntil(socket, direction, deadline);
    // Checked again because the shutdown in interrupt() also wakes the wait, which can then end as
    // Ready.
    if (interrupted.load())
        return IoStatus::Interrupted;
    if (ready == SocketSys::Wait::Timeout)
        return IoStatus::Timeout;
    return ready == SocketSys::Wait::Failed ? IoStatus::Error : IoStatus::Ok;
}

} // namespace

BlockingSocketScope::BlockingSocketScope(intptr_t socket)
    : m_socket(socket), m_wasNonBlocking(SocketSys::makeBlocking(socket))
{ }

BlockingSocketScope::~BlockingSocketScope()
{
    // A socket that was blocking before the scope began stays blocking.
    if (m_wasNonBlocking)
        SocketSys::makeNonBlocking(m_socket);
}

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
    // Each pass gets a fresh deadline, so timeoutMs limits one stall and not the whole call: with
    // 5000 and three partial sends, the call may last nearly 15 s.
    while (done < length) {
        // A device slow to take what it is sent is waited for, without a
        // deadline when timeoutMs is negative; interrupt() ends the wait.
        const auto deadline = timeoutMs < 0 ? Clock::time_point::max()
                                            : Clock::now() + std::chrono::milliseconds(timeoutMs);
        const IoStatus ready =
            awaitReady(m_interrupted, m_socket, SocketSys::Direction::Write, deadline);
        if (ready != IoStatus::Ok)
            return ready;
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
    // One deadline covers all retries here, unlike in send(). A negative timeoutMs counts as 0,
    // which checks without waiting.
    const auto deadline = Clock::now() + std::chrono::milliseconds(qMax(timeoutMs, 0));
    for (;;) {
        const IoStatus ready =
            awaitReady(m_interrupted, m_socket, SocketSys::Direction::Read, deadline);
        if (ready != IoStatus::Ok)
            return ready;
        SocketSys::Fault fault = SocketSys::Fault::Other;
        const qint64 n = SocketSys::receiveSome(m_socket, buffer, max, &fault);
        if (n > 0) {
            *received = static_cast<size_t>(n);
            return IoStatus::Ok;
        }
        // The end of the stream looks the same whether the peer closed it or interrupt() did; the
        // flag tells them apart.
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
    // The flag must be set first: a thread woken by the shutdown could otherwise find it false and
    // report Closed or Error.
    m_interrupted.store(true);
    shutdownSocket(m_socket);
}

} // namespace usb
} // namespace userdb
