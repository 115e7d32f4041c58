// libFuzzer entry: any bytes as a modern note's body, both as stored
// (gzip-compressed) and as the protocol buffer inside, which a fuzzer
// hardly reaches through a valid gzip stream.

#include "readers/note_body_p.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const auto *bytes = reinterpret_cast<const char *>(data);
    userdb::noteBodyText(QByteArray::fromRawData(bytes, int(size)));
    const char *value = nullptr;
    qsizetype valueSize = 0;
    for (quint32 field = 1; field <= 3; ++field) {
        if (userdb::protobufField(bytes, qsizetype(size), field, &value, &valueSize)
            && (value < bytes || value + valueSize > bytes + size))
            __builtin_trap();
    }
    return 0;
}
