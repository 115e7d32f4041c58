#ifndef USERDB_NOTE_BODY_P_H
#define USERDB_NOTE_BODY_P_H

// Not part of the public API: the body of a note in the modern notes store.

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace userdb {

// Returns the bytes of a gzip (or zlib) stream, inflated up to limit bytes.
// Fails, answering a null QByteArray, on a corrupt or truncated stream or
// one that inflates beyond limit.
QByteArray inflateGzip(const QByteArray &data, qint64 limit);

// Returns the note text of a note-data blob: a gzip-compressed protocol
// buffer whose field 2 (the document) holds field 3 (the note) holding
// field 2 (the text). A null QString when the blob is not such a document,
// for example the encrypted body of a locked note. Any bytes are safe.
QString noteBodyText(const QByteArray &data);

// Returns the first length-delimited field number of the protocol buffer
// message in [data, data + size), or false when it has none or the message
// is malformed before it. Fields of other numbers and kinds are skipped.
bool protobufField(const char *data, qsizetype size, quint32 number, const char **value,
                   qsizetype *valueSize);

} // namespace userdb

#endif // USERDB_NOTE_BODY_P_H
