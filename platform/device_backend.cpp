#include "platform/device_backend_p.h"

namespace userdb {

ServiceSession::~ServiceSession() = default;

int ServiceSession::sendMsg(const char *, int)
{
    return DeviceUnsupported;
}

int ServiceSession::recvMsg(char **)
{
    return DeviceUnsupported;
}

int ServiceSession::recv(char *, int)
{
    return DeviceUnsupported;
}

int ServiceSession::changePassword(const QString &, const QString &)
{
    return DeviceUnsupported;
}

int ServiceSession::startBackup(const QString &, DeviceBackupService::BackupCallback *)
{
    return DeviceUnsupported;
}

int ServiceSession::startEncryptedBackup(const QString &, DeviceBackupService::BackupCallback *)
{
    return DeviceUnsupported;
}

void ServiceSession::cancel() { }

void ServiceSession::setForceFullBackup(bool) { }

bool ServiceSession::lastBackupWasIncremental() const
{
    return false;
}

qint64 ServiceSession::lastBackupBytesReceived() const
{
    return -1;
}

DeviceBackend::~DeviceBackend() = default;

const QList<DeviceBackend *> &deviceBackends()
{
    // Built once, on first use. C++ makes that initialisation thread-safe, so calls may arrive
    // from several threads. Null entries are dropped here, which is why the loops over this list
    // dereference each pointer unchecked.
    static const QList<DeviceBackend *> backends = [] {
        QList<DeviceBackend *> list;
        for (DeviceBackend *b : {simulatedDeviceBackend(), usbDeviceBackend()}) {
            if (b)
                list.append(b);
        }
        return list;
    }();
    return backends;
}

DeviceBackend *backendFor(const QString &udid)
{
    for (DeviceBackend *backend : deviceBackends()) {
        if (backend->servesDevice(udid))
            return backend;
    }
    return nullptr;
}

qint64 DeviceBackend::usedBytes(const QString &udid) const
{
    Q_UNUSED(udid);
    return -1;
}

qint64 deviceUsedBytes(const QString &udid)
{
    DeviceBackend *backend = backendFor(udid);
    return backend ? backend->usedBytes(udid) : -1;
}

bool findDevice(const QString &udid, DeviceInfo *info)
{
    DeviceBackend *backend = backendFor(udid);
    if (!backend)
        return false;
    for (const DeviceInfo &device : backend->devices()) {
        if (device.udid == udid) {
            if (info)
                *info = device;
            return true;
        }
    }
    return false;
}

QList<DeviceInfo> listDevices()
{
    QList<DeviceInfo> all;
    for (DeviceBackend *backend : deviceBackends())
        all += backend->devices();
    return all;
}

} // namespace userdb
