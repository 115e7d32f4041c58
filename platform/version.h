#ifndef USERDB_VERSION_H
#define USERDB_VERSION_H

#include "platform/userdb_global.h"

#include <QtCore/QString>

namespace userdb {

// Returns the version of the loaded library ("major.minor.patch"), which
// may differ from the one a host was built against. Callable from any
// thread.
USERDB_EXPORT QString libraryVersion();

} // namespace userdb

#endif // USERDB_VERSION_H
