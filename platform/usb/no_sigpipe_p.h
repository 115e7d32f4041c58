#ifndef USERDB_USB_NO_SIGPIPE_P_H
#define USERDB_USB_NO_SIGPIPE_P_H

#include "platform/userdb_global.h"

#include <QtCore/qglobal.h>

namespace userdb {
namespace usb {

// While it lives, a write to a connection the device has closed fails
// instead of raising SIGPIPE, which would end the host process: the TLS
// layer writes through plain write() calls (its close notice included), so
// a device that hung up first could otherwise kill the host. It acts on
// the calling thread only and leaves the process's signal handling alone. Guards nest: one
// inside another on the same thread costs nothing, so a loop of many small
// reads and writes pays for the signal mask once when an outer guard spans it.
class USERDB_AUTOTEST_EXPORT NoSigpipe
{
public:
    NoSigpipe();
    ~NoSigpipe();

private:
    Q_DISABLE_COPY(NoSigpipe)
    bool m_nested = false;
    bool m_wasPending = false;
    bool m_wasBlocked = false;
};

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_NO_SIGPIPE_P_H
