#ifndef USERDB_EXTRACT_UNPACKER_CHARSET_H
#define USERDB_EXTRACT_UNPACKER_CHARSET_H

#include <QtCore/QStringList>

// Returns the unpacker arguments that make it read the names in a device's
// archive as UTF-8, which is what devices write. Empty on Unix, where the
// unpacker keeps the name bytes as they are (and, in the C locale, would
// refuse to convert them); on Windows bsdtar otherwise reads them in the OEM
// code page. Per OS in unpacker_charset_unix.cpp and unpacker_charset_win.cpp.
QStringList unpackerCharsetArguments();

#endif // USERDB_EXTRACT_UNPACKER_CHARSET_H
