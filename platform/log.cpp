#include "platform/log_p.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct LogState
{
    std::mutex mutex; // guards everything below and serialises output
    userdb::LogSink sink = nullptr;
    void *sinkContext = nullptr;
    std::atomic<bool> hasSink {false}; // sink != nullptr, read without the lock
    FILE *out = nullptr;
    bool ownsOut = false;
    int minLevel = 0;

    // Runs on the first call of state(), so the environment is read once and later changes to it
    // have no effect.
    LogState()
    {
        const QByteArray where = qgetenv("USERDB_LOG");
        if (where == "stderr") {
            out = stderr;
        } else if (!where.isEmpty()) {
            // Binary: lines end in LF on every platform, not CRLF on Windows.
            out = std::fopen(where.constData(), "ab");
            // Stays false for stderr, which the destructor must leave open, and for a file that
            // could not be opened, in which case out is null and nothing is written.
            ownsOut = out != nullptr;
        }
        bool ok = false;
        const int level = qEnvironmentVariableIntValue("USERDB_LOG_LEVEL", &ok);
        // An unset or non-numeric variable leaves the level at 0. With a value of 2, levels 0 and
        // 1 are dropped and 2 is still written.
        if (ok)
            minLevel = level;
    }
    ~LogState()
    {
        if (ownsOut)
            std::fclose(out);
    }
};

LogState &state()
{
    static LogState s;
    return s;
}

std::string formatText(const char *format, va_list args)
{
    char stackBuffer[512];
    va_list copy;
    // The first vsnprintf() uses up the list it is given, so it gets a copy and args stays usable
    // for the second pass.
    va_copy(copy, args);
    const int needed = std::vsnprintf(stackBuffer, sizeof stackBuffer, format, copy);
    va_end(copy);
    if (needed < 0)
        return std::string("(unformattable log text)");
    // The returned length leaves out the final NUL: 511 characters still fit the buffer, 512 take
    // the second pass.
    if (static_cast<size_t>(needed) < sizeof stackBuffer)
        return std::string(stackBuffer, static_cast<size_t>(needed));
    std::string text(static_cast<size_t>(needed) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
    return text;
}

// Texts carry device paths and names, which are untrusted: a line break in
// one must not forge a line of its own in a log file.
void neutraliseControls(std::string *text)
{
    // Bytes from 0x80 up are kept, so UTF-8 text survives. A tab is replaced like any other
    // control character.
    for (char &c : *text) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f)
            c = '?';
    }
}

thread_local userdb::ThreadLogObserver *t_observer = nullptr;

struct UserActionObservers
{
    std::mutex mutex; // guards list, held while one is called
    std::vector<userdb::ThreadLogObserver *> list;
};

UserActionObservers &userActionObservers()
{
    static UserActionObservers observers;
    return observers;
}

void emitLine(const char *tag, int level, const std::string &text, bool userAction)
{
    LogState &s = state();
    const char *safeTag = tag ? tag : "";
    // Taken out while it runs, so a line it logs itself cannot come back to it.
    if (userdb::ThreadLogObserver *observer = t_observer) {
        t_observer = nullptr;
        observer->lineLogged(safeTag, level, text.c_str(), userAction);
        // This also overrides any observer that setThreadLogObserver() installed during the
        // callback.
        t_observer = observer;
    }

    // The mutex is not recursive, so a sink that logs or calls setLogSink() would lock it a second
    // time on the same thread.
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.sink)
        s.sink(s.sinkContext, safeTag, level, text.c_str());
    if (s.out && level >= s.minLevel) {
        std::string line = text;
        neutraliseControls(&line);
        const QByteArray when = QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toLatin1();
        const size_t thread = std::hash<std::thread::id>()(std::this_thread::get_id());
        std::fprintf(s.out, "%s [%zx] %s L%d %s\n", when.constData(), thread, safeTag, level,
                     line.c_str());
        // Flushed line by line, so that lines already logged are not lost in the buffer if the
        // process crashes.
        std::fflush(s.out);
    }
}

void logLine(const char *tag, int level, bool userAction, const char *format, va_list args)
{
    if (!format)
        return;
    const std::string text = formatText(format, args);
    // A request to the user logged on a thread without an extraction of its
    // own (a device's notifications) goes to every running extraction.
    if (userAction && !t_observer) {
        UserActionObservers &observers = userActionObservers();
        // Held through the calls so that removeUserActionObserver() waits for them. An observer
        // must therefore not add or remove observers from inside lineLogged().
        std::lock_guard<std::mutex> lock(observers.mutex);
        for (userdb::ThreadLogObserver *observer : observers.list)
            observer->lineLogged(tag ? tag : "", level, text.c_str(), true);
    }
    emitLine(tag, level, text, userAction);
}

} // namespace

extern "C" void Log(const char *tag, int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    logLine(tag, level, false, format, args);
    va_end(args);
}

namespace userdb {

ThreadLogObserver *setThreadLogObserver(ThreadLogObserver *observer)
{
    ThreadLogObserver *previous = t_observer;
    t_observer = observer;
    return previous;
}

void logUserAction(const char *tag, int level, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    logLine(tag, level, true, format, args);
    va_end(args);
}

void addUserActionObserver(ThreadLogObserver *observer)
{
    UserActionObservers &observers = userActionObservers();
    std::lock_guard<std::mutex> lock(observers.mutex);
    // An observer added twice hears each request twice; a single removal drops both entries.
    observers.list.push_back(observer);
}

void removeUserActionObserver(ThreadLogObserver *observer)
{
    UserActionObservers &observers = userActionObservers();
    std::lock_guard<std::mutex> lock(observers.mutex);
    observers.list.erase(std::remove(observers.list.begin(), observers.list.end(), observer),
                         observers.list.end());
}

void setLogSink(LogSink sink, void *context)
{
    LogState &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.sink = sink;
    s.sinkContext = context;
    s.hasSink = sink != nullptr;
}

bool logWanted(int level)
{
    const LogState &s = state();
    if (s.hasSink.load() || (s.out && level >= s.minLevel))
        return true;
    const ThreadLogObserver *observer = t_observer;
    return observer && level >= observer->lowestLevel();
}

} // namespace userdb
