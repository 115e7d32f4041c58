#include "environment_secret.h"
#include "platform/secret_wipe_p.h"

#include <cstdlib>
#include <cwchar>

#include <windows.h>

QString takeSecretFromEnvironment(const char *name)
{
    const std::wstring wideName = QString::fromLatin1(name).toStdWString();
    const QString secret = qEnvironmentVariable(name);
    // The C runtime keeps its own copy of the block; the process's block
    // itself is rewritten without the variable by SetEnvironmentVariableW.
    if (wchar_t *value = _wgetenv(wideName.c_str()))
        userdb::wipe(value, std::wcslen(value) * sizeof(wchar_t));
    SetEnvironmentVariableW(wideName.c_str(), nullptr);
    qunsetenv(name);
    return secret;
}
