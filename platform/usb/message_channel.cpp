#include "platform/usb/message_channel_p.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace userdb {
namespace usb {

namespace {

using Clock = std::chrono::steady_clock;

int msUntil(Clock::time_point t)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 0x7fffffff));
}

void putBe32(char *out, uint32_t v)
{
    out[0] = static_cast<char>((v >> 24) & 0xff);
    out[1] = static_cast<char>((v >> 16) & 0xff);
    out[2] = static_cast<char>((v >> 8) & 0xff);
    out[3] = static_cast<char>(v & 0xff);
}

uint32_t getBe32(const char *in)
{
    const auto *u = reinterpret_cast<const unsigned char *>(in);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

} // namespace

MessageChannel::MessageChannel(Transport *transport, size_t maxMessage, int stallTimeoutMs)
    : m_transport(transport), m_maxMessage(maxMessage), m_stallTimeoutMs(stallTimeoutMs)
{ }

IoStatus MessageChannel::sendMessage(const char *data, size_t length)
{
    if (length > m_maxMessage || length > 0xffffffffu)
        return IoStatus::Oversize;
    char header[4];
    putBe32(header, static_cast<uint32_t>(length));
    // Small messages go out in one write, so a peer sees header and body together.
    if (length <= 64 * 1024) {
        std::vector<char> frame(4 + length);
        std::memcpy(frame.data(), header, 4);
        if (length)
            std::memcpy(frame.data() + 4, data, length);
        const IoStatus st = m_transport->send(frame.data(), frame.size(), m_stallTimeoutMs);
        // The frame may hold a password; it does not outlive the send readable.
        std::fill(frame.begin(), frame.end(), '\0');
        return st;
    }
    const IoStatus st = m_transport->send(header, 4, m_stallTimeoutMs);
    if (st != IoStatus::Ok)
        return st;
    return m_transport->send(data, length, m_stallTimeoutMs);
}

IoStatus MessageChannel::sendRaw(const char *data, size_t length)
{
    return m_transport->send(data, length, m_stallTimeoutMs);
}

IoStatus MessageChannel::readSome(char *buffer, size_t max, size_t *received, int timeoutMs)
{
    if (!m_pending.empty()) {
        const size_t n = std::min(max, m_pending.size());
        std::memcpy(buffer, m_pending.data(), n);
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(n));
        *received = n;
        return IoStatus::Ok;
    }
    return m_transport->receive(buffer, max, timeoutMs, received);
}

IoStatus MessageChannel::receiveExact(char *buffer, size_t length)
{
    size_t done = 0;
    while (done < length) {
        size_t n = 0;
        const IoStatus st = readSome(buffer + done, length - done, &n, m_stallTimeoutMs);
        if (st == IoStatus::Closed)
            return IoStatus::Error; // the stream ended inside a frame
        if (st != IoStatus::Ok)
            return st;
        done += n;
    }
    return IoStatus::Ok;
}

IoStatus MessageChannel::receiveRaw(char *buffer, size_t max, size_t *received, int timeoutMs)
{
    *received = 0;
    if (max == 0)
        return IoStatus::Ok;
    return readSome(buffer, max, received, timeoutMs);
}

IoStatus MessageChannel::receiveMessage(MessageBuffer *out, const Wait &wait)
{
    out->data.reset();
    out->size = 0;

    // The first byte is awaited in slices, so the quiet hint can fire; a
    // one-byte read loses nothing when a slice ends, even over TLS.
    char header[4];
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::milliseconds(std::max(wait.totalMs, 0));
    const bool wantsHint = wait.quietMs > 0 && wait.onQuiet;
    const auto quietAt = start + std::chrono::milliseconds(wait.quietMs);
    bool hinted = false;
    for (;;) {
        const auto sliceEnd = (wantsHint && !hinted) ? std::min(deadline, quietAt) : deadline;
        size_t n = 0;
        const IoStatus st = readSome(header, 1, &n, msUntil(sliceEnd));
        if (st == IoStatus::Ok)
            break;
        if (st != IoStatus::Timeout)
            return st;
        if (Clock::now() >= deadline)
            return IoStatus::Timeout;
        if (wantsHint && !hinted && Clock::now() >= quietAt) {
            hinted = true;
            wait.onQuiet();
        }
    }
    IoStatus st = receiveExact(header + 1, 3);
    if (st != IoStatus::Ok)
        return st;
    const uint32_t length = getBe32(header);
    if (length > m_maxMessage)
        return IoStatus::Oversize;
    if (length == 0)
        return IoStatus::Ok;
    std::unique_ptr<char, FreeDeleter> body(static_cast<char *>(std::malloc(length)));
    if (!body)
        return IoStatus::Oversize;
    st = receiveExact(body.get(), length);
    if (st != IoStatus::Ok)
        return st;
    out->data = std::move(body);
    out->size = length;
    return IoStatus::Ok;
}

void MessageChannel::pushBack(const char *data, size_t length)
{
    m_pending.insert(m_pending.begin(), data, data + length);
}

void MessageChannel::interrupt()
{
    m_transport->interrupt();
}

} // namespace usb
} // namespace userdb
