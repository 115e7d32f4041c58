// The backup service's receive path: the bytes a device sends during a
// backup (framed device-link messages, with upload and download streams in
// between) read by the link layer and answered by the request handler, with
// a real folder to work in. Nothing a device sends may abort the host.

#include "platform/plist/plist_p.h"
#include "platform/usb/backup_request_handler_p.h"
#include "platform/usb/device_link_p.h"
#include "platform/usb/device_result_p.h"
#include "platform/usb/message_channel_p.h"
#include "platform/usb/safe_root_p.h"
#include "platform/usb/transport_p.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

using namespace userdb::usb;

namespace {

const QString Udid = QStringLiteral("00008030-001A2B3C4D5E6F70");

// What the device sends is the fuzzer's input; what the host sends is dropped.
class InputTransport : public Transport
{
public:
    InputTransport(const uint8_t *data, size_t size) : m_data(data), m_left(size) { }

    IoStatus send(const char *, size_t, int) override { return IoStatus::Ok; }
    IoStatus receive(char *buffer, size_t max, int, size_t *received) override
    {
        *received = 0;
        if (m_left == 0)
            return IoStatus::Closed;
        const size_t n = max < m_left ? max : m_left;
        std::memcpy(buffer, m_data, n);
        m_data += n;
        m_left -= n;
        *received = n;
        return IoStatus::Ok;
    }
    void interrupt() override { }

private:
    const uint8_t *m_data;
    size_t m_left;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One folder for the process, emptied before each input.
    static QTemporaryDir base;
    const QString root = base.path() + QStringLiteral("/root");
    QDir(root).removeRecursively();
    QDir().mkpath(root + QLatin1Char('/') + Udid);

    InputTransport transport(data, size);
    // A small cap keeps a claimed length from costing memory.
    MessageChannel channel(&transport, 1024 * 1024, 1000);
    DeviceLink link(&channel);
    SafeRoot safeRoot(root, Udid);
    const std::atomic<bool> canceled {false};
    BackupRequestHandler handler(&link, &safeRoot, &canceled);

    for (int i = 0; i < 64; ++i) {
        userdb::PlistPtr message;
        QString command;
        if (!link.receive(&message, &command, Wait {1000, 0, {}}))
            break;
        DeviceResult result;
        if (handler.handle(command, message.get(), &result)
            != BackupRequestHandler::Outcome::Continue) {
            if (result.valid) {
                result.backupCode();
                result.passwordCode();
            }
            break;
        }
    }
    return 0;
}
