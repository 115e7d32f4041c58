#ifndef USERDB_USB_MESSAGE_CHANNEL_P_H
#define USERDB_USB_MESSAGE_CHANNEL_P_H

#include "platform/userdb_global.h"

#include "platform/usb/transport_p.h"

#include <QtCore/qglobal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace userdb {
namespace usb {

struct FreeDeleter
{
    void operator()(char *p) const { std::free(p); }
};

// A received message in memory from std::malloc, as DeviceService hands it on.
struct MessageBuffer
{
    std::unique_ptr<char, FreeDeleter> data;
    size_t size = 0;
};

// A wait without a deadline: it lasts as long as the link is alive.
constexpr int NoDeadline = -1;

// How long to wait for a message to begin (NoDeadline: as long as the link
// lives). onQuiet runs once when nothing has arrived for quietMs (0: never),
// for a hint to the user.
struct Wait
{
    int totalMs = 0;
    int quietMs = 0;
    std::function<void()> onQuiet;
};

// How a channel watches a quiet link. While it waits for the device's next
// byte it wakes every sliceMs to see whether a stop was asked for, and after
// every livenessMs of silence it asks alive() whether the device is still
// there (no alive: the link is trusted until it closes). A read in the
// middle of a message, or a send, that lasts livenessMs is checked the same
// way from a thread of the channel's own, which interrupts it when the
// device is gone; so alive() may be called from that thread.
struct LinkWatch
{
    int sliceMs = 200;
    int livenessMs = 15000;
    std::function<bool()> alive;
};

// Framed messages (a big-endian 32-bit length, then the bytes) and raw
// bytes over a transport. Reads are exact: a length or a body split across
// reads is put together, and a stall inside a frame is waited out until the
// stall deadline (by default none) rather than skipped.
//
// Every read first waits for one byte in slices, which loses nothing even
// over TLS; only then does it read the rest, which the caller knows is
// coming, in one piece (over TLS a read whose wait ends drops what it had
// taken). So a stop asked for while the device is quiet ends the read
// without touching the connection, which stays usable for a goodbye; only a
// stop that finds a read in the middle of bytes, or a send the device does
// not take, shuts the transport down, and so does a device that leaves
// meanwhile (see LinkWatch).
class USERDB_AUTOTEST_EXPORT MessageChannel
{
public:
    // Large enough for the final move of a device with millions of files;
    // memory grows with the bytes that actually arrive, never with the
    // length a frame announces.
    static constexpr size_t DefaultMaxMessage = 1024u * 1024u * 1024u;
    static constexpr int DefaultStallTimeoutMs = NoDeadline;

    explicit MessageChannel(Transport *transport, size_t maxMessage = DefaultMaxMessage,
                            int stallTimeoutMs = DefaultStallTimeoutMs);
    ~MessageChannel();

    // Before the first read.
    void setWatch(LinkWatch watch);
    // Any thread: ends the current and every later read with Interrupted.
    // A read waiting for the device's next byte ends within a slice, and
    // the stop waits for that (plus graceMs) rather than interrupt it; a
    // read or a send still inside the transport after graceMs (bytes on
    // their way, or a device that does not take what is sent) is
    // interrupted there. Later sends still go out, for a goodbye.
    void requestStop(int graceMs);
    // No stop had to interrupt the transport: the connection can still
    // carry a message.
    bool isIntact() const;

    IoStatus sendMessage(const char *data, size_t length);
    IoStatus sendRaw(const char *data, size_t length);

    // One whole message. A length above the cap returns Oversize without
    // allocating; the stream cannot be used after that.
    IoStatus receiveMessage(MessageBuffer *out, const Wait &wait);
    // Between 1 and max raw bytes, waiting up to timeoutMs for the first.
    IoStatus receiveRaw(char *buffer, size_t max, size_t *received, int timeoutMs);
    // Exactly length raw bytes, each stall bounded by the stall deadline
    // (none: waited out while the device is there).
    IoStatus receiveExact(char *buffer, size_t length);

    // Bytes a caller read ahead of what it consumed; the next read sees them
    // first.
    void pushBack(const char *data, size_t length);

    // Interrupts the transport at once.
    void interrupt();
    size_t maxMessage() const { return m_maxMessage; }
    int stallTimeoutMs() const { return m_stallTimeoutMs; }

private:
    Q_DISABLE_COPY(MessageChannel)
    using Clock = std::chrono::steady_clock;
    IoStatus readSome(char *buffer, size_t max, size_t *received, int timeoutMs);
    IoStatus sendAll(const char *data, size_t length);
    // Around every transport call, so that a stop and the watchdog know
    // whether one is under way; false (nothing entered) when unlessStopped
    // and a stop came. endsBy: when the call ends by itself (a wait for the
    // next byte), so a stop lets it end there rather than interrupt it.
    bool enterTransport(bool unlessStopped, Clock::time_point endsBy = Clock::time_point::min());
    void leaveTransport();
    // Interrupts a transport call that outlasts a liveness period on a
    // device that is gone.
    void watchdog();
    void stopWatchdog();
    // Interrupted by the watchdog reads as Gone.
    IoStatus settled(IoStatus status) const;
    // Waits for one byte until the deadline (max(): none), firing the hint.
    IoStatus awaitByte(char *byte, Clock::time_point deadline, const Wait *hint);
    bool stopRequested() const;

    Transport *const m_transport;
    const size_t m_maxMessage;
    const int m_stallTimeoutMs;
    LinkWatch m_watch;
    std::vector<char> m_pending; // pushed-back bytes, read first

    mutable std::mutex m_stateMutex; // guards the nine below
    std::condition_variable m_stateChanged;
    bool m_stop = false;
    bool m_inTransport = false; // a send or a read is inside the transport
    quint64 m_calls = 0; // transport calls so far, so the watchdog tells them apart
    Clock::time_point m_callEndsBy = Clock::time_point::min(); // min(): not by itself
    bool m_interrupted = false;
    bool m_gone = false; // the watchdog found the device gone
    bool m_closing = false; // the watchdog is to end
    bool m_watchdogIdle = false; // the watchdog waits for a call to start
    bool m_stopWaiting = false; // a stop waits for the call under way to end
    std::thread m_watchdog;
};

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_MESSAGE_CHANNEL_P_H
