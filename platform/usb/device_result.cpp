/*
 * Reads the error code and text from the device's final message and maps them to the service's
 * result codes. fromMessage fills the struct; backupCode and passwordCode then judge it, each for
 * its own kind of request. Both log a failure while judging, so asking twice logs twice.
 */
#include "platform/usb/device_result_p.h"

#include "platform/device_service.h"
#include "platform/log.h"
#include "platform/plist/plist_p.h"
#include "platform/usb/log_text_p.h"

namespace userdb {
namespace usb {

namespace {

void logFailure(const char *what, const DeviceResult &r)
{
    if (!r.valid) {
        Log("USBDEV", 2, "%s: the device's answer carries no error code", what);
        return;
    }
    // Without a hint both trailing fields print as empty strings, and the line ends after the
    // quoted description.
    const char *hint = DeviceResult::hint(r.errorCode);
    Log("USBDEV", 2, "%s: the device reports error %llu \"%s\"%s%s", what,
        static_cast<unsigned long long>(r.errorCode), printable(r.description).constData(),
        hint ? ": " : "", hint ? hint : "");
}

} // namespace

DeviceResult DeviceResult::fromMessage(plist_t message)
{
    DeviceResult r;
    // Item 0 is the message's name; the dictionary follows it.
    plist_t dict = arrayItem(message, 1);
    if (const auto code = uintValue(dictItem(dict, "ErrorCode"))) {
        r.valid = true;
        r.errorCode = *code;
    }
    if (const auto text = stringValue(dictItem(dict, "ErrorDescription")))
        r.description = *text;
    return r;
}

const char *DeviceResult::hint(uint64_t errorCode)
{
    switch (errorCode) {
    case 1:
        return "the device could not copy its keychain; keep it unlocked during the backup";
    case 3:
        // Seen after an interrupted backup, until the device restarts.
        return "the device could not create its snapshot: restart the device and try again";
    case 104:
        return "several files could not be transferred";
    case 105:
        return "the computer's drive has too little free space for the backup";
    case 205:
        return "the backup folder does not match what the device expects";
    case 207:
        return "the backup password is wrong";
    case 208:
        return "the device is locked: enter the passcode on the device and try again";
    default:
        return nullptr;
    }
}

int DeviceResult::backupCode() const
{
    // errorCode is also 0 when the answer carried no code, so valid must be tested with it or a
    // broken answer would pass as success.
    if (valid && errorCode == 0)
        return DeviceOk;
    logFailure("Backup failed", *this);
    if (!valid)
        return DeviceProtocolError;
    // Codes without a case of their own, 1 and 3 among them, become DeviceRefused; their hint
    // reaches only the log.
    switch (errorCode) {
    case 105:
        return DeviceDiskFull;
    case 208:
        return DeviceLocked;
    default:
        return DeviceRefused;
    }
}

int DeviceResult::passwordCode() const
{
    if (valid && errorCode == 0)
        return DeviceOk;
    // Handled ahead of logFailure, so a wrong password is logged once, in its own words.
    // backupCode has no such case and returns DeviceRefused for 207.
    if (valid && errorCode == 207) {
        Log("USBDEV", 2, "Changing the backup password failed: the password is wrong (\"%s\")",
            printable(description).constData());
        return DeviceWrongPassword;
    }
    logFailure("Changing the backup password failed", *this);
    if (!valid)
        return DeviceProtocolError;
    return errorCode == 208 ? DeviceLocked : DeviceRefused;
}

} // namespace usb
} // namespace userdb
