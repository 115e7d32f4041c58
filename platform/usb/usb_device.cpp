/*
 * Finds a device through usbmuxd, opens a lockdown session on it, and uses that session to read
 * values and start services. UsbDevice::find() comes first, its handle goes to Lockdown::open(),
 * and the resulting Lockdown serves value(), startService() and the readers at the end. The two
 * classes own the library handles and free them in their destructors. Failures to connect or to
 * start a service are logged and turned into a Device... code in *error, which is left untouched
 * on success. Calls that talk to lockdown run under a NoSigpipe guard.
 */
#include "platform/usb/usb_device_p.h"

#include "platform/device_service.h"
#include "platform/log_p.h"
#include "platform/usb/log_text_p.h"
#include "platform/usb/no_sigpipe_p.h"
#include "platform/usb/udid_p.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace userdb {
namespace usb {

// The name given to lockdown with each client; the device listing in the USB backend passes it
// too.
const char ClientLabel[] = "userdb";

namespace {

// How long connect() waits for the user to answer the trust dialog.
constexpr int TrustWaitSeconds = 30;

// What a failed lockdown call means, for the log. A device that hangs up in
// a session shows as a TLS error, as the session runs over TLS.
// Plain words for a lockdown failure; the library's own text and code go to
// a level-0 line, for a bug report.
QByteArray reason(lockdownd_error_t rc)
{
    const QByteArray text = lockdownd_strerror(rc);
    Log("USBDEV", 0, "lockdown answered %s (%d)", text.constData(), int(rc));
    // These three get plain words; other codes fall through to the library's own text in quotes.
    switch (rc) {
    case LOCKDOWN_E_MUX_ERROR:
        return "the device was disconnected during the backup";
    case LOCKDOWN_E_SSL_ERROR:
        return "the connection to the device broke";
    case LOCKDOWN_E_RECEIVE_TIMEOUT:
        return "the device did not answer in time";
    default:
        return "the device answered \"" + text + '"';
    }
}

} // namespace

UsbDevice::UsbDevice(idevice_t device, const QString &udid) : m_device(device), m_udid(udid) { }

UsbDevice::~UsbDevice()
{
    idevice_free(m_device);
}

std::shared_ptr<UsbDevice> UsbDevice::find(const QString &udid, int *error)
{
    idevice_t device = nullptr;
    const QByteArray id = udid.toUtf8();
    // IDEVICE_LOOKUP_USBMUX limits the search to devices on USB; one reachable only over the
    // network is not found.
    const idevice_error_t rc =
        idevice_new_with_options(&device, id.constData(), IDEVICE_LOOKUP_USBMUX);
    if (rc != IDEVICE_E_SUCCESS || !device) {
        Log("USBDEV", 2, "No device %s is connected (is it plugged in, and is usbmuxd running?)",
            printable(udid, 64).constData());
        *error = DeviceNotFound;
        return nullptr;
    }
    char *found = nullptr;
    QString actual = udid;
    // The library's own spelling of the UDID is preferred to the caller's. The string it hands out
    // belongs to the caller, hence the free().
    if (idevice_get_udid(device, &found) == IDEVICE_E_SUCCESS && found) {
        actual = QString::fromUtf8(found);
        std::free(found);
    }
    // An answer that is not a well-formed UDID is dropped for the one that was asked for.
    if (!isValidUdid(actual))
        actual = udid;
    return std::shared_ptr<UsbDevice>(new UsbDevice(device, actual));
}

Lockdown::Lockdown(lockdownd_client_t client, const QString &udid) : m_client(client), m_udid(udid)
{ }

Lockdown::~Lockdown()
{
    // Ending a TLS session writes to the device, which may have gone.
    NoSigpipe guard;
    lockdownd_client_free(m_client);
}

std::unique_ptr<Lockdown> Lockdown::open(UsbDevice &device, int *error)
{
    const QByteArray id = printable(device.udid(), 64);
    bool toldPending = false;
    // Only a pending trust dialog leads to another pass; any other result returns. Each pass makes
    // a new client and a whole new handshake.
    for (int attempt = 0;; ++attempt) {
        lockdownd_client_t client = nullptr;
        NoSigpipe guard;
        const lockdownd_error_t rc =
            lockdownd_client_new_with_handshake(device.handle(), &client, ClientLabel);
        if (rc == LOCKDOWN_E_SUCCESS && client)
            return std::unique_ptr<Lockdown>(new Lockdown(client, device.udid()));
        // A client left by a failed handshake is freed here, before the switch, so that neither a
        // retry nor a return leaks it.
        if (client)
            lockdownd_client_free(client);
        switch (rc) {
        case LOCKDOWN_E_PAIRING_DIALOG_RESPONSE_PENDING:
            // Told once, not on every pass, as the loop comes here about once a second.
            if (!toldPending) {
                logUserAction(
                    "USBDEV", 2,
                    "Device %s asks whether to trust this computer: tap Trust on the device",
                    id.constData());
                toldPending = true;
            }
            // Attempts 0 to 29 sleep and try again, and attempt 30 gives up: 31 handshakes with 30
            // sleeps of one second, so the wait lasts 30 s plus the time the handshakes take.
            if (attempt < TrustWaitSeconds) {
                std::this_thread::sleep_for(std::chrono::seconds(1));
                continue;
            }
            Log("USBDEV", 2, "Device %s: the trust dialog was not answered; try again",
                id.constData());
            *error = DeviceTrustPending;
            return nullptr;
        case LOCKDOWN_E_USER_DENIED_PAIRING:
            Log("USBDEV", 2, "Device %s: the user did not trust this computer", id.constData());
            *error = DeviceTrustDenied;
            return nullptr;
        case LOCKDOWN_E_PASSWORD_PROTECTED:
            logUserAction("USBDEV", 2, "Device %s is locked: unlock it, then try again",
                          id.constData());
            *error = DevicePasscodeLocked;
            return nullptr;
        // The pairing known to this computer is not accepted by the device. Callers get the same
        // code as for a refusal, since both need the user to grant trust; only the log line
        // differs.
        case LOCKDOWN_E_INVALID_HOST_ID:
            Log("USBDEV", 2,
                "Device %s no longer knows this computer: unplug it, plug it in again and trust "
                "this computer",
                id.constData());
            *error = DeviceTrustDenied;
            return nullptr;
        case LOCKDOWN_E_MUX_ERROR:
            Log("USBDEV", 2, "Device %s: %s", id.constData(), reason(rc).constData());
            *error = DeviceGone;
            return nullptr;
        default:
            Log("USBDEV", 2, "Device %s: the lockdown handshake failed: %s", id.constData(),
                reason(rc).constData());
            *error = DeviceConnectFailed;
            return nullptr;
        }
    }
}

// Reads one value, or everything when domain and key are both null, as readFacts() does. An empty
// result alone is ambiguous: *read is true when the device answered, even with no value, and false
// when the call failed. Callers for whom that matters must pass read.
PlistPtr Lockdown::value(const char *domain, const char *key, bool *read)
{
    plist_t node = nullptr;
    NoSigpipe guard;
    const lockdownd_error_t rc = lockdownd_get_value(m_client, domain, key, &node);
    // Owned at once, as a failed call may still have handed a node back.
    PlistPtr owned(node);
    // Devices answer a value never set with no value or with MissingValue.
    const bool answered = rc == LOCKDOWN_E_SUCCESS || rc == LOCKDOWN_E_MISSING_VALUE;
    if (read)
        *read = answered;
    if (!answered)
        Log("USBDEV", 2, "Device %s: cannot read %s%s%s: %s", printable(m_udid, 64).constData(),
            domain ? domain : "", domain ? " " : "", key ? key : "its values",
            reason(rc).constData());
    // MissingValue counts as answered but still gives an empty pointer; a node that came with it
    // is freed by owned.
    if (rc != LOCKDOWN_E_SUCCESS)
        return PlistPtr();
    return owned;
}

// Starts a service and returns its descriptor, which the caller must free, or null with *error
// set. mayBeStale silences the log for unexpected failures only, for a caller that expects the
// session may have died; *error is set all the same, and the locked and unsupported cases are
// still logged.
lockdownd_service_descriptor_t Lockdown::startService(const char *name, bool withEscrowBag,
                                                      int *error, bool mayBeStale)
{
    const QByteArray id = printable(m_udid, 64);
    lockdownd_service_descriptor_t service = nullptr;
    NoSigpipe guard;
    lockdownd_error_t rc = withEscrowBag
        ? lockdownd_start_service_with_escrow_bag(m_client, name, &service)
        : lockdownd_start_service(m_client, name, &service);
    // Without an escrow bag the service is started the plain way. The second result replaces rc,
    // so the checks below judge that attempt.
    if (withEscrowBag && rc == LOCKDOWN_E_INVALID_CONF) {
        Log("USBDEV", 1,
            "Device %s: the pairing record has no escrow bag; keep the device unlocked during "
            "the backup",
            id.constData());
        rc = lockdownd_start_service(m_client, name, &service);
    }
    if (rc == LOCKDOWN_E_SUCCESS && service)
        return service;
    // A descriptor that came with a failure is not handed on, so it is freed here.
    if (service)
        lockdownd_service_descriptor_free(service);
    switch (rc) {
    // Here the code means a device not unlocked since its start, unlike in value(), where it means
    // a setting never set.
    case LOCKDOWN_E_MISSING_VALUE:
        logUserAction("USBDEV", 2,
                      "Device %s has not been unlocked since it started: unlock it once",
                      id.constData());
        *error = DevicePasscodeLocked;
        break;
    case LOCKDOWN_E_PASSWORD_PROTECTED:
        logUserAction("USBDEV", 2, "Device %s is locked: unlock it, then try again",
                      id.constData());
        *error = DevicePasscodeLocked;
        break;
    case LOCKDOWN_E_INVALID_SERVICE:
    case LOCKDOWN_E_SERVICE_PROHIBITED:
        Log("USBDEV", 2, "Device %s does not offer the service %s", id.constData(), name);
        *error = DeviceUnsupported;
        break;
    default:
        if (!mayBeStale)
            Log("USBDEV", 2, "Device %s: cannot start the service %s: %s", id.constData(), name,
                reason(rc).constData());
        *error = DeviceConnectFailed;
        break;
    }
    return nullptr;
}

DeviceFacts readFacts(Lockdown &lockdown)
{
    DeviceFacts facts;
    // One request fetches all values of the default domain, and the lambda picks from that answer;
    // asking key by key would cost a round trip each. all must stay alive while text() is used, as
    // it is captured by reference.
    const PlistPtr all = lockdown.value(nullptr, nullptr);
    auto text = [&all](const char *key) {
        // Device-supplied text is stripped of controls and cut at 128 characters, plus dots; a
        // missing key gives an empty string.
        return withoutControls(stringValue(dictItem(all.get(), key)).value_or(QString()), 128);
    };
    facts.name = text("DeviceName");
    facts.productVersion = text("ProductVersion");
    facts.productType = text("ProductType");
    facts.serialNumber = text("SerialNumber");
    facts.buildVersion = text("BuildVersion");
    // Lives in a domain of its own, so the answer above does not hold it and a second request is
    // needed.
    facts.willEncrypt = readWillEncrypt(lockdown);
    return facts;
}

std::optional<bool> readWillEncrypt(Lockdown &lockdown)
{
    bool read = false;
    const PlistPtr value = lockdown.value("com.apple.mobile.backup", "WillEncrypt", &read);
    // No value at all is how devices say "never set"; a setting that could
    // not be read is no "off", or an encrypted backup would be taken for a
    // plain one.
    if (!read)
        return std::nullopt;
    // Three results are possible: nullopt after a failed read, the setting as stored, or false
    // when the device answered without a usable boolean. Callers must keep nullopt apart from
    // false.
    return boolValue(value.get()).value_or(false);
}

} // namespace usb
} // namespace userdb
