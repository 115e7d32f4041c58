#include "platform/device_service.h"
#include "platform/device_service_p.h"

#include <cstdlib>

using namespace userdb;

QString userdb::deviceErrorText(int code)
{
    switch (code) {
    case DeviceOk:
        return QStringLiteral("no error");
    case DeviceNeedsPassword:
        return QStringLiteral("the device's backups are encrypted and need the backup password");
    case DeviceNotFound:
        return QStringLiteral("the device is not connected");
    case DeviceWrongPassword:
        return QStringLiteral("the backup password is wrong");
    case DeviceConnectFailed:
        return QStringLiteral("the device could not be reached");
    case DeviceNotConnected:
        return QStringLiteral("the device's service was not connected");
    case DeviceUnsupported:
        return QStringLiteral("the device cannot do this");
    case DeviceCanceled:
        return QStringLiteral("it was canceled");
    case DeviceIoError:
        return QStringLiteral("the connection to the device failed");
    case DeviceRefused:
        return QStringLiteral("the device refused");
    case DeviceTimedOut:
        return QStringLiteral("the device stopped answering");
    case DeviceProtocolError:
        return QStringLiteral("the device sent something this program does not understand");
    case DeviceDiskFull:
        return QStringLiteral("the disk is full");
    case DeviceLocked:
        return QStringLiteral("the device stayed locked");
    case DeviceTrustPending:
        return QStringLiteral("the device has not been told to trust this computer");
    case DeviceTrustDenied:
        return QStringLiteral("the device does not trust this computer");
    case DevicePasscodeLocked:
        return QStringLiteral("the device is locked with its passcode");
    case DeviceBadBackupFolder:
        return QStringLiteral("the backup folder cannot be used");
    case DeviceGone:
        return QStringLiteral("the device was disconnected during the backup");
    }
    return QStringLiteral("an unexpected device error");
}

std::shared_ptr<ServiceSession> DeviceServicePrivate::currentSession() const
{
    std::lock_guard<std::mutex> lock(sessionMutex);
    return session;
}

DeviceService::DeviceService(Kind kind) : d(std::make_unique<DeviceServicePrivate>(kind)) { }

DeviceService::~DeviceService() = default;

int DeviceService::connect(const char *udid, bool flag)
{
    Q_UNUSED(flag); // part of the API; no backend gives it a meaning
    {
        // The old session goes before any check, so a failed connect() leaves the object
        // unconnected. The lock ends with this block, and open() runs without it.
        std::lock_guard<std::mutex> lock(d->sessionMutex);
        d->session.reset();
    }
    if (!udid || !*udid)
        return DeviceNotFound;
    const QString id = QString::fromUtf8(udid);
    DeviceBackend *backend = backendFor(id);
    if (!backend)
        return DeviceNotFound;
    int error = DeviceConnectFailed;
    std::shared_ptr<ServiceSession> session = backend->open(id, d->kind, &error);
    // A null session is a failure even if the backend left error at DeviceOk, so 0 is returned
    // only once a session is stored.
    if (!session)
        return error != DeviceOk ? error : DeviceConnectFailed;
    // cancel() sets its flag before it takes this lock. If it gets the lock first, the flag is
    // seen below; if it comes later, it finds the session stored. Either way the session is told,
    // possibly twice.
    std::lock_guard<std::mutex> lock(d->sessionMutex);
    d->session = std::move(session);
    // A cancel() that came while connecting must still reach the new session.
    if (d->canceled.load())
        d->session->cancel();
    return DeviceOk;
}

bool DeviceService::isConnected() const
{
    return d->currentSession() != nullptr;
}

int DeviceService::sendMsg(const char *data, int length, void *context)
{
    Q_UNUSED(context);
    const auto session = d->currentSession();
    if (!session)
        return DeviceNotConnected;
    if (!data || length < 0)
        return DeviceIoError;
    return session->sendMsg(data, length);
}

int DeviceService::recvMsg(char **buffer, void *context)
{
    Q_UNUSED(context);
    if (!buffer)
        return DeviceIoError;
    *buffer = nullptr;
    // The caller's pointer is already null here, so after DeviceNotConnected it can still go to
    // freeBuffer().
    const auto session = d->currentSession();
    if (!session)
        return DeviceNotConnected;
    return session->recvMsg(buffer);
}

int DeviceService::recv(char *buffer, int size, void *context)
{
    Q_UNUSED(context);
    const auto session = d->currentSession();
    if (!session)
        return DeviceNotConnected;
    if (!buffer || size <= 0)
        return DeviceIoError;
    return session->recv(buffer, size);
}

void DeviceService::freeBuffer(char *buffer)
{
    std::free(buffer);
}

DeviceFileRelayService::DeviceFileRelayService() : DeviceService(Kind::FileRelay) { }

DeviceFileRelayService::~DeviceFileRelayService() = default;

DeviceBackupService::BackupCallback::~BackupCallback() = default;

QStringList DeviceBackupService::BackupCallback::wantedDevicePaths() const
{
    return QStringList();
}

bool DeviceBackupService::BackupCallback::takesPlacedFiles() const
{
    return false;
}

int DeviceBackupService::BackupCallback::onFilePlaced(const QString &, const QString &)
{
    return FileSkipped;
}

bool DeviceBackupService::BackupCallback::dropsUnseen(const QString &)
{
    return false;
}

bool DeviceBackupService::BackupCallback::dropsUnseenFiles() const
{
    return false;
}

void DeviceBackupService::BackupCallback::onDatabasesHeld(const QStringList &) { }

DeviceBackupService::DeviceBackupService() : DeviceService(Kind::Backup) { }

DeviceBackupService::~DeviceBackupService() = default;

int DeviceBackupService::changePassword(const QString &oldPassword, const QString &newPassword)
{
    const auto session = d_func()->currentSession();
    if (!session)
        return DeviceNotConnected;
    return session->changePassword(oldPassword, newPassword);
}

int DeviceBackupService::startBackup(const QString &backupDir, BackupCallback *callback)
{
    return runBackup(backupDir, callback, false);
}

int DeviceBackupService::startEncryptedBackup(const QString &backupDir, BackupCallback *callback)
{
    return runBackup(backupDir, callback, true);
}

int DeviceBackupService::runBackup(const QString &backupDir, BackupCallback *callback,
                                   bool asStored)
{
    const auto session = d_func()->currentSession();
    if (!session)
        return DeviceNotConnected;
    if (!callback)
        return DeviceIoError;
    if (d_func()->canceled.load())
        return DeviceCanceled;
    session->setForceFullBackup(d_func()->forceFull);
    return asStored ? session->startEncryptedBackup(backupDir, callback)
                    : session->startBackup(backupDir, callback);
}

void DeviceBackupService::setForceFullBackup(bool on)
{
    d_func()->forceFull = on;
}

bool DeviceBackupService::forceFullBackup() const
{
    return d_func()->forceFull;
}

bool DeviceBackupService::lastBackupWasIncremental() const
{
    const auto session = d_func()->currentSession();
    return session && session->lastBackupWasIncremental();
}

qint64 DeviceBackupService::lastBackupBytesReceived() const
{
    const auto session = d_func()->currentSession();
    return session ? session->lastBackupBytesReceived() : -1;
}

void DeviceBackupService::cancel()
{
    DeviceServicePrivate *const p = d_func();
    p->canceled.store(true);
    // Held while the session cancels, so connect() cannot replace it meanwhile. The mutex is not
    // recursive: a session's cancel() must not call back into this object.
    std::lock_guard<std::mutex> lock(p->sessionMutex);
    if (p->session)
        p->session->cancel();
}

CBackupProgress::~CBackupProgress() = default;
