/*
 * Records the files a backup delivers so that a test can check them afterwards, whether they come
 * as a begin, data chunks and an end, or are placed whole at a local path. m_open is true from an
 * accepted begin until its end; the handlers test it and log a violation instead of stopping.
 * Records, contents and violations change under m_mutex and are read out as copies, so a test can
 * query them from another thread. The test's own hooks run with the mutex released.
 */
#include "recording_callback.h"

namespace fixture {

int RecordingCallback::onFileBegin(const QString &devicePath, const QString &localPath)
{
    File f;
    f.devicePath = devicePath;
    f.localPath = localPath;
    f.beginAnswer = beginAnswer ? beginAnswer(devicePath) : 0;
    if (f.beginAnswer == 0 && writeToDisk) {
        // A file that cannot be opened turns acceptance into answer 1, so m_open stays false below
        // and any data that follows counts as a violation.
        m_out.setFileName(localPath);
        if (!m_out.open(QIODevice::WriteOnly))
            f.beginAnswer = 1;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_open)
            m_violations << QStringLiteral("begin before end");
        m_open = f.beginAnswer == 0;
        // A second accepted begin of the same path empties its contents entry, while m_files keeps
        // both records.
        if (m_open)
            m_contents.insert(devicePath, QByteArray());
        m_files.push_back(f);
    }
    begins.fetch_add(1);
    return f.beginAnswer;
}

int RecordingCallback::onFilePlaced(const QString &devicePath, const QString &localPath)
{
    File f;
    f.devicePath = devicePath;
    f.localPath = localPath;
    f.beginAnswer = beginAnswer ? beginAnswer(devicePath) : 0;
    // No end call follows a placed file, so acceptance alone marks it ended, and m_open is left as
    // it was.
    f.ended = f.beginAnswer == 0;
    QFile placed(localPath);
    const bool there = placed.open(QIODevice::ReadOnly);
    const QByteArray bytes = placed.readAll();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_open)
            m_violations << QStringLiteral("placed before end");
        if (!there)
            m_violations << QStringLiteral("placed, but not at its local path: ") + localPath;
        if (f.ended)
            m_contents.insert(devicePath, bytes);
        m_files.push_back(f);
    }
    begins.fetch_add(1);
    if (onPlaced)
        onPlaced(f);
    return f.beginAnswer;
}

int RecordingCallback::onFileData(const char *data, int length)
{
    // With writing off or m_out closed, the full length is reported as taken; otherwise the caller
    // gets the result of the write.
    const qint64 written = writeToDisk && m_out.isOpen() ? m_out.write(data, length) : length;
    File snapshot;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_open || m_files.empty()) {
            m_violations << QStringLiteral("data without an accepted begin");
            return length;
        }
        File &f = m_files.back();
        ++f.chunks;
        f.largestChunk = qMax(f.largestChunk, length);
        m_contents[f.devicePath].append(data, length);
        // The copy lets onData run after the unlock, so the hook may call files() without
        // deadlocking on the non-recursive mutex.
        snapshot = f;
    }
    if (onData)
        onData(snapshot);
    return int(written);
}

int RecordingCallback::onFileEnd()
{
    // Closing flushes the buffered bytes before ended is set.
    m_out.close();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_open || m_files.empty()) {
        m_violations << QStringLiteral("end without an accepted begin");
        return 0;
    }
    m_files.back().ended = true;
    m_open = false;
    return 0;
}

std::vector<RecordingCallback::File> RecordingCallback::files() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_files;
}

QStringList RecordingCallback::devicePaths() const
{
    QStringList paths;
    for (const File &f : files())
        paths.append(f.devicePath);
    return paths;
}

QString RecordingCallback::localPath(const QString &devicePath) const
{
    const std::vector<File> all = files();
    // Searching from the back makes the last begin win when a path was begun more than once.
    for (auto it = all.crbegin(); it != all.crend(); ++it) {
        if (it->devicePath == devicePath)
            return it->localPath;
    }
    return QString();
}

QStringList RecordingCallback::beginLines() const
{
    QStringList lines;
    for (const File &f : files())
        lines.append(f.devicePath + QLatin1Char(' ') + f.localPath);
    return lines;
}

QMap<QString, QByteArray> RecordingCallback::contents() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_contents;
}

QStringList RecordingCallback::ended() const
{
    QStringList paths;
    for (const File &f : files()) {
        if (f.ended)
            paths.append(f.devicePath);
    }
    return paths;
}

QStringList RecordingCallback::violations() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_violations;
}

} // namespace fixture
