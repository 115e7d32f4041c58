/*
 * Turns the stored body of a modern note into plain text. noteBodyText() inflates the blob under a
 * size cap, then calls protobufField() three times, each time searching the bytes the previous
 * call found, and decodes the last range as UTF-8. Those ranges are pointers into the inflated
 * buffer, not copies. Failure at any of these steps yields a null string.
 */
#include "readers/note_body_p.h"

#include <zlib.h>

namespace userdb {

namespace {

// Note documents are a few KiB to a few MiB; anything past this is a
// decompression bomb, not a note.
constexpr qint64 MaxNoteBytes = 64LL * 1024 * 1024;

enum WireType { Varint = 0, Fixed64 = 1, LengthDelimited = 2, Fixed32 = 5 };

// Each byte gives seven bits, lowest first, and its high bit says that more follow: AC 02 is 0x2C
// + (2 << 7) = 300. Fails when the bytes run out or a tenth byte still asks for more.
bool readVarint(const unsigned char *&p, const unsigned char *end, quint64 &value)
{
    value = 0;
    for (int shift = 0; shift < 64 && p < end; shift += 7) {
        const unsigned char byte = *p++;
        value |= quint64(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            return true;
    }
    return false;
}

} // namespace

QByteArray inflateGzip(const QByteArray &data, qint64 limit)
{
    if (data.isEmpty())
        return QByteArray();
    z_stream stream = {};
    // 32 added to the window bits: gzip or zlib header, detected.
    if (inflateInit2(&stream, MAX_WBITS + 32) != Z_OK)
        return QByteArray();
    QByteArray out;
    char buffer[16384];
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef *>(buffer);
        stream.avail_out = sizeof buffer;
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END)
            break;
        const qint64 produced = qint64(sizeof buffer) - stream.avail_out;
        // Tested before the append, so out never grows past limit.
        if (out.size() + produced > limit) {
            rc = Z_MEM_ERROR;
            break;
        }
        out.append(buffer, int(produced));
        // No progress with input left means the stream ended early.
        if (rc == Z_OK && stream.avail_in == 0 && produced == 0) {
            rc = Z_DATA_ERROR;
            break;
        }
    }
    inflateEnd(&stream);
    if (rc != Z_STREAM_END)
        return QByteArray();
    // A valid stream of no bytes must not look like a failure, which noteBodyText() tells by
    // isNull().
    if (out.isNull())
        out = QByteArray("");
    return out;
}

bool protobufField(const char *data, qsizetype size, quint32 number, const char **value,
                   qsizetype *valueSize)
{
    const auto *p = reinterpret_cast<const unsigned char *>(data);
    const unsigned char *end = p + size;
    while (p < end) {
        quint64 key = 0;
        if (!readVarint(p, end, key))
            return false;
        // The key packs both numbers: 0x12 is field 2, wire type 2.
        const quint64 field = key >> 3;
        const int wire = int(key & 7);
        quint64 scratch = 0;
        switch (wire) {
        case Varint:
            if (!readVarint(p, end, scratch))
                return false;
            break;
        case Fixed64:
            if (end - p < 8)
                return false;
            p += 8;
            break;
        case Fixed32:
            if (end - p < 4)
                return false;
            p += 4;
            break;
        case LengthDelimited:
            // The length is compared with what is left before p moves, so p never passes end.
            if (!readVarint(p, end, scratch) || scratch > quint64(end - p))
                return false;
            if (field == number) {
                *value = reinterpret_cast<const char *>(p);
                *valueSize = qsizetype(scratch);
                return true;
            }
            p += scratch;
            break;
        default:
            // Groups (3, 4) are not used by these documents; 6 and 7 do not exist.
            return false;
        }
    }
    return false;
}

QString noteBodyText(const QByteArray &data)
{
    const QByteArray proto = inflateGzip(data, MaxNoteBytes);
    if (proto.isNull())
        return QString();
    const char *document = nullptr;
    const char *note = nullptr;
    const char *text = nullptr;
    qsizetype documentSize = 0, noteSize = 0, textSize = 0;
    // The order matters: a failed search leaves its pointer unset, and || stops before the next
    // search would use it.
    if (!protobufField(proto.constData(), proto.size(), 2, &document, &documentSize)
        || !protobufField(document, documentSize, 3, &note, &noteSize)
        || !protobufField(note, noteSize, 2, &text, &textSize))
        return QString();
    return QString::fromUtf8(text, int(textSize));
}

} // namespace userdb
