#ifndef USERDB_TESTS_NOTE_FIXTURE_H
#define USERDB_TESTS_NOTE_FIXTURE_H

// Note bodies the way the modern notes store keeps them, from the sample
// generator, and a zlib stream for the decoder's other header.

#include "tools/sample_device/sample_device.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace notefixture {

inline QByteArray noteBody(const QString &text)
{
    return userdb::sampleNoteBody(text);
}

inline QByteArray noteProto(const QString &text)
{
    return userdb::sampleNoteProto(text);
}

// A zlib stream (qCompress adds a four-byte length before it).
inline QByteArray zlib(const QByteArray &data)
{
    return qCompress(data).mid(4);
}

} // namespace notefixture

#endif // USERDB_TESTS_NOTE_FIXTURE_H
