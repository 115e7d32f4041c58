#ifndef USERDB_EXTRACT_ENVIRONMENT_SECRET_H
#define USERDB_EXTRACT_ENVIRONMENT_SECRET_H

#include <QtCore/QString>

// Returns the value of the environment variable name and takes it out of
// the process: its bytes are overwritten where the system keeps them (on
// Linux the block /proc/PID/environ shows) and the variable is removed, so
// neither a program started later nor a reader of the process's
// environment sees it. Until this call, the variable is readable by the
// same user (and by root). One implementation per OS.
QString takeSecretFromEnvironment(const char *name);

#endif // USERDB_EXTRACT_ENVIRONMENT_SECRET_H
