#ifndef USERDB_USB_PLIST_UTILS_P_H
#define USERDB_USB_PLIST_UTILS_P_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <optional>

namespace userdb {
namespace usb {

struct PlistDeleter
{
    void operator()(void *node) const { plist_free(static_cast<plist_t>(node)); }
};
// An owned property-list tree.
using Plist = std::unique_ptr<void, PlistDeleter>;

// Parses a received property list, binary or XML; null when it is neither.
Plist parsePlist(const char *data, size_t length);
QByteArray toBinary(plist_t node);
QByteArray toXml(plist_t node);

// Typed reads that check the node type first: the library's getters do
// nothing on a mismatch, and every node here may come from a device.
bool hasType(plist_t node, plist_type type);
plist_t dictItem(plist_t dict, const char *key);
plist_t arrayItem(plist_t array, uint32_t index);
uint32_t arraySize(plist_t array);
std::optional<QByteArray> stringBytes(plist_t node); // UTF-8 as sent
std::optional<QString> stringValue(plist_t node);
std::optional<uint64_t> uintValue(plist_t node);
std::optional<double> realValue(plist_t node); // a real or an integer
std::optional<bool> boolValue(plist_t node);

plist_t newString(const QString &text);
plist_t newString(const QByteArray &utf8);

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_PLIST_UTILS_P_H
