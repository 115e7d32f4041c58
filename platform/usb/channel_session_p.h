#ifndef USERDB_USB_CHANNEL_SESSION_P_H
#define USERDB_USB_CHANNEL_SESSION_P_H

#include "platform/userdb_global.h"

#include "platform/usb/message_channel_p.h"

#include <functional>
#include <memory>

namespace userdb {
namespace usb {

// The message calls of DeviceService over one connection, with their
// results mapped to those platform/device_service.h documents: bytes sent; a message's length, 0
// for nothing (an empty message, or the stream ended), negative for errors; raw bytes, 0 at the end
// of the stream.
class USERDB_AUTOTEST_EXPORT ChannelSession
{
public:
    ChannelSession(std::unique_ptr<Transport> transport, int messageTimeoutMs, int rawTimeoutMs);

    int sendMsg(const char *data, int length);
    // The buffer is std::malloc'd; the caller frees it with std::free.
    int recvMsg(char **buffer);
    int recv(char *buffer, int size);
    // Any thread.
    void interrupt();

    // Sees every message received, before the caller does.
    void setMessageObserver(std::function<void(const char *, size_t)> observer)
    {
        m_observer = std::move(observer);
    }

private:
    Q_DISABLE_COPY(ChannelSession)
    const std::unique_ptr<Transport> m_transport;
    MessageChannel m_channel;
    const int m_messageTimeoutMs;
    const int m_rawTimeoutMs;
    std::function<void(const char *, size_t)> m_observer;
};

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_CHANNEL_SESSION_P_H
