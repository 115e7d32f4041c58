#include "environment_secret.h"
#include "platform/secret_wipe_p.h"

#include <cstdlib>
#include <cstring>

QString takeSecretFromEnvironment(const char *name)
{
    // Until something sets the variable again, getenv() points into the
    // block the process started with, which is what the system shows as
    // its environment: the bytes are wiped there, not in a copy.
    char *value = std::getenv(name);
    if (!value)
        return QString();
    const size_t length = std::strlen(value);
    const QString secret = QString::fromLocal8Bit(value, int(length));
    userdb::wipe(value, length);
    ::unsetenv(name);
    return secret;
}
