#include "platform/usb/usb_session_p.h"

#include "platform/device_service.h"
#include "platform/log.h"
#include "platform/usb/backup_session_p.h"
#include "platform/usb/channel_session_p.h"
#include "platform/usb/file_relay_reply_p.h"
#include "platform/usb/idevice_transport_p.h"
#include "platform/usb/usb_device_p.h"
#include "platform/usb/usb_sync_lock_p.h"

#include <libimobiledevice/file_relay.h>
#include <libimobiledevice/mobilebackup2.h>
#include <usbmuxd.h>

namespace userdb {
namespace usb {

namespace {

// The file relay takes its time to pack the archive before the first byte.
constexpr int FileRelayReplyMs = 60 * 1000;
constexpr int FileRelayStreamMs = 5 * 60 * 1000;
// How long another program's sync lock is waited for.
constexpr int SyncLockWaitMs = 10 * 1000;

// The waits of the real-device backend, shortened through USERDB_USB_WAITS
// ("liveness=500,settle=3000,..." in milliseconds) for tests and for
// looking into a slow device; unknown or malformed items are ignored.
BackupTimeouts waitsFromEnvironment(int *lockWaitMs)
{
    BackupTimeouts t;
    *lockWaitMs = SyncLockWaitMs;
    const QByteArray setting = qgetenv("USERDB_USB_WAITS");
    for (const QByteArray &item : setting.split(',')) {
        const int eq = item.indexOf('=');
        bool ok = false;
        const int value = item.mid(eq + 1).trimmed().toInt(&ok);
        if (eq <= 0 || !ok || value < 0)
            continue;
        const QByteArray key = item.left(eq).trimmed();
        if (key == "liveness")
            t.livenessMs = value;
        else if (key == "slice")
            t.sliceMs = value;
        else if (key == "settle")
            t.settleMs = value;
        else if (key == "restore")
            t.restoreMs = value;
        else if (key == "backoff")
            t.backoffMs = value;
        else if (key == "maxbackoff")
            t.maxBackoffMs = value;
        else if (key == "handshake")
            t.handshakeMs = value;
        else if (key == "records")
            t.recordsFloorMs = value;
        else if (key == "recordspermib")
            t.recordsMsPerMiB = value;
        else if (key == "lock")
            *lockWaitMs = value;
    }
    return t;
}

// Passing facts reads them over the session that is open anyway, which spares a second TLS
// handshake; null skips the reading. On failure *error has been set by the step that failed.
std::unique_ptr<Transport> startService(const std::shared_ptr<UsbDevice> &device, const char *name,
                                        bool withEscrowBag, DeviceFacts *facts, int *error)
{
    // Declared outside the block, as the descriptor has to outlive the lockdown session: the
    // connection below is made from it. It is freed when this function returns.
    ServiceDescriptor service;
    {
        // Lockdown goes as soon as the service runs: the device drops idle
        // sessions, and holding one blocks nothing useful.
        std::unique_ptr<Lockdown> lockdown = Lockdown::open(*device, error);
        if (!lockdown)
            return nullptr;
        if (facts)
            *facts = readFacts(*lockdown);
        service.reset(lockdown->startService(name, withEscrowBag, error));
        if (!service)
            return nullptr;
    }
    return IdeviceTransport::open(device, service.get(), error);
}

// The device as BackupSession sees it. Lockdown questions open a session of their own each time
// rather than sharing a kept one, which the device would drop while idle.
class LockdownControl : public DeviceControl
{
public:
    LockdownControl(std::shared_ptr<UsbDevice> device, std::unique_ptr<Transport> first,
                    DeviceFacts facts, int lockWaitMs)
        : m_device(std::move(device)),
          m_first(std::move(first)),
          m_facts(std::move(facts)),
          m_lockWaitMs(lockWaitMs)
    { }

    QString udid() const override { return m_device->udid(); }

    // False means the setting could not be read, and *on is then left as it was; it must not be
    // taken for "off". The error code is dropped here, the reason being in the log already.
    bool willEncrypt(bool *on) override
    {
        int error = 0;
        std::unique_ptr<Lockdown> lockdown = Lockdown::open(*m_device, &error);
        if (!lockdown)
            return false;
        const std::optional<bool> setting = readWillEncrypt(*lockdown);
        if (!setting)
            return false;
        *on = *setting;
        return true;
    }

    std::unique_ptr<Transport> openBackupTransport(int *error) override
    {
        // The first call gives away the transport that openUsbSession connected, so that
        // connection is not wasted. Moving it out leaves m_first null, and later calls start the
        // service anew, again with the escrow bag.
        if (m_first)
            return std::move(m_first);
        return startService(m_device, MOBILEBACKUP2_SERVICE_NAME, true, nullptr, error);
    }

    std::unique_ptr<SyncLock> lockForSync(const std::atomic<bool> &canceled,
                                          std::function<void()> onDeviceCancel, int *error) override
    {
        return UsbSyncLock::acquire(m_device, canceled, std::move(onDeviceCancel), m_lockWaitMs,
                                    error);
    }

    // A snapshot from when the session was opened. The encryption setting may change after that,
    // for which willEncrypt() asks the device again.
    DeviceFacts facts() override { return m_facts; }

    bool stillConnected() override
    {
        // Asks the device daemon; only its clear "not attached" counts, a
        // daemon that does not answer proves nothing.
        const QByteArray udid = m_device->udid().toUtf8();
        usbmuxd_device_info_t info;
        // The library returns 0 for a device that is not attached, a positive number for one it
        // found and a negative one on failure. Comparing with != 0 thus counts a failed query as
        // still connected; a test for > 0 would report a lost device whenever the daemon is down.
        return usbmuxd_get_device_by_udid(udid.constData(), &info) != 0;
    }

    // Null when the notification service cannot be reached.
    std::unique_ptr<DeviceWatch> watchPasscodePrompt() override
    {
        return UsbPasscodeWatch::start(m_device);
    }

private:
    // Shared ownership keeps the device handle open as long as this object lives, whatever becomes
    // of the pointer in openUsbSession.
    const std::shared_ptr<UsbDevice> m_device;
    std::unique_ptr<Transport> m_first;
    const DeviceFacts m_facts;
    const int m_lockWaitMs;
};

class UsbBackupSession : public ServiceSession
{
public:
    explicit UsbBackupSession(std::unique_ptr<BackupSession> session)
        : m_session(std::move(session))
    { }

    int changePassword(const QString &oldPassword, const QString &newPassword) override
    {
        return m_session->changePassword(oldPassword, newPassword);
    }
    int startBackup(const QString &backupDir,
                    DeviceBackupService::BackupCallback *callback) override
    {
        return m_session->startBackup(backupDir, callback);
    }
    int startEncryptedBackup(const QString &backupDir,
                             DeviceBackupService::BackupCallback *callback) override
    {
        return m_session->startEncryptedBackup(backupDir, callback);
    }
    void cancel() override { m_session->cancel(); }
    void setForceFullBackup(bool on) override { m_session->setForceFullBackup(on); }
    bool lastBackupWasIncremental() const override { return m_session->lastWasIncremental(); }
    qint64 lastBackupBytesReceived() const override
    {
        return qint64(m_session->lastBytesReceived());
    }

private:
    const std::unique_ptr<BackupSession> m_session;
};

class UsbFileRelaySession : public ServiceSession
{
public:
    explicit UsbFileRelaySession(std::unique_ptr<Transport> transport)
        : m_channel(std::move(transport), FileRelayReplyMs, FileRelayStreamMs)
    {
        // Lets the channel report messages as they pass, so that the relay's reply is parsed and
        // logged here while the caller still gets its data through recvMsg(). The lambda captures
        // nothing and so depends on no lifetime.
        m_channel.setMessageObserver(
            [](const char *data, size_t length) { FileRelayReply::read(data, length).log(); });
    }

    int sendMsg(const char *data, int length) override { return m_channel.sendMsg(data, length); }
    int recvMsg(char **buffer) override { return m_channel.recvMsg(buffer); }
    int recv(char *buffer, int size) override { return m_channel.recv(buffer, size); }
    void cancel() override { m_channel.interrupt(); }

private:
    ChannelSession m_channel;
};

} // namespace

std::unique_ptr<ServiceSession> openUsbSession(const QString &udid, DeviceService::Kind kind,
                                               int *error)
{
    std::shared_ptr<UsbDevice> device = UsbDevice::find(udid, error);
    if (!device)
        return nullptr;
    if (kind == DeviceService::Kind::FileRelay) {
        std::unique_ptr<Transport> transport =
            startService(device, FILE_RELAY_SERVICE_NAME, false, nullptr, error);
        if (!transport)
            return nullptr;
        return std::make_unique<UsbFileRelaySession>(std::move(transport));
    }
    // Filled by startService before the backup service starts, then used for the log line and
    // copied into the control.
    DeviceFacts facts;
    std::unique_ptr<Transport> transport =
        startService(device, MOBILEBACKUP2_SERVICE_NAME, true, &facts, error);
    if (!transport)
        return nullptr;
    Log("USBDEV", 1, "Connected to %s (iOS %s)", facts.name.toLocal8Bit().constData(),
        facts.productVersion.toLocal8Bit().constData());
    int lockWaitMs = SyncLockWaitMs;
    const BackupTimeouts waits = waitsFromEnvironment(&lockWaitMs);
    // The transport moves into the control, from where openBackupTransport() hands it out on its
    // first call. The session owns the control, so dropping the session releases both.
    auto session = std::make_unique<BackupSession>(
        std::make_unique<LockdownControl>(device, std::move(transport), facts, lockWaitMs), waits);
    // Has to succeed before the session is handed out. On failure its code becomes the caller's
    // error, and returning destroys the session together with what it owns.
    const int rc = session->prepare();
    if (rc != DeviceOk) {
        *error = rc;
        return nullptr;
    }
    return std::make_unique<UsbBackupSession>(std::move(session));
}

} // namespace usb
} // namespace userdb
