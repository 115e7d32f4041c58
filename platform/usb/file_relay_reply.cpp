/*
 * Sorts the file relay's answer into acknowledged, refused or other without logging, and leaves it
 * to a separate call to log a refusal with an explanation where one is known.
 */
#include "platform/usb/file_relay_reply_p.h"

#include "platform/log.h"
#include "platform/plist/plist_p.h"
#include "platform/usb/log_text_p.h"

namespace userdb {
namespace usb {

FileRelayReply FileRelayReply::read(const char *data, size_t length)
{
    FileRelayReply reply;
    const PlistPtr root = parsePlist(data, length);
    // An "Error" string is looked for first, so it decides the outcome even if "Status" says
    // "Acknowledged".
    if (const auto error = stringValue(dictItem(root.get(), "Error"))) {
        reply.kind = Refused;
        reply.error = *error;
    } else if (stringValue(dictItem(root.get(), "Status")).value_or(QString())
               == QLatin1String("Acknowledged")) {
        reply.kind = Acknowledged;
    }
    return reply;
}

void FileRelayReply::log() const
{
    // Other is passed over silently too, so a caller that wants it logged must do so itself.
    if (kind != Refused)
        return;
    const char *meaning = nullptr;
    if (error == QLatin1String("PermissionDenied"))
        meaning = "iOS 8 and later serve it only with a diagnostics profile installed";
    else if (error == QLatin1String("InvalidSource"))
        meaning = "the device does not know the source asked for";
    else if (error == QLatin1String("StagingEmpty"))
        meaning = "the device found nothing to send";
    // An error not listed above is still logged, with the device's text alone.
    if (meaning)
        Log("USBDEV", 2, "The device refused the file relay: %s (%s)", printable(error).constData(),
            meaning);
    else
        Log("USBDEV", 2, "The device refused the file relay: %s", printable(error).constData());
}

} // namespace usb
} // namespace userdb
