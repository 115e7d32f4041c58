#ifndef USERDB_CFTYPE_P_H
#define USERDB_CFTYPE_P_H

#include "platform/userdb_global.h"

// Not part of the public API: small owners and accessors for property-list
// values. A value is a libplist node, passed as void * so that callers need
// no plist header.

#include <QtCore/QByteArray>
#include <QtCore/QString>

// Owns one property-list value (with everything below it) for its scope.
class USERDB_AUTOTEST_EXPORT CFTypeHolder
{
public:
    CFTypeHolder() = default;
    // Takes value over; null holds nothing.
    explicit CFTypeHolder(void *value);
    CFTypeHolder(CFTypeHolder &&other) noexcept;
    CFTypeHolder &operator=(CFTypeHolder &&other) noexcept;
    ~CFTypeHolder();

    // A holder of a new, empty dictionary.
    static CFTypeHolder createDict();
    // The value in binary property-list form; empty when value is null.
    static QByteArray toBPlist(const void *value);

    // Replaces the held value with the property list in data, binary or XML.
    // False, holding nothing, when data is not a property list.
    bool fromPlist(const char *data, int length);

    // The held value, still owned by the holder; null if none.
    void *refValue() const { return m_value; }

private:
    Q_DISABLE_COPY(CFTypeHolder)
    void reset(void *value);

    void *m_value = nullptr;
};

// Adds entries to a dictionary or an array that someone else owns. A setter
// on anything else does nothing.
class USERDB_AUTOTEST_EXPORT CFTypeSetter
{
public:
    explicit CFTypeSetter(void *container) : m_container(container) { }

    // Stores a new array under key and returns a setter on it.
    CFTypeSetter createKeyArray(const char *key);
    // Appends text (UTF-8) to the array; false when this is not an array.
    bool appendString(const char *text);

private:
    void *m_container;
};

// Reads a value that someone else owns. Asking a value for what it is not
// (an entry of a string, the text of a number) returns an empty result, so
// a received message of the wrong shape reads as missing entries.
class USERDB_AUTOTEST_EXPORT CFTypeAccess
{
public:
    CFTypeAccess() = default;

    void init(const void *value) { m_value = value; }
    // The entry under key; empty when this is no dictionary or has no such key.
    CFTypeAccess dictKey(const char *key) const;
    // The text of a string value; a null QString for anything else.
    QString string() const;

private:
    const void *m_value = nullptr;
};

#endif // USERDB_CFTYPE_P_H
