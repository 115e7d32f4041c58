#ifndef USERDB_USB_BACKUP_SESSION_P_H
#define USERDB_USB_BACKUP_SESSION_P_H

#include "platform/userdb_global.h"

#include "platform/device_service.h"
#include "platform/usb/device_control_p.h"
#include "platform/usb/device_link_p.h"
#include "platform/usb/message_channel_p.h"

#include <QtCore/QString>

#include <atomic>
#include <memory>
#include <mutex>

namespace userdb {
namespace usb {

class BackupRequestHandler;
struct DeviceResult;

// How long a session waits. Devices take long: a minute and more before
// the first message of a large backup, minutes while the user types the
// passcode, minutes between files.
struct BackupTimeouts
{
    int handshakeMs = 60 * 1000;
    int firstMessageMs = 15 * 60 * 1000;
    int messageMs = 15 * 60 * 1000;
    int passwordMs = 15 * 60 * 1000;
    int stallMs = 2 * 60 * 1000; // inside one message or file block
    int passcodeHintMs = 5 * 1000; // quiet time before the passcode hint
};

// The backup service of one device: password changes and whole backups.
// Each operation runs on a connection of its own (the device's backup agent
// serves one request per connection); the first is opened by prepare().
class USERDB_AUTOTEST_EXPORT BackupSession
{
public:
    explicit BackupSession(std::unique_ptr<DeviceControl> control, BackupTimeouts timeouts = {});
    ~BackupSession();

    // Opens the first connection and shakes hands, so that connect() fails
    // for a device whose backup service does not answer.
    int prepare();
    int changePassword(const QString &oldPassword, const QString &newPassword);
    int startBackup(const QString &backupDir, DeviceBackupService::BackupCallback *callback);
    // Any thread: interrupts a blocked read at once. Every later backup
    // fails. Setting a password (switching encryption back on) is not
    // interrupted, so a device is not left unprotected by a stop.
    void cancel();

    struct Link;

private:
    Q_DISABLE_COPY(BackupSession)
    int openLink(std::unique_ptr<Link> *out);
    int takeLink(std::unique_ptr<Link> *out);
    void activate(Link *link, bool interruptible);
    void deactivate();
    void closeLink(std::unique_ptr<Link> link, bool polite);
    int exchangeHello(Link &link);
    int runRequests(Link &link, BackupRequestHandler &handler, const Wait &first, int messageMs,
                    DeviceResult *result);
    int runBackup(const QString &backupDir, DeviceBackupService::BackupCallback *callback);
    bool writeInfoPlist(class SafeRoot &staging);

    std::unique_ptr<DeviceControl> m_control;
    const BackupTimeouts m_timeouts;
    std::unique_ptr<Link> m_ready; // opened by prepare(), not used yet
    std::atomic<bool> m_canceled {false};
    std::mutex m_activeMutex; // guards m_active and m_activeInterruptible
    Transport *m_active = nullptr;
    bool m_activeInterruptible = false;
};

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_BACKUP_SESSION_P_H
