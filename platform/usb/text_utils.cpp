/*
 * Makes text from outside fit for a log line and checks the form of UDIDs. Both printable()
 * overloads end in withoutControls(), which replaces control characters and limits the length,
 * before the text is converted to the local 8-bit encoding.
 */
#include "platform/usb/text_utils_p.h"

#include <cstring>

namespace userdb {
namespace usb {

QString withoutControls(const QString &text, int maxChars)
{
    QString out;
    out.reserve(qMin(text.size(), maxChars) + 3);
    for (const QChar c : text) {
        // Tested only when another character is due, so text of exactly maxChars gets no dots:
        // with a limit of 4, "abcd" stays and "abcde" becomes "abcd...".
        if (out.size() >= maxChars) {
            out += QLatin1String("...");
            break;
        }
        const ushort u = c.unicode();
        // Besides the ASCII and C1 controls, U+2028 and U+2029 count, as they also break lines.
        const bool control = u < 0x20 || (u >= 0x7f && u < 0xa0) || u == 0x2028 || u == 0x2029;
        out += control ? QChar(QLatin1Char('?')) : c;
    }
    return out;
}

QByteArray printable(const QString &text, int maxChars)
{
    return withoutControls(text, maxChars).toLocal8Bit();
}

QByteArray printable(const QByteArray &utf8, int maxChars)
{
    // Decoded first, so that the limit counts UTF-16 units and does not cut inside a UTF-8
    // sequence.
    return printable(QString::fromUtf8(utf8), maxChars);
}

bool isValidUdid(const QString &udid)
{
    auto isHex = [](QChar c) {
        const ushort u = c.unicode();
        return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
    };
    if (udid.size() == 40) {
        for (const QChar c : udid) {
            if (!isHex(c))
                return false;
        }
        return true;
    }
    if (udid.size() == 25) {
        for (int i = 0; i < 25; ++i) {
            if (i == 8 ? udid.at(i) != QLatin1Char('-') : !isHex(udid.at(i)))
                return false;
        }
        return true;
    }
    return false;
}

} // namespace usb
} // namespace userdb
