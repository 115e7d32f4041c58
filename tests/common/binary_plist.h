#ifndef USERDB_TESTS_BINARY_PLIST_H
#define USERDB_TESTS_BINARY_PLIST_H

// Hand-made binary property lists, for what no property-list writer makes:
// a UTF-16 string holding U+0000, a NaN, an offset table that lies. Objects
// are given in order, object 0 at the top; references and offsets are one
// byte wide, which is all these small cases need.

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QPair>

#include <cstring>

namespace bplist {

// The whole list of the given objects.
inline QByteArray document(const QList<QByteArray> &objects)
{
    QByteArray data("bplist00");
    QByteArray offsets;
    for (const QByteArray &object : objects) {
        offsets.append(char(data.size()));
        data.append(object);
    }
    const int table = data.size();
    data.append(offsets);
    QByteArray trailer(32, '\0');
    trailer[6] = 1; // offset size
    trailer[7] = 1; // reference size
    trailer[15] = char(objects.size());
    trailer[31] = char(table);
    return data + trailer;
}

// A marker with a count below 15 folded in, or followed by a one-byte integer.
inline QByteArray marker(int type, int count)
{
    if (count < 15)
        return QByteArray(1, char((type << 4) | count));
    QByteArray bytes(1, char((type << 4) | 0x0f));
    bytes.append(char(0x10));
    bytes.append(char(count));
    return bytes;
}

inline QByteArray ascii(const QByteArray &text)
{
    return marker(0x5, text.size()) + text;
}

// bigEndian holds UTF-16 code units, high byte first.
inline QByteArray utf16(const QByteArray &bigEndian)
{
    return marker(0x6, bigEndian.size() / 2) + bigEndian;
}

inline QByteArray real(double value)
{
    quint64 bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    QByteArray object(1, char(0x23));
    for (int shift = 56; shift >= 0; shift -= 8)
        object.append(char((bits >> shift) & 0xff));
    return object;
}

inline QByteArray integer(quint8 value)
{
    return QByteArray(1, char(0x10)) + char(value);
}

// The items are indexes of other objects.
inline QByteArray array(const QList<int> &items)
{
    QByteArray object = marker(0xa, items.size());
    for (int item : items)
        object.append(char(item));
    return object;
}

// Pairs of object indexes: key, value.
inline QByteArray dict(const QList<QPair<int, int>> &entries)
{
    QByteArray object = marker(0xd, entries.size());
    for (const auto &entry : entries)
        object.append(char(entry.first));
    for (const auto &entry : entries)
        object.append(char(entry.second));
    return object;
}

} // namespace bplist

#endif // USERDB_TESTS_BINARY_PLIST_H
