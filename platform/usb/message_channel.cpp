#include "platform/usb/message_channel_p.h"

#include "platform/log.h"
#include "platform/secret_wipe_p.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>

namespace userdb {
namespace usb {

namespace {

using Clock = std::chrono::steady_clock;

// How long the rest of a read may stall once its first byte came, when the
// channel has no stall deadline of its own. It is read in one piece, since
// over TLS a read whose wait ends drops what it had taken; a device that
// leaves meanwhile is noticed by the watchdog, so only a device that is
// there and stops inside a message for this long reaches it.
constexpr int RestStallMs = 60 * 60 * 1000;
// The first piece of a message's buffer; it doubles as the bytes arrive.
constexpr size_t InitialBody = 1024 * 1024;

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

MessageChannel::~MessageChannel()
{
    stopWatchdog();
}

void MessageChannel::stopWatchdog()
{
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_closing = true;
    }
    m_stateChanged.notify_all();
    if (m_watchdog.joinable())
        m_watchdog.join();
    m_closing = false;
}

void MessageChannel::watchdog()
{
    const auto liveness = std::chrono::milliseconds(std::max(m_watch.livenessMs, 1));
    std::unique_lock<std::mutex> lock(m_stateMutex);
    while (!m_closing) {
        if (!m_inTransport) {
            m_watchdogIdle = true;
            m_stateChanged.wait(lock, [this] { return m_closing || m_inTransport; });
            m_watchdogIdle = false;
            continue;
        }
        const quint64 call = m_calls;
        if (m_stateChanged.wait_for(lock, liveness, [this, call] {
                return m_closing || !m_inTransport || m_calls != call;
            }))
            continue;
        // One transport call has lasted a whole liveness period.
        lock.unlock();
        const bool alive = m_watch.alive();
        lock.lock();
        if (alive || !m_inTransport || m_calls != call)
            continue;
        m_gone = true;
        m_interrupted = true;
        lock.unlock();
        m_transport->interrupt();
        lock.lock();
    }
}

IoStatus MessageChannel::settled(IoStatus status) const
{
    if (status != IoStatus::Interrupted)
        return status;
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_gone ? IoStatus::Gone : status;
}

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
        const IoStatus st = sendAll(frame.data(), frame.size());
        // The frame may hold a password; it does not outlive the send readable.
        wipe(frame.data(), frame.size());
        return st;
    }
    const IoStatus st = sendAll(header, 4);
    if (st != IoStatus::Ok)
        return st;
    return sendAll(data, length);
}

IoStatus MessageChannel::sendRaw(const char *data, size_t length)
{
    return sendAll(data, length);
}

IoStatus MessageChannel::sendAll(const char *data, size_t length)
{
    // A stop does not hold back sends: the goodbye goes out after one.
    enterTransport(false);
    const IoStatus st = m_transport->send(data, length, m_stallTimeoutMs);
    leaveTransport();
    return settled(st);
}

bool MessageChannel::enterTransport(bool unlessStopped, Clock::time_point endsBy)
{
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        if (unlessStopped && m_stop)
            return false;
        m_inTransport = true;
        m_callEndsBy = endsBy;
        ++m_calls;
        // Calls come by the thousand a second while files stream: only a
        // watchdog waiting for one to start is woken, never one that times
        // a call, which looks again when its period is over.
        if (!m_watchdogIdle)
            return true;
    }
    m_stateChanged.notify_all();
    return true;
}

void MessageChannel::leaveTransport()
{
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_inTransport = false;
        if (!m_stopWaiting)
            return;
    }
    m_stateChanged.notify_all();
}

void MessageChannel::setWatch(LinkWatch watch)
{
    stopWatchdog();
    m_watch = std::move(watch);
    if (m_watch.alive)
        m_watchdog = std::thread([this] { watchdog(); });
}

bool MessageChannel::stopRequested() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return m_stop;
}

bool MessageChannel::isIntact() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return !m_interrupted;
}

void MessageChannel::requestStop(int graceMs)
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    m_stop = true;
    m_stopWaiting = true;
    const auto grace = std::chrono::milliseconds(std::max(graceMs, 0));
    auto until = Clock::now() + grace;
    // A wait for the device's next byte ends by itself at its slice's end;
    // interrupting it instead would cost the connection its goodbye, so it
    // gets its slice and the grace on top, however late a loaded machine
    // runs it.
    if (m_inTransport && m_callEndsBy != Clock::time_point::min())
        until = std::max(until, m_callEndsBy + grace);
    const bool ended =
        !m_inTransport || m_stateChanged.wait_until(lock, until, [this] { return !m_inTransport; });
    m_stopWaiting = false;
    if (ended)
        return;
    m_interrupted = true;
    lock.unlock();
    m_transport->interrupt();
}

IoStatus MessageChannel::awaitByte(char *byte, Clock::time_point deadline, const Wait *hint)
{
    const auto start = Clock::now();
    const bool wantsHint = hint && hint->quietMs > 0 && hint->onQuiet;
    const auto quietAt = start + std::chrono::milliseconds(wantsHint ? hint->quietMs : 0);
    const auto slice = std::chrono::milliseconds(std::max(m_watch.sliceMs, 1));
    const auto liveness = std::chrono::milliseconds(std::max(m_watch.livenessMs, 1));
    bool hinted = false;
    auto lastCheck = start;
    if (!m_pending.empty()) {
        *byte = m_pending.front();
        m_pending.erase(m_pending.begin());
        return IoStatus::Ok;
    }
    for (;;) {
        if (stopRequested())
            return IoStatus::Interrupted;
        auto sliceEnd = std::min(Clock::now() + slice, deadline);
        if (wantsHint && !hinted)
            sliceEnd = std::min(sliceEnd, quietAt);
        size_t n = 0;
        // A one-byte read loses nothing when its wait ends, even over TLS.
        if (!enterTransport(true, sliceEnd))
            return IoStatus::Interrupted;
        const IoStatus st = settled(m_transport->receive(byte, 1, msUntil(sliceEnd), &n));
        leaveTransport();
        if (st == IoStatus::Ok && n == 1)
            return IoStatus::Ok;
        if (st != IoStatus::Timeout && st != IoStatus::Ok)
            return st;
        const auto now = Clock::now();
        if (now >= deadline)
            return IoStatus::Timeout;
        if (wantsHint && !hinted && now >= quietAt) {
            hinted = true;
            hint->onQuiet();
        }
        if (m_watch.alive && now - lastCheck >= liveness) {
            lastCheck = now;
            if (!m_watch.alive())
                return IoStatus::Gone;
        }
    }
}

IoStatus MessageChannel::readSome(char *buffer, size_t max, size_t *received, int timeoutMs)
{
    *received = 0;
    if (!m_pending.empty()) {
        const size_t n = std::min(max, m_pending.size());
        std::memcpy(buffer, m_pending.data(), n);
        m_pending.erase(m_pending.begin(), m_pending.begin() + static_cast<std::ptrdiff_t>(n));
        *received = n;
        return IoStatus::Ok;
    }
    const auto deadline = timeoutMs < 0 ? Clock::time_point::max()
                                        : Clock::now() + std::chrono::milliseconds(timeoutMs);
    IoStatus st = awaitByte(buffer, deadline, nullptr);
    if (st != IoStatus::Ok)
        return st;
    if (max == 1) {
        *received = 1;
        return IoStatus::Ok;
    }
    if (!enterTransport(true))
        return IoStatus::Interrupted;
    // The rest is on its way: the caller never asks for more than that.
    size_t n = 0;
    const int restMs = m_stallTimeoutMs < 0 ? RestStallMs : m_stallTimeoutMs;
    st = settled(m_transport->receive(buffer + 1, max - 1, restMs, &n));
    leaveTransport();
    if (st == IoStatus::Interrupted || st == IoStatus::Gone)
        return st;
    if (st == IoStatus::Timeout && m_stallTimeoutMs < 0) {
        Log("USBDEV", 2,
            "The device sent part of a message, then nothing for %d minutes; the link is given "
            "up",
            RestStallMs / 60000);
        return IoStatus::Error;
    }
    // A failure after the first byte shows on the next read.
    *received = st == IoStatus::Ok ? 1 + n : 1;
    return IoStatus::Ok;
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

    char header[4];
    const auto deadline = wait.totalMs < 0 ? Clock::time_point::max()
                                           : Clock::now() + std::chrono::milliseconds(wait.totalMs);
    IoStatus st = awaitByte(header, deadline, &wait);
    if (st != IoStatus::Ok)
        return st;
    st = receiveExact(header + 1, 3);
    if (st != IoStatus::Ok)
        return st;
    const uint32_t length = getBe32(header);
    if (length > m_maxMessage)
        return IoStatus::Oversize;
    if (length == 0)
        return IoStatus::Ok;
    // The buffer grows with what arrives, so a frame that announces a huge
    // length and then stops costs no more memory than it sent.
    size_t capacity = std::min<size_t>(length, InitialBody);
    std::unique_ptr<char, FreeDeleter> body(static_cast<char *>(std::malloc(capacity)));
    if (!body)
        return IoStatus::Oversize;
    size_t done = 0;
    while (done < length) {
        if (done == capacity) {
            const size_t grown = std::min<size_t>(length, capacity * 2);
            char *bigger = static_cast<char *>(std::realloc(body.get(), grown));
            if (!bigger)
                return IoStatus::Oversize;
            body.release();
            body.reset(bigger);
            capacity = grown;
        }
        st = receiveExact(body.get() + done, capacity - done);
        if (st != IoStatus::Ok)
            return st;
        done = capacity;
    }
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
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_stop = true;
        m_interrupted = true;
    }
    m_transport->interrupt();
}

} // namespace usb
} // namespace userdb
