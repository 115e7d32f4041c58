#include "platform/backup/backup_format_p.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QStringList>

namespace userdb {

namespace {

bool isHexDigit(ushort u)
{
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

struct DomainRoot
{
    const char *domain;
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
    for (const DomainRoot &d : ContainerDomains) {
        const QLatin1String root(d.root);
        if (!devicePath.startsWith(root))
            continue;
        const QString rest = devicePath.mid(root.size());
        const int slash = rest.indexOf(QLatin1Char('/'));
        if (slash <= 0)
            return BackupFileName();
        return named(QLatin1String(d.domain) + rest.left(slash), rest.mid(slash + 1));
    }
    for (const char *prefix : CameraRollPrefixes) {
        if (devicePath.startsWith(QLatin1String(prefix)))
            return named(QStringLiteral("CameraRollDomain"),
                         devicePath.mid(int(qstrlen("/var/mobile/"))));
    }
    for (const char *prefix : MediaPrefixes) {
        if (devicePath.startsWith(QLatin1String(prefix)))
            return named(QStringLiteral("MediaDomain"),
                         devicePath.mid(int(qstrlen("/var/mobile/"))));
    }
    for (const DomainRoot &d : SystemDomains) {
        const QLatin1String root(d.root);
        if (devicePath.size() > root.size() + 1 && devicePath.startsWith(root)
            && devicePath.at(root.size()) == QLatin1Char('/')) {
            // HealthDomain and BooksDomain lie inside the mobile home; a path
            // there maps back to HomeDomain, which comes first.
            return named(QLatin1String(d.domain), devicePath.mid(root.size() + 1));
        }
    }
    return BackupFileName();
}

namespace {

constexpr int MaxDeviceName = 4096;

bool isDigits(const QString &text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
    }
    return true;
}

// 8-4-4-4-12 hex digits: how a device names a container folder.
bool isUuid(const QString &text)
{
    if (text.size() != 36)
        return false;
    for (int i = 0; i < text.size(); ++i) {
        const ushort u = text.at(i).unicode();
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (u != '-')
                return false;
        } else if (!isHexDigit(u)) {
            return false;
        }
    }
    return true;
}

QString lastComponent(const char *root)
{
    const QString path = QLatin1String(root);
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace

DeviceSideReading DeviceSideReading::read(const QByteArray &deviceName, const QString &fileId)
{
    DeviceSideReading reading;
    if (deviceName.size() < 2 || deviceName.size() > MaxDeviceName || deviceName.at(0) != '/'
        || !BackupFormat::isFileId(fileId))
        return reading;
    const QString name = QString::fromUtf8(deviceName);
    if (name.toUtf8() != deviceName)
        return reading; // not UTF-8
    if (!BackupFormat::isPlainRelativePath(name.mid(1)))
        return reading;
    const QStringList parts = name.mid(1).split(QLatin1Char('/'));
    // A staging copy's path ends as the real one does below the domain's
    // root, whose last folder comes just before; a snapshot mount
    // (/.b/<n>/...) stands for the mobile home.
    const bool snapshotMount =
        parts.size() > 2 && parts.at(0) == QLatin1String(".b") && isDigits(parts.at(1));
    const QString id = fileId.toLower();
    for (int at = 1; at < parts.size(); ++at) {
        const QString &before = parts.at(at - 1);
        const bool mountRoot = snapshotMount && at == 2;
        QString relativePath;
        for (const DomainRoot &d : SystemDomains) {
            const bool mobileHome = qstrcmp(d.root, "/var/mobile") == 0;
            if (!(mountRoot && mobileHome) && before != lastComponent(d.root))
                continue;
            if (relativePath.isEmpty())
                relativePath = parts.mid(at).join(QLatin1Char('/'));
            if (BackupFormat::fileId(QLatin1String(d.domain), relativePath) == id) {
                reading.devicePath =
                    BackupFormat::devicePath(QLatin1String(d.domain), relativePath);
                reading.confirmed = true;
                return reading;
            }
        }
    }
    // A container file: its container folder is named by a UUID that the
    // backup replaces with the container's identifier, so the ID cannot
    // prove it.
    for (const DomainRoot &d : ContainerDomains) {
        QString tail = QLatin1String(d.root);
        tail = tail.mid(tail.indexOf(QLatin1Char('/'), 1)); // the root below /var
        const int found = name.indexOf(tail);
        if (found < 0)
            continue;
        const QString rest = name.mid(found + tail.size());
        if (rest.indexOf(QLatin1Char('/')) <= 0)
            return reading;
        reading.devicePath = QLatin1String(d.root) + rest;
        return reading;
    }
    // A snapshot mount hides which kind of container a UUID folder is; it is
    // read as an app's data container.
    if (snapshotMount && parts.size() > 3 && isUuid(parts.at(2)))
        reading.devicePath =
            QLatin1String(ContainerDomains[0].root) + parts.mid(2).join(QLatin1Char('/'));
    return reading;
}

QString BackupFileName::storagePath() const
{
    return BackupFormat::storagePath(fileId);
}

QString BackupFormat::fileId(const QString &domain, const QString &relativePath)
{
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
        if (!isHexDigit(c.unicode()))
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
        if (domain.startsWith(prefix))
            return isPlainRelativePath(domain.mid(prefix.size()));
    }
    return true;
}

BackupFormat::RowsContaining BackupFormat::rowsContaining(const QString &fragment)
{
    // A device path is a domain's root, a slash, then the relative path: the
    // fragment lies in the relative path (from the slash on), a slash of it
    // is the one after the root, or the root holds it.
    RowsContaining rows;
    rows.relativePathPart = fragment.startsWith(QLatin1Char('/')) ? fragment.mid(1) : fragment;
    for (const DomainRoot &d : SystemDomains) {
        if (QLatin1String(d.root).contains(fragment))
            rows.domains.append(QLatin1String(d.domain));
    }
    for (int at = fragment.indexOf(QLatin1Char('/'), 1); at > 0;
         at = fragment.indexOf(QLatin1Char('/'), at + 1)) {
        const QString after = fragment.mid(at + 1);
        if (!after.isEmpty()) {
            rows.relativePathPrefixes.append(after);
            continue;
        }
        // The fragment ends at the root: then the root ends as it does.
        const QString rootEnd = fragment.left(at);
        for (const DomainRoot &d : SystemDomains) {
            if (QLatin1String(d.root).endsWith(rootEnd))
                rows.domains.append(QLatin1String(d.domain));
        }
        // A container's identifier holds no slash: it is the last component.
        const int slash = rootEnd.lastIndexOf(QLatin1Char('/'));
        const QString id = rootEnd.mid(slash + 1);
        for (const DomainRoot &d : ContainerDomains) {
            if (!id.isEmpty() && QLatin1String(d.root).endsWith(rootEnd.left(slash + 1)))
                rows.domains.append(QLatin1String(d.domain) + id);
        }
    }
    return rows;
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
        if (!isPlainRelativePath(id) || id.contains(QLatin1Char('/')))
            return QString();
        return QLatin1String(d.root) + id + QLatin1Char('/') + relativePath;
    }
    return QString();
}

} // namespace userdb
