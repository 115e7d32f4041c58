#ifndef USERDB_BACKUP_FORMAT_P_H
#define USERDB_BACKUP_FORMAT_P_H

// Not part of the public API: how a device backup names the files it holds.
// The domain table, the file-ID rule and the storage path live here and
// nowhere else; the simulated backend, the usb backend and the test peers
// all use them, so a file has the same device path and the same file ID
// whichever backend it came through.

#include "platform/userdb_global.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

namespace userdb {

// How a device backup names one device file: a domain, a path relative to
// the domain's root, and the file ID under which the file is stored.
struct BackupFileName
{
    QString domain;
    QString relativePath;
    QString fileId;

    bool isValid() const { return !domain.isEmpty(); }

    // The name a backup gives the file at devicePath; invalid when the path
    // lies in no backup domain. Message attachments belong to MediaDomain
    // although they sit below Library; a container folder's first component
    // below its root is taken as the container's identifier.
    USERDB_EXPORT static BackupFileName forDevicePath(const QString &devicePath);

    USERDB_AUTOTEST_EXPORT QString storagePath() const;
};

// What a device's own name for a file tells of the file. Beside a file's
// backup name a device sends the path it read the file from: the real path,
// the path of a staging copy that ends as the real one does
// (/.ba/mobile/Library/SMS/sms.db, /.b/6/Library/SMS/sms.db), or an opaque
// temporary name. It is outside input and a hint only.
struct DeviceSideReading
{
    // The device path the name points to; empty when it tells nothing.
    QString devicePath;
    // Whether the file ID proves devicePath: the ID is the one the backup
    // gives that path. Otherwise the path is a reading of a container file,
    // whose container the backup names by an identifier the device name
    // does not hold.
    bool confirmed = false;

    // Reads deviceName (UTF-8, as the device sent it) for the file stored
    // under fileId. Only a plain absolute name is read: no empty, "." or
    // ".." component, no control character, no backslash.
    USERDB_AUTOTEST_EXPORT static DeviceSideReading read(const QByteArray &deviceName,
                                                         const QString &fileId);
};

namespace BackupFormat {

// The file ID: the SHA-1 of domain + "-" + relativePath (UTF-8), in
// lower-case hex.
USERDB_EXPORT QString fileId(const QString &domain, const QString &relativePath);
// Where a backup keeps a file below its device folder: the first two hex
// digits of the file ID, a slash, then the file ID.
USERDB_EXPORT QString storagePath(const QString &fileId);
// True for 40 hex digits.
USERDB_AUTOTEST_EXPORT bool isFileId(const QString &id);

// The absolute device path of a backup entry; empty when the domain is
// unknown or the path is not plain. A container is named on the device by a
// UUID that the backup does not carry; its identifier stands in for it, so
// AppDomainGroup-group.x with a/b gives
// /var/mobile/Containers/Shared/AppGroup/group.x/a/b.
USERDB_EXPORT QString devicePath(const QString &domain, const QString &relativePath);
// Which manifest rows can give a device path that contains fragment (an
// absolute path, or the start of one: "/var/mobile/Library/SMS/", that no
// container's root holds whatever its identifier): a row
// whose relative path starts with one of relativePathPrefixes, whose domain
// is one of domains, or whose relative path holds relativePathPart. That is
// every such row and a few more (the domain a prefix needs is not checked),
// so whoever reads the rows still decides on each one's device path; the
// rows by prefix and by domain can be found through an index.
struct RowsContaining
{
    QStringList relativePathPrefixes;
    QStringList domains;
    QString relativePathPart;
};
USERDB_AUTOTEST_EXPORT RowsContaining rowsContaining(const QString &fragment);
// A domain name fit to be looked up: not empty, no control characters, no
// slash or backslash, and for a container domain a plain identifier. An
// unknown but plain domain passes; devicePath() gives it no path.
USERDB_AUTOTEST_EXPORT bool isPlainDomain(const QString &domain);
// A relative path fit to be put below a device root: plain components, no
// control characters, no backslash.
USERDB_AUTOTEST_EXPORT bool isPlainRelativePath(const QString &relativePath);

} // namespace BackupFormat

} // namespace userdb

#endif // USERDB_BACKUP_FORMAT_P_H
