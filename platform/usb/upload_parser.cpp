/*
 * Splits an upload batch into files without doing any I/O. feed() switches on m_state, which says
 * what the next byte belongs to, while m_remaining counts down the current name or block, so input
 * may be cut at any byte. Names are collected whole, whereas file contents go straight to the sink
 * between fileBegin() and fileEnd(). Done and Failed are final, so a further batch needs a new
 * parser.
 */
#include "platform/usb/upload_parser_p.h"

#include <algorithm>

namespace userdb {
namespace usb {

namespace {
constexpr unsigned char CodeFileData = 0x0c;
constexpr unsigned char CodeSuccess = 0x00;
constexpr unsigned char CodeRemoteError = 0x0b;
constexpr size_t Piece = 64 * 1024;

uint32_t be32(const char *in)
{
    // Read as unsigned char so that bytes from 0x80 up are not sign-extended. 00 00 01 02 gives
    // 258.
    const auto *u = reinterpret_cast<const unsigned char *>(in);
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}
} // namespace

UploadSink::~UploadSink() = default;

UploadParser::UploadParser(UploadSink *sink) : m_sink(sink) { }

void UploadParser::failWith(Error error)
{
    // Sends no fileEnd() and leaves m_insideFile alone, so after an error insideFile() still tells
    // whether a file was open.
    m_error = error;
    m_state = State::Failed;
}

void UploadParser::endFile(bool ok, const QByteArray &text)
{
    // Cleared before the callback, so a sink that asks the parser sees the file as ended.
    m_insideFile = false;
    if (ok)
        ++m_filesCompleted;
    m_sink->fileEnd(ok, text);
}

size_t UploadParser::takeHeader(const char *data, size_t length, bool *complete)
{
    // A length field may arrive in parts: with 3 bytes held and 10 given, 1 is taken and the field
    // is complete.
    const size_t n = std::min(length, 4 - m_headerHave);
    std::copy(data, data + n, m_header + m_headerHave);
    m_headerHave += n;
    *complete = m_headerHave == 4;
    if (*complete)
        m_headerHave = 0;
    return n;
}

size_t UploadParser::wanted() const
{
    switch (m_state) {
    case State::DeviceNameLength:
    case State::HostNameLength:
    case State::BlockLength:
        return 4 - m_headerHave;
    case State::BlockCode:
        return 1;
    case State::DeviceName:
    case State::HostName:
    case State::BlockData:
    case State::ErrorText:
    case State::SuccessTrailer:
        // With 200000 bytes left this gives 65536. m_remaining is above zero in these states, and
        // the floor of 1 keeps 0 for a finished parser.
        return std::max<size_t>(1, std::min<size_t>(m_remaining, Piece));
    case State::Done:
    case State::Failed:
        return 0;
    }
    return 0;
}

size_t UploadParser::feed(const char *data, size_t length)
{
    size_t used = 0;
    while (used < length && m_state != State::Done && m_state != State::Failed) {
        const char *p = data + used;
        const size_t left = length - used;
        bool complete = false;
        switch (m_state) {
        case State::DeviceNameLength:
            used += takeHeader(p, left, &complete);
            if (!complete)
                break;
            m_remaining = be32(m_header);
            if (m_remaining == 0) {
                m_state = State::Done;
            } else if (m_remaining > MaxNameLength) {
                failWith(Error::NameTooLong);
            } else {
                m_deviceName.clear();
                m_state = State::DeviceName;
            }
            break;
        case State::HostNameLength:
            used += takeHeader(p, left, &complete);
            if (!complete)
                break;
            m_remaining = be32(m_header);
            // Unlike a zero device name length, this cannot end the batch, because a file has
            // already been started.
            if (m_remaining == 0) {
                failWith(Error::EmptyName);
            } else if (m_remaining > MaxNameLength) {
                failWith(Error::NameTooLong);
            } else {
                m_hostName.clear();
                m_state = State::HostName;
            }
            break;
        case State::DeviceName:
        case State::HostName: {
            QByteArray &name = m_state == State::DeviceName ? m_deviceName : m_hostName;
            const size_t n = std::min<size_t>(left, m_remaining);
            name.append(p, static_cast<int>(n));
            used += n;
            m_remaining -= static_cast<uint32_t>(n);
            if (m_remaining > 0)
                break;
            // A NUL would cut the name short wherever it is used as a C string.
            if (name.contains('\0')) {
                failWith(Error::NulInName);
            } else if (m_state == State::DeviceName) {
                m_state = State::HostNameLength;
            } else {
                m_insideFile = true;
                m_state = State::BlockLength;
                m_sink->fileBegin(m_deviceName, m_hostName);
            }
            break;
        }
        case State::BlockLength:
            used += takeHeader(p, left, &complete);
            if (!complete)
                break;
            m_remaining = be32(m_header);
            if (m_remaining == 0) {
                m_endedInsideFile = true;
                m_state = State::Done;
                endFile(false, QByteArray());
            } else {
                --m_remaining; // the code byte
                m_state = State::BlockCode;
            }
            break;
        case State::BlockCode: {
            const auto code = static_cast<unsigned char>(*p);
            ++used;
            // m_remaining is now the payload size: a block length of 5 leaves 4. At 0 the payload
            // states are skipped, since the loop runs only while input is left and the end of a
            // file would wait for another byte.
            if (code == CodeFileData) {
                m_state = m_remaining ? State::BlockData : State::BlockLength;
            } else if (code == CodeSuccess) {
                if (m_remaining) {
                    m_state = State::SuccessTrailer;
                } else {
                    m_state = State::DeviceNameLength;
                    endFile(true, QByteArray());
                }
            } else if (code == CodeRemoteError) {
                m_errorText.clear();
                if (m_remaining) {
                    m_state = State::ErrorText;
                } else {
                    m_state = State::DeviceNameLength;
                    endFile(false, QByteArray());
                }
            } else {
                failWith(Error::UnknownCode);
            }
            break;
        }
        case State::BlockData: {
            const size_t n = std::min<size_t>(left, m_remaining);
            // p points into the caller's buffer, so a sink that needs the bytes later must copy
            // them.
            m_sink->fileData(p, n);
            used += n;
            m_remaining -= static_cast<uint32_t>(n);
            if (m_remaining == 0)
                m_state = State::BlockLength;
            break;
        }
        case State::ErrorText:
        case State::SuccessTrailer: {
            const size_t n = std::min<size_t>(left, m_remaining);
            if (m_state == State::ErrorText) {
                // Text beyond the limit is dropped but still consumed: with 1000 bytes held and
                // 100 arriving, 24 are kept and all 100 count as used, which keeps the parser in
                // step with the stream.
                const size_t keep =
                    std::min(n, MaxErrorText - static_cast<size_t>(m_errorText.size()));
                m_errorText.append(p, static_cast<int>(keep));
            }
            used += n;
            m_remaining -= static_cast<uint32_t>(n);
            if (m_remaining == 0) {
                // Read before m_state is overwritten, as only the state tells the two endings
                // apart.
                const bool ok = m_state == State::SuccessTrailer;
                m_state = State::DeviceNameLength;
                endFile(ok, ok ? QByteArray() : m_errorText);
            }
            break;
        }
        case State::Done:
        case State::Failed:
            break;
        }
    }
    // Less than length when the batch ended or failed on the way; the bytes after that point were
    // not looked at.
    return used;
}

} // namespace usb
} // namespace userdb
