/*
 * Turns a manifest entry's domain and relative path into an absolute device path, and decides
 * which entries are acceptable. Both lookups walk constant tables: a system domain must match by
 * its whole name, a container domain matches by prefix and carries its identifier after it.
 * checkBackupEntryName() runs the lookup first and then uses an empty result to tell a bad
 * container identifier from a merely unknown domain.
 */
#include "platform/backup/backup_paths_p.h"

#include <QtCore/QStringList>

namespace userdb {

namespace {

struct DomainRoot
{
    const char *domain;
    // System roots have no trailing slash, so the lookup adds one; container roots end in one, so
    // the identifier can follow directly.
    const char *root;
};

// Roots of the system domains, from the devices' own domain list.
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

} // namespace

bool hasControlCharacter(const QString &text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u < 0xa0))
            return true;
    }
    return false;
}

bool isBackupFileId(const QString &id)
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

bool isBackupContainerDomain(const QString &domain)
{
    // Each prefix ends in a hyphen, so AppDomainGroup-x does not match AppDomain-. A bare prefix
    // with no identifier still counts as a container.
    for (const DomainRoot &d : ContainerDomains) {
        if (domain.startsWith(QLatin1String(d.domain)))
            return true;
    }
    return false;
}

bool isPlainBackupRelativePath(const QString &relativePath)
{
    if (relativePath.isEmpty() || relativePath.startsWith(QLatin1Char('/'))
        || hasControlCharacter(relativePath) || relativePath.contains(QLatin1Char('\\')))
        return false;
    // split() keeps empty parts, so a//b and a trailing slash as in a/ fail below.
    const QStringList parts = relativePath.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part.isEmpty() || part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    return true;
}

QString backupDevicePath(const QString &domain, const QString &relativePath)
{
    if (!isPlainBackupRelativePath(relativePath))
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
        // The identifier becomes one folder below the root; an empty one, .. or one with a slash
        // would shift the path to another level.
        if (!isPlainBackupRelativePath(id) || id.contains(QLatin1Char('/')))
            return QString();
        return QLatin1String(d.root) + id + QLatin1Char('/') + relativePath;
    }
    return QString();
}

bool checkBackupEntryName(const QString &fileId, const QString &domain, const QString &relativePath,
                          QString *devicePath)
{
    *devicePath = backupDevicePath(domain, relativePath);
    // *devicePath is already written here, even when the result is false. Once the relative path
    // is plain, an empty path for a container domain can only mean a bad identifier, so
    // AppDomain-.. is refused while FooDomain passes with an empty path.
    return isBackupFileId(fileId) && !domain.isEmpty() && !hasControlCharacter(domain)
        && !domain.contains(QLatin1Char('/')) && !domain.contains(QLatin1Char('\\'))
        && isPlainBackupRelativePath(relativePath)
        && !(devicePath->isEmpty() && isBackupContainerDomain(domain));
}

} // namespace userdb
