#ifndef USERDB_USB_FILE_RELAY_REPLY_P_H
#define USERDB_USB_FILE_RELAY_REPLY_P_H

#include "platform/userdb_global.h"

#include <QtCore/QString>

#include <cstddef>

namespace userdb {
namespace usb {

// The file-relay service's answer to a request, read so that a refusal is
// logged in the device's own words; the caller still judges the answer.
struct USERDB_AUTOTEST_EXPORT FileRelayReply
{
    enum Kind { Acknowledged, Refused, Other };
    Kind kind = Other;
    QString error; // the device's "Error" value when refused

    static FileRelayReply read(const char *data, size_t length);
    // Logs a refusal, with what it usually means.
    void log() const;
};

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_FILE_RELAY_REPLY_P_H
