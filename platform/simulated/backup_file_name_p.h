#ifndef USERDB_BACKUP_FILE_NAME_P_H
#define USERDB_BACKUP_FILE_NAME_P_H

#include <QtCore/QString>

namespace userdb {

// How a device backup names one device file: a domain, a path relative to
// the domain's root, and the file ID, the SHA-1 of domain + "-" +
// relativePath in lower-case hex, under which the file is stored.
struct BackupFileName
{
    QString domain;
    QString relativePath;
    QString fileId;

    static BackupFileName forDevicePath(const QString &devicePath);

    // Where the backup keeps the file below its device folder: the first two
    // hex digits of the file ID, then the file ID.
    QString storagePath() const { return fileId.left(2) + QLatin1Char('/') + fileId; }
};

} // namespace userdb

#endif // USERDB_BACKUP_FILE_NAME_P_H
