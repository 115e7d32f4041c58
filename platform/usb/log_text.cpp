#include "platform/usb/log_text_p.h"

namespace userdb {
namespace usb {

QString withoutControls(const QString &text, int maxChars)
{
    QString out;
    out.reserve(qMin(text.size(), maxChars) + 3);
    for (const QChar c : text) {
        if (out.size() >= maxChars) {
            out += QLatin1String("...");
            break;
        }
        const ushort u = c.unicode();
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
    return printable(QString::fromUtf8(utf8), maxChars);
}

} // namespace usb
} // namespace userdb
