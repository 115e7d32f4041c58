/*
 * Runs message and raw-byte calls over one connection and turns each IoStatus into an int: a byte
 * count on success, 0 when a read meets the end of the stream, otherwise an error code. The
 * session owns the transport and the channel borrows it, so the transport has to be constructed
 * first.
 */
#include "platform/usb/channel_session_p.h"

#include "platform/device_service.h"
#include "platform/log.h"

namespace userdb {
namespace usb {

namespace {

// Closed counts as DeviceOk because the end of a stream is no failure for a reader; a sender has
// to treat it separately.
int errorFor(IoStatus status)
{
    switch (status) {
    case IoStatus::Ok:
    case IoStatus::Closed:
        return DeviceOk;
    case IoStatus::Timeout:
        return DeviceTimedOut;
    case IoStatus::Interrupted:
        return DeviceCanceled;
    case IoStatus::Oversize:
        return DeviceProtocolError;
    case IoStatus::Error:
    case IoStatus::Gone:
        return DeviceIoError;
    }
    return DeviceIoError;
}

} // namespace

ChannelSession::ChannelSession(std::unique_ptr<Transport> transport, int messageTimeoutMs,
                               int rawTimeoutMs)
    : m_transport(std::move(transport)),
      m_channel(m_transport.get()),
      m_messageTimeoutMs(messageTimeoutMs),
      m_rawTimeoutMs(rawTimeoutMs)
{ }

int ChannelSession::sendMsg(const char *data, int length)
{
    if (!data || length < 0)
        return DeviceIoError;
    const IoStatus st = m_channel.sendMessage(data, static_cast<size_t>(length));
    if (st != IoStatus::Ok) {
        Log("USBDEV", 2, "Sending to the device failed: %s", describe(st));
        // errorFor would turn Closed into DeviceOk, and an unsent message would pass for a
        // success.
        return st == IoStatus::Closed ? DeviceIoError : errorFor(st);
    }
    return length;
}

int ChannelSession::recvMsg(char **buffer)
{
    *buffer = nullptr;
    MessageBuffer message;
    const IoStatus st = m_channel.receiveMessage(&message, Wait {m_messageTimeoutMs, 0, {}});
    if (st == IoStatus::Closed) {
        Log("USBDEV", 1, "The device closed the connection");
        return 0;
    }
    if (st != IoStatus::Ok) {
        Log("USBDEV", 2, "Receiving from the device failed: %s", describe(st));
        return errorFor(st);
    }
    // The length is returned as an int: 0x7fffffff still fits, one byte more would come out
    // negative and read as an error.
    if (message.size > 0x7fffffffu)
        return DeviceProtocolError;
    // An empty message skips the observer. The observer must not keep the pointer, as the caller
    // frees the buffer later.
    if (m_observer && message.size)
        m_observer(message.data.get(), message.size);
    *buffer = message.data.release();
    return static_cast<int>(message.size);
}

int ChannelSession::recv(char *buffer, int size)
{
    if (!buffer || size <= 0)
        return DeviceIoError;
    size_t got = 0;
    const IoStatus st =
        m_channel.receiveRaw(buffer, static_cast<size_t>(size), &got, m_rawTimeoutMs);
    if (st == IoStatus::Ok)
        return static_cast<int>(got);
    if (st == IoStatus::Closed)
        return 0;
    Log("USBDEV", 2, "Reading from the device failed: %s", describe(st));
    return errorFor(st);
}

void ChannelSession::interrupt()
{
    // Goes straight to the transport, past any channel call blocked in another thread.
    m_transport->interrupt();
}

} // namespace usb
} // namespace userdb
