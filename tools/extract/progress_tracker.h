#ifndef USERDB_EXTRACT_PROGRESS_TRACKER_H
#define USERDB_EXTRACT_PROGRESS_TRACKER_H

#include <QtCore/QString>

#include <cstdio>
#include <mutex>

// Watches the library's log lines while a job runs: counts the files the
// backup delivers and notes the events the program reports on.
class ProgressTracker
{
public:
    // echo: where to copy the library's progress and failure lines (null:
    // nowhere), for runs without a live status line.
    explicit ProgressTracker(FILE *echo);
    ~ProgressTracker();

    struct Snapshot
    {
        qint64 files = 0;
        QString currentFile;
        bool reused = false;
        QString lastFailure;
    };
    Snapshot snapshot() const;

    // A device path or text fit for a terminal: control characters removed.
    static QString printable(const QString &text);

private:
    Q_DISABLE_COPY(ProgressTracker)
    static void sink(void *context, const char *tag, int level, const char *text);
    void take(const char *tag, int level, const char *text);

    FILE *const m_echo;
    mutable std::mutex m_mutex; // guards m_state
    Snapshot m_state;
};

#endif // USERDB_EXTRACT_PROGRESS_TRACKER_H
