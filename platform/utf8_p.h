#ifndef USERDB_UTF8_P_H
#define USERDB_UTF8_P_H

#include "platform/userdb_global.h"

#include <cstddef>

namespace userdb {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// QString::fromUtf8() would turn such bytes into U+FFFD, so a name checked
// after decoding could differ from the one stored.
USERDB_AUTOTEST_EXPORT bool isValidUtf8(const char *data, size_t length);

} // namespace userdb

#endif // USERDB_UTF8_P_H
