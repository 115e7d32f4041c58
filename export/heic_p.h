#ifndef USERDB_HEIC_P_H
#define USERDB_HEIC_P_H

// Not part of the public API: HEIC pictures made into JPEG files that a
// browser shows. heic_libheif.cpp does it where the build has libheif and
// libjpeg; heic_none.cpp, chosen by CMake otherwise, says it cannot.

#include "platform/userdb_global.h"

#include <QtCore/QString>

namespace userdb {
namespace Heic {

// Whether this build converts at all.
USERDB_AUTOTEST_EXPORT bool available();
// Decodes the HEIC file source and writes its primary picture, no wider or
// higher than maxSide pixels, as a JPEG file at target (through a temporary
// renamed into place). Fails, with *error set, for a file that is no
// picture libheif reads, one larger than the bounds it keeps to, or a
// target that cannot be written; never crashes on hostile bytes.
USERDB_AUTOTEST_EXPORT bool toJpeg(const QString &source, const QString &target, int maxSide,
                                   QString *error);

} // namespace Heic
} // namespace userdb

#endif // USERDB_HEIC_P_H
