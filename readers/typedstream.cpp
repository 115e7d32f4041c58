#include "readers/typedstream_p.h"

#include <cstring>

namespace userdb {

namespace {

// A typedstream opens with its version (4), the length-prefixed signature
// and the system version.
const char Signature[] = "\x04\x0bstreamtyped";
constexpr int SignatureLength = 13;
// The string object's class, as a length-prefixed name in the class chain.
const char StringClass[] = "\x08NSString";
constexpr int StringClassLength = 9;
// After the class chain the value's type string follows: length 1, "+"
// (bytes with a length), within a few bytes of the class name.
constexpr int TypeSearchWindow = 16;

// Reads a typedstream integer at pos: one signed byte, or a marker byte
// followed by a little-endian 16- or 32-bit value.
bool readInteger(const QByteArray &data, int &pos, qint64 &value)
{
    if (pos >= data.size())
        return false;
    const auto tag = static_cast<unsigned char>(data.at(pos++));
    auto byteAt = [&data](int i) { return quint32(static_cast<unsigned char>(data.at(i))); };
    if (tag == 0x81) {
        if (data.size() - pos < 2)
            return false;
        value = qint16(quint16(byteAt(pos) | (byteAt(pos + 1) << 8)));
        pos += 2;
        return true;
    }
    if (tag == 0x82) {
        if (data.size() - pos < 4)
            return false;
        value = qint32(byteAt(pos) | (byteAt(pos + 1) << 8) | (byteAt(pos + 2) << 16)
                       | (byteAt(pos + 3) << 24));
        pos += 4;
        return true;
    }
    if (tag >= 0x80)
        return false;
    value = tag;
    return true;
}

} // namespace

QString attributedBodyText(const QByteArray &data)
{
    if (data.size() < SignatureLength
        || std::memcmp(data.constData(), Signature, SignatureLength) != 0)
        return QString();
    const int classAt =
        data.indexOf(QByteArray::fromRawData(StringClass, StringClassLength), SignatureLength);
    if (classAt < 0)
        return QString();
    const int from = classAt + StringClassLength;
    const int to = qMin(data.size() - 1, from + TypeSearchWindow);
    for (int i = from; i < to; ++i) {
        if (data.at(i) != '\x01' || data.at(i + 1) != '+')
            continue;
        int pos = i + 2;
        qint64 length = 0;
        if (!readInteger(data, pos, length) || length < 0 || length > data.size() - pos)
            return QString();
        return QString::fromUtf8(data.constData() + pos, int(length));
    }
    return QString();
}

} // namespace userdb
