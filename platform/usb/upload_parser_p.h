#ifndef USERDB_USB_UPLOAD_PARSER_P_H
#define USERDB_USB_UPLOAD_PARSER_P_H

#include "platform/userdb_global.h"

#include <QtCore/QByteArray>

#include <cstddef>
#include <cstdint>

namespace userdb {
namespace usb {

// Told what the upload stream holds, as it is parsed.
class USERDB_AUTOTEST_EXPORT UploadSink
{
public:
    virtual ~UploadSink();
    // deviceName is where the device read the file (information only);
    // hostName is where the device wants it below the backup folder.
    virtual void fileBegin(const QByteArray &deviceName, const QByteArray &hostName) = 0;
    virtual void fileData(const char *data, size_t length) = 0;
    // ok: the file arrived whole. Otherwise remoteError holds the device's
    // reason, empty when the batch ended inside the file.
    virtual void fileEnd(bool ok, const QByteArray &remoteError) = 0;
};

// The raw stream of one upload batch, as a state machine without I/O:
//   batch := file* u32(0)
//   file  := u32(L) dname u32(L) fname block* end
//   block := u32(n+1) 0x0C bytes[n]
//   end   := u32(1) 0x00 | u32(m+1) 0x0B text[m]
// All integers big-endian. A u32(0) where a block should come also ends
// the batch, with the open file failed. Data is handed on as it arrives,
// never buffered whole.
class USERDB_AUTOTEST_EXPORT UploadParser
{
public:
    enum class Error { None, NameTooLong, EmptyName, NulInName, UnknownCode };
    static constexpr uint32_t MaxNameLength = 4096;
    static constexpr size_t MaxErrorText = 1024;

    explicit UploadParser(UploadSink *sink);

    // Consumes up to length bytes and returns how many it took; it takes
    // nothing after the end of the batch or after an error.
    size_t feed(const char *data, size_t length);
    // The number of bytes the parser can take next without reading past
    // the element it is in: a reader that must not read ahead asks for no
    // more. 0 once done or failed.
    size_t wanted() const;

    bool done() const { return m_state == State::Done; }
    bool failed() const { return m_state == State::Failed; }
    Error error() const { return m_error; }
    bool insideFile() const { return m_insideFile; }
    // The batch ended where a block should have come.
    bool endedInsideFile() const { return m_endedInsideFile; }
    quint64 filesCompleted() const { return m_filesCompleted; }

private:
    enum class State {
        DeviceNameLength,
        DeviceName,
        HostNameLength,
        HostName,
        BlockLength,
        BlockCode,
        BlockData,
        ErrorText,
        SuccessTrailer,
        Done,
        Failed,
    };
    size_t takeHeader(const char *data, size_t length, bool *complete);
    void failWith(Error error);
    void endFile(bool ok, const QByteArray &text);

    UploadSink *const m_sink;
    State m_state = State::DeviceNameLength;
    Error m_error = Error::None;
    char m_header[4] = {};
    size_t m_headerHave = 0;
    uint32_t m_remaining = 0; // bytes left in the current name or block
    QByteArray m_deviceName;
    QByteArray m_hostName;
    QByteArray m_errorText;
    bool m_insideFile = false;
    bool m_endedInsideFile = false;
    quint64 m_filesCompleted = 0;
};

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_UPLOAD_PARSER_P_H
