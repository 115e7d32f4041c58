#ifndef USERDB_USB_DEVICE_LINK_P_H
#define USERDB_USB_DEVICE_LINK_P_H

#include "platform/userdb_global.h"

#include "platform/plist/plist_p.h"
#include "platform/usb/message_channel_p.h"

#include <QtCore/QString>

#include <cstdint>

namespace userdb {
namespace usb {

// The device-link layer over a message channel: each message is a property
// list array whose first item names it ("DLMessage..."). Opens with the
// link version exchange; replies travel as status responses.
class USERDB_AUTOTEST_EXPORT DeviceLink
{
public:
    // The newest link version this host speaks. A device offering more is
    // answered with this one and decides itself.
    static constexpr uint64_t NewestVersion = 400;

    explicit DeviceLink(MessageChannel *channel);

    bool versionExchange(const Wait &wait);
    // Sends ["DLMessageProcessMessage", dict]; takes dict.
    bool sendProcessMessage(plist_t dict);
    // Sends ["DLMessageStatusResponse", code, text, extra]. An empty text or
    // a null extra goes out as the link's empty-parameter placeholder;
    // extra is taken.
    bool sendStatusResponse(int64_t code, const QString &text, plist_t extra);
    bool sendDisconnect();
    // One message; command is its first item.
    bool receive(PlistPtr *message, QString *command, const Wait &wait);

    uint64_t version() const { return m_version; }
    MessageChannel *channel() const { return m_channel; }
    // Why the last call failed, for the log.
    IoStatus lastIo() const { return m_lastIo; }
    const QString &lastError() const { return m_lastError; }
    // The last failure was the device breaking the protocol, not the link.
    bool lastWasMalformed() const { return m_malformed; }

private:
    Q_DISABLE_COPY(DeviceLink)
    bool send(plist_t array);
    bool fail(IoStatus io, const QString &why);
    bool malformed(const QString &why);

    MessageChannel *const m_channel;
    uint64_t m_version = 0;
    IoStatus m_lastIo = IoStatus::Ok;
    QString m_lastError;
    bool m_malformed = false;
};

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_DEVICE_LINK_P_H
