#include "platform/usb/text_utils_p.h"

#include <cstring>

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

bool isValidUtf8(const char *data, size_t length)
{
    const auto *s = reinterpret_cast<const unsigned char *>(data);
    size_t i = 0;
    while (i < length) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t extra = 0;
        unsigned int cp = 0;
        unsigned int min = 0;
        if ((c & 0xe0) == 0xc0) {
            extra = 1;
            cp = c & 0x1f;
            min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            cp = c & 0x0f;
            min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            cp = c & 0x07;
            min = 0x10000;
        } else {
            return false;
        }
        if (length - i <= extra)
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

} // namespace usb
} // namespace userdb
