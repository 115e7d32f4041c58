#ifndef USERDB_DEVICE_SERVICE_P_H
#define USERDB_DEVICE_SERVICE_P_H

#include "platform/device_backend_p.h"

#include <atomic>
#include <memory>
#include <mutex>

class DeviceServicePrivate
{
public:
    explicit DeviceServicePrivate(DeviceService::Kind k) : kind(k) { }

    // The session, for the one thread that uses the object; cancel() from
    // another thread takes sessionMutex so the session is not replaced or
    // destroyed under it.
    std::shared_ptr<userdb::ServiceSession> currentSession() const;

    const DeviceService::Kind kind;
    mutable std::mutex sessionMutex; // guards session
    std::shared_ptr<userdb::ServiceSession> session;
    std::atomic<bool> canceled {false};
    bool forceFull = false; // the owning thread's setting, passed on before each backup
};

#endif // USERDB_DEVICE_SERVICE_P_H
