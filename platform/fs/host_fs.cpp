#include "platform/fs/host_fs_p.h"

#include <QtCore/QFileInfo>

#include <QtCore/QRandomGenerator>
#include <QtCore/QStringList>

namespace userdb {

QString HostFs::withoutControlCharacters(const QString &name, bool *changed)
{
    QString out = name;
    bool any = false;
    for (QChar &c : out) {
        // Replacement is one for one, so the length stays the same. Surrogates lie outside these
        // ranges, so characters stored as pairs survive.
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
    // The cut is at the first dot or colon, and spaces go afterwards: "nul .tar.gz" becomes "NUL "
    // and then "NUL", which is reserved. "com10" keeps five characters and is not.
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

namespace {

// A hidden name beside target, new with every call, for a file that is to
// take target's place.
QString temporaryBeside(const QString &target)
{
    // The same folder keeps the move within one volume. For /a/b.txt the result looks like
    // /a/.b.txt.userdb-1f3c.
    const QFileInfo info(target);
    return info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".userdb-")
        + QString::number(QRandomGenerator::global()->generate(), 16);
}

} // namespace

bool HostFs::linkOver(const QString &source, const QString &target)
{
    const QFileInfo from(source);
    if (from.isSymLink() || !from.isFile() || QFileInfo(target).isDir())
        return false;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString name = temporaryBeside(target);
        if (QFileInfo::exists(name) || QFileInfo(name).isSymLink())
            continue;
        if (!makeHardLink(source, name))
            return false;
        if (replaceFile(name, target)) {
            // A target that already is a name of the same file: the move
            // changes nothing and leaves the temporary name behind.
            if (QFileInfo::exists(name))
                QFile::remove(name);
            return true;
        }
        QFile::remove(name);
        return false;
    }
    return false;
}

HostFs::ReplacementFile::ReplacementFile(const QString &target) : m_target(target) { }

HostFs::ReplacementFile::~ReplacementFile()
{
    if (!m_committed)
        discard();
}

bool HostFs::ReplacementFile::open()
{
    discard();
    // NewOnly creates the file and fails on anything already there, a link
    // included, so a name planted in the folder is never written through.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const QString name = temporaryBeside(m_target);
        m_file.setFileName(name);
        if (m_file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return true;
        // With nothing under that name the failure was no clash, so another name would not help.
        if (!QFileInfo::exists(name) && !QFileInfo(name).isSymLink())
            break;
    }
    m_error = m_file.errorString();
    // Without a name, discard() has nothing to remove, so it cannot delete a file this object did
    // not create.
    m_file.setFileName(QString());
    return false;
}

bool HostFs::ReplacementFile::commit(QFileDevice::Permissions permissions)
{
    if (!m_file.isOpen()) {
        m_error = QStringLiteral("not open");
        return false;
    }
    // Buffered bytes may first fail to be written here, on a full disk for instance. The result
    // and its text are taken before close(), which can reset them.
    const bool flushed = m_file.flush() && m_file.error() == QFileDevice::NoError;
    m_error = m_file.errorString();
    m_file.close();
    if (!flushed || m_file.error() != QFileDevice::NoError) {
        discard();
        return false;
    }
    m_file.setPermissions(permissions);
    if (!replaceFile(m_file.fileName(), m_target)) {
        m_error = QStringLiteral("cannot move the new file over %1").arg(m_target);
        discard();
        return false;
    }
    m_committed = true;
    return true;
}

void HostFs::ReplacementFile::discard()
{
    m_file.close();
    if (!m_file.fileName().isEmpty())
        QFile::remove(m_file.fileName());
    m_file.setFileName(QString());
}

QString HostFs::safeVariant(const QString &component)
{
    QString safe = component;
    // Characters are replaced before the reserved-name test, so "con:x" becomes "con_x" and needs
    // no prefix. "nul " passes through both later steps: "_nul ", then "_nul _".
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

bool HostFs::storedPath(const QString &part, QString *stored, bool *changed)
{
    stored->clear();
    int start = 0;
    while (start <= part.size()) {
        int end = start;
        while (end < part.size() && part.at(end) != QLatin1Char('/')
               && part.at(end) != QLatin1Char('\\'))
            ++end;
        const QString component = part.mid(start, end - start);
        // *stored may already hold the start of the path: "a/../b" fails with "a/" in it, so
        // callers must not use it after false.
        if (component == QLatin1String(".."))
            return false;
        // Empty components stay empty, which keeps doubled separators. *changed is read before it
        // is written, so the caller must initialise it; one flag can then gather the result of
        // several calls.
        const QString safe = component.isEmpty() ? component : storedName(component);
        *changed = *changed || safe != component;
        *stored += safe;
        if (end < part.size())
            *stored += part.at(end);
        start = end + 1;
    }
    return true;
}

} // namespace userdb
