// The device's own name for a file it sends: any bytes are read as a plain
// device path or as nothing, and a reading the file ID proves is one. The
// first byte picks the file ID: odd, the ID the backup gives the name's tail
// below the mobile home, so that proven readings are reached at all; even,
// an ID made of the next twenty bytes.

#include "platform/backup/backup_format_p.h"

#include <QtCore/QCryptographicHash>

#include <cstddef>
#include <cstdint>

using userdb::DeviceSideReading;
namespace BackupFormat = userdb::BackupFormat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char *>(data), int(size));
    const bool derived = (data[0] & 1) != 0;
    QByteArray name = bytes.mid(derived ? 1 : 21);
    QString id;
    if (derived) {
        const int home = name.indexOf("/mobile/");
        const QString tail = QString::fromUtf8(home < 0 ? name : name.mid(home + 8));
        id = BackupFormat::fileId(QStringLiteral("HomeDomain"), tail);
    } else {
        id = QString::fromLatin1(bytes.mid(1, 20).leftJustified(20, '\0').toHex());
    }
    const DeviceSideReading reading = DeviceSideReading::read(name, id);
    if (reading.devicePath.isEmpty()) {
        if (reading.confirmed)
            __builtin_trap();
        return 0;
    }
    // Whatever the device sent, the reading is an absolute path of plain
    // components below /var.
    if (!reading.devicePath.startsWith(QLatin1String("/var/"))
        || !BackupFormat::isPlainRelativePath(reading.devicePath.mid(1)))
        __builtin_trap();
    return 0;
}
