#include "platform/plist/cftype_p.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>

namespace {

plist_t node(const void *value)
{
    // libplist takes its nodes as non-const even where it only reads them.
    return const_cast<void *>(value);
}

bool isOfType(const void *value, plist_type type)
{
    return value && plist_get_node_type(node(value)) == type;
}

} // namespace

CFTypeHolder::CFTypeHolder(void *value) : m_value(value) { }

CFTypeHolder::CFTypeHolder(CFTypeHolder &&other) noexcept
    : m_value(std::exchange(other.m_value, nullptr))
{ }

CFTypeHolder &CFTypeHolder::operator=(CFTypeHolder &&other) noexcept
{
    if (this != &other)
        reset(std::exchange(other.m_value, nullptr));
    return *this;
}

CFTypeHolder::~CFTypeHolder()
{
    reset(nullptr);
}

void CFTypeHolder::reset(void *value)
{
    if (m_value)
        plist_free(m_value);
    m_value = value;
}

CFTypeHolder CFTypeHolder::createDict()
{
    return CFTypeHolder(plist_new_dict());
}

QByteArray CFTypeHolder::toBPlist(const void *value)
{
    if (!value)
        return QByteArray();
    char *data = nullptr;
    uint32_t length = 0;
    plist_to_bin(node(value), &data, &length);
    const std::unique_ptr<char, void (*)(char *)> owned(data, plist_to_bin_free);
    if (!data || length == 0 || length > uint32_t(std::numeric_limits<int>::max()))
        return QByteArray();
    return QByteArray(data, int(length));
}

bool CFTypeHolder::fromPlist(const char *data, int length)
{
    reset(nullptr);
    if (!data || length <= 0)
        return false;
    plist_t parsed = nullptr;
    plist_from_memory(data, uint32_t(length), &parsed);
    reset(parsed);
    return parsed != nullptr;
}

CFTypeSetter CFTypeSetter::createKeyArray(const char *key)
{
    if (!key || !isOfType(m_container, PLIST_DICT))
        return CFTypeSetter(nullptr);
    plist_t array = plist_new_array();
    // The dictionary owns the array from here on.
    plist_dict_set_item(node(m_container), key, array);
    return CFTypeSetter(array);
}

bool CFTypeSetter::appendString(const char *text)
{
    if (!text || !isOfType(m_container, PLIST_ARRAY))
        return false;
    plist_array_append_item(node(m_container), plist_new_string(text));
    return true;
}

CFTypeAccess CFTypeAccess::dictKey(const char *key) const
{
    CFTypeAccess entry;
    if (key && isOfType(m_value, PLIST_DICT))
        entry.init(plist_dict_get_item(node(m_value), key));
    return entry;
}

QString CFTypeAccess::string() const
{
    if (!isOfType(m_value, PLIST_STRING))
        return QString();
    char *text = nullptr;
    plist_get_string_val(node(m_value), &text);
    // libplist of this generation has no free function of its own for
    // returned strings; they come from malloc.
    const std::unique_ptr<char, void (*)(void *)> owned(text, std::free);
    return text ? QString::fromUtf8(text) : QString();
}
