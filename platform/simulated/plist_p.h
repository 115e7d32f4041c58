#ifndef USERDB_PLIST_P_H
#define USERDB_PLIST_P_H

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

QByteArray plistToBinary(plist_t node);
QByteArray plistToXml(plist_t node);
// Parses a binary or XML property list; null when data is neither.
PlistPtr plistFromBytes(const QByteArray &data);

void plistSetString(plist_t dict, const char *key, const QString &value);
void plistSetInteger(plist_t dict, const char *key, qint64 value);
void plistSetBool(plist_t dict, const char *key, bool value);
void plistSetDate(plist_t dict, const char *key, const QDateTime &when);
// The string stored under key, or nothing when it is missing or not a string.
std::optional<QString> plistDictString(plist_t dict, const char *key);
// Typed reads of dict[key] (dict may be null or of another type): nothing
// when the key is missing or holds another type.
std::optional<QByteArray> plistDictData(plist_t dict, const char *key);
std::optional<bool> plistDictBool(plist_t dict, const char *key);
std::optional<quint64> plistDictUnsigned(plist_t dict, const char *key);
// The index a keyed archive's UID value refers to.
std::optional<quint64> plistDictUid(plist_t dict, const char *key);

} // namespace userdb

#endif // USERDB_PLIST_P_H
