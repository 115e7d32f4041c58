#ifndef USERDB_TYPEDSTREAM_P_H
#define USERDB_TYPEDSTREAM_P_H

// Not part of the public API: the text of a message's attributedBody.

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace userdb {

// Returns the string of an NSAttributedString archived as a typedstream
// (the "streamtyped" format the message store uses for attributedBody), or
// a null QString when data holds none. Any bytes are safe: every read is
// checked against the end of data.
QString attributedBodyText(const QByteArray &data);

} // namespace userdb

#endif // USERDB_TYPEDSTREAM_P_H
