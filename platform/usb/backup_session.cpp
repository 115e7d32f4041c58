#include "platform/usb/backup_session_p.h"

#include "platform/backup/earlier_backup_p.h"
#include "platform/device_service.h"
#include "platform/fs/host_fs_p.h"
#include "platform/log_p.h"
#include "platform/usb/backup_request_handler_p.h"
#include "platform/usb/device_result_p.h"
#include "platform/usb/log_text_p.h"
#include "platform/usb/manifest_delivery_p.h"
#include "platform/usb/no_sigpipe_p.h"
#include "platform/usb/password_change_p.h"
#include "platform/usb/safe_root_p.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QUuid>

#include <chrono>
#include <system_error>
#include <thread>

namespace userdb {
namespace usb {

namespace {

// The UDID is appended, so backups of different devices into one folder do not share a staging
// folder, and the next backup of the same device finds and removes what was left behind.
const char StagingPrefix[] = ".userdb-staging-";

// Goes into the wait for the first answer to a request, beside passcodeHintMs; the waits after it
// carry an empty callback.
void quietHint()
{
    Log("USBDEV", 1, "Waiting for the device to answer");
}

int failureFor(const DeviceLink &link, const char *during, int waitedMs)
{
    switch (link.lastIo()) {
    case IoStatus::Interrupted:
        return DeviceCanceled;
    case IoStatus::Timeout:
        Log("USBDEV", 2, "%s: the device did not answer for %d s", during, waitedMs / 1000);
        return DeviceTimedOut;
    case IoStatus::Oversize:
        Log("USBDEV", 2, "%s: the device sent a message above the size limit", during);
        return DeviceProtocolError;
    case IoStatus::Gone:
        Log("USBDEV", 0, "%s: %s", during, link.lastError().toLocal8Bit().constData());
        Log("USBDEV", 2, "%s: the device was disconnected during the backup", during);
        return DeviceGone;
    default:
        Log("USBDEV", 2, "%s: %s", during, link.lastError().toLocal8Bit().constData());
        return link.lastWasMalformed() ? int(DeviceProtocolError) : int(DeviceIoError);
    }
}

// Ends a sync lock on a thread of its own; the destructor waits for it.
class LockRelease
{
public:
    explicit LockRelease(std::unique_ptr<SyncLock> lock)
    {
        try {
            m_thread = std::thread([held = std::move(lock)]() mutable { held.reset(); });
        } catch (const std::system_error &) {
            // No thread to be had: the callable, and the lock with it, went
            // as the start failed, so the lock has ended here, in line.
        }
    }
    ~LockRelease()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    Q_DISABLE_COPY(LockRelease)
    std::thread m_thread;
};

// Runs the check of whether a backup may build on the earlier one on a
// thread of its own, so that it costs nothing while the device opens the
// link and takes its sync lock; the check only reads the folder. The
// destructor waits for it.
class EarlierCheck
{
public:
    EarlierCheck(const EarlierBackup &earlier, bool forceFull, bool asStored,
                 DeviceBackupService::BackupCallback *callback, const QString &fullBecause)
    {
        if (!fullBecause.isEmpty()) {
            m_why = fullBecause;
            return;
        }
        const auto check = [this, &earlier, forceFull, asStored, callback] {
            m_mayBuildOn = earlier.mayBuildOn(forceFull, asStored, callback, &m_why);
        };
        try {
            m_thread = std::thread(check);
        } catch (const std::system_error &) {
            check();
        }
    }
    ~EarlierCheck() { wait(); }

    // Returns whether the backup may build on the earlier one, *why saying
    // why not; waits for the check.
    bool mayBuildOn(QString *why)
    {
        wait();
        *why = m_why;
        return m_mayBuildOn;
    }

private:
    Q_DISABLE_COPY(EarlierCheck)
    void wait()
    {
        if (m_thread.joinable())
            m_thread.join();
    }

    // Written by the check's thread, read only once it is joined.
    bool m_mayBuildOn = false;
    QString m_why;
    std::thread m_thread;
};

} // namespace

SyncLock::~SyncLock() = default;
DeviceWatch::~DeviceWatch() = default;
DeviceControl::~DeviceControl() = default;

// Each layer holds a plain pointer to the one declared before it. Members are destroyed in reverse
// order, so link goes before channel and channel before transport; keep this order.
struct BackupSession::Link
{
    std::unique_ptr<Transport> transport;
    std::unique_ptr<MessageChannel> channel;
    std::unique_ptr<DeviceLink> link;
    // Cleared once the exchange has broken off, which stops closeLink() from sending a goodbye for
    // a DeviceOk outcome. A cancel clears it too, so closeLink() asks the channel's isIntact() in
    // that case instead.
    bool healthy = true;
};

// The parameter has been moved from by the time the facts are read, so they come through
// m_control, which must therefore be declared before m_encryption in the class.
BackupSession::BackupSession(std::unique_ptr<DeviceControl> control, BackupTimeouts timeouts)
    : m_control(std::move(control)),
      m_timeouts(timeouts),
      m_encryption(m_control->facts().willEncrypt),
      m_encryptionReadAt(std::chrono::steady_clock::now())
{ }

// Answers from the cached setting while it is at most settingFreshMs old, and asks the device
// otherwise. With a limit of 5000, a value read 4 s ago is returned as it is and one read 6 s ago
// is dropped. The cache is emptied before asking, so a failed query leaves no old value behind and
// the next call asks again.
bool BackupSession::encryptionSetting(bool *on)
{
    const auto now = std::chrono::steady_clock::now();
    if (m_encryption
        && now - m_encryptionReadAt <= std::chrono::milliseconds(m_timeouts.settingFreshMs)) {
        *on = *m_encryption;
        return true;
    }
    m_encryption.reset();
    if (!m_control->willEncrypt(on))
        return false;
    m_encryption = *on;
    m_encryptionReadAt = now;
    return true;
}

// A link that prepare() opened but no operation took is still ended with a goodbye.
BackupSession::~BackupSession()
{
    deactivate();
    if (m_ready)
        closeLink(std::move(m_ready), DeviceOk);
}

// Makes the channel known to cancel(). cancel() sets the flag before it takes the mutex, so a
// cancel racing with this call either finds m_active set or has its flag seen by the check below.
// With interruptible false, a cancel leaves the channel alone.
void BackupSession::activate(Link *link, bool interruptible)
{
    std::lock_guard<std::mutex> lock(m_activeMutex);
    m_active = link->channel.get();
    m_activeInterruptible = interruptible;
    // A cancel that came just before must not be lost.
    if (interruptible && m_canceled.load())
        m_active->requestStop(0);
}

// Must run before the Link is destroyed, since m_active is a plain pointer into it. Taking the
// mutex also waits for a cancel() that is just using the channel.
void BackupSession::deactivate()
{
    std::lock_guard<std::mutex> lock(m_activeMutex);
    m_active = nullptr;
    m_activeInterruptible = false;
}

// Sets the flag first and only then looks for a channel; activate() relies on that order. When no
// interruptible channel is active, the flag alone remains, and the next interruptible step returns
// DeviceCanceled.
void BackupSession::cancel()
{
    m_canceled.store(true);
    std::lock_guard<std::mutex> lock(m_activeMutex);
    if (m_active && m_activeInterruptible)
        m_active->requestStop(m_timeouts.cancelGraceMs);
}

// Takes the link over, so the connection is gone on return whichever branch ran. Outcomes other
// than DeviceOk and DeviceCanceled drop it without a goodbye. Call deactivate() first.
void BackupSession::closeLink(std::unique_ptr<Link> link, int outcome)
{
    if (!link)
        return;
    if (outcome == DeviceOk && link->healthy) {
        link->link->sendDisconnect();
    } else if (outcome == DeviceCanceled && link->channel->isIntact()) {
        // The device ends its side of the backup cleanly rather than finding
        // the connection gone.
        if (link->link->sendDisconnect())
            Log("USBDEV", 1, "Told the device that the backup is cancelled");
    }
}

// Sleeps in slices of at most 50 ms so that a cancel is noticed soon, and returns false if one
// came. The end is checked only between slices: 120 ms takes three of them, about 150 ms. Zero or
// less does not sleep at all.
bool BackupSession::pause(int ms, bool interruptible)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        if (interruptible && m_canceled.load())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(qMin(ms, 50)));
    }
    return !(interruptible && m_canceled.load());
}

// Offers the protocol versions and sorts the answer by its ErrorCode: 0 goes on, 1 means no common
// version, any other number is a refusal, and a missing code is a protocol error rather than a 0.
// The distinction matters to openLinkPatiently(), which gives up at once on DeviceUnsupported but
// tries again after the others.
int BackupSession::exchangeHello(Link &link)
{
    plist_t hello = plist_new_dict();
    plist_dict_set_item(hello, "MessageName", plist_new_string("Hello"));
    plist_t versions = plist_new_array();
    plist_array_append_item(versions, plist_new_real(2.0));
    plist_array_append_item(versions, plist_new_real(2.1));
    plist_dict_set_item(hello, "SupportedProtocolVersions", versions);
    if (!link.link->sendProcessMessage(hello))
        return failureFor(*link.link, "Greeting the backup service", 0);
    PlistPtr reply;
    QString command;
    if (!link.link->receive(&reply, &command, Wait {m_timeouts.handshakeMs, 0, {}}))
        return failureFor(*link.link, "Greeting the backup service", m_timeouts.handshakeMs);
    if (command != QLatin1String("DLMessageProcessMessage")) {
        Log("USBDEV", 2, "The backup service answered the greeting with %s",
            printable(command).constData());
        return DeviceProtocolError;
    }
    plist_t dict = arrayItem(reply.get(), 1);
    const auto code = uintValue(dictItem(dict, "ErrorCode"));
    if (!code) {
        Log("USBDEV", 2, "The backup service's greeting carries no result");
        return DeviceProtocolError;
    }
    if (*code == 1) {
        Log("USBDEV", 2, "The backup service speaks none of this host's protocol versions");
        return DeviceUnsupported;
    }
    if (*code != 0) {
        Log("USBDEV", 2, "The backup service refused the greeting with error %llu",
            static_cast<unsigned long long>(*code));
        return DeviceRefused;
    }
    // The version is only logged, yet an answer without one still fails the greeting.
    const auto version = realValue(dictItem(dict, "ProtocolVersion"));
    if (!version) {
        Log("USBDEV", 2, "The backup service named no protocol version");
        return DeviceProtocolError;
    }
    Log("USBDEV", 0, "Backup protocol %.1f, link version %llu", *version,
        static_cast<unsigned long long>(link.link->version()));
    return DeviceOk;
}

// Builds the layers from the transport upwards, then does the version exchange and the greeting.
// *out is set only when all of it succeeded; on failure the half-built link is destroyed here. The
// link is not yet known to cancel(), so a cancel during the opening takes effect only afterwards.
int BackupSession::openLink(std::unique_ptr<Link> *out)
{
    int error = DeviceConnectFailed;
    auto link = std::make_unique<Link>();
    link->transport = m_control->openBackupTransport(&error);
    // A missing transport must not be reported as DeviceOk, or the caller would go on with an
    // empty link.
    if (!link->transport)
        return error != DeviceOk ? error : DeviceConnectFailed;
    link->channel = std::make_unique<MessageChannel>(
        link->transport.get(), MessageChannel::DefaultMaxMessage, m_timeouts.stallMs);
    LinkWatch watch;
    watch.sliceMs = m_timeouts.sliceMs;
    watch.livenessMs = m_timeouts.livenessMs;
    // The callback captures the session, so a link must not outlive it; links are held in m_ready
    // or in locals of the session's methods.
    watch.alive = [this] { return m_control->stillConnected(); };
    link->channel->setWatch(std::move(watch));
    link->link = std::make_unique<DeviceLink>(link->channel.get());
    if (!link->link->versionExchange(Wait {m_timeouts.handshakeMs, 0, {}}))
        return failureFor(*link->link, "Opening the backup service", m_timeouts.handshakeMs);
    const int hello = exchangeHello(*link);
    if (hello != DeviceOk)
        return hello;
    *out = std::move(link);
    return DeviceOk;
}

// Repeats openLink() with a doubling delay and gives up as soon as the next delay would end after
// the budget. With a first delay of 1 s, a maximum of 8 s, a budget of 10 s and attempts that fail
// at once, it waits 1, 2 and 4 s, then stops after 7 s because another 8 would not fit. At least
// one attempt is made even with a budget of 0.
int BackupSession::openLinkPatiently(std::unique_ptr<Link> *out, int budgetMs, bool interruptible,
                                     const char *waitingFor)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
    // At least 1 ms: a delay of 0 would stay 0 when doubled, and the loop would retry without
    // pausing.
    int delay = qMax(m_timeouts.backoffMs, 1);
    for (int attempt = 1;; ++attempt) {
        if (interruptible && m_canceled.load())
            return DeviceCanceled;
        const int rc = openLink(out);
        // Waiting cannot give the device another protocol version, so DeviceUnsupported is final;
        // a refusal or a protocol error is tried again.
        if (rc == DeviceOk || rc == DeviceUnsupported || rc == DeviceCanceled)
            return rc;
        if (std::chrono::steady_clock::now() + std::chrono::milliseconds(delay) > until) {
            Log("USBDEV", 2, "%s: the device did not answer within %d s", waitingFor,
                budgetMs / 1000);
            return rc;
        }
        Log("USBDEV", 1, "%s: the device does not answer yet (attempt %d); trying again in %.1f s",
            waitingFor, attempt, delay / 1000.0);
        if (!pause(delay, interruptible))
            return DeviceCanceled;
        delay = qMin(delay * 2, qMax(m_timeouts.maxBackoffMs, 1));
    }
}

// Moves a prepared link out of m_ready, so it serves one operation only. Such a link is used
// without the settling wait, even after a password change.
int BackupSession::takeLink(std::unique_ptr<Link> *out, bool interruptible)
{
    if (m_ready) {
        *out = std::move(m_ready);
        return DeviceOk;
    }
    if (!m_passwordChanged)
        return openLink(out);
    // Devices are unresponsive for a while after their backup encryption
    // changed; a backup started at once would fail.
    Log("USBDEV", 1, "Waiting for the device to answer again after the backup password change");
    const int rc = openLinkPatiently(out, m_timeouts.settleMs, interruptible,
                                     "Waiting for the device after the password change");
    // Stays set after a failed wait, so the next operation is patient as well.
    if (rc == DeviceOk)
        m_passwordChanged = false;
    return rc;
}

// Opens the link ahead of the operation, in a single attempt without retries. A second call keeps
// the link that is already there.
int BackupSession::prepare()
{
    if (m_ready)
        return DeviceOk;
    return openLink(&m_ready);
}

struct BackupSession::RecordsWatch
{
    int quietMs = 0;
    bool armed = false; // the device has the records and has sent nothing since
    bool wentOn = false; // it began to upload files
    bool expired = false; // it stayed silent longer than quietMs
};

namespace {

// Whether a DLMessageDownloadFiles asks for a backup's Manifest.db.
bool asksForManifest(plist_t message)
{
    plist_t paths = arrayItem(message, 1);
    const uint32_t count = arraySize(paths);
    for (uint32_t i = 0; i < count; ++i) {
        const auto path = stringBytes(arrayItem(paths, i));
        if (path && path->endsWith("/Manifest.db"))
            return true;
    }
    return false;
}

} // namespace

int BackupSession::runRequests(Link &link, BackupRequestHandler &handler, const Wait &first,
                               int messageMs, const char *waitingFor, DeviceResult *result,
                               RecordsWatch *records)
{
    // One guard for the whole exchange, so that the many reads and writes
    // inside it do not each change the signal mask.
    NoSigpipe guard;
    bool isFirst = true;
    for (;;) {
        PlistPtr message;
        QString command;
        const bool bounded = records && records->armed;
        const Wait wait = bounded ? Wait {records->quietMs, 0, {}}
            : isFirst             ? first
                                  : Wait {messageMs, 0, {}};
        if (!link.link->receive(&message, &command, wait)) {
            if (bounded && link.link->lastIo() == IoStatus::Timeout) {
                // Told by the caller, which makes a full backup instead.
                records->expired = true;
                return DeviceTimedOut;
            }
            link.healthy = false;
            return failureFor(*link.link, waitingFor, wait.totalMs);
        }
        isFirst = false;
        const BackupRequestHandler::Outcome outcome =
            handler.handle(command, message.get(), result);
        if (records && !records->wentOn) {
            // The device has read the records once it has the manifest; it
            // has gone on once it writes files. Its other requests between
            // (listings, free space, folders) each end one quiet time.
            if (command == QLatin1String("DLMessageUploadFiles")) {
                records->wentOn = true;
                records->armed = false;
            } else if (command == QLatin1String("DLMessageDownloadFiles")
                       && asksForManifest(message.get())) {
                records->armed = true;
            }
        }
        switch (outcome) {
        case BackupRequestHandler::Outcome::Continue:
            continue;
        case BackupRequestHandler::Outcome::Finished:
            return DeviceOk;
        case BackupRequestHandler::Outcome::Disconnected:
            link.healthy = false;
            Log("USBDEV", 2, "The device ended the session before it reported a result");
            return DeviceIoError;
        case BackupRequestHandler::Outcome::Failed:
            link.healthy = false;
            return DeviceIoError;
        case BackupRequestHandler::Outcome::Canceled:
            link.healthy = false;
            return DeviceCanceled;
        }
    }
}

// The empty strings choose the action: both empty asks for the setting, only the old one empty
// switches encryption on, only the new one empty switches it off. For the question,
// DeviceWrongPassword means that encryption is on and DeviceOk that it is off.
int BackupSession::changePassword(const QString &oldPassword, const QString &newPassword)
{
    if (oldPassword.isEmpty() && newPassword.isEmpty()) {
        // A question about the setting: the device has no request for it,
        // and its own setting is the answer.
        bool on = false;
        if (!encryptionSetting(&on)) {
            Log("USBDEV", 2, "Cannot read the device's backup-encryption setting");
            return DeviceIoError;
        }
        return on ? DeviceWrongPassword : DeviceOk;
    }
    // Switching encryption off can be cancelled and is tried once; setting a password ignores a
    // cancel and is repeated for up to restoreMs.
    const bool interruptible = newPassword.isEmpty();
    if (interruptible)
        return changePasswordOnce(oldPassword, newPassword, true);
    // Setting a password (most often: setting it back after a backup) must
    // not give up while the device is only slow to answer, or its backups
    // would stay unencrypted.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(m_timeouts.restoreMs);
    int delay = qMax(m_timeouts.backoffMs, 1);
    for (int attempt = 1;; ++attempt) {
        const int rc = changePasswordOnce(oldPassword, newPassword, false);
        // The same wrong password would be refused again, so this answer ends the loop like a
        // success.
        if (rc == DeviceOk || rc == DeviceWrongPassword)
            return rc;
        bool on = false;
        // Proof only when encryption was being switched on: with an old password it was on before,
        // so finding it on says nothing about the change. changePasswordOnce() has emptied the
        // cache, so this asks the device itself.
        if (oldPassword.isEmpty() && encryptionSetting(&on) && on) {
            // The change went through though its answer was lost.
            Log("USBDEV", 1, "The device's backups are encrypted");
            return DeviceOk;
        }
        if (std::chrono::steady_clock::now() + std::chrono::milliseconds(delay) > until) {
            Log("USBDEV", 2, "Setting the backup password failed %d times in %d s; giving up",
                attempt, m_timeouts.restoreMs / 1000);
            return rc;
        }
        Log("USBDEV", 1,
            "Setting the backup password failed (attempt %d); waiting for the device, trying "
            "again in %.1f s",
            attempt, delay / 1000.0);
        pause(delay, false);
        delay = qMin(delay * 2, qMax(m_timeouts.maxBackoffMs, 1));
    }
}

// One attempt over one link. DeviceOk requires both a completed exchange and a successful answer
// in the result.
int BackupSession::changePasswordOnce(const QString &oldPassword, const QString &newPassword,
                                      bool interruptible)
{
    if (interruptible && m_canceled.load())
        return DeviceCanceled;
    // Whatever comes of it, the device may now answer otherwise.
    m_encryption.reset();
    std::unique_ptr<Link> link;
    int rc = takeLink(&link, interruptible);
    if (rc != DeviceOk)
        return rc;
    activate(link.get(), interruptible);
    Log("USBDEV", 1, "%s",
        oldPassword.isEmpty()       ? "Switching backup encryption on"
            : newPassword.isEmpty() ? "Switching backup encryption off"
                                    : "Changing the backup password");
    // iOS 13 and later ask for the device passcode first.
    const std::unique_ptr<DeviceWatch> prompt = m_control->watchPasscodePrompt();
    // The prompt watch created above lives until this method returns, so it also covers the wait
    // for the answer.
    if (!link->link->sendProcessMessage(
            passwordChangeRequest(m_control->udid(), oldPassword, newPassword))) {
        rc = failureFor(*link->link, "Changing the backup password", 0);
        deactivate();
        return rc;
    }
    // The handler takes a flag in either case; this one stays false, so a cancel does not stop the
    // setting of a password. The null root beside it fits a request that moves no files.
    std::atomic<bool> never {false};
    BackupRequestHandler handler(link->link.get(), nullptr, interruptible ? &m_canceled : &never);
    DeviceResult result;
    rc = runRequests(
        *link, handler, Wait {m_timeouts.passwordMs, m_timeouts.passcodeHintMs, quietHint},
        m_timeouts.passwordMs, "Waiting for the device to change the backup password", &result);
    deactivate();
    // Goes by the exchange, not by the device's verdict: after a refused password the link still
    // ends with a goodbye.
    closeLink(std::move(link), rc);
    if (rc != DeviceOk)
        return rc;
    rc = result.passwordCode();
    // Makes the next takeLink() wait for the device to settle, unless a prepared link is at hand.
    if (rc == DeviceOk)
        m_passwordChanged = true;
    return rc;
}

// Reads at most 1 MiB of the Status.plist the device left in staging. A path that is refused or a
// file that cannot be opened leaves bytes empty, which is logged as missing. Only the exact state
// "finished" passes.
bool BackupSession::snapshotFinished(SafeRoot &staging)
{
    const QByteArray rel = m_control->udid().toUtf8() + "/Status.plist";
    QString path;
    QByteArray bytes;
    if (staging.resolve(rel, &path) == SafeRoot::PathError::None) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            bytes = file.read(1024 * 1024);
    }
    const PlistPtr status = parsePlist(bytes);
    const QString state = stringValue(dictItem(status.get(), "SnapshotState")).value_or(QString());
    if (state == QLatin1String("finished"))
        return true;
    // The text built for the last case is a temporary that lives until the Log call has ended, so
    // the pointer into it is good for the call.
    Log("USBDEV", 2,
        "The device reported success, but the backup's Status.plist %s; the backup is not "
        "complete",
        bytes.isEmpty()       ? "is missing"
            : !status         ? "cannot be read"
            : state.isEmpty() ? "names no state"
                              : ("says \"" + printable(state) + "\"").constData());
    return false;
}

// Writes the host's own record of the device into staging. Facts that are empty leave their key
// out instead of storing an empty string.
bool BackupSession::writeInfoPlist(SafeRoot &staging)
{
    const DeviceFacts facts = m_control->facts();
    const QString udid = m_control->udid();
    plist_t info = plist_new_dict();
    // Frees the dictionary on every return; the plain pointer stays in use for the calls below.
    PlistPtr owner(info);
    auto text = [info](const char *key, const QString &value) {
        if (!value.isEmpty())
            plist_dict_set_item(info, key, newString(value));
    };
    text("Device Name", facts.name);
    text("Display Name", facts.name);
    text("Product Version", facts.productVersion);
    text("Product Type", facts.productType);
    text("Serial Number", facts.serialNumber);
    text("Build Version", facts.buildVersion);
    text("Target Identifier", udid);
    text("Target Type", QStringLiteral("Device"));
    text("Unique Identifier", udid.toUpper());
    text("GUID", QUuid::createUuid().toString(QUuid::Id128).toUpper());
    // Property list dates count from 2001 and not from 1970, so the Unix time is shifted before it
    // is narrowed to the 32 bits plist_new_date() takes.
    const qint64 now = QDateTime::currentSecsSinceEpoch() - PlistEpochOffset;
    plist_dict_set_item(info, "Last Backup Date", plist_new_date(static_cast<int32_t>(now), 0));
    const QByteArray xml = toXml(info);
    QFile file;
    QString finalPath;
    const QByteArray rel = udid.toUtf8() + "/Info.plist";
    if (staging.openForWrite(rel, &file, &finalPath) != LinkFileOk)
        return false;
    // A short write counts as a failure too, and the file is then abandoned instead of committed.
    if (file.write(xml) != xml.size()) {
        staging.abortWrite(&file, finalPath);
        return false;
    }
    return staging.commitWrite(&file, finalPath) == LinkFileOk;
}

// Takes unencrypted backups only: with encryption on it returns 1 before anything is sent to start
// a backup.
int BackupSession::startBackup(const QString &backupDir,
                               DeviceBackupService::BackupCallback *callback)
{
    return start(backupDir, callback, false);
}

// Accepts either setting; with encryption off the backup runs just as it does from startBackup().
int BackupSession::startEncryptedBackup(const QString &backupDir,
                                        DeviceBackupService::BackupCallback *callback)
{
    return start(backupDir, callback, true);
}

int BackupSession::start(const QString &backupDir, DeviceBackupService::BackupCallback *callback,
                         bool takeEncrypted)
{
    if (m_canceled.load())
        return DeviceCanceled;
    bool on = false;
    if (!encryptionSetting(&on)) {
        Log("USBDEV", 2, "Cannot read the device's backup-encryption setting");
        return DeviceIoError;
    }
    if (on && !takeEncrypted) {
        Log("USBDEV", 1, "Backup encryption is on: the backup needs the password");
        return DeviceNeedsPassword;
    }
    // An unencrypted backup has a readable manifest: it is delivered as usual.
    const int rc = runBackup(backupDir, callback, on);
    if (rc == DeviceCanceled)
        Log("USBDEV", 1, "Backup cancelled");
    return rc;
}

int BackupSession::runBackup(const QString &backupDir,
                             DeviceBackupService::BackupCallback *callback, bool asStored)
{
    m_lastIncremental = false;
    m_lastBytes = 0;
    FullAgain again = FullAgain::No;
    const int rc = backupOnce(backupDir, callback, asStored, QString(), &again);
    switch (again) {
    case FullAgain::No:
        return rc;
    case FullAgain::RecordsUnread:
        return backupOnce(backupDir, callback, asStored,
                          QStringLiteral("the device did not go on after reading the earlier "
                                         "backup's records"),
                          &again);
    case FullAgain::LackedFiles:
        return backupOnce(backupDir, callback, asStored,
                          QStringLiteral("the earlier backup lacks files the extraction now "
                                         "wants"),
                          &again);
    }
    return rc;
}

int BackupSession::backupOnce(const QString &backupDir,
                              DeviceBackupService::BackupCallback *callback, bool asStored,
                              const QString &fullBecause, FullAgain *again)
{
    *again = FullAgain::No;
    if (m_canceled.load())
        return DeviceCanceled;
    const QString udid = m_control->udid();
    if (backupDir.isEmpty() || (!QFileInfo(backupDir).isDir() && !QDir().mkpath(backupDir))) {
        Log("USBDEV", 2, "The backup folder cannot be created");
        return DeviceBadBackupFolder;
    }
    SafeRoot backupRoot(backupDir, udid);
    if (!backupRoot.isUsable()) {
        Log("USBDEV", 2, "The backup folder cannot be used");
        return DeviceBadBackupFolder;
    }
    // The device's files arrive in a staging folder, and only a backup the
    // device reports complete is handed on; what is left of a broken one
    // goes with the folder.
    const QString stagingPath =
        backupRoot.root() + QLatin1Char('/') + QLatin1String(StagingPrefix) + udid;
    if (!backupRoot.removeTree(stagingPath) || !QDir().mkdir(stagingPath)) {
        Log("USBDEV", 2, "Cannot create the staging folder in the backup folder");
        return DeviceBadBackupFolder;
    }
    struct StagingCleanup
    {
        SafeRoot &root;
        const QString &path;
        ~StagingCleanup() { root.removeTree(path); }
    } cleanup {backupRoot, stagingPath};
    const QString udidDir = backupRoot.root() + QLatin1Char('/') + udid;
    const QString stagedUdidDir = stagingPath + QLatin1Char('/') + udid;
    const EarlierBackup earlier(udidDir, udid);
    EarlierCheck check(earlier, m_forceFull, asStored, callback, fullBecause);

    // Nothing changes the earlier backup before the device is held: a sync
    // lock refused, or a device gone, leaves it whole and sealed for the
    // next run.
    std::unique_ptr<Link> link;
    int rc = takeLink(&link, true);
    if (rc != DeviceOk)
        return rc;
    activate(link.get(), true);
    int lockError = DeviceConnectFailed;
    std::unique_ptr<SyncLock> syncLock = m_control->lockForSync(
        m_canceled,
        [this] {
            Log("USBDEV", 1, "The backup was cancelled on the device");
            cancel();
        },
        &lockError);
    if (!syncLock) {
        deactivate();
        closeLink(std::move(link), DeviceOk);
        return m_canceled.load() ? DeviceCanceled : lockError;
    }
    if (m_canceled.load()) {
        deactivate();
        closeLink(std::move(link), DeviceCanceled);
        return DeviceCanceled;
    }

    QString why;
    const bool mayBuildOn = check.mayBuildOn(&why);
    const bool incremental = takeEarlierBackup(earlier, mayBuildOn, why, udidDir, stagedUdidDir);
    // The earlier backup went into the staging folder: should this one fail,
    // whatever it delivered goes, and the next backup is a full one.
    const bool udidDirExisted = !incremental && QFileInfo::exists(udidDir);
    SafeRoot staging(stagingPath, udid);
    staging.setDiscardable(true);
    if ((!incremental && staging.makeDirectory(udid.toUtf8()) != LinkFileOk)
        || !writeInfoPlist(staging)) {
        Log("USBDEV", 2, "Cannot write into the staging folder");
        deactivate();
        closeLink(std::move(link), DeviceOk);
        return DeviceBadBackupFolder;
    }

    Log("USBDEV", 1, "Backup started");
    plist_t request = backupRequest(udid, incremental);
    // iOS 16.1 and later ask for the device passcode before a backup; the
    // sync lock watches for the prompt.
    ManifestDelivery delivery(&staging, backupDir, udid, callback, &m_canceled);
    delivery.setAsStored(asStored);
    delivery.setBuildsOnEarlier(incremental);
    BackupRequestHandler handler(link->link.get(), &staging, &m_canceled);
    handler.setDelivery(&delivery);
    // A callback that watches progress is told the device's own figure.
    handler.setProgressObserver(dynamic_cast<CBackupProgress *>(callback));
    RecordsWatch records;
    if (incremental) {
        records.quietMs = m_timeouts.recordsWaitMs(
            QFileInfo(stagedUdidDir + QLatin1String("/Manifest.db")).size());
    }
    DeviceResult result;
    if (!link->link->sendProcessMessage(request)) {
        link->healthy = false;
        rc = failureFor(*link->link, "Starting the backup", 0);
    } else {
        rc = runRequests(*link, handler,
                         Wait {m_timeouts.firstMessageMs, m_timeouts.passcodeHintMs, quietHint},
                         m_timeouts.messageMs, "Waiting for the device", &result,
                         incremental ? &records : nullptr);
    }
    deactivate();
    if (records.expired) {
        Log("USBDEV", 2,
            "The device did not go on after reading the earlier backup's records (silent for "
            "%d s): ending that backup and making a full backup instead",
            records.quietMs / 1000);
        // The device is told the backup is over, rather than finding the
        // connection gone.
        if (link->channel->isIntact())
            link->link->sendDisconnect();
        link.reset();
    }
    closeLink(std::move(link), rc);
    // The device has given its result and holds nothing of the host's: its
    // sync lock ends (a lockdown session of its own and the notification
    // watch's last slice) beside the final pass, and before this backup
    // returns, so a backup that follows never finds it still held.
    const LockRelease release(std::move(syncLock));
    Log("USBDEV", 1, "Received %llu files (%llu bytes) from the device",
        static_cast<unsigned long long>(handler.filesReceived()),
        static_cast<unsigned long long>(handler.bytesReceived()));
    m_lastBytes += handler.bytesReceived();
    if (rc == DeviceOk)
        rc = result.backupCode();
    if (rc == DeviceOk && m_canceled.load())
        rc = DeviceCanceled;
    // Hosts also require the device's final word in Status.plist.
    if (rc == DeviceOk && !snapshotFinished(staging))
        rc = DeviceProtocolError;
    if (rc == DeviceOk)
        rc = delivery.run();
    if (rc == DeviceOk && !delivery.lackedFromEarlier().isEmpty()) {
        // The paths are the device's: each is shown printable.
        const QStringList &lacked = delivery.lackedFromEarlier();
        QByteArray names;
        for (int i = 0; i < qMin(lacked.size(), 5); ++i)
            names += (i ? ", " : "") + printable(lacked.at(i));
        if (lacked.size() > 5)
            names += ", and " + QByteArray::number(lacked.size() - 5) + " more";
        Log("USBDEV", 1,
            "The earlier backup lacks files the extraction now wants (%lld: %s), and the device "
            "sent only what changed: making a full backup to fetch them",
            static_cast<long long>(lacked.size()), names.constData());
        rc = DeviceIoError;
        *again = FullAgain::LackedFiles;
    }
    if (rc != DeviceOk) {
        // A half-delivered backup must not pass for a finished one later:
        // a folder this backup made goes, and one that was there lost its
        // records with the first file delivered into it.
        if (!udidDirExisted)
            backupRoot.removeTree(udidDir);
        if (records.expired && !m_canceled.load())
            *again = FullAgain::RecordsUnread;
        return rc;
    }
    if (!delivery.putsBackInPlace())
        keepRecords(backupRoot, staging);
    seal(udidDir);
    m_lastIncremental = incremental;
    Log("USBDEV", 1, "Backup finished (%s)", incremental ? "incremental" : "full");
    return DeviceOk;
}

plist_t BackupSession::backupRequest(const QString &udid, bool incremental)
{
    plist_t request = plist_new_dict();
    plist_dict_set_item(request, "MessageName", plist_new_string("Backup"));
    plist_dict_set_item(request, "TargetIdentifier", newString(udid));
    plist_dict_set_item(request, "SourceIdentifier", newString(udid));
    plist_t options = plist_new_dict();
    // Without the earlier backup's records the device sends everything
    // anyway; this says so.
    if (!incremental)
        plist_dict_set_item(options, "ForceFullBackup", plist_new_bool(1));
    plist_dict_set_item(request, "Options", options);
    return request;
}

void BackupSession::keepRecords(SafeRoot &backupRoot, SafeRoot &staging)
{
    const QString udid = m_control->udid();
    // The backup's own records go beside its files, so the folder is a
    // backup that other readers understand.
    for (const char *name : {"Info.plist", "Manifest.plist", "Manifest.db", "Manifest.db-wal",
                             "Manifest.db-shm", "Status.plist"}) {
        const QByteArray rel = udid.toUtf8() + '/' + name;
        QString source;
        QString target;
        if (backupRoot.prepareFile(rel, &target) != LinkFileOk)
            continue;
        if (staging.resolve(rel, &source) != SafeRoot::PathError::None
            || !QFileInfo(source).isFile()) {
            // A log left by an earlier backup would be read into this
            // backup's Manifest.db.
            if (QByteArray(name).startsWith("Manifest.db-"))
                QFile::remove(target);
            continue;
        }
        if (!HostFs::replaceFile(source, target))
            Log("USBDEV", 1, "Cannot keep the backup's %s", name);
    }
}

void BackupSession::seal(const QString &udidDir)
{
    // Sealed last, once every record is in place: the next backup builds
    // on this one only if nothing changed them since. An encrypted one's
    // files are checked only when the host decrypts them, which breaks the
    // seal when one it wants is missing.
    const EarlierBackup kept(udidDir, m_control->udid());
    QString error;
    if (!kept.seal(&error))
        Log("USBDEV", 1, "The next backup cannot build on this one: %s",
            error.toLocal8Bit().constData());
}

bool BackupSession::takeEarlierBackup(const EarlierBackup &earlier, bool mayBuildOn, QString why,
                                      const QString &udidDir, const QString &stagedUdidDir)
{
    if (mayBuildOn) {
        // The device reads the records and writes its changes in the staging
        // folder, as in any backup; a backup that breaks off takes the
        // earlier one with it, never leaving a mix behind.
        QString error;
        if (earlier.breakSeal() && QDir().rename(udidDir, stagedUdidDir)) {
            if (EarlierBackup(stagedUdidDir, m_control->udid()).foldManifestLog(&error)) {
                Log("USBDEV", 1,
                    "An incremental backup: the device sends what changed since the earlier "
                    "backup in the backup folder");
                return true;
            }
            why = QStringLiteral("its Manifest.db cannot take in its log (%1)").arg(error);
            // Back, for the full backup to retire as usual.
            QDir().rename(stagedUdidDir, udidDir);
        } else {
            why = QStringLiteral("the earlier backup cannot be moved into the staging folder");
        }
    }
    earlier.breakSeal();
    Log("USBDEV", 1, "A full backup: %s", why.toLocal8Bit().constData());
    return false;
}

} // namespace usb
} // namespace userdb
