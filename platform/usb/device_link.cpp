/*
 * Exchanges property list arrays with the device: outgoing calls build an array and pass it to
 * send, which encodes it for the channel, while receive parses one message and takes its first
 * item as the command. versionExchange uses both and sets m_version. A call that returns false
 * leaves its reason in m_lastIo, m_lastError and m_malformed; success does not clear them, so they
 * are worth reading only right after a failure.
 */
#include "platform/usb/device_link_p.h"

#include "platform/log.h"
#include "platform/secret_wipe_p.h"

namespace userdb {
namespace usb {

namespace {
const char EmptyParameter[] = "___EmptyParameterString___";
}

DeviceLink::DeviceLink(MessageChannel *channel) : m_channel(channel) { }

// The result is false in every case, so a caller can record the reason and leave in one statement.
bool DeviceLink::fail(IoStatus io, const QString &why)
{
    m_lastIo = io;
    m_lastError = why;
    m_malformed = false;
    return false;
}

bool DeviceLink::malformed(const QString &why)
{
    fail(IoStatus::Error, why);
    // fail clears this flag, so it has to be set afterwards.
    m_malformed = true;
    return false;
}

bool DeviceLink::send(plist_t array)
{
    // Taking ownership first frees the array on every return, also when encoding fails.
    PlistPtr owned(array);
    QByteArray bytes = toBinary(array);
    if (bytes.isEmpty())
        return fail(IoStatus::Error, QStringLiteral("could not encode a message"));
    const IoStatus st =
        m_channel->sendMessage(bytes.constData(), static_cast<size_t>(bytes.size()));
    // Wiped before the status is looked at, so the encoded copy does not linger after a failed
    // send either.
    wipe(&bytes);
    if (st != IoStatus::Ok)
        return fail(st, QString::fromLatin1(describe(st)));
    return true;
}

bool DeviceLink::receive(PlistPtr *message, QString *command, const Wait &wait)
{
    // Both outputs are emptied here and filled only once the checks have passed, so a failure
    // never leaves an earlier message in them.
    message->reset();
    command->clear();
    MessageBuffer buffer;
    const IoStatus st = m_channel->receiveMessage(&buffer, wait);
    if (st != IoStatus::Ok)
        return fail(st, QString::fromLatin1(describe(st)));
    PlistPtr parsed = parsePlist(buffer.data.get(), buffer.size);
    if (!parsed)
        return malformed(QStringLiteral("the device sent something that is not a property list"));
    const auto name = stringValue(arrayItem(parsed.get(), 0));
    if (!name || !name->startsWith(QLatin1String("DL")))
        return malformed(QStringLiteral("the device sent a message without a link command"));
    *command = *name;
    *message = std::move(parsed);
    return true;
}

bool DeviceLink::versionExchange(const Wait &wait)
{
    PlistPtr msg;
    QString command;
    if (!receive(&msg, &command, wait))
        return false;
    if (command != QLatin1String("DLMessageVersionExchange"))
        return malformed(QStringLiteral("the device did not open with a version exchange"));
    const auto major = uintValue(arrayItem(msg.get(), 1));
    if (!major || *major == 0)
        return malformed(QStringLiteral("the device named no link version"));
    // The lower version wins: an offer of 500 is answered with 400, an offer of 300 with 300. The
    // value stays set even if the device then refuses it.
    m_version = qMin<uint64_t>(*major, NewestVersion);
    if (*major > NewestVersion)
        Log("USBDEV", 1, "The device offers link version %llu; answering with %llu",
            static_cast<unsigned long long>(*major), static_cast<unsigned long long>(m_version));
    plist_t reply = plist_new_array();
    plist_array_append_item(reply, plist_new_string("DLMessageVersionExchange"));
    plist_array_append_item(reply, plist_new_string("DLVersionsOk"));
    plist_array_append_item(reply, plist_new_uint(m_version));
    if (!send(reply))
        return false;
    if (!receive(&msg, &command, wait))
        return false;
    if (command != QLatin1String("DLMessageDeviceReady"))
        return malformed(QStringLiteral("the device refused link version %1").arg(m_version));
    return true;
}

bool DeviceLink::sendProcessMessage(plist_t dict)
{
    plist_t array = plist_new_array();
    plist_array_append_item(array, plist_new_string("DLMessageProcessMessage"));
    // The array now owns dict and send frees both, so the caller must not free dict even when this
    // returns false.
    plist_array_append_item(array, dict);
    return send(array);
}

// A code of -1, for example, goes out as 18446744073709551615.
bool DeviceLink::sendStatusResponse(int64_t code, const QString &text, plist_t extra)
{
    plist_t array = plist_new_array();
    plist_array_append_item(array, plist_new_string("DLMessageStatusResponse"));
    // Negative codes travel as their 64-bit two's complement, which is how
    // devices expect them.
    plist_array_append_item(array, plist_new_uint(static_cast<uint64_t>(code)));
    plist_array_append_item(array,
                            text.isEmpty() ? plist_new_string(EmptyParameter) : newString(text));
    plist_array_append_item(array, extra ? extra : plist_new_string(EmptyParameter));
    return send(array);
}

bool DeviceLink::sendDisconnect()
{
    plist_t array = plist_new_array();
    plist_array_append_item(array, plist_new_string("DLMessageDisconnect"));
    plist_array_append_item(array, plist_new_string(EmptyParameter));
    return send(array);
}

} // namespace usb
} // namespace userdb
