/*
 * Wraps libplist's C calls in Qt types: whole property lists are turned into bytes and back, and
 * single dictionary values are written or read. The readers check node types first and return
 * nothing both for a missing key and for a value of another type. Buffers that libplist allocates
 * are copied into Qt objects and released before the function returns.
 */
#include "platform/simulated/plist_p.h"

#include <cstdlib>

namespace userdb {

namespace {

// Seconds between the Unix epoch and 2001-01-01, where plist dates count from.
constexpr qint64 MacEpochOffset = 978307200;

} // namespace

QByteArray plistToBinary(plist_t node)
{
    char *data = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &data, &length);
    // The bytes are copied before libplist's buffer is freed; if data was left null, the result is
    // an empty array.
    const QByteArray bytes(data, int(length));
    plist_to_bin_free(data);
    return bytes;
}

QByteArray plistToXml(plist_t node)
{
    char *data = nullptr;
    uint32_t length = 0;
    plist_to_xml(node, &data, &length);
    const QByteArray bytes(data, int(length));
    plist_to_xml_free(data);
    return bytes;
}

PlistPtr plistFromBytes(const QByteArray &data)
{
    if (data.isEmpty())
        return nullptr;
    plist_t node = nullptr;
    // Success shows in node alone: it stays null when the data cannot be parsed, and the caller
    // then gets a null PlistPtr.
    plist_from_memory(data.constData(), uint32_t(data.size()), &node);
    return PlistPtr(node);
}

void plistSetString(plist_t dict, const char *key, const QString &value)
{
    // libplist copies the text, so the temporary UTF-8 array may go at the end of the statement;
    // the dictionary takes over the new node.
    plist_dict_set_item(dict, key, plist_new_string(value.toUtf8().constData()));
}

void plistSetInteger(plist_t dict, const char *key, qint64 value)
{
    plist_dict_set_item(dict, key, plist_new_uint(uint64_t(value)));
}

void plistSetBool(plist_t dict, const char *key, bool value)
{
    plist_dict_set_item(dict, key, plist_new_bool(value ? 1 : 0));
}

void plistSetDate(plist_t dict, const char *key, const QDateTime &when)
{
    // Midnight UTC on 2001-01-02 is 978393600 in Unix time and becomes 86400 here. The 32-bit cast
    // below covers dates into January 2069.
    const qint64 seconds = when.toSecsSinceEpoch() - MacEpochOffset;
    plist_dict_set_item(dict, key, plist_new_date(int32_t(seconds), 0));
}

std::optional<QString> plistDictString(plist_t dict, const char *key)
{
    if (!dict || plist_get_node_type(dict) != PLIST_DICT)
        return std::nullopt;
    plist_t item = plist_dict_get_item(dict, key);
    if (!item || plist_get_node_type(item) != PLIST_STRING)
        return std::nullopt;
    char *text = nullptr;
    plist_get_string_val(item, &text);
    if (!text)
        return std::nullopt;
    const QString value = QString::fromUtf8(text);
    std::free(text);
    return value;
}

namespace {

// The returned node still belongs to dict and must not be freed.
plist_t dictItemOfType(plist_t dict, const char *key, plist_type type)
{
    if (!dict || plist_get_node_type(dict) != PLIST_DICT)
        return nullptr;
    plist_t item = plist_dict_get_item(dict, key);
    return item && plist_get_node_type(item) == type ? item : nullptr;
}

} // namespace

std::optional<QByteArray> plistDictData(plist_t dict, const char *key)
{
    plist_t item = dictItemOfType(dict, key, PLIST_DATA);
    if (!item)
        return std::nullopt;
    char *data = nullptr;
    uint64_t length = 0;
    plist_get_data_val(item, &data, &length);
    // The key is there but gave no buffer: an empty array, rather than nothing, keeps this
    // distinct from a missing key.
    if (!data)
        return QByteArray();
    const QByteArray value(data, int(length));
    std::free(data);
    return value;
}

std::optional<bool> plistDictBool(plist_t dict, const char *key)
{
    plist_t item = dictItemOfType(dict, key, PLIST_BOOLEAN);
    if (!item)
        return std::nullopt;
    uint8_t value = 0;
    plist_get_bool_val(item, &value);
    return value != 0;
}

std::optional<quint64> plistDictUnsigned(plist_t dict, const char *key)
{
    plist_t item = dictItemOfType(dict, key, PLIST_UINT);
    if (!item)
        return std::nullopt;
    uint64_t value = 0;
    plist_get_uint_val(item, &value);
    return quint64(value);
}

// UID nodes have a type of their own in libplist, so a plain integer under key gives nothing here.
std::optional<quint64> plistDictUid(plist_t dict, const char *key)
{
    plist_t item = dictItemOfType(dict, key, PLIST_UID);
    if (!item)
        return std::nullopt;
    uint64_t value = 0;
    plist_get_uid_val(item, &value);
    return quint64(value);
}

} // namespace userdb
