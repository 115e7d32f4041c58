#include "platform/usb/usb_sync_lock_p.h"

#include "platform/device_service.h"
#include "platform/log_p.h"
#include "platform/usb/no_sigpipe_p.h"
#include "platform/usb/usb_device_p.h"
#include "platform/user_action_text_p.h"

#include <libimobiledevice/property_list_service.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace userdb {
namespace usb {

namespace {

const char LockFile[] = "/com.apple.itunes.lock_sync";
constexpr int LockRetryMs = 200;
const char PromptShown[] = "com.apple.LocalAuthentication.ui.presented";
const char PromptClosed[] = "com.apple.LocalAuthentication.ui.dismissed";

// Tells the user to type the passcode only when the device really asks.
void logPasscodePrompt(const char *notification)
{
    if (std::strcmp(notification, PromptShown) == 0)
        logUserAction("USBDEV", 2, "%s", userdb::PasscodePromptText);
    else if (std::strcmp(notification, PromptClosed) == 0)
        Log("USBDEV", 1, "The passcode prompt on the device has closed");
}

// How long the watch waits for a notification before it looks whether it
// is to stop: the longest a lock or a watch takes to end.
constexpr unsigned int WatchSliceMs = 100;

// Opens a connection to the device's notification service, through session
// when one is given (every lockdown session costs a TLS handshake) and it
// still works, otherwise through a session of its own.
ServiceDescriptor startNotificationService(UsbDevice &device, Lockdown *session = nullptr)
{
    int error = 0;
    if (session) {
        ServiceDescriptor service(session->startService(NP_SERVICE_NAME, false, &error, true));
        if (service || error != DeviceConnectFailed)
            return service;
    }
    std::unique_ptr<Lockdown> lockdown = Lockdown::open(device, &error);
    if (!lockdown)
        return nullptr;
    return ServiceDescriptor(lockdown->startService(NP_SERVICE_NAME, false, &error));
}

// Posts on a notification connection of its own, as a reference host does:
// a post on the watching connection would wait for the watching thread to
// let go of it, and newer versions of the library end the connection a post
// goes out on (they ask the device to shut the proxy down). This one has no
// notification thread, so neither the post nor its end waits for one.
bool postOnce(UsbDevice &device, const char *notification, Lockdown *session)
{
    NoSigpipe guard;
    const ServiceDescriptor service = startNotificationService(device, session);
    if (!service)
        return false;
    np_client_t np = nullptr;
    if (np_client_new(device.handle(), service.get(), &np) != NP_E_SUCCESS || !np)
        return false;
    const bool posted = np_post_notification(np, notification) == NP_E_SUCCESS;
    np_client_free(np);
    return posted;
}

} // namespace

// Observes notifications on a connection of its own and hands each name to a
// callback on a thread of its own. The library's notification thread sleeps
// a second between two waits and can only be joined, so a lock or a watch
// would wait up to one and a half seconds for it to end; this one waits in
// short slices and ends within one of them.
class NotificationWatch
{
public:
    using Callback = std::function<void(const char *)>;
    // Null when the service cannot be reached.
    static std::unique_ptr<NotificationWatch> start(UsbDevice &device, Lockdown *session,
                                                    const char *const *names, Callback callback);
    ~NotificationWatch();

private:
    NotificationWatch() = default;
    Q_DISABLE_COPY(NotificationWatch)
    void run();

    property_list_service_client_t m_client = nullptr;
    Callback m_callback;
    std::atomic<bool> m_stop {false};
    std::thread m_thread;
};

std::unique_ptr<NotificationWatch> NotificationWatch::start(UsbDevice &device, Lockdown *session,
                                                            const char *const *names,
                                                            Callback callback)
{
    NoSigpipe guard;
    const ServiceDescriptor service = startNotificationService(device, session);
    if (!service)
        return nullptr;
    std::unique_ptr<NotificationWatch> watch(new NotificationWatch);
    if (property_list_service_client_new(device.handle(), service.get(), &watch->m_client)
            != PROPERTY_LIST_SERVICE_E_SUCCESS
        || !watch->m_client) {
        watch->m_client = nullptr;
        return nullptr;
    }
    for (const char *const *name = names; *name; ++name) {
        PlistPtr request(plist_new_dict());
        setString(request.get(), "Command", QStringLiteral("ObserveNotification"));
        setString(request.get(), "Name", QString::fromLatin1(*name));
        if (property_list_service_send_xml_plist(watch->m_client, request.get())
            != PROPERTY_LIST_SERVICE_E_SUCCESS)
            return nullptr;
    }
    watch->m_callback = std::move(callback);
    watch->m_thread = std::thread([raw = watch.get()] { raw->run(); });
    return watch;
}

NotificationWatch::~NotificationWatch()
{
    m_stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
    if (m_client) {
        NoSigpipe guard;
        property_list_service_client_free(m_client);
    }
}

void NotificationWatch::run()
{
    NoSigpipe guard;
    while (!m_stop.load()) {
        plist_t received = nullptr;
        const property_list_service_error_t rc =
            property_list_service_receive_plist_with_timeout(m_client, &received, WatchSliceMs);
        const PlistPtr message(received);
        if (rc == PROPERTY_LIST_SERVICE_E_RECEIVE_TIMEOUT)
            continue;
        if (rc != PROPERTY_LIST_SERVICE_E_SUCCESS || !message)
            return; // the device closed the service
        const QString command = dictString(message.get(), "Command").value_or(QString());
        if (command == QLatin1String("ProxyDeath"))
            return;
        if (command != QLatin1String("RelayNotification"))
            continue;
        const std::optional<QByteArray> name = stringBytes(dictItem(message.get(), "Name"));
        if (name)
            m_callback(name->constData());
    }
}

UsbSyncLock::UsbSyncLock(std::shared_ptr<UsbDevice> device) : m_device(std::move(device)) { }

UsbSyncLock::~UsbSyncLock()
{
    if (m_afc) {
        if (m_locked)
            afc_file_lock(m_afc, m_lockFile, AFC_LOCK_UN);
        if (m_fileOpen)
            afc_file_close(m_afc, m_lockFile);
    }
    // Stops the notification thread before m_onDeviceCancel goes away.
    m_watch.reset();
    if (m_locked)
        post(NP_SYNC_DID_FINISH);
    if (m_afc)
        afc_client_free(m_afc);
}

void UsbSyncLock::notified(const char *notification)
{
    if (std::strcmp(notification, NP_SYNC_CANCEL_REQUEST) == 0 && m_onDeviceCancel)
        m_onDeviceCancel();
    else
        logPasscodePrompt(notification);
}

void UsbSyncLock::post(const char *notification)
{
    if (!postOnce(*m_device, notification, m_session))
        Log("USBDEV", 1, "Could not post a notification to the device");
}

std::unique_ptr<SyncLock> UsbSyncLock::acquire(std::shared_ptr<UsbDevice> device,
                                               const std::atomic<bool> &canceled,
                                               std::function<void()> onDeviceCancel, int waitMs,
                                               int *error)
{
    const int attempts = qMax(1, waitMs / LockRetryMs);
    std::unique_ptr<UsbSyncLock> lock(new UsbSyncLock(device));
    lock->m_onDeviceCancel = std::move(onDeviceCancel);
    // One lockdown session starts what taking the lock needs, each session
    // being a TLS handshake; a service it can no longer start gets a session
    // of its own. It is given up before any wait for another program.
    std::unique_ptr<Lockdown> session = Lockdown::open(*device, error);
    if (!session)
        return nullptr;
    struct SessionInUse
    {
        UsbSyncLock *lock;
        std::unique_ptr<Lockdown> *session;
        void end()
        {
            lock->m_session = nullptr;
            session->reset();
        }
        ~SessionInUse() { end(); }
    } inUse {lock.get(), &session};
    lock->m_session = session.get();
    ServiceDescriptor afcService(session->startService(AFC_SERVICE_NAME, false, error));
    if (!afcService)
        return nullptr;
    const char *observed[] = {NP_SYNC_CANCEL_REQUEST, PromptShown, PromptClosed, nullptr};
    UsbSyncLock *raw = lock.get();
    if (afc_client_new(device->handle(), afcService.get(), &lock->m_afc) != AFC_E_SUCCESS
        || !(lock->m_watch =
                 NotificationWatch::start(*device, session.get(), observed,
                                          [raw](const char *name) { raw->notified(name); }))) {
        Log("USBDEV", 2, "Cannot reach the device's notification or file service");
        *error = DeviceConnectFailed;
        return nullptr;
    }

    lock->post(NP_SYNC_WILL_START);
    if (afc_file_open(lock->m_afc, LockFile, AFC_FOPEN_RW, &lock->m_lockFile) != AFC_E_SUCCESS) {
        Log("USBDEV", 2, "Cannot open the device's sync lock");
        *error = DeviceRefused;
        return nullptr;
    }
    lock->m_fileOpen = true;
    lock->post(NP_SYNC_LOCK_REQUEST);
    for (int attempt = 0; attempt < attempts && !canceled.load(); ++attempt) {
        const afc_error_t rc = afc_file_lock(lock->m_afc, lock->m_lockFile, AFC_LOCK_EX);
        if (rc == AFC_E_SUCCESS) {
            lock->m_locked = true;
            lock->post(NP_SYNC_DID_START);
            return lock;
        }
        if (rc != AFC_E_OP_WOULD_BLOCK)
            break;
        if (attempt == 0) {
            inUse.end();
            Log("USBDEV", 1, "Another program holds the device's sync lock; waiting for it");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(LockRetryMs));
    }
    if (canceled.load()) {
        *error = DeviceCanceled;
        return nullptr;
    }
    Log("USBDEV", 2, "Cannot take the device's sync lock: is another program syncing it?");
    *error = DeviceRefused;
    return nullptr;
}

UsbPasscodeWatch::UsbPasscodeWatch(std::shared_ptr<UsbDevice> device) : m_device(std::move(device))
{ }

UsbPasscodeWatch::~UsbPasscodeWatch() = default;

std::unique_ptr<DeviceWatch> UsbPasscodeWatch::start(std::shared_ptr<UsbDevice> device)
{
    std::unique_ptr<UsbPasscodeWatch> watch(new UsbPasscodeWatch(device));
    const char *observed[] = {PromptShown, PromptClosed, nullptr};
    watch->m_watch = NotificationWatch::start(*device, nullptr, observed, &logPasscodePrompt);
    if (!watch->m_watch)
        return nullptr;
    return watch;
}

} // namespace usb
} // namespace userdb
