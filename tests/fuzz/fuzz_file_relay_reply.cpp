// The file-relay service's answer: read by the real-device backend and by
// the service's download, refused or accepted without an abort.

#include "platform/plist/cftype_p.h"
#include "platform/usb/file_relay_reply_p.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    const userdb::usb::FileRelayReply reply = userdb::usb::FileRelayReply::read(bytes, size);
    reply.log();

    CFTypeHolder response;
    if (size <= 0x7fffffff && response.fromPlist(bytes, int(size))) {
        CFTypeAccess access;
        access.init(response.refValue());
        access.dictKey("Status").string();
        access.dictKey("Error").string();
    }
    return 0;
}
