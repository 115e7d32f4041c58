/*
 * Converts between raw bytes, property-list trees and Qt or standard values. Received bytes go
 * through parsePlist, which picks the binary or the XML parser from how they begin; the typed
 * readers then walk the tree and answer null, zero or nullopt for a missing node or a wrong type,
 * so lookups can be chained without a check at each step.
 */
#include "platform/usb/plist_utils_p.h"

#include <cstdlib>
#include <cstring>

namespace userdb {
namespace usb {

Plist parsePlist(const char *data, size_t length)
{
    // The lower bound lets the eight-byte comparison below stay inside the data; the upper one is
    // what the library's 32-bit length can hold.
    if (!data || length < 8 || length > 0xffffffffu)
        return Plist();
    plist_t root = nullptr;
    if (std::memcmp(data, "bplist00", 8) == 0) {
        // A failed parse leaves root null, so the caller gets an empty Plist.
        plist_from_bin(data, static_cast<uint32_t>(length), &root);
        return Plist(root);
    }
    size_t start = 0;
    while (start < length
           && (data[start] == ' ' || data[start] == '\t' || data[start] == '\r'
               || data[start] == '\n'))
        ++start;
    if (length - start < 6 || data[start] != '<')
        return Plist();
    // Some devices put raw control characters into XML text, which the
    // parser refuses; spaces keep the document readable.
    QByteArray xml(data + start, static_cast<int>(length - start));
    // The comparison is unsigned so that UTF-8 bytes from 0x80 up are not taken for control
    // characters. A byte 0x01 becomes a space, and the length stays the same.
    for (char &c : xml) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && u != '\t' && u != '\n' && u != '\r')
            c = ' ';
    }
    plist_from_xml(xml.constData(), static_cast<uint32_t>(xml.size()), &root);
    return Plist(root);
}

QByteArray toBinary(plist_t node)
{
    char *out = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &out, &length);
    if (!out)
        return QByteArray();
    QByteArray bytes(out, static_cast<int>(length));
    // The content is copied by now; the library's buffer is cleared before it goes back through
    // the library's own free function.
    std::memset(out, 0, length);
    plist_to_bin_free(out);
    return bytes;
}

QByteArray toXml(plist_t node)
{
    char *out = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &out, &length);
    if (!out)
        return QByteArray();
    QByteArray bytes(out, static_cast<int>(length));
    std::memset(out, 0, length);
    plist_to_xml_free(out);
    return bytes;
}

bool hasType(plist_t node, plist_type type)
{
    return node && plist_get_node_type(node) == type;
}

// The result is borrowed: it belongs to the dictionary and must not be freed or used after it. A
// null dict gives null, so calls can be nested.
plist_t dictItem(plist_t dict, const char *key)
{
    return hasType(dict, PLIST_DICT) ? plist_dict_get_item(dict, key) : nullptr;
}

plist_t arrayItem(plist_t array, uint32_t index)
{
    if (!hasType(array, PLIST_ARRAY) || index >= plist_array_get_size(array))
        return nullptr;
    return plist_array_get_item(array, index);
}

uint32_t arraySize(plist_t array)
{
    return hasType(array, PLIST_ARRAY) ? plist_array_get_size(array) : 0;
}

std::optional<QByteArray> stringBytes(plist_t node)
{
    if (!hasType(node, PLIST_STRING))
        return std::nullopt;
    // The library hands out an allocated copy, which has to be freed here once the bytes are taken
    // over.
    char *value = nullptr;
    plist_get_string_val(node, &value);
    if (!value)
        return std::nullopt;
    QByteArray bytes(value);
    std::free(value);
    return bytes;
}

std::optional<QString> stringValue(plist_t node)
{
    const auto bytes = stringBytes(node);
    if (!bytes)
        return std::nullopt;
    // Malformed UTF-8 turns into replacement characters here; stringBytes keeps the bytes as they
    // came.
    return QString::fromUtf8(*bytes);
}

std::optional<uint64_t> uintValue(plist_t node)
{
    if (!hasType(node, PLIST_UINT))
        return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(node, &value);
    return value;
}

std::optional<double> realValue(plist_t node)
{
    if (hasType(node, PLIST_REAL)) {
        double value = 0;
        plist_get_real_val(node, &value);
        return value;
    }
    // An integer node 3 reads as 3.0; integers above 2^53 may be rounded.
    if (const auto u = uintValue(node))
        return static_cast<double>(*u);
    return std::nullopt;
}

std::optional<bool> boolValue(plist_t node)
{
    if (!hasType(node, PLIST_BOOLEAN))
        return std::nullopt;
    uint8_t value = 0;
    plist_get_bool_val(node, &value);
    return value != 0;
}

plist_t newString(const QString &text)
{
    return plist_new_string(text.toUtf8().constData());
}

plist_t newString(const QByteArray &utf8)
{
    return plist_new_string(utf8.constData());
}

} // namespace usb
} // namespace userdb
