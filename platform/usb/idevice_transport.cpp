/*
 * Connects to a service on the device and moves bytes over the connection, by a route fixed when
 * it is opened. Without TLS the calls go to a SocketTransport on the connection's socket; with TLS
 * they go through the library. interrupt sets m_interrupted before it shuts the socket down, and
 * the TLS route tests that flag around its library calls to tell a cancel from a broken link.
 * Nothing clears the flag, so an interrupted transport cannot be used again.
 */
#include "platform/usb/idevice_transport_p.h"

#include "platform/device_service.h"
#include "platform/log.h"
#include "platform/usb/no_sigpipe_p.h"
#include "platform/usb/usb_device_p.h"

namespace userdb {
namespace usb {

// Each failure sets *error and returns null. Until the object exists nothing owns the connection,
// so every failure after connecting has to disconnect it by hand.
std::unique_ptr<IdeviceTransport> IdeviceTransport::open(std::shared_ptr<UsbDevice> device,
                                                         lockdownd_service_descriptor_t service,
                                                         int *error)
{
    idevice_connection_t connection = nullptr;
    const idevice_error_t rc = idevice_connect(device->handle(), service->port, &connection);
    if (rc != IDEVICE_E_SUCCESS || !connection) {
        Log("USBDEV", 0, "idevice_connect to port %u answered %d", unsigned(service->port),
            int(rc));
        // The mux no longer knowing the device is the device gone.
        const bool gone = rc == IDEVICE_E_NO_DEVICE;
        Log("USBDEV", 2, "Cannot connect to the device's service: %s",
            gone ? "the device was disconnected during the backup"
                 : "the device did not accept the connection");
        *error = gone ? int(DeviceGone) : int(DeviceConnectFailed);
        return nullptr;
    }
    int fd = -1;
    if (idevice_connection_get_fd(connection, &fd) != IDEVICE_E_SUCCESS || fd < 0) {
        Log("USBDEV", 2, "The device connection has no socket");
        idevice_disconnect(connection);
        *error = DeviceConnectFailed;
        return nullptr;
    }
    const bool tls = service->ssl_enabled == 1;
    NoSigpipe guard; // the handshake writes, and the device may have hung up
    bool secured = true;
    if (tls) {
        // Lives only until the end of this block, so it covers the handshake and nothing after it.
        const BlockingSocketScope blocking(fd);
        secured = idevice_connection_enable_ssl(connection) == IDEVICE_E_SUCCESS;
    }
    if (!secured) {
        Log("USBDEV", 2, "Cannot secure the connection to the device's service");
        idevice_disconnect(connection);
        *error = DeviceConnectFailed;
        return nullptr;
    }
    return std::unique_ptr<IdeviceTransport>(
        new IdeviceTransport(std::move(device), connection, tls, fd));
}

IdeviceTransport::IdeviceTransport(std::shared_ptr<UsbDevice> device,
                                   idevice_connection_t connection, bool tls, intptr_t socket)
    : m_device(std::move(device)), m_connection(connection), m_tls(tls), m_socket(socket)
{
    // Whether m_plain is set is what the other methods test to pick their route.
    if (!m_tls)
        m_plain = std::make_unique<SocketTransport>(socket, false);
}

IdeviceTransport::~IdeviceTransport()
{
    // Goes first because it uses the socket that idevice_disconnect closes.
    m_plain.reset();
    // Over TLS the close notice is written even when the device hung up.
    NoSigpipe guard;
    idevice_disconnect(m_connection);
}

IoStatus IdeviceTransport::send(const char *data, size_t length, int timeoutMs)
{
    if (m_plain)
        return m_plain->send(data, length, timeoutMs);
    NoSigpipe guard;
    size_t done = 0;
    while (done < length) {
        if (m_interrupted.load())
            return IoStatus::Interrupted;
        uint32_t sent = 0;
        // The library counts in 32 bits, so the data goes out in pieces of at most 1 MiB: 2.5 MiB
        // takes 1, 1 and 0.5 when each piece is sent whole.
        const uint32_t chunk = static_cast<uint32_t>(qMin<size_t>(length - done, 1u << 20));
        const idevice_error_t rc = idevice_connection_send(m_connection, data + done, chunk, &sent);
        // A shutdown during the call makes it fail, which would otherwise be reported as Error.
        if (m_interrupted.load())
            return IoStatus::Interrupted;
        // A success that sent nothing must end the loop too, or it could spin forever.
        if (rc != IDEVICE_E_SUCCESS || sent == 0)
            return IoStatus::Error;
        done += sent;
    }
    return IoStatus::Ok;
}

IoStatus IdeviceTransport::receive(char *buffer, size_t max, int timeoutMs, size_t *received)
{
    if (m_plain)
        return m_plain->receive(buffer, max, timeoutMs, received);
    *received = 0;
    if (m_interrupted.load())
        return IoStatus::Interrupted;
    // A TLS read writes too (an alert once the link fails), and a cancel
    // shuts the socket down under it.
    NoSigpipe guard;
    uint32_t got = 0;
    const uint32_t want = static_cast<uint32_t>(qMin<size_t>(max, 1u << 20));
    // A timeout of 0 or less becomes 1 ms; cast to unsigned, -1 would mean a wait of about 49
    // days.
    const idevice_error_t rc = idevice_connection_receive_timeout(
        m_connection, buffer, want, &got, static_cast<unsigned int>(qMax(timeoutMs, 1)));
    if (m_interrupted.load())
        return IoStatus::Interrupted;
    // Bytes that arrived count before rc does: they are delivered as Ok even if the call also
    // timed out or failed, since they would be lost otherwise.
    if (got > 0) {
        *received = got;
        return IoStatus::Ok;
    }
    if (rc == IDEVICE_E_TIMEOUT)
        return IoStatus::Timeout;
    // Over TLS the library reports the end of the stream and a broken link
    // alike.
    return IoStatus::Error;
}

void IdeviceTransport::interrupt()
{
    // Set before the shutdown, so that a call woken by it already finds the flag true.
    m_interrupted.store(true);
    if (m_plain)
        m_plain->interrupt();
    else
        shutdownSocket(m_socket);
}

} // namespace usb
} // namespace userdb
