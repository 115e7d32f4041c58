#include "platform/backup_format_p.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QStringList>

namespace userdb {

namespace {

struct DomainRoot
{
    const char *domain;
    // System roots end without a slash, container roots with one. The code that joins paths relies
    // on this, and so does lastComponent(), which would return an empty string for a root with a
    // trailing slash.
    const char *root;
};

// Roots of the system domains, from the devices' own domain list. Where two
// domains share a root, the first one is the one a device path maps back to.
const DomainRoot SystemDomains[] = {
    {"HomeDomain", "/var/mobile"},
    {"MediaDomain", "/var/mobile"},
    {"CameraRollDomain", "/var/mobile"},
    {"KeyboardDomain", "/var/mobile"},
    {"TonesDomain", "/var/mobile"},
    {"HomeKitDomain", "/var/mobile"},
    {"HealthDomain", "/var/mobile/Library"},
    {"BooksDomain", "/var/mobile/Media/Books"},
    {"RootDomain", "/var/root"},
    {"SystemPreferencesDomain", "/var/preferences"},
    {"ManagedPreferencesDomain", "/var/Managed Preferences"},
    {"KeychainDomain", "/var/Keychains"},
    {"WirelessDomain", "/var/wireless"},
    {"MobileDeviceDomain", "/var/MobileDevice"},
    {"InstallDomain", "/var/installd"},
    {"DatabaseDomain", "/var/db"},
};

// Container domains: the prefix, then the container's identifier.
const DomainRoot ContainerDomains[] = {
    {"AppDomain-", "/var/mobile/Containers/Data/Application/"},
    {"AppDomainGroup-", "/var/mobile/Containers/Shared/AppGroup/"},
    {"AppDomainPlugin-", "/var/mobile/Containers/Data/PluginKitPlugin/"},
    {"SysContainerDomain-", "/var/containers/Data/System/"},
    {"SysSharedContainerDomain-", "/var/containers/Shared/SystemGroup/"},
};

// The camera roll: the pictures and the photo library's own files.
const char *const CameraRollPrefixes[] = {
    "/var/mobile/Media/DCIM/",
    "/var/mobile/Media/PhotoData/",
};

// The other MediaDomain parts of the mobile home; the rest of it is HomeDomain.
const char *const MediaPrefixes[] = {
    "/var/mobile/Media/",
    "/var/mobile/Library/SMS/Attachments/",
};

bool hasControl(const QString &text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u < 0xa0))
            return true;
    }
    return false;
}

BackupFileName named(const QString &domain, const QString &relativePath)
{
    BackupFileName name;
    // An unplain path gives the default name, whose empty domain makes isValid() false.
    if (!BackupFormat::isPlainRelativePath(relativePath))
        return name;
    name.domain = domain;
    name.relativePath = relativePath;
    name.fileId = BackupFormat::fileId(domain, relativePath);
    return name;
}

} // namespace

BackupFileName BackupFileName::forDevicePath(const QString &devicePath)
{
    // Containers come first because three of their roots lie below /var/mobile and would otherwise
    // end up in HomeDomain.
    for (const DomainRoot &d : ContainerDomains) {
        const QLatin1String root(d.root);
        if (!devicePath.startsWith(root))
            continue;
        const QString rest = devicePath.mid(root.size());
        const int slash = rest.indexOf(QLatin1Char('/'));
        // Without a slash the path stops at the container folder itself, so there is no relative
        // path to name.
        if (slash <= 0)
            return BackupFileName();
        return named(QLatin1String(d.domain) + rest.left(slash), rest.mid(slash + 1));
    }
    // Must precede the MediaPrefixes loop, whose /var/mobile/Media/ also matches these. Only
    // /var/mobile/ is cut off, so /var/mobile/Media/DCIM/a.jpg becomes Media/DCIM/a.jpg in
    // CameraRollDomain.
    for (const char *prefix : CameraRollPrefixes) {
        if (devicePath.startsWith(QLatin1String(prefix)))
            return named(QStringLiteral("CameraRollDomain"),
                         devicePath.mid(int(qstrlen("/var/mobile/"))));
    }
    // This catches /var/mobile/Media/Books/ too, so a file there is named in MediaDomain.
    for (const char *prefix : MediaPrefixes) {
        if (devicePath.startsWith(QLatin1String(prefix)))
            return named(QStringLiteral("MediaDomain"),
                         devicePath.mid(int(qstrlen("/var/mobile/"))));
    }
    for (const DomainRoot &d : SystemDomains) {
        const QLatin1String root(d.root);
        // Requires at least one character after the slash, which also keeps at(root.size()) in
        // range. The slash test stops /var/mobileX from matching /var/mobile.
        if (devicePath.size() > root.size() + 1 && devicePath.startsWith(root)
            && devicePath.at(root.size()) == QLatin1Char('/')) {
            // HealthDomain and BooksDomain lie inside the mobile home; a path
            // there maps back to HomeDomain, which comes first.
            return named(QLatin1String(d.domain), devicePath.mid(root.size() + 1));
        }
    }
    return BackupFileName();
}

QString BackupFileName::storagePath() const
{
    // An invalid name has an empty fileId and gives just a slash, so check isValid() before using
    // the result.
    return BackupFormat::storagePath(fileId);
}

QString BackupFormat::fileId(const QString &domain, const QString &relativePath)
{
    // The exact text is hashed without case folding or normalisation, so any difference in the
    // spelling of domain or path gives another ID.
    const QByteArray key = (domain + QLatin1Char('-') + relativePath).toUtf8();
    return QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha1).toHex());
}

QString BackupFormat::storagePath(const QString &fileId)
{
    return fileId.left(2) + QLatin1Char('/') + fileId;
}

bool BackupFormat::isFileId(const QString &id)
{
    if (id.size() != 40)
        return false;
    for (const QChar c : id) {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

bool BackupFormat::isPlainRelativePath(const QString &relativePath)
{
    if (relativePath.isEmpty() || relativePath.startsWith(QLatin1Char('/'))
        || hasControl(relativePath) || relativePath.contains(QLatin1Char('\\')))
        return false;
    const QStringList parts = relativePath.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

bool BackupFormat::isPlainDomain(const QString &domain)
{
    if (domain.isEmpty() || hasControl(domain) || domain.contains(QLatin1Char('/'))
        || domain.contains(QLatin1Char('\\')))
        return false;
    for (const DomainRoot &d : ContainerDomains) {
        const QLatin1String prefix(d.domain);
        // Slashes are already refused above, so for the identifier this rejects what is left: an
        // empty one, or . and .. as in AppDomain-.. for example.
        if (domain.startsWith(prefix))
            return isPlainRelativePath(domain.mid(prefix.size()));
    }
    return true;
}

QString BackupFormat::devicePath(const QString &domain, const QString &relativePath)
{
    if (!isPlainRelativePath(relativePath))
        return QString();
    for (const DomainRoot &d : SystemDomains) {
        if (domain == QLatin1String(d.domain))
            return QLatin1String(d.root) + QLatin1Char('/') + relativePath;
    }
    for (const DomainRoot &d : ContainerDomains) {
        const QLatin1String prefix(d.domain);
        if (!domain.startsWith(prefix))
            continue;
        const QString id = domain.mid(prefix.size());
        // The identifier must be a single folder name, as a slash or .. would place the file
        // outside a container folder of its own.
        if (!isPlainRelativePath(id) || id.contains(QLatin1Char('/')))
            return QString();
        return QLatin1String(d.root) + id + QLatin1Char('/') + relativePath;
    }
    return QString();
}

} // namespace userdb
