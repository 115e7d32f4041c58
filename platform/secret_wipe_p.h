#ifndef USERDB_SECRET_WIPE_P_H
#define USERDB_SECRET_WIPE_P_H

#include "platform/userdb_global.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <cstddef>
#include <string>

namespace userdb {

// Overwrites memory that held a secret (a password, a derived or unwrapped
// key, a message that carried one) before it is released. The stores go
// through a volatile pointer, so the compiler cannot drop them as dead even
// when the memory is freed right after; no cryptography library is needed.
//
// The container forms also empty the container. A copy that shares the
// container's data is not reached: writing detaches first, so each owner of
// a shared secret wipes its own.
USERDB_EXPORT void wipe(void *data, size_t length);
USERDB_EXPORT void wipe(QByteArray *bytes);
USERDB_EXPORT void wipe(QString *text);
USERDB_EXPORT void wipe(std::string *text);

} // namespace userdb

#endif // USERDB_SECRET_WIPE_P_H
