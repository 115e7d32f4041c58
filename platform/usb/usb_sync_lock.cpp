#include "platform/usb/usb_sync_lock_p.h"

#include "platform/device_error_p.h"
#include "platform/log_p.h"
#include "platform/usb/no_sigpipe_p.h"
#include "platform/usb/usb_device_p.h"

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
        logUserAction("USBDEV", 2,
                      "The device asks for its passcode: enter the passcode on the device");
    else if (std::strcmp(notification, PromptClosed) == 0)
        Log("USBDEV", 1, "The passcode prompt on the device has closed");
}

// Posts on a notification connection of its own, as a reference host does:
// the library ends the connection a post goes out on (it asks the device to
// shut the proxy down and waits for the answer), so the connection that
// observes never posts. It has no notification thread either, so neither
// the post nor its end waits for one.
bool postOnce(UsbDevice &device, const char *notification)
{
    NoSigpipe guard;
    int error = 0;
    ServiceDescriptor service;
    {
        std::unique_ptr<Lockdown> lockdown = Lockdown::open(device, &error);
        if (!lockdown)
            return false;
        service.reset(lockdown->startService(NP_SERVICE_NAME, false, &error));
        if (!service)
            return false;
    }
    np_client_t np = nullptr;
    if (np_client_new(device.handle(), service.get(), &np) != NP_E_SUCCESS || !np)
        return false;
    const bool posted = np_post_notification(np, notification) == NP_E_SUCCESS;
    np_client_free(np);
    return posted;
}

} // namespace

UsbSyncLock::UsbSyncLock(std::shared_ptr<UsbDevice> device) : m_device(std::move(device)) { }

UsbSyncLock::~UsbSyncLock()
{
    if (m_afc) {
        if (m_locked)
            afc_file_lock(m_afc, m_lockFile, AFC_LOCK_UN);
        if (m_fileOpen)
            afc_file_close(m_afc, m_lockFile);
    }
    if (m_np) {
        if (m_locked)
            post(NP_SYNC_DID_FINISH);
        // Stops the notification thread before m_onDeviceCancel goes away.
        np_client_free(m_np);
    }
    if (m_afc)
        afc_client_free(m_afc);
}

void UsbSyncLock::notified(const char *notification, void *self)
{
    auto *lock = static_cast<UsbSyncLock *>(self);
    if (!notification)
        return;
    if (std::strcmp(notification, NP_SYNC_CANCEL_REQUEST) == 0 && lock->m_onDeviceCancel)
        lock->m_onDeviceCancel();
    else
        logPasscodePrompt(notification);
}

void UsbSyncLock::post(const char *notification)
{
    if (!postOnce(*m_device, notification))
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
    ServiceDescriptor npService;
    ServiceDescriptor afcService;
    {
        std::unique_ptr<Lockdown> lockdown = Lockdown::open(*device, error);
        if (!lockdown)
            return nullptr;
        npService.reset(lockdown->startService(NP_SERVICE_NAME, false, error));
        if (!npService)
            return nullptr;
        afcService.reset(lockdown->startService(AFC_SERVICE_NAME, false, error));
        if (!afcService)
            return nullptr;
    }
    if (np_client_new(device->handle(), npService.get(), &lock->m_np) != NP_E_SUCCESS
        || afc_client_new(device->handle(), afcService.get(), &lock->m_afc) != AFC_E_SUCCESS) {
        Log("USBDEV", 2, "Cannot reach the device's notification or file service");
        *error = DeviceConnectFailed;
        return nullptr;
    }
    const char *observed[] = {NP_SYNC_CANCEL_REQUEST, PromptShown, PromptClosed, nullptr};
    np_observe_notifications(lock->m_np, observed);
    np_set_notify_callback(lock->m_np, &UsbSyncLock::notified, lock.get());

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
        if (attempt == 0)
            Log("USBDEV", 1, "Another program holds the device's sync lock; waiting for it");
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

UsbPasscodeWatch::~UsbPasscodeWatch()
{
    if (m_np)
        np_client_free(m_np); // stops the notification thread
}

void UsbPasscodeWatch::notified(const char *notification, void *)
{
    if (notification)
        logPasscodePrompt(notification);
}

std::unique_ptr<DeviceWatch> UsbPasscodeWatch::start(std::shared_ptr<UsbDevice> device)
{
    std::unique_ptr<UsbPasscodeWatch> watch(new UsbPasscodeWatch(device));
    ServiceDescriptor npService;
    {
        int error = 0;
        std::unique_ptr<Lockdown> lockdown = Lockdown::open(*device, &error);
        if (!lockdown)
            return nullptr;
        npService.reset(lockdown->startService(NP_SERVICE_NAME, false, &error));
        if (!npService)
            return nullptr;
    }
    if (np_client_new(device->handle(), npService.get(), &watch->m_np) != NP_E_SUCCESS) {
        watch->m_np = nullptr;
        return nullptr;
    }
    const char *observed[] = {PromptShown, PromptClosed, nullptr};
    np_observe_notifications(watch->m_np, observed);
    np_set_notify_callback(watch->m_np, &UsbPasscodeWatch::notified, nullptr);
    return watch;
}

} // namespace usb
} // namespace userdb
