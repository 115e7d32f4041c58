#include "platform/simulated/backup_file_name_p.h"

#include <QtCore/QCryptographicHash>

namespace userdb {

BackupFileName BackupFileName::forDevicePath(const QString &devicePath)
{
    static const QLatin1String mobileHome("/var/mobile/");
    static const QLatin1String media("/var/mobile/Media/");
    // Message attachments live in the media domain although they sit below
    // Library, as on a real device; sms.db names them relative to the home.
    static const QLatin1String smsAttachments("/var/mobile/Library/SMS/Attachments/");

    BackupFileName name;
    if (devicePath.startsWith(media) || devicePath.startsWith(smsAttachments)) {
        name.domain = QStringLiteral("MediaDomain");
        name.relativePath = devicePath.mid(mobileHome.size());
    } else if (devicePath.startsWith(mobileHome)) {
        name.domain = QStringLiteral("HomeDomain");
        name.relativePath = devicePath.mid(mobileHome.size());
    } else {
        name.domain = QStringLiteral("RootDomain");
        name.relativePath =
            devicePath.startsWith(QLatin1Char('/')) ? devicePath.mid(1) : devicePath;
    }
    const QByteArray key = (name.domain + QLatin1Char('-') + name.relativePath).toUtf8();
    name.fileId =
        QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex());
    return name;
}

} // namespace userdb
