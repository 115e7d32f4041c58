#ifndef USERDB_PLIST_P_H
#define USERDB_PLIST_P_H

#include "platform/userdb_global.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <plist/plist.h>

#include <memory>
#include <optional>

namespace userdb {

struct PlistFree
{
    void operator()(void *node) const { plist_free(static_cast<plist_t>(node)); }
};
// Owns a libplist node and everything below it.
using PlistPtr = std::unique_ptr<void, PlistFree>;

// The writers below are exported for the sample-device generator, which lives
// outside the library.
USERDB_EXPORT QByteArray plistToBinary(plist_t node);
QByteArray plistToXml(plist_t node);
// Parses a binary or XML property list; null when data is neither.
PlistPtr plistFromBytes(const QByteArray &data);

USERDB_EXPORT void plistSetString(plist_t dict, const char *key, const QString &value);
USERDB_EXPORT void plistSetInteger(plist_t dict, const char *key, qint64 value);
void plistSetBool(plist_t dict, const char *key, bool value);
void plistSetDate(plist_t dict, const char *key, const QDateTime &when);
// The string stored under key, or nothing when it is missing or not a string.
std::optional<QString> plistDictString(plist_t dict, const char *key);

} // namespace userdb

#endif // USERDB_PLIST_P_H
