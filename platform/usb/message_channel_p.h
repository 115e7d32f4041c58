#ifndef USERDB_USB_MESSAGE_CHANNEL_P_H
#define USERDB_USB_MESSAGE_CHANNEL_P_H

#include "platform/userdb_global.h"

#include "platform/usb/transport_p.h"

#include <QtCore/qglobal.h>

#include <cstdlib>
#include <functional>
#include <memory>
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

// How long to wait for a message to begin. onQuiet runs once when nothing
// has arrived for quietMs (0: never), for a hint to the user.
struct Wait
{
    int totalMs = 0;
    int quietMs = 0;
    std::function<void()> onQuiet;
};

// Framed messages (a big-endian 32-bit length, then the bytes) and raw
// bytes over a transport. Reads are exact: a length or a body split across
// reads is put together, and a stall inside a frame is waited out until the
// stall deadline rather than skipped.
class USERDB_AUTOTEST_EXPORT MessageChannel
{
public:
    static constexpr size_t DefaultMaxMessage = 64u * 1024u * 1024u;
    static constexpr int DefaultStallTimeoutMs = 120000;

    explicit MessageChannel(Transport *transport, size_t maxMessage = DefaultMaxMessage,
                            int stallTimeoutMs = DefaultStallTimeoutMs);

    IoStatus sendMessage(const char *data, size_t length);
    IoStatus sendRaw(const char *data, size_t length);

    // One whole message. A length above the cap returns Oversize without
    // allocating; the stream cannot be used after that.
    IoStatus receiveMessage(MessageBuffer *out, const Wait &wait);
    // Between 1 and max raw bytes, waiting up to timeoutMs for the first.
    IoStatus receiveRaw(char *buffer, size_t max, size_t *received, int timeoutMs);
    // Exactly length raw bytes, each stall bounded by the stall deadline.
    IoStatus receiveExact(char *buffer, size_t length);

    // Bytes a caller read ahead of what it consumed; the next read sees them
    // first.
    void pushBack(const char *data, size_t length);

    void interrupt();
    size_t maxMessage() const { return m_maxMessage; }
    int stallTimeoutMs() const { return m_stallTimeoutMs; }

private:
    Q_DISABLE_COPY(MessageChannel)
    IoStatus readSome(char *buffer, size_t max, size_t *received, int timeoutMs);

    Transport *const m_transport;
    const size_t m_maxMessage;
    const int m_stallTimeoutMs;
    std::vector<char> m_pending; // pushed-back bytes, read first
};

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_MESSAGE_CHANNEL_P_H
