#ifndef USERDB_USB_TRANSPORT_P_H
#define USERDB_USB_TRANSPORT_P_H

#include "platform/userdb_global.h"

#include <cstddef>

namespace userdb {
namespace usb {

enum class IoStatus {
    Ok,
    Timeout, // nothing arrived within the time given
    Closed, // the peer ended the stream where a message could start
    Interrupted, // interrupt() was called
    Error, // a broken link, or a stream that ended inside a message
    Oversize, // a message longer than the channel accepts
    Gone, // the device is no longer connected, though its link never closed
};

const char *describe(IoStatus status);

// A byte stream to one service on a device. One thread does the I/O;
// interrupt() may come from any other thread.
class USERDB_AUTOTEST_EXPORT Transport
{
public:
    virtual ~Transport();

    // Sends all of data, or fails; timeoutMs bounds each stall (negative:
    // no bound).
    virtual IoStatus send(const char *data, size_t length, int timeoutMs) = 0;
    // Waits up to timeoutMs for data, then stores between 1 and max bytes in
    // buffer (*received says how many). A transport may wait for all max
    // bytes, so callers never ask for more than they know is coming.
    virtual IoStatus receive(char *buffer, size_t max, int timeoutMs, size_t *received) = 0;
    // Wakes a blocked send or receive at once; that one and every later
    // call return Interrupted.
    virtual void interrupt() = 0;
};

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_TRANSPORT_P_H
