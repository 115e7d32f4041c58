#ifndef USERDB_TESTS_LOG_CAPTURE_H
#define USERDB_TESTS_LOG_CAPTURE_H

#include "platform/log.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QThread>

#include <functional>
#include <mutex>

// Collects every log line, with the thread that wrote it, while it lives. A
// hook, if set, sees each line on the logging thread before the caller of
// Log goes on, so a test can act at an exact point of a running backup. The
// hook must not log.
class LogCapture
{
public:
    struct Line
    {
        QString tag;
        int level;
        QString text;
        Qt::HANDLE thread;
    };
    using Hook = std::function<void(const Line &)>;

    explicit LogCapture(Hook hook = Hook()) : m_hook(std::move(hook))
    {
        userdb::setLogSink(&LogCapture::sink, this);
    }
    ~LogCapture() { userdb::setLogSink(nullptr, nullptr); }

    QList<Line> lines() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    bool contains(const QString &tag, int level, const QString &text) const
    {
        for (const Line &l : lines()) {
            if (l.tag == tag && l.level == level && l.text == text)
                return true;
        }
        return false;
    }
    int count(const QString &text) const
    {
        int n = 0;
        for (const Line &l : lines())
            n += l.text == text ? 1 : 0;
        return n;
    }
    int countStartingWith(const QString &prefix) const
    {
        int n = 0;
        for (const Line &l : lines())
            n += l.text.startsWith(prefix) ? 1 : 0;
        return n;
    }
    // Every line as "TAG|level|text", for failure messages and substring checks.
    QString dump() const
    {
        QString all;
        for (const Line &l : lines())
            all += l.tag + QLatin1Char('|') + QString::number(l.level) + QLatin1Char('|') + l.text
                + QLatin1Char('\n');
        return all;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.clear();
    }

private:
    Q_DISABLE_COPY(LogCapture)
    static void sink(void *context, const char *tag, int level, const char *text)
    {
        auto *self = static_cast<LogCapture *>(context);
        const Line line {QString::fromLocal8Bit(tag), level, QString::fromLocal8Bit(text),
                         QThread::currentThreadId()};
        if (self->m_hook)
            self->m_hook(line);
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.append(line);
    }

    const Hook m_hook;
    mutable std::mutex m_mutex; // std::mutex, so ThreadSanitizer sees it
    QList<Line> m_lines;
};

#endif // USERDB_TESTS_LOG_CAPTURE_H
