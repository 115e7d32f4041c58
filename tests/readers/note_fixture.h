/*
 * Turns a text into a complete compressed note body for tests to read back. noteBody passes the
 * text to noteProto, which works from the inside out: text and attribute run form the note, the
 * note goes into a document and the document into the outer message. That order is needed because
 * field writes the length of finished bytes in front of them. gzip packs the result last.
 */
#ifndef USERDB_TESTS_NOTE_FIXTURE_H
#define USERDB_TESTS_NOTE_FIXTURE_H

// Builds note bodies the way the modern notes store keeps them: a protocol
// buffer document, gzip-compressed.

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <zlib.h>

namespace notefixture {

inline QByteArray varint(quint64 value)
{
    QByteArray out;
    do {
        // Seven bits go out at a time, lowest first, with the top bit set while more follow: 300
        // becomes AC 02. The loop runs at least once, so 0 still gives one byte.
        char byte = char(value & 0x7f);
        value >>= 7;
        if (value)
            byte = char(byte | 0x80);
        out += byte;
    } while (value);
    return out;
}

inline QByteArray field(int number, const QByteArray &bytes)
{
    return varint(quint64(number) << 3 | 2) + varint(quint64(bytes.size())) + bytes;
}

inline QByteArray varintField(int number, quint64 value)
{
    return varint(quint64(number) << 3) + varint(value);
}

// The protocol buffer of a note: version fields, the text, an attribute run.
inline QByteArray noteProto(const QString &text)
{
    // The text is stored as UTF-8, but the run's length counts QString's UTF-16 units: "é" is two
    // bytes with a run of 1.
    const QByteArray note =
        field(2, text.toUtf8()) + field(5, varintField(1, quint64(text.size())));
    const QByteArray document = varintField(1, 0) + varintField(2, 0) + field(3, note);
    return varintField(1, 0) + field(2, document);
}

inline QByteArray gzip(const QByteArray &data)
{
    z_stream stream = {};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY);
    // Sized for the worst case, so one deflate call with Z_FINISH can write everything; the unused
    // rest is cut off afterwards.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(int(stream.total_out));
    deflateEnd(&stream);
    return out;
}

inline QByteArray noteBody(const QString &text)
{
    return gzip(noteProto(text));
}

} // namespace notefixture

#endif // USERDB_TESTS_NOTE_FIXTURE_H
