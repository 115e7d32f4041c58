#include "platform/fs/host_fs_p.h"

#include <QtCore/QStringList>

namespace userdb {

QString HostFs::withoutControlCharacters(const QString &name, bool *changed)
{
    QString out = name;
    bool any = false;
    for (QChar &c : out) {
        const ushort u = c.unicode();
        if (u < 0x20 || (u >= 0x7f && u < 0xa0) || u == 0x2028 || u == 0x2029) {
            c = QLatin1Char('_');
            any = true;
        }
    }
    if (changed)
        *changed = any;
    return out;
}

bool HostFs::isReservedName(const QString &component)
{
    QString base = component.toUpper();
    for (int i = 0; i < base.size(); ++i) {
        if (base.at(i) == QLatin1Char('.') || base.at(i) == QLatin1Char(':')) {
            base.truncate(i);
            break;
        }
    }
    while (base.endsWith(QLatin1Char(' ')))
        base.chop(1);
    static const QStringList plainNames = {
        QStringLiteral("CON"), QStringLiteral("PRN"),    QStringLiteral("AUX"),
        QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$"),
    };
    if (plainNames.contains(base))
        return true;
    if (base.size() != 4
        || !(base.startsWith(QLatin1String("COM")) || base.startsWith(QLatin1String("LPT"))))
        return false;
    const QChar digit = base.at(3);
    return (digit >= QLatin1Char('0') && digit <= QLatin1Char('9')) || digit == QChar(0x00B9)
        || digit == QChar(0x00B2) || digit == QChar(0x00B3);
}

QString HostFs::safeVariant(const QString &component)
{
    QString safe = component;
    for (QChar &c : safe) {
        if (QStringLiteral("<>:\"|?*").contains(c))
            c = QLatin1Char('_');
    }
    if (isReservedName(safe))
        safe.prepend(QLatin1Char('_'));
    if (safe.endsWith(QLatin1Char('.')) || safe.endsWith(QLatin1Char(' ')))
        safe.append(QLatin1Char('_'));
    return safe;
}

QString HostFs::storedName(const QString &component)
{
    return hostRejectsComponent(component) ? safeVariant(component) : component;
}

} // namespace userdb
