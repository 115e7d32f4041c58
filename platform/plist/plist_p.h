#ifndef USERDB_PLIST_P_H
#define USERDB_PLIST_P_H

// Not part of the public API: the library's one layer over libplist. Every
// node read here may come from a device, so the typed reads check the node's
// type first and return "absent" for anything odd (a wrong type, a string
// with an embedded NUL, a real that is not finite) instead of handing it on
// to a libplist getter that would assert or to a conversion that would be
// undefined.

#include "platform/userdb_global.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <plist/plist.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace userdb {

// Seconds from the Unix epoch to 2001-01-01, where property-list dates count
// from.
constexpr qint64 PlistEpochOffset = 978307200;

struct PlistFree
{
    void operator()(void *node) const { plist_free(static_cast<plist_t>(node)); }
};
// Owns a libplist node and everything below it.
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The deepest nesting of arrays and dictionaries parsePlist() accepts. Real
// lists nest fewer than 20 levels (a keyed archive is flat, its objects refer
// to each other by index); libplist recurses once per level when it reads,
// copies, writes and frees a list, so 256 levels leave each level 4 KiB of a
// 1 MiB thread stack (what Windows gives a thread), room enough for those
// frames even as a sanitizer enlarges them.
constexpr int MaxPlistNesting = 256;

// Parses a binary or XML property list; null when data is neither. Raw
// control characters in XML text (which some devices send) read as spaces; a
// binary list with a NUL inside one of its strings or keys is refused, and so
// is a list nested deeper than MaxPlistNesting or (binary) one whose objects
// refer to themselves or share containers until the tree they stand for has
// more nodes than the list has bytes, each with a log line.
USERDB_AUTOTEST_EXPORT PlistPtr parsePlist(const char *data, size_t length);
USERDB_AUTOTEST_EXPORT PlistPtr parsePlist(const QByteArray &data);
// Serialises node; empty when node is null or cannot be written. The
// temporary buffer libplist returns is wiped before it is freed, since a
// message may carry a secret.
USERDB_EXPORT QByteArray toBinary(plist_t node);
USERDB_AUTOTEST_EXPORT QByteArray toXml(plist_t node);

USERDB_AUTOTEST_EXPORT bool hasType(plist_t node, plist_type type);
// The entry under key; null when dict is no dictionary or has no such key.
USERDB_AUTOTEST_EXPORT plist_t dictItem(plist_t dict, const char *key);
// The entries of a dictionary in order, at most limit of them; empty for
// anything that is not a dictionary. A key holding an embedded NUL reads as
// its text up to the NUL, which is what libplist's own lookup matches.
USERDB_AUTOTEST_EXPORT std::vector<std::pair<QByteArray, plist_t>>
dictEntries(plist_t dict, uint32_t limit = 100000);
// The item at index; null when array is no array or too short.
USERDB_AUTOTEST_EXPORT plist_t arrayItem(plist_t array, uint32_t index);
// The number of items in array, 0 for anything that is not an array.
USERDB_AUTOTEST_EXPORT uint32_t arraySize(plist_t array);

// The UTF-8 bytes of a string node. Absent for any other node and for a
// string that holds U+0000, which no well-formed message carries.
USERDB_AUTOTEST_EXPORT std::optional<QByteArray> stringBytes(plist_t node);
USERDB_AUTOTEST_EXPORT std::optional<QString> stringValue(plist_t node);
USERDB_AUTOTEST_EXPORT std::optional<uint64_t> uintValue(plist_t node);
// An unsigned integer that fits in [0, max]; absent otherwise.
USERDB_AUTOTEST_EXPORT std::optional<qint64> boundedUint(plist_t node, qint64 max);
// A finite real, or an integer read as a real; absent for NaN, infinities
// and anything else.
USERDB_AUTOTEST_EXPORT std::optional<double> realValue(plist_t node);
USERDB_AUTOTEST_EXPORT std::optional<bool> boolValue(plist_t node);
USERDB_AUTOTEST_EXPORT std::optional<QByteArray> dataValue(plist_t node);
// The object index a keyed archive's UID node refers to.
USERDB_AUTOTEST_EXPORT std::optional<uint64_t> uidValue(plist_t node);
// A date node as UTC; absent for other nodes.
USERDB_AUTOTEST_EXPORT std::optional<QDateTime> dateValue(plist_t node);
// The string stored under key; absent when missing or not a valid string.
USERDB_AUTOTEST_EXPORT std::optional<QString> dictString(plist_t dict, const char *key);

USERDB_AUTOTEST_EXPORT plist_t newString(const QString &text);
USERDB_AUTOTEST_EXPORT plist_t newString(const QByteArray &utf8);
// Stores a new value under key; nothing happens when dict is no dictionary.
// The first two are exported for the sample-device generator, which lives
// outside the library.
USERDB_EXPORT void setString(plist_t dict, const char *key, const QString &value);
USERDB_EXPORT void setInteger(plist_t dict, const char *key, qint64 value);
USERDB_AUTOTEST_EXPORT void setBool(plist_t dict, const char *key, bool value);
USERDB_AUTOTEST_EXPORT void setDate(plist_t dict, const char *key, const QDateTime &when);

} // namespace userdb

#endif // USERDB_PLIST_P_H
