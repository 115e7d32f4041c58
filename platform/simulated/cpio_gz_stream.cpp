/*
 * Builds a compressed archive of device directories in small steps, driven by the reader. read()
 * calls produce() until m_output holds enough, and produce() does one step chosen by m_state: open
 * the archive, write one entry header, copy one piece of a file, or close the archive. Compressed
 * bytes come back from libarchive through writeCallback() into m_output, from which read() copies
 * them out. A step may add no output, so its return value says only whether to go on.
 */
#include "platform/fs/host_fs_p.h"
#include "platform/log.h"
#include "platform/simulated/cpio_gz_stream_p.h"

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstring>

namespace userdb {

namespace {

const char Tag[] = "SIMDEV";
constexpr size_t ChunkBytes = 64 * 1024;
// read() gathers up to this much before it returns, so a large read does not
// come back with a few bytes while a small one never waits for more.
constexpr size_t GatherBytes = 256 * 1024;
constexpr int MobileUserId = 501;

struct EntryFree
{
    void operator()(archive_entry *entry) const { archive_entry_free(entry); }
};

} // namespace

CpioGzStream::CpioGzStream(const QString &rootDir, const QStringList &deviceDirs)
    : m_rootDir(rootDir), m_deviceDirs(deviceDirs)
{ }

CpioGzStream::~CpioGzStream()
{
    // Freeing an archive that was not closed can still flush data through writeCallback(), so this
    // has to happen in the destructor body, while m_output exists.
    if (m_archive)
        archive_write_free(m_archive);
}

la_ssize_t CpioGzStream::writeCallback(struct archive *, void *context, const void *buffer,
                                       size_t length)
{
    static_cast<CpioGzStream *>(context)->append(buffer, length);
    // Reporting the full length tells libarchive that all of it was taken; append() has made a
    // copy by then.
    return static_cast<la_ssize_t>(length);
}

void CpioGzStream::append(const void *data, size_t length)
{
    const char *bytes = static_cast<const char *>(data);
    m_output.insert(m_output.end(), bytes, bytes + length);
}

bool CpioGzStream::fail(const char *what)
{
    Log(Tag, 2, "File relay archive: %s: %s", what,
        m_archive ? archive_error_string(m_archive) : "out of memory");
    m_state = State::Failed;
    return false;
}

bool CpioGzStream::start()
{
    m_archive = archive_write_new();
    if (!m_archive)
        return fail("cannot create");
    // Zero bytes per block turns blocking off: output is passed on as the gzip filter gives it,
    // and the end is not padded to a block size.
    if (archive_write_add_filter_gzip(m_archive) != ARCHIVE_OK
        || archive_write_set_format_cpio_newc(m_archive) != ARCHIVE_OK
        || archive_write_set_bytes_per_block(m_archive, 0) != ARCHIVE_OK)
        return fail("cannot set up");
    if (archive_write_open(m_archive, this, nullptr, &CpioGzStream::writeCallback, nullptr)
        != ARCHIVE_OK)
        return fail("cannot open");
    m_chunk.resize(ChunkBytes);
    m_state = State::BetweenEntries;
    return true;
}

bool CpioGzStream::nextEntry()
{
    ImageTreeWalker::Entry entry;
    // Moves to the next directory when there is no walker yet or the current one has run out, so a
    // directory that yields no entries is passed over.
    for (;;) {
        if (m_walker && m_walker->next(&entry))
            break;
        if (m_nextDir >= m_deviceDirs.size())
            return finish();
        m_walker = std::make_unique<ImageTreeWalker>(m_rootDir, m_deviceDirs.at(m_nextDir++),
                                                     ImageTreeWalker::Order::Ascending, true);
    }

    QDateTime modified;
    qint64 size = 0;
    if (!entry.isDirectory) {
        m_file.close();
        if (!HostFs::openNoFollow(&m_file, entry.hostPath, QIODevice::ReadOnly))
            return true; // not a regular file (any more): not sent
        // Size and time come from the opened file rather than its path, so both describe the file
        // whose data follows.
        size = m_file.size();
        modified = m_file.fileTime(QFileDevice::FileModificationTime);
    } else {
        modified = QFileInfo(entry.hostPath).lastModified();
    }

    std::unique_ptr<archive_entry, EntryFree> header(archive_entry_new());
    const QByteArray name = QByteArrayLiteral(".") + entry.devicePath.toUtf8();
    archive_entry_copy_pathname(header.get(), name.constData());
    archive_entry_set_filetype(header.get(), entry.isDirectory ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(header.get(), entry.isDirectory ? 0755 : 0644);
    // The host's owners mean nothing on the device: files belong to mobile.
    archive_entry_set_uid(header.get(), MobileUserId);
    archive_entry_set_gid(header.get(), MobileUserId);
    archive_entry_set_nlink(header.get(), entry.isDirectory ? 2 : 1);
    // A counter replaces the host's inode numbers, so no two entries share one and look like hard
    // links to the same file.
    archive_entry_set_ino64(header.get(), ++m_inode);
    archive_entry_set_mtime(header.get(), modified.isValid() ? modified.toSecsSinceEpoch() : 0, 0);
    archive_entry_set_size(header.get(), size);

    const int rc = archive_write_header(m_archive, header.get());
    if (rc == ARCHIVE_FATAL)
        return fail("cannot write an entry");
    if (rc == ARCHIVE_FAILED) {
        // This entry cannot be archived (a file too large for cpio); the
        // archive itself is still sound.
        Log(Tag, 1, "File relay archive: %s left out: %s", name.constData(),
            archive_error_string(m_archive));
        m_file.close();
        return true;
    }
    // The file stays open across later steps until writeFileChunk() has sent its last byte.
    // Directories and empty files have no data, so the next step looks for another entry.
    if (!entry.isDirectory && size > 0) {
        m_fileRemaining = size;
        m_state = State::InFile;
    } else {
        m_file.close();
    }
    return true;
}

bool CpioGzStream::writeFileChunk()
{
    // Asks for no more than the header promised, so data added to the file since then is left out.
    // A file of 150000 bytes goes out as 65536, 65536 and 18928.
    const qint64 want = std::min<qint64>(m_fileRemaining, qint64(m_chunk.size()));
    qint64 n = m_file.read(m_chunk.data(), want);
    if (n < 0) {
        Log(Tag, 2, "File relay archive: cannot read %s",
            m_file.fileName().toLocal8Bit().constData());
        m_state = State::Failed;
        return false;
    }
    if (n == 0) {
        // The file shrank after its header was written; the header's size
        // stands, so fill the rest with zeros.
        n = want;
        std::fill(m_chunk.begin(), m_chunk.begin() + n, 0);
    }
    if (archive_write_data(m_archive, m_chunk.data(), size_t(n)) < 0)
        return fail("cannot write file data");
    m_fileRemaining -= n;
    if (m_fileRemaining == 0) {
        m_file.close();
        m_state = State::BetweenEntries;
    }
    return true;
}

bool CpioGzStream::finish()
{
    // Closing sends the cpio trailer and the end of the gzip data through writeCallback(), so this
    // last step can still add output for read() to hand out.
    if (archive_write_close(m_archive) != ARCHIVE_OK)
        return fail("cannot finish");
    m_state = State::Finished;
    return true;
}

bool CpioGzStream::produce()
{
    switch (m_state) {
    case State::NotStarted:
        return start();
    case State::BetweenEntries:
        return nextEntry();
    case State::InFile:
        return writeFileChunk();
    case State::Finished:
    case State::Failed:
        break;
    }
    return false;
}

int CpioGzStream::read(char *buffer, int size)
{
    if (size <= 0)
        return 0;
    const size_t wanted = std::min(size_t(size), GatherBytes);
    // Drop what was read already, so the buffer holds at most one gather
    // plus one step of output.
    if (m_outputPos > 0) {
        m_output.erase(m_output.begin(), m_output.begin() + std::ptrdiff_t(m_outputPos));
        m_outputPos = 0;
    }
    while (m_output.size() - m_outputPos < wanted && produce()) {
    }
    const size_t available = m_output.size() - m_outputPos;
    // Output made before a failure is handed out first; -1 comes only once the buffer is empty.
    if (available == 0)
        return m_state == State::Failed ? -1 : 0;
    // The limit here is the caller's size, not wanted: asked for 1000000 bytes with 270000
    // gathered, it gives all 270000.
    const size_t n = std::min(available, size_t(size));
    std::memcpy(buffer, m_output.data() + m_outputPos, n);
    m_outputPos += n;
    if (m_outputPos == m_output.size()) {
        m_output.clear();
        m_outputPos = 0;
    }
    return int(n);
}

} // namespace userdb
