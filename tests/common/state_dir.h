#ifndef USERDB_TESTS_STATE_DIR_H
#define USERDB_TESTS_STATE_DIR_H

// Included by the device fixtures: every test program that extracts gets a
// state folder of its own (USERDB_STATE_DIR, inherited by the child
// processes it starts), removed when it ends, so no test reads or leaves a
// record in the user's own state folder; and so a backup cache of its own
// (USERDB_CACHE_DIR), for the host program, and quick password checks.

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

namespace fixture {

inline QString stateDir()
{
    static QTemporaryDir dir;
    return dir.path();
}

} // namespace fixture

inline void useTemporaryStateDir()
{
    qputenv("USERDB_STATE_DIR", QFile::encodeName(fixture::stateDir()));
    qputenv("USERDB_CACHE_DIR", QFile::encodeName(fixture::stateDir() + QLatin1String("/cache")));
    // A switch-off record's password check at a device's rounds takes
    // seconds; the tests make many.
    qputenv("USERDB_PASSWORD_CHECK_ROUNDS", "1000");
}

Q_COREAPP_STARTUP_FUNCTION(useTemporaryStateDir)

#endif // USERDB_TESTS_STATE_DIR_H
