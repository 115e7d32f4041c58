// The upload stream parser: any bytes, in any split, end in a finished or
// failed batch, and what it tells its sink is in order.

#include "platform/usb/upload_parser_p.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using userdb::usb::UploadParser;

namespace {

// Aborts on a call out of order, so that the fuzzer reports it.
class CheckingSink : public userdb::usb::UploadSink
{
public:
    void fileBegin(const QByteArray &deviceName, const QByteArray &hostName) override
    {
        if (m_inFile || hostName.isEmpty() || hostName.size() > int(UploadParser::MaxNameLength)
            || deviceName.size() > int(UploadParser::MaxNameLength) || hostName.contains('\0'))
            std::abort();
        m_inFile = true;
    }
    void fileData(const char *data, size_t length) override
    {
        if (!m_inFile || !data || length == 0)
            std::abort();
    }
    void fileEnd(bool ok, const QByteArray &remoteError) override
    {
        if (!m_inFile || (ok && !remoteError.isEmpty())
            || size_t(remoteError.size()) > UploadParser::MaxErrorText)
            std::abort();
        m_inFile = false;
    }
    bool inFile() const { return m_inFile; }

private:
    bool m_inFile = false;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte picks how the stream is cut into reads.
    const size_t step = size_t(data[0]) + 1;
    const char *bytes = reinterpret_cast<const char *>(data + 1);
    size_t left = size - 1;

    CheckingSink sink;
    UploadParser parser(&sink);
    while (left > 0 && !parser.done() && !parser.failed()) {
        const size_t wanted = parser.wanted();
        if (wanted == 0)
            std::abort();
        size_t offer = step < left ? step : left;
        if (offer > wanted)
            offer = wanted;
        const size_t taken = parser.feed(bytes, offer);
        if (taken == 0 || taken > offer)
            std::abort();
        bytes += taken;
        left -= taken;
    }
    if ((parser.done() || parser.failed()) && (parser.wanted() != 0 || parser.feed("x", 1) != 0))
        std::abort();
    if (parser.done() && sink.inFile())
        std::abort();
    return 0;
}
