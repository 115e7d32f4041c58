#include "platform/plist/plist_p.h"
#include "platform/secret_wipe_p.h"

#include "platform/log.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace userdb {

namespace {

QByteArray serialise(plist_t node, void (*write)(plist_t, char **, uint32_t *),
                     void (*release)(char *))
{
    if (!node)
        return QByteArray();
    char *out = nullptr;
    uint32_t length = 0;
    write(node, &out, &length);
    if (!out)
        return QByteArray();
    QByteArray bytes;
    if (length > 0 && length <= uint32_t(std::numeric_limits<int>::max()))
        bytes = QByteArray(out, int(length));
    wipe(out, length);
    release(out);
    return bytes;
}

bool isDict(plist_t node)
{
    return hasType(node, PLIST_DICT);
}

// Each step shifts the value up one byte, so 01 02 reads as 1 * 256 + 2 = 258. Callers keep width
// at 8 or less; beyond that the leading bytes would be shifted out.
uint64_t readBigEndian(const unsigned char *bytes, int width)
{
    uint64_t value = 0;
    for (int i = 0; i < width; ++i)
        value = (value << 8) | bytes[i];
    return value;
}

// What the 32-byte trailer of a binary property list says. valid is false
// for a list too short to have one or whose trailer points outside it:
// such faults are left to libplist, which refuses them itself.
struct BinaryTrailer
{
    bool valid = false;
    int offsetSize = 0;
    int refSize = 0;
    uint64_t objects = 0;
    uint64_t root = 0;
    uint64_t table = 0;
    // Where the objects and the offset table end: the trailer's start.
    size_t end = 0;

    uint64_t offsetOf(const unsigned char *data, uint64_t object) const
    {
        return readBigEndian(data + table + object * uint64_t(offsetSize), offsetSize);
    }
};

BinaryTrailer readTrailer(const unsigned char *data, size_t length)
{
    constexpr size_t HeaderSize = 8;
    constexpr size_t TrailerSize = 32;
    BinaryTrailer t;
    if (length < HeaderSize + TrailerSize)
        return t;
    const unsigned char *trailer = data + length - TrailerSize;
    t.offsetSize = trailer[6];
    t.refSize = trailer[7];
    t.objects = readBigEndian(trailer + 8, 8);
    t.root = readBigEndian(trailer + 16, 8);
    t.table = readBigEndian(trailer + 24, 8);
    t.end = length - TrailerSize;
    t.valid = t.offsetSize >= 1 && t.offsetSize <= 8 && t.table < t.end
        && t.objects <= (t.end - t.table) / uint64_t(t.offsetSize);
    return t;
}

// The element count of the object whose marker is at offset (its low four
// bits, or the integer after them when they are 0xf) and where its elements
// start. False when that cannot be read within end.
bool readElementCount(const unsigned char *data, size_t end, uint64_t offset, uint64_t *count,
                      uint64_t *start)
{
    *count = data[offset] & 0x0f;
    *start = offset + 1;
    if (*count != 0x0f)
        return true;
    if (*start >= end || (data[*start] >> 4) != 0x1)
        return false;
    const int width = 1 << (data[*start] & 0x0f);
    if (width > 8 || *start + 1 + width > end)
        return false;
    *count = readBigEndian(data + *start + 1, width);
    *start += 1 + width;
    return true;
}

// Returns false when a string object of the binary property list holds a NUL
// character. libplist keeps such a string with its full length but asserts
// that length against strlen() when a key or a string is read, so the whole
// list is refused before it is parsed. Structural faults are left to
// libplist, which refuses them itself.
bool binaryStringsHaveNoNul(const unsigned char *data, size_t length)
{
    const BinaryTrailer t = readTrailer(data, length);
    if (!t.valid)
        return true;
    const size_t end = t.end;
    // A well-formed list holds each string once; offsets that point at one
    // string many times would make this scan quadratic.
    uint64_t scanned = 0;
    for (uint64_t i = 0; i < t.objects; ++i) {
        // libplist reads an object wherever its offset points, the header
        // included, and takes 0x7 for a string too.
        const uint64_t offset = t.offsetOf(data, i);
        if (offset >= end)
            continue;
        const int type = data[offset] >> 4;
        if (type != 0x5 && type != 0x6 && type != 0x7)
            continue;
        uint64_t count = 0;
        uint64_t start = 0;
        if (!readElementCount(data, end, offset, &count, &start))
            continue;
        const int unit = type == 0x6 ? 2 : 1;
        if (count > (end - start) / unit)
            continue;
        scanned += count * unit;
        if (scanned > length)
            return false;
        for (uint64_t c = 0; c < count; ++c) {
            const unsigned char *at = data + start + c * unit;
            if (at[0] == 0 && (unit == 1 || at[1] == 0))
                return false;
        }
    }
    return true;
}

// Returns false when the containers of a binary property list nest deeper
// than MaxPlistNesting, refer to themselves, or share each other so much that
// the tree they stand for has more nodes than the list has bytes. libplist's
// reader builds one node per reference (a container named twice is read
// twice, so 40 objects can stand for 2^40 nodes) and its reader, copier,
// writer and free recurse once per level. The object graph is therefore
// walked here first, without recursion, each object once: its height and
// the nodes below it are kept, and an object met again while it is still on
// the path is a cycle. A list without shared containers stands for at most
// one node per reference, which takes at least a byte. Structural faults are
// left to libplist, which refuses them itself.
bool binaryShapeWithin(const unsigned char *data, size_t length)
{
    const BinaryTrailer t = readTrailer(data, length);
    if (!t.valid || t.refSize < 1 || t.refSize > 8 || t.root >= t.objects)
        return true;
    const size_t end = t.end;
    const int refSize = t.refSize;
    const uint64_t objects = t.objects;

    // The references of a container object: where they start and how many.
    struct Refs
    {
        uint64_t start = 0;
        uint64_t count = 0;
    };
    const auto refsOf = [&](uint64_t object) -> Refs {
        // Wherever libplist would read it, the header included.
        const uint64_t offset = t.offsetOf(data, object);
        if (offset >= end)
            return Refs();
        const int type = data[offset] >> 4;
        // Arrays, sets and dictionaries hold references; a dictionary holds
        // its keys' and then its values'.
        if (type != 0xa && type != 0xc && type != 0xd)
            return Refs();
        uint64_t count = 0;
        uint64_t start = 0;
        if (!readElementCount(data, end, offset, &count, &start))
            return Refs();
        if (type == 0xd) {
            if (count > std::numeric_limits<uint64_t>::max() / 2)
                return Refs();
            count *= 2;
        }
        if (count > (end - start) / uint64_t(refSize))
            return Refs();
        return Refs {start, count};
    };

    enum : unsigned char { Unseen, OnPath, Done };
    struct Shape
    {
        unsigned char state = Unseen;
        // Containers from this object down, itself included.
        uint16_t height = 0;
        // Nodes libplist builds for this object and everything below it.
        uint64_t nodes = 0;
    };
    std::vector<Shape> shapes(static_cast<size_t>(objects));
    struct Frame
    {
        uint64_t object;
        Refs refs;
        uint64_t next;
        Shape shape;
    };
    std::vector<Frame> path;
    path.reserve(MaxPlistNesting);
    // Adds a finished object below the top of the path; false when that
    // makes the list too deep or too large.
    const auto addBelow = [&](const Shape &child) {
        Shape &top = path.back().shape;
        if (child.height > 0 && path.size() + child.height > size_t(MaxPlistNesting))
            return false;
        top.height = qMax<uint16_t>(top.height, uint16_t(child.height + 1));
        if (child.nodes > uint64_t(length) - top.nodes)
            return false;
        top.nodes += child.nodes;
        return true;
    };
    const auto enter = [&](uint64_t object) -> bool {
        Shape &shape = shapes[size_t(object)];
        const Refs refs = refsOf(object);
        if (refs.start == 0) {
            shape = Shape {Done, 0, 1};
            return path.empty() || addBelow(shape);
        }
        if (path.size() >= size_t(MaxPlistNesting))
            return false;
        shape.state = OnPath;
        path.push_back(Frame {object, refs, 0, Shape {OnPath, 1, 1}});
        return true;
    };
    if (!enter(t.root))
        return false;
    while (!path.empty()) {
        Frame &top = path.back();
        if (top.next == top.refs.count) {
            Shape finished = top.shape;
            finished.state = Done;
            shapes[size_t(top.object)] = finished;
            path.pop_back();
            if (!path.empty() && !addBelow(finished))
                return false;
            continue;
        }
        const uint64_t child =
            readBigEndian(data + top.refs.start + top.next * uint64_t(refSize), refSize);
        ++top.next;
        if (child >= objects)
            continue;
        const Shape &seen = shapes[size_t(child)];
        if (seen.state == OnPath)
            return false;
        if (!(seen.state == Done ? addBelow(seen) : enter(child)))
            return false;
    }
    return true;
}

// Returns false when the elements of an XML property list nest deeper than
// the containers allow (MaxPlistNesting, plus the <plist> element and a
// value at the bottom): libplist's XML reader recurses once per element.
// Comments, CDATA sections, processing instructions and declarations (a
// <!DOCTYPE with an internal subset included) open no element; a quoted
// attribute value may hold '>'. A construct left open ends the scan, as
// libplist refuses it anyway.
bool xmlNestingWithin(const char *data, size_t length)
{
    const char *const end = data + length;
    const auto startsWith = [&](const char *at, const char *text) {
        const size_t n = std::strlen(text);
        return size_t(end - at) >= n && std::memcmp(at, text, n) == 0;
    };
    const auto find = [&](const char *from, const char *text) -> const char * {
        const size_t n = std::strlen(text);
        for (const char *at = from; size_t(end - at) >= n; ++at) {
            at = static_cast<const char *>(std::memchr(at, text[0], size_t(end - at)));
            if (!at || size_t(end - at) < n)
                return nullptr;
            if (std::memcmp(at, text, n) == 0)
                return at;
        }
        return nullptr;
    };
    constexpr int MaxElements = MaxPlistNesting + 2;
    int depth = 0;
    const char *at = data;
    while (at < end) {
        at = static_cast<const char *>(std::memchr(at, '<', size_t(end - at)));
        if (!at)
            return true;
        if (startsWith(at, "<!--")) {
            const char *close = find(at + 4, "-->");
            if (!close)
                return true;
            at = close + 3;
        } else if (startsWith(at, "<![CDATA[")) {
            const char *close = find(at + 9, "]]>");
            if (!close)
                return true;
            at = close + 3;
        } else if (startsWith(at, "<?")) {
            const char *close = find(at + 2, "?>");
            if (!close)
                return true;
            at = close + 2;
        } else if (startsWith(at, "<!")) {
            // A declaration ends at the first '>' outside its [internal
            // subset] and outside quotes.
            int brackets = 0;
            char quote = 0;
            ++at;
            while (at < end && (quote || brackets > 0 || *at != '>')) {
                if (quote) {
                    if (*at == quote)
                        quote = 0;
                } else if (*at == '"' || *at == '\'') {
                    quote = *at;
                } else if (*at == '[') {
                    ++brackets;
                } else if (*at == ']' && brackets > 0) {
                    --brackets;
                }
                ++at;
            }
            if (at == end)
                return true;
            ++at;
        } else if (startsWith(at, "</")) {
            if (depth > 0)
                --depth;
            const char *close = static_cast<const char *>(std::memchr(at, '>', size_t(end - at)));
            if (!close)
                return true;
            at = close + 1;
        } else {
            char quote = 0;
            ++at;
            while (at < end && (quote || *at != '>')) {
                if (quote) {
                    if (*at == quote)
                        quote = 0;
                } else if (*at == '"' || *at == '\'') {
                    quote = *at;
                }
                ++at;
            }
            if (at == end)
                return true;
            if (at[-1] != '/' && ++depth > MaxElements)
                return false;
            ++at;
        }
    }
    return true;
}

} // namespace

PlistPtr parsePlist(const char *data, size_t length)
{
    if (!data || length < 8 || length > 0xffffffffu)
        return PlistPtr();
    plist_t root = nullptr;
    if (std::memcmp(data, "bplist00", 8) == 0) {
        const auto *bytes = reinterpret_cast<const unsigned char *>(data);
        if (!binaryStringsHaveNoNul(bytes, length))
            return PlistPtr();
        if (!binaryShapeWithin(bytes, length)) {
            Log("PLIST", 2,
                "Refused a binary property list of %llu bytes: its containers nest deeper than "
                "%d levels, refer to themselves or stand for more nodes than it has bytes",
                static_cast<unsigned long long>(length), MaxPlistNesting);
            return PlistPtr();
        }
        plist_from_bin(data, static_cast<uint32_t>(length), &root);
        return PlistPtr(root);
    }
    size_t start = 0;
    while (start < length
           && (data[start] == ' ' || data[start] == '\t' || data[start] == '\r'
               || data[start] == '\n'))
        ++start;
    if (length - start < 6 || data[start] != '<')
        return PlistPtr();
    QByteArray xml(data + start, static_cast<int>(length - start));
    for (char &c : xml) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && u != '\t' && u != '\n' && u != '\r')
            c = ' ';
    }
    if (!xmlNestingWithin(xml.constData(), size_t(xml.size()))) {
        Log("PLIST", 2,
            "Refused an XML property list of %llu bytes: its elements nest deeper than %d levels",
            static_cast<unsigned long long>(length), MaxPlistNesting);
        return PlistPtr();
    }
    plist_from_xml(xml.constData(), static_cast<uint32_t>(xml.size()), &root);
    return PlistPtr(root);
}

PlistPtr parsePlist(const QByteArray &data)
{
    return parsePlist(data.constData(), size_t(data.size()));
}

QByteArray toBinary(plist_t node)
{
    return serialise(node, plist_to_bin, plist_to_bin_free);
}

QByteArray toXml(plist_t node)
{
    return serialise(node, plist_to_xml, plist_to_xml_free);
}

bool hasType(plist_t node, plist_type type)
{
    return node && plist_get_node_type(node) == type;
}

plist_t dictItem(plist_t dict, const char *key)
{
    return key && isDict(dict) ? plist_dict_get_item(dict, key) : nullptr;
}

std::vector<std::pair<QByteArray, plist_t>> dictEntries(plist_t dict, uint32_t limit)
{
    std::vector<std::pair<QByteArray, plist_t>> entries;
    if (!isDict(dict))
        return entries;
    const uint32_t size = plist_dict_get_size(dict);
    // Capped by limit, so a huge dictionary does not reserve memory for entries that will not be
    // returned.
    entries.reserve(qMin(size, limit));
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(dict, &it);
    if (!it)
        return entries;
    while (entries.size() < limit) {
        char *key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(dict, it, &key, &value);
        // libplist signals the end of the iteration with a null value. The key is allocated for
        // the caller and has to be freed on both paths, whereas the value stays part of the
        // dictionary.
        if (!value) {
            std::free(key);
            break;
        }
        entries.emplace_back(QByteArray(key ? key : ""), value);
        std::free(key);
    }
    // Reached both at the end of the dictionary and when limit stops the loop early.
    std::free(it);
    return entries;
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
    // plist_get_string_val() asserts that the stored length matches
    // strlen(), which a binary plist breaks with an embedded U+0000; the
    // pointer and its length are read without that check.
    uint64_t length = 0;
    const char *text = plist_get_string_ptr(node, &length);
    // The length is checked before the search for a NUL, so the conversion to int below cannot
    // overflow.
    if (!text || length > uint64_t(std::numeric_limits<int>::max())
        || std::memchr(text, 0, size_t(length)) != nullptr)
        return std::nullopt;
    return QByteArray(text, int(length));
}

std::optional<QString> stringValue(plist_t node)
{
    const auto bytes = stringBytes(node);
    if (!bytes)
        return std::nullopt;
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

std::optional<qint64> boundedUint(plist_t node, qint64 max)
{
    const auto value = uintValue(node);
    // A negative max is refused first, because converted to unsigned it would become a huge bound
    // that lets nearly everything through.
    if (!value || max < 0 || *value > uint64_t(max))
        return std::nullopt;
    return qint64(*value);
}

std::optional<double> realValue(plist_t node)
{
    if (hasType(node, PLIST_REAL)) {
        double value = 0;
        plist_get_real_val(node, &value);
        if (!std::isfinite(value))
            return std::nullopt;
        return value;
    }
    // Integers above 2^53 may be rounded, as a double cannot hold all of them exactly.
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

std::optional<QByteArray> dataValue(plist_t node)
{
    if (!hasType(node, PLIST_DATA))
        return std::nullopt;
    uint64_t length = 0;
    const char *data = plist_get_data_ptr(node, &length);
    if (length > uint64_t(std::numeric_limits<int>::max()))
        return std::nullopt;
    // A data node without bytes is present but empty, which differs from the absent result for
    // another type.
    return data ? QByteArray(data, int(length)) : QByteArray();
}

std::optional<uint64_t> uidValue(plist_t node)
{
    if (!hasType(node, PLIST_UID))
        return std::nullopt;
    uint64_t value = 0;
    plist_get_uid_val(node, &value);
    return value;
}

std::optional<QDateTime> dateValue(plist_t node)
{
    if (!hasType(node, PLIST_DATE))
        return std::nullopt;
    int32_t seconds = 0;
    int32_t micros = 0;
    plist_get_date_val(node, &seconds, &micros);
    // Stored seconds count from 2001, so 0 becomes Unix time 978307200. The fraction in micros is
    // dropped.
    return QDateTime::fromSecsSinceEpoch(qint64(seconds) + PlistEpochOffset, Qt::UTC);
}

std::optional<QString> dictString(plist_t dict, const char *key)
{
    return stringValue(dictItem(dict, key));
}

plist_t newString(const QString &text)
{
    // The text is passed as a C string, so anything after an embedded NUL is cut off.
    return plist_new_string(text.toUtf8().constData());
}

plist_t newString(const QByteArray &utf8)
{
    return plist_new_string(utf8.constData());
}

void setString(plist_t dict, const char *key, const QString &value)
{
    // Checked before the node is created, because without a dictionary to take it over the new
    // node would leak. The other setters follow the same order.
    if (isDict(dict) && key)
        plist_dict_set_item(dict, key, newString(value));
}

void setInteger(plist_t dict, const char *key, qint64 value)
{
    // Stored as an unsigned node, the type that uintValue() and boundedUint() read back.
    if (isDict(dict) && key)
        plist_dict_set_item(dict, key, plist_new_uint(uint64_t(value)));
}

void setBool(plist_t dict, const char *key, bool value)
{
    if (isDict(dict) && key)
        plist_dict_set_item(dict, key, plist_new_bool(value ? 1 : 0));
}

void setDate(plist_t dict, const char *key, const QDateTime &when)
{
    if (isDict(dict) && key) {
        // The reverse of dateValue(): Unix time 978307260 is stored as 60. Milliseconds are not
        // kept.
        const qint64 seconds = when.toSecsSinceEpoch() - PlistEpochOffset;
        plist_dict_set_item(dict, key, plist_new_date(int32_t(seconds), 0));
    }
}

} // namespace userdb
