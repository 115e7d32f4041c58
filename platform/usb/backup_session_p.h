#ifndef USERDB_USB_BACKUP_SESSION_P_H
#define USERDB_USB_BACKUP_SESSION_P_H

#include "platform/userdb_global.h"

#include "platform/device_service.h"
#include "platform/usb/device_control_p.h"
#include "platform/usb/device_link_p.h"
#include "platform/usb/message_channel_p.h"

#include <QtCore/QString>

#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

namespace userdb {

class EarlierBackup;

namespace usb {

class BackupRequestHandler;
struct DeviceResult;

// How long a session waits. Devices take long: a minute and more before
// the first message of a large backup, minutes while the user types the
// passcode, minutes between two files of one upload. So inside a backup
// nothing has a deadline: the session waits as long as the link is alive,
// which it checks every livenessMs while the device is quiet. Tests make
// the checks and the back-off short.
struct BackupTimeouts
{
    int handshakeMs = 60 * 1000;
    int firstMessageMs = NoDeadline;
    int messageMs = NoDeadline;
    int passwordMs = 15 * 60 * 1000; // the device answers 208 itself after minutes
    int stallMs = NoDeadline; // inside one message or file block
    int passcodeHintMs = 5 * 1000; // quiet time before the waiting hint
    int livenessMs = 15 * 1000; // how often a quiet link is checked
    int sliceMs = 200; // how soon a quiet wait sees a cancel
    int cancelGraceMs = 300; // a read in the middle of bytes may finish first
    int settleMs = 90 * 1000; // a device may not answer for this long after a password change
    int restoreMs = 3 * 60 * 1000; // setting a password back is retried this long
    int backoffMs = 1000; // the first pause between two attempts; it doubles
    int maxBackoffMs = 16 * 1000;
    // A backup-encryption setting read this recently, with no password
    // change since, is not asked for again: each question costs the device
    // a lockdown session, and a backup asks two or three in a row.
    int settingFreshMs = 10 * 1000;
    // Once the host has sent the device the records of the earlier backup,
    // the device reads them and compares its files before it writes
    // anything. Devices have been seen to hang there for good on a large
    // Manifest.db; one silent for longer than this bound (recordsWaitMs())
    // gets a full backup instead. The bound grows with the manifest, so a
    // device that is only slow is never stopped.
    int recordsFloorMs = 10 * 60 * 1000;
    int recordsMsPerMiB = 1000;

    // Returns how long a device may stay silent after reading records with
    // a Manifest.db of manifestBytes: the floor and the share of every MiB
    // begun, at most INT_MAX.
    int recordsWaitMs(qint64 manifestBytes) const
    {
        constexpr qint64 MiB = 1024 * 1024;
        const qint64 mib = (qMax<qint64>(manifestBytes, 0) + MiB - 1) / MiB;
        const qint64 ms = qint64(qMax(recordsFloorMs, 0)) + qint64(qMax(recordsMsPerMiB, 0)) * mib;
        return int(qMin<qint64>(ms, std::numeric_limits<int>::max()));
    }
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
    // The backup as the device makes it, encrypted when its backups are:
    // its files are kept by file ID, unnamed (see ManifestDelivery::
    // setAsStored()), for the host to decrypt.
    int startEncryptedBackup(const QString &backupDir,
                             DeviceBackupService::BackupCallback *callback);
    // Any thread: interrupts a blocked read at once. Every later backup
    // fails. Setting a password (switching encryption back on) is not
    // interrupted, so a device is not left unprotected by a stop.
    void cancel();
    // With on, every backup asks the device for all its files, even when
    // the backup folder holds an earlier backup the device could build on.
    void setForceFullBackup(bool on) { m_forceFull = on; }
    // Whether the latest backup was incremental, and the bytes of file
    // data the device sent for it.
    bool lastWasIncremental() const { return m_lastIncremental; }
    quint64 lastBytesReceived() const { return m_lastBytes; }

    struct Link;

private:
    Q_DISABLE_COPY(BackupSession)
    int openLink(std::unique_ptr<Link> *out);
    // Opens a link, retrying with back-off for up to budgetMs while the
    // device does not answer; logs what it waits for.
    int openLinkPatiently(std::unique_ptr<Link> *out, int budgetMs, bool interruptible,
                          const char *waitingFor);
    int takeLink(std::unique_ptr<Link> *out, bool interruptible);
    // False when a cancel came (and interruptible).
    bool pause(int ms, bool interruptible);
    void activate(Link *link, bool interruptible);
    void deactivate();
    // Says goodbye when the link can still carry it: after success, and
    // after a cancel that found the device quiet.
    void closeLink(std::unique_ptr<Link> link, int outcome);
    int changePasswordOnce(const QString &oldPassword, const QString &newPassword,
                           bool interruptible);
    bool snapshotFinished(class SafeRoot &staging);
    int exchangeHello(Link &link);
    // Answers the device's requests until its result; waitingFor names the
    // wait in the log when it fails.
    // With records set, the device's silence after it read the earlier
    // backup's records is bounded (see BackupTimeouts::recordsFloorMs).
    struct RecordsWatch;
    int runRequests(Link &link, BackupRequestHandler &handler, const Wait &first, int messageMs,
                    const char *waitingFor, DeviceResult *result, RecordsWatch *records = nullptr);
    // Both backups: takeEncrypted runs an encrypted one as it is instead of
    // answering 1.
    int start(const QString &backupDir, DeviceBackupService::BackupCallback *callback,
              bool takeEncrypted);
    int runBackup(const QString &backupDir, DeviceBackupService::BackupCallback *callback,
                  bool asStored);
    // Why a backup that built on the earlier one gives way to a full one in
    // the same run.
    enum class FullAgain { No, RecordsUnread, LackedFiles };
    // One backup; fullBecause, when set, makes it a full one for that
    // reason. *again says whether a full backup is to follow.
    int backupOnce(const QString &backupDir, DeviceBackupService::BackupCallback *callback,
                   bool asStored, const QString &fullBecause, FullAgain *again);
    bool writeInfoPlist(class SafeRoot &staging);
    // The device's backup-encryption setting, read anew unless it is fresh
    // (see BackupTimeouts::settingFreshMs); false when it cannot be read.
    bool encryptionSetting(bool *on);

    // Moves the earlier backup of the device in udidDir into the staging
    // folder when mayBuildOn (the device can build on it); false (logged,
    // with why) for a full backup. Called with the sync lock held.
    bool takeEarlierBackup(const EarlierBackup &earlier, bool mayBuildOn, QString why,
                           const QString &udidDir, const QString &stagedUdidDir);
    // The request that starts a backup, incremental or full.
    static plist_t backupRequest(const QString &udid, bool incremental);
    // Keeps a finished backup's records from the staging folder beside its
    // files.
    void keepRecords(SafeRoot &backupRoot, SafeRoot &staging);
    // Seals the finished backup in udidDir, its records in place, for the
    // next one to build on.
    void seal(const QString &udidDir);

    std::unique_ptr<DeviceControl> m_control;
    bool m_forceFull = false;
    bool m_lastIncremental = false;
    quint64 m_lastBytes = 0;
    const BackupTimeouts m_timeouts;
    std::unique_ptr<Link> m_ready; // opened by prepare(), not used yet
    std::atomic<bool> m_canceled {false};
    std::mutex m_activeMutex; // guards m_active and m_activeInterruptible
    MessageChannel *m_active = nullptr;
    bool m_activeInterruptible = false;
    // A password change succeeded: the next link may take a while.
    bool m_passwordChanged = false;
    // The setting as last read, forgotten by every attempt to change it.
    std::optional<bool> m_encryption;
    std::chrono::steady_clock::time_point m_encryptionReadAt;
};

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_BACKUP_SESSION_P_H
