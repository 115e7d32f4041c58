#ifndef USERDB_USB_IDEVICE_TRANSPORT_P_H
#define USERDB_USB_IDEVICE_TRANSPORT_P_H

#include "platform/usb/socket_transport_p.h"
#include "platform/usb/transport_p.h"

#include <libimobiledevice/libimobiledevice.h>
#include <libimobiledevice/lockdown.h>

#include <atomic>
#include <memory>
#include <mutex>

namespace userdb {
namespace usb {

class UsbDevice;

// One service connection of a real device. Without TLS the socket is used
// directly, so that the end of the stream is told apart from an error and
// a read returns what has arrived; with TLS the library's calls are used,
// which wait for all the bytes asked for (so a stream of unknown length
// loses its last piece at the end, and the end looks like an error).
// Either way interrupt() shuts the socket down, which wakes a read blocked
// in another thread.
class IdeviceTransport : public Transport
{
public:
    static std::unique_ptr<IdeviceTransport>
    open(std::shared_ptr<UsbDevice> device, lockdownd_service_descriptor_t service, int *error);
    ~IdeviceTransport() override;

    IoStatus send(const char *data, size_t length, int timeoutMs) override;
    IoStatus receive(char *buffer, size_t max, int timeoutMs, size_t *received) override;
    void interrupt() override;

private:
    IdeviceTransport(std::shared_ptr<UsbDevice> device, idevice_connection_t connection, bool tls,
                     intptr_t socket);
    Q_DISABLE_COPY(IdeviceTransport)

    const std::shared_ptr<UsbDevice> m_device; // outlives the connection
    const idevice_connection_t m_connection;
    const bool m_tls;
    const intptr_t m_socket;
    std::unique_ptr<SocketTransport> m_plain;
    std::atomic<bool> m_interrupted {false};
};

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_IDEVICE_TRANSPORT_P_H
