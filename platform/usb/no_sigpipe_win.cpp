#include "platform/usb/no_sigpipe_p.h"

namespace userdb {
namespace usb {

// Windows raises no signal for a write to a closed connection.
NoSigpipe::NoSigpipe() = default;
NoSigpipe::~NoSigpipe() = default;

} // namespace usb
} // namespace userdb
