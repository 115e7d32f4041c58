/*
 * Returns the version text compiled into the library itself, not the caller's.
 */
#include "platform/version.h"

namespace userdb {

QString libraryVersion()
{
    return QStringLiteral(USERDB_VERSION);
}

} // namespace userdb
