// The property-list layer: any bytes parse or are refused, and every typed
// read of every node of what parsed answers without an abort.

#include "platform/plist/cftype_p.h"
#include "platform/plist/plist_p.h"

#include <cstddef>
#include <cstdint>

namespace {

void walk(plist_t node, int depth, int *budget)
{
    if (!node || depth > 64 || --*budget < 0)
        return;
    userdb::stringBytes(node);
    userdb::stringValue(node);
    userdb::uintValue(node);
    userdb::boundedUint(node, 100);
    userdb::realValue(node);
    userdb::boolValue(node);
    userdb::dataValue(node);
    userdb::uidValue(node);
    userdb::dateValue(node);
    userdb::dictString(node, "Status");
    for (const auto &entry : userdb::dictEntries(node, 256))
        walk(entry.second, depth + 1, budget);
    const uint32_t items = userdb::arraySize(node);
    for (uint32_t i = 0; i < items && i < 256; ++i)
        walk(userdb::arrayItem(node, i), depth + 1, budget);
    userdb::arrayItem(node, items);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    const userdb::PlistPtr root = userdb::parsePlist(bytes, size);
    int budget = 4096;
    walk(root.get(), 0, &budget);
    if (root) {
        // What parsed can be written out and read again. It need not parse
        // back: an "ASCII" string holding bytes that are not UTF-8 is written
        // as UTF-16 that may hold U+0000, which the reader then refuses.
        const QByteArray binary = userdb::toBinary(static_cast<plist_t>(root.get()));
        const userdb::PlistPtr again = userdb::parsePlist(binary);
        budget = 4096;
        walk(again.get(), 0, &budget);
        userdb::toXml(static_cast<plist_t>(root.get()));
    }

    CFTypeHolder holder;
    if (size <= 0x7fffffff && holder.fromPlist(bytes, int(size))) {
        CFTypeAccess access;
        access.init(holder.refValue());
        access.dictKey("Status").string();
        access.dictKey("Error").dictKey("x").string();
    }
    return 0;
}
