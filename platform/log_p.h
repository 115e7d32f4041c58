#ifndef USERDB_LOG_P_H
#define USERDB_LOG_P_H

// Not part of the public API: what the library itself adds to Log().

#include "platform/log.h"

namespace userdb {

// Sees the lines logged on one thread while it is installed there, before
// any sink; an extraction installs one on its thread to keep its last
// failure and the requests to the user.
class ThreadLogObserver
{
public:
    virtual ~ThreadLogObserver() = default;
    // userAction: the line asks the user to do something on the device.
    virtual void lineLogged(const char *tag, int level, const char *text, bool userAction) = 0;
    // The lowest level of the lines it reads other than requests to the
    // user; see logWanted().
    virtual int lowestLevel() const { return 0; }
};

// Whether a line of level logged on this thread now would reach anyone: a
// sink, the USERDB_LOG destination or this thread's observer. A caller that
// logs for every file of a backup asks first, so a line nobody reads is not
// built (its arguments are often converted for it).
USERDB_AUTOTEST_EXPORT bool logWanted(int level);

// Installs observer for the calling thread (null removes it) and returns the
// one installed before.
USERDB_AUTOTEST_EXPORT ThreadLogObserver *setThreadLogObserver(ThreadLogObserver *observer);

// Adds observer to, or removes it from, those that hear the requests to the
// user logged on threads without an observer of their own (a device's
// notifications arrive on a thread of their own). removeUserActionObserver()
// returns once no call to it is under way.
void addUserActionObserver(ThreadLogObserver *observer);
void removeUserActionObserver(ThreadLogObserver *observer);

// Logs a line that asks the user to do something on the device (tap Trust,
// unlock it, enter the passcode); hosts show such lines even when they show
// no other.
USERDB_AUTOTEST_EXPORT void logUserAction(const char *tag, int level, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;

} // namespace userdb

#endif // USERDB_LOG_P_H
