/*
 * Hides libplist nodes behind void pointers, with separate types for owning a tree, adding to it
 * and reading it. Only the holder frees anything; setters and accessors borrow nodes and must not
 * outlive the tree they point into. Type checks, parsing and serialising are left to the plist
 * layer.
 */
#include "platform/plist/cftype_p.h"

#include "platform/plist/plist_p.h"

#include <utility>

namespace {

plist_t node(const void *value)
{
    // libplist takes its nodes as non-const even where it only reads them.
    return const_cast<void *>(value);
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
    // The previous value goes through the layer's owning pointer.
    userdb::PlistPtr previous(std::exchange(m_value, value));
}

CFTypeHolder CFTypeHolder::createDict()
{
    return CFTypeHolder(plist_new_dict());
}

QByteArray CFTypeHolder::toBPlist(const void *value)
{
    return userdb::toBinary(node(value));
}

bool CFTypeHolder::fromPlist(const char *data, int length)
{
    // Dropped before data is checked, so a failed call never leaves the old value behind.
    reset(nullptr);
    if (!data || length <= 0)
        return false;
    reset(userdb::parsePlist(data, size_t(length)).release());
    return m_value != nullptr;
}

CFTypeSetter CFTypeSetter::createKeyArray(const char *key)
{
    // The returned setter holds null, so calls chained on it do nothing and appendString() returns
    // false.
    if (!key || !userdb::hasType(node(m_container), PLIST_DICT))
        return CFTypeSetter(nullptr);
    plist_t array = plist_new_array();
    // The dictionary owns the array from here on.
    plist_dict_set_item(node(m_container), key, array);
    // Storing under an existing key frees the earlier entry, so setters on that one must not be
    // used again.
    return CFTypeSetter(array);
}

bool CFTypeSetter::appendString(const char *text)
{
    if (!text || !userdb::hasType(node(m_container), PLIST_ARRAY))
        return false;
    plist_array_append_item(node(m_container), plist_new_string(text));
    return true;
}

CFTypeAccess CFTypeAccess::dictKey(const char *key) const
{
    CFTypeAccess entry;
    // A missing key gives an accessor on null, so lookups can be chained and a gap at any level
    // ends as a null QString.
    entry.init(userdb::dictItem(node(m_value), key));
    return entry;
}

QString CFTypeAccess::string() const
{
    return userdb::stringValue(node(m_value)).value_or(QString());
}
