/*
 * Turns each IoStatus into a fixed English phrase, a string literal the caller must not free. The
 * switch has no default, so compilers can warn when a new status lacks its phrase.
 */
#include "platform/usb/transport_p.h"

namespace userdb {
namespace usb {

Transport::~Transport() = default;

const char *describe(IoStatus status)
{
    switch (status) {
    case IoStatus::Ok:
        return "ok";
    case IoStatus::Timeout:
        return "no answer in time";
    case IoStatus::Closed:
        return "connection closed by the device";
    case IoStatus::Interrupted:
        return "cancelled";
    case IoStatus::Error:
        return "connection broken";
    case IoStatus::Oversize:
        return "message too large";
    case IoStatus::Gone:
        return "the device is no longer connected";
    }
    return "unknown";
}

} // namespace usb
} // namespace userdb
