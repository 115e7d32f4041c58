#ifndef USERDB_GLOBAL_H
#define USERDB_GLOBAL_H

#include <QtCore/qglobal.h>

// The one export macro of the library. Everything else is hidden, so a
// missing export shows up on Linux exactly as it would on Windows.
#if defined(USERDB_BUILD_LIBRARY)
#define USERDB_EXPORT Q_DECL_EXPORT
#else
#define USERDB_EXPORT Q_DECL_IMPORT
#endif

// Marks internals the tests link against: exported from a build with tests,
// hidden (and so free to change) in one without.
#if defined(USERDB_TEST_EXPORTS)
#define USERDB_AUTOTEST_EXPORT USERDB_EXPORT
#else
#define USERDB_AUTOTEST_EXPORT
#endif

#endif // USERDB_GLOBAL_H
