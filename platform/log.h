#ifndef USERDB_LOG_H
#define USERDB_LOG_H

#include "platform/userdb_global.h"

// The library's only diagnostic channel. Safe to call from any number of
// threads at once; it never fails towards the caller.
//
// Where lines go: nowhere unless USERDB_LOG is "stderr" or a file path, or a
// host installs a sink. USERDB_LOG_LEVEL=N drops levels below N for the
// USERDB_LOG destination; a sink sees every line.
extern "C" USERDB_EXPORT void Log(const char *tag, int level, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

namespace userdb {

// A host's receiver for log lines. Called with the formatted text (no line
// end), one line at a time, never concurrently. It must not call Log itself.
using LogSink = void (*)(void *context, const char *tag, int level, const char *text);

// Installs sink (null removes it). Returns once no call of the previous sink
// is under way, so its context may be freed afterwards.
USERDB_EXPORT void setLogSink(LogSink sink, void *context);

} // namespace userdb

#endif // USERDB_LOG_H
