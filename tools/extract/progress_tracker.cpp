/*
 * Turns the library's log lines into the state of a running job. The constructor registers a
 * static sink with the object as its context, the sink passes each line to take(), and take()
 * sorts it by its wording and level. m_state is written and copied under one mutex, so snapshot()
 * may be called from another thread.
 */
#include "progress_tracker.h"

#include "platform/log.h"

#include <cstring>

namespace {

const char kCheckFile[] = "Check file: ";

} // namespace

ProgressTracker::ProgressTracker(FILE *echo) : m_echo(echo)
{
    userdb::setLogSink(&ProgressTracker::sink, this);
}

ProgressTracker::~ProgressTracker()
{
    // Without this the library would keep a pointer to a destroyed tracker.
    userdb::setLogSink(nullptr, nullptr);
}

ProgressTracker::Snapshot ProgressTracker::snapshot() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_state;
}

QString ProgressTracker::printable(const QString &text)
{
    QString clean;
    clean.reserve(text.size());
    for (const QChar c : text) {
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            clean += QChar(0xFFFD);
        else
            clean += c;
    }
    return clean;
}

void ProgressTracker::sink(void *context, const char *tag, int level, const char *text)
{
    static_cast<ProgressTracker *>(context)->take(tag, level, text);
}

void ProgressTracker::take(const char *tag, int level, const char *text)
{
    // sizeof counts the closing zero, hence the -1: 12 characters are compared, and "Check file:
    // a/b" leaves "a/b" as the current file.
    const bool isFile = std::strncmp(text, kCheckFile, sizeof kCheckFile - 1) == 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (isFile) {
            ++m_state.files;
            m_state.currentFile = QString::fromLocal8Bit(text + sizeof kCheckFile - 1);
        } else if (std::strcmp(text, "var dir exist, so use it") == 0
                   || std::strcmp(text, "udid dir exist, so use it") == 0) {
            m_state.reused = true;
        } else if (level >= 2) {
            m_state.lastFailure = QString::fromLocal8Bit(text);
        }
    }
    // Per-file lines would flood a log; the count stands in for them.
    if (m_echo && !isFile && level >= 1) {
        // Done after the lock is released, so a slow stream does not hold up snapshot().
        const QByteArray line = printable(QString::fromLocal8Bit(text)).toLocal8Bit();
        std::fprintf(m_echo, "[%s] %s\n", tag, line.constData());
        std::fflush(m_echo);
    }
}
