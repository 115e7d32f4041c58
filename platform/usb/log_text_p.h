#ifndef USERDB_USB_LOG_TEXT_P_H
#define USERDB_USB_LOG_TEXT_P_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace userdb {
namespace usb {

// A device-sent text made fit for a log line: control characters become
// '?', and it is cut to maxChars. The result is in the local 8-bit encoding,
// ready for %s.
QByteArray printable(const QString &text, int maxChars = 256);
QByteArray printable(const QByteArray &utf8, int maxChars = 256);

// The same as text, for a QString that leaves the library (a device name).
QString withoutControls(const QString &text, int maxChars = 256);

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_LOG_TEXT_P_H
