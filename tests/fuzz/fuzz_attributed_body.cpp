// libFuzzer entry: any bytes as a message's attributed body.

#include "readers/typedstream_p.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray blob =
        QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    userdb::attributedBodyText(blob);
    return 0;
}
