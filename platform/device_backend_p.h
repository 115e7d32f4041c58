#ifndef USERDB_DEVICE_BACKEND_P_H
#define USERDB_DEVICE_BACKEND_P_H

// Not part of the public API: the seam between DeviceService and the
// backends that actually reach a device.

#include "platform/device_list.h"
#include "platform/device_service.h"

#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>

namespace userdb {

// One open service on one device. Each session is used by one thread at a
// time, except cancel(), which may come from any thread at any moment and
// must make a running or later startBackup() return soon with a failure.
class ServiceSession
{
public:
    virtual ~ServiceSession();

    virtual int sendMsg(const char *data, int length);
    // The buffer is allocated with std::malloc; DeviceService::freeBuffer()
    // releases it with std::free, whichever session made it.
    virtual int recvMsg(char **buffer);
    virtual int recv(char *buffer, int size);

    virtual int changePassword(const QString &oldPassword, const QString &newPassword);
    virtual int startBackup(const QString &backupDir,
                            DeviceBackupService::BackupCallback *callback);
    // As DeviceBackupService::startEncryptedBackup(); DeviceUnsupported by default.
    virtual int startEncryptedBackup(const QString &backupDir,
                                     DeviceBackupService::BackupCallback *callback);
    virtual void cancel();
    // As DeviceBackupService::setForceFullBackup(), for the backups that
    // follow. A backend that makes only full backups ignores it.
    virtual void setForceFullBackup(bool on);
    // Whether the latest backup was incremental, and the bytes of file data
    // the device sent for it; false and -1 by default (not told).
    virtual bool lastBackupWasIncremental() const;
    virtual qint64 lastBackupBytesReceived() const;
};

class DeviceBackend
{
public:
    virtual ~DeviceBackend();
    virtual QString name() const = 0;
    // True when this backend, and no later one, serves udid.
    virtual bool servesDevice(const QString &udid) const = 0;
    virtual QList<DeviceInfo> devices() const = 0;
    // The bytes of data the device holds, or -1 when it does not say.
    virtual qint64 usedBytes(const QString &udid) const;
    // Opens kind on the device; on failure returns null with *error set.
    virtual std::unique_ptr<ServiceSession> open(const QString &udid, DeviceService::Kind kind,
                                                 int *error) = 0;
};

// The backends in the order they are asked: simulated devices, then real
// ones when the build has a real-device backend.
const QList<DeviceBackend *> &deviceBackends();
DeviceBackend *backendFor(const QString &udid);

// Each defined by the file CMake picks for the build (a backend, or a stub
// that returns null).
DeviceBackend *simulatedDeviceBackend();
DeviceBackend *usbDeviceBackend();

} // namespace userdb

#endif // USERDB_DEVICE_BACKEND_P_H
