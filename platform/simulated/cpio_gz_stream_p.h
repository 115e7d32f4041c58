#ifndef USERDB_CPIO_GZ_STREAM_P_H
#define USERDB_CPIO_GZ_STREAM_P_H

#include "platform/simulated/image_tree_p.h"

#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <archive.h>

#include <memory>
#include <vector>

namespace userdb {

// A gzip-compressed cpio archive (newc) of device directories of an image,
// made as it is read: each read() produces only as much archive as it hands
// out, so memory stays small whatever the files weigh. Entries are named
// "./var/mobile/...", as the device's file relay names them.
class CpioGzStream
{
public:
    CpioGzStream(const QString &rootDir, const QStringList &deviceDirs);
    ~CpioGzStream();

    // Up to size bytes of the archive: > 0 bytes given, 0 at its end, < 0
    // when the archive could not be made (the reason is logged).
    int read(char *buffer, int size);

private:
    Q_DISABLE_COPY(CpioGzStream)
    enum class State { NotStarted, BetweenEntries, InFile, Finished, Failed };

    bool produce();
    bool start();
    bool nextEntry();
    bool writeFileChunk();
    bool finish();
    bool fail(const char *what);
    void append(const void *data, size_t length);
    static la_ssize_t writeCallback(struct archive *, void *context, const void *buffer,
                                    size_t length);

    const QString m_rootDir;
    const QStringList m_deviceDirs;
    int m_nextDir = 0;
    std::unique_ptr<ImageTreeWalker> m_walker;

    struct archive *m_archive = nullptr;
    State m_state = State::NotStarted;
    QFile m_file;
    qint64 m_fileRemaining = 0;
    qint64 m_inode = 0;
    std::vector<char> m_chunk;

    std::vector<char> m_output; // produced, not yet read
    size_t m_outputPos = 0;
};

} // namespace userdb

#endif // USERDB_CPIO_GZ_STREAM_P_H
