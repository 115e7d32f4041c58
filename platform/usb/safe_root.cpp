/*
 * Carries out file operations below one root folder for paths that arrive as raw bytes. A path
 * first passes checkSyntax(), which splits it into components, and then contain(), which walks
 * those on disk and yields the host path the operation uses. An upload runs from openForWrite() to
 * either commitWrite() or abortWrite(), with the same file and final path handed on. Folders
 * already seen are remembered between calls to save disk lookups, so code that moves or removes a
 * folder must call forgetFolders() first.
 */
#include "platform/usb/safe_root_p.h"

#include "platform/fs/host_fs_p.h"
#include "platform/utf8_p.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>

namespace userdb {
namespace usb {

const char SafeRoot::TempSuffix[] = ".userdb-part";

namespace {

// A Windows junction is not reported by isSymLink(), so without the second test it would pass for
// a plain folder and be walked into.
bool isLink(const QFileInfo &info)
{
    return info.isSymLink() || info.isJunction();
}

// Both must exist: canonicalFilePath() is empty for a missing file, and two missing files would
// otherwise compare as the same one.
bool isSameFile(const QString &a, const QString &b)
{
    const QFileInfo first(a);
    const QFileInfo second(b);
    return first.exists() && second.exists()
        && first.canonicalFilePath() == second.canonicalFilePath();
}

// Asked after an operation has failed, to tell a file that vanished in the meantime from a real
// error.
int codeForMissingOr(const QString &path, int otherwise)
{
    return QFileInfo(path).exists() ? otherwise : LinkFileMissing;
}

// Copies a folder tree; links inside are left out, never followed.
bool copyTree(const QString &from, const QString &to)
{
    // mkdir() makes one level and fails when the name is taken, so the parent must exist and the
    // target must not. copy() sees to both before the first call.
    if (!QDir().mkdir(to))
        return false;
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    bool ok = true;
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (isLink(info) || info.fileName().endsWith(QLatin1String(SafeRoot::TempSuffix)))
            continue;
        const QString target = to + QLatin1Char('/') + info.fileName();
        // The copy stands before "&& ok" so that it runs even after an earlier failure: one bad
        // file makes the result false but does not stop the rest. Entries that are neither folder
        // nor file, such as sockets, are skipped without counting as a failure.
        if (info.isDir())
            ok = copyTree(info.filePath(), target) && ok;
        else if (info.isFile())
            ok = QFile::copy(info.filePath(), target) && ok;
    }
    return ok;
}

} // namespace

// With a missing root or an empty udid, m_root stays empty and contain() refuses each path as
// Outside. The canonical form matters because the prefix test in isBelowRoot() compares plain
// strings.
SafeRoot::SafeRoot(const QString &root, const QString &udid) : m_udid(udid)
{
    const QFileInfo info(root);
    if (info.isDir() && !udid.isEmpty())
        m_root = info.canonicalFilePath();
}

// The switch has no default, so a compiler can warn when a new PathError lacks its text; the last
// return serves values outside the enum.
const char *SafeRoot::describe(PathError error)
{
    switch (error) {
    case PathError::None:
        return "ok";
    case PathError::Empty:
        return "empty path";
    case PathError::TooLong:
        return "path too long";
    case PathError::Absolute:
        return "absolute path";
    case PathError::EmptyComponent:
        return "empty path component";
    case PathError::DotComponent:
        return "'.' or '..' in the path";
    case PathError::BadCharacter:
        return "forbidden character in the path";
    case PathError::BadEncoding:
        return "path is not UTF-8";
    case PathError::ComponentTooLong:
        return "path component too long";
    case PathError::ReservedName:
        return "reserved name in the path";
    case PathError::WrongScope:
        return "path outside this device's backup";
    case PathError::ThroughLink:
        return "path passes a link";
    case PathError::Outside:
        return "path leaves the backup folder";
    }
    return "bad path";
}

// Works on the bytes alone and never touches the disk. The list is meaningful only when the result
// is None: an error in the second loop can leave the parts before the bad one in it.
SafeRoot::PathError SafeRoot::checkSyntax(const QByteArray &path, QStringList *components) const
{
    components->clear();
    if (path.isEmpty())
        return PathError::Empty;
    // Counts bytes, not characters; a path of exactly 1024 bytes still passes.
    if (path.size() > MaxPathBytes)
        return PathError::TooLong;
    if (path.startsWith('/'))
        return PathError::Absolute;
    // Must come before fromUtf8() below, which replaces bad bytes with U+FFFD and could so turn
    // two different paths into one name.
    if (!isValidUtf8(path.constData(), static_cast<size_t>(path.size())))
        return PathError::BadEncoding;
    // Bytes of 0x80 and above belong to multi-byte characters and pass; the cast keeps them from
    // comparing as negative. Backslash and colon are refused because Windows reads them as a
    // separator and as a drive or stream mark.
    for (const char c : path) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f || c == '\\' || c == ':')
            return PathError::BadCharacter;
    }
    // Empty parts are kept by split(), so "a//b" and "a/b/" both end in EmptyComponent.
    const QList<QByteArray> parts = path.split('/');
    for (const QByteArray &part : parts) {
        if (part.isEmpty())
            return PathError::EmptyComponent;
        if (part == "." || part == "..")
            return PathError::DotComponent;
        // Measured in UTF-8 bytes: 128 two-byte letters make 256 and are refused.
        if (part.size() > MaxComponentBytes)
            return PathError::ComponentTooLong;
        const QString name = QString::fromUtf8(part);
        // A name with the suffix would reach another upload's partial file.
        if (name.endsWith(QLatin1String(TempSuffix)) || HostFs::hostRejectsComponent(name))
            return PathError::ReservedName;
        components->append(name);
    }
    // split() of a non-empty path gives at least one part, so first() is valid. With the UDID
    // "AB12", the path "ab12/x" passes and becomes "AB12", "x"; the one spelling keeps the lookups
    // in m_folders and the other path sets consistent.
    if (components->first().compare(m_udid, Qt::CaseInsensitive) != 0) {
        components->clear();
        return PathError::WrongScope;
    }
    (*components)[0] = m_udid;
    return PathError::None;
}

// Walks down from the root and reports what the last component is. A missing tail is no error: for
// "U/ab/f" without "ab" the result is None with kind Missing, and makeParents() can then create
// "ab". On a refusal neither output is set.
SafeRoot::PathError SafeRoot::contain(const QStringList &components, QString *hostPath,
                                      HostFs::EntryKind *kind, bool lookAtLast) const
{
    if (!isUsable())
        return PathError::Outside;
    // The root is canonical and no component is empty, "." or "..", so a
    // path whose existing components are no links stays below the root: one
    // lstat per component suffices, with no resolving of the whole prefix
    // again for each of them.
    QString current = m_root;
    // The root counts as a folder, so the first component gets looked at.
    HostFs::EntryKind last = HostFs::EntryKind::Directory;
    for (int i = 0; i < components.size(); ++i) {
        current += QLatin1Char('/') + components.at(i);
        // Nothing can exist below something that is no folder, so the rest is only appended to the
        // path. If "ab" is a file, "U/ab/f" gives Missing here, and makeParents() is what reports
        // the file in the way.
        if (last != HostFs::EntryKind::Directory) {
            last = HostFs::EntryKind::Missing;
            continue;
        }
        // last is still Directory at this point, which is the right answer for a known folder too.
        // As this test precedes the lookAtLast one, a known folder at the end is reported even
        // when the caller asked for no look.
        if (m_folders.contains(current))
            continue;
        if (!lookAtLast && i == components.size() - 1) {
            last = HostFs::EntryKind::Missing; // not looked at
            break;
        }
        last = HostFs::entryKind(current);
        // This covers the last component as well, so a path that is accepted never comes back with
        // kind Link.
        if (last == HostFs::EntryKind::Link)
            return PathError::ThroughLink;
        if (last == HostFs::EntryKind::Directory)
            m_folders.insert(current);
    }
    // An empty component list leaves current at the root itself, which is refused here.
    if (!isBelowRoot(current))
        return PathError::Outside;
    *hostPath = current;
    *kind = last;
    return PathError::None;
}

// The added slash keeps a sibling such as "/data/rootB" from passing for something below
// "/data/root". The root itself does not count as below.
bool SafeRoot::isBelowRoot(const QString &hostPath) const
{
    return !hostPath.isEmpty() && hostPath.startsWith(m_root + QLatin1Char('/'));
}

SafeRoot::PathError SafeRoot::resolve(const QByteArray &path, QString *hostPath) const
{
    HostFs::EntryKind kind;
    return resolve(path, hostPath, &kind);
}

SafeRoot::PathError SafeRoot::resolve(const QByteArray &path, QString *hostPath,
                                      HostFs::EntryKind *kind) const
{
    QStringList components;
    return resolve(path, &components, hostPath, kind);
}

SafeRoot::PathError SafeRoot::resolve(const QByteArray &path, QStringList *components,
                                      QString *hostPath, HostFs::EntryKind *kind) const
{
    // Cleared first, so a refused path leaves the caller with an empty string instead of an old
    // path.
    hostPath->clear();
    const PathError syntax = checkSyntax(path, components);
    if (syntax != PathError::None)
        return syntax;
    return contain(*components, hostPath, kind);
}

// Makes sure the first count components are real folders, creating the missing ones a level at a
// time so that each is checked before the next is built on it. Callers pass the size less one for
// the parents of a file, or the full size for the folder itself. Levels made before a failure
// stay.
int SafeRoot::makeParents(const QStringList &components, int count)
{
    QString current = m_root;
    for (int i = 0; i < count; ++i) {
        current += QLatin1Char('/') + components.at(i);
        if (m_folders.contains(current))
            continue;
        const HostFs::EntryKind kind = HostFs::entryKind(current);
        if (kind == HostFs::EntryKind::Link)
            return LinkFileLink;
        if (kind != HostFs::EntryKind::Directory) {
            if (kind != HostFs::EntryKind::Missing)
                return LinkFileNotDirectory;
            // A file committed under this name has since gone, and a folder is about to take its
            // place. Counting before mkdir() means a failed attempt counts too, which only makes
            // the count cautious.
            if (m_written.contains(qHash(current)))
                ++m_shapeChanges;
            // mkdir() also fails when the folder has appeared since the look above; that is
            // accepted if it is a real folder now. It is then left out of m_madeFolders, since its
            // contents did not necessarily come through this object.
            if (QDir().mkdir(current))
                m_madeFolders.insert(current);
            else if (HostFs::entryKind(current) != HostFs::EntryKind::Directory)
                return LinkFileFailed;
        }
        m_folders.insert(current);
    }
    return LinkFileOk;
}

int SafeRoot::makeDirectory(const QByteArray &path)
{
    QStringList components;
    QString host;
    HostFs::EntryKind kind;
    if (resolve(path, &components, &host, &kind) != PathError::None)
        return LinkFileFailed;
    // A folder that is already there is a success, so the request can be repeated.
    if (kind != HostFs::EntryKind::Missing && kind != HostFs::EntryKind::Directory)
        return LinkFileExists;
    return makeParents(components, components.size());
}

// Call it before the folder is moved or removed, so that even an operation that fails halfway
// leaves no stale entry.
void SafeRoot::forgetFolders(const QString &hostPath) const
{
    ++m_shapeChanges;
    // With the slash, forgetting "U/ab" leaves "U/abc" known.
    const QString below = hostPath + QLatin1Char('/');
    // Both sets must be cleared: a stale entry in m_folders would make makeParents() skip a folder
    // that is gone, and one in m_madeFolders would make openForWrite() skip its look at the
    // target.
    for (QSet<QString> *folders : {&m_folders, &m_madeFolders}) {
        for (auto it = folders->begin(); it != folders->end();) {
            if (*it == hostPath || it->startsWith(below))
                it = folders->erase(it);
            else
                ++it;
        }
    }
}

bool SafeRoot::removeTree(const QString &hostPath) const
{
    // The root itself is accepted as well, so the whole folder can be removed through this method.
    if (!isBelowRoot(hostPath) && hostPath != m_root)
        return false;
    const QFileInfo info(hostPath);
    // exists() follows links and is false for a dangling one, which still has to be removed; hence
    // the second test.
    if (!info.exists() && !isLink(info))
        return true;
    if (isLink(info) || info.isDir())
        forgetFolders(hostPath);
    // A link is removed itself, never what it points to.
    if (isLink(info) || !info.isDir())
        return QFile::remove(hostPath);
    return QDir(hostPath).removeRecursively();
}

int SafeRoot::remove(const QByteArray &path, PathError *why)
{
    QString host;
    HostFs::EntryKind kind;
    const PathError refused = resolve(path, &host, &kind);
    if (why)
        *why = refused;
    if (refused != PathError::None)
        return LinkFileFailed;
    // Removing what is not there succeeds, as the wanted state already holds.
    if (kind == HostFs::EntryKind::Missing)
        return LinkFileOk;
    return removeTree(host) ? LinkFileOk : LinkFileIoError;
}

int SafeRoot::move(const QByteArray &from, const QByteArray &to, PathError *why)
{
    QStringList fromParts;
    QStringList toParts;
    QString source;
    QString target;
    HostFs::EntryKind fromKind;
    HostFs::EntryKind toKind = HostFs::EntryKind::Missing;
    // The second path is resolved only if the first was accepted, so *why holds the first refusal
    // met.
    PathError refused = resolve(from, &fromParts, &source, &fromKind);
    if (refused == PathError::None)
        refused = resolve(to, &toParts, &target, &toKind);
    if (why)
        *why = refused;
    if (refused != PathError::None)
        return LinkFileFailed;
    if (fromKind == HostFs::EntryKind::Missing)
        return LinkFileMissing;
    if (source == target)
        return LinkFileOk;
    // On a file system that ignores case the two may name one file, which
    // replacing the target would delete.
    if (toKind != HostFs::EntryKind::Missing && isSameFile(source, target)) {
        // Here only the spelling changes, say "Ab" to "aB". The known folders are compared with
        // case, so the old spelling has to be forgotten.
        forgetFolders(source);
        return QDir().rename(source, target) ? LinkFileOk : LinkFileIoError;
    }
    // Replacing a folder that holds the source, or moving a folder into
    // itself, would destroy what is being moved.
    if (source.startsWith(target + QLatin1Char('/'))
        || target.startsWith(source + QLatin1Char('/')))
        return LinkFileFailed;
    // Made only after the checks above, so a move refused by them leaves no new folders behind.
    const int parents = makeParents(toParts, toParts.size() - 1);
    if (parents != LinkFileOk)
        return parents;
    // A file moves over a file in one step; anything else at the target
    // goes first, as the device expects the move to replace it.
    const bool fileOverFile = fromKind == HostFs::EntryKind::File
        && (toKind == HostFs::EntryKind::Missing || toKind == HostFs::EntryKind::File);
    if (fileOverFile)
        return HostFs::replaceFile(source, target) ? LinkFileOk : LinkFileIoError;
    // QDir::rename() does not replace an existing target, so the target has to be gone first.
    if (toKind != HostFs::EntryKind::Missing && !removeTree(target))
        return LinkFileIoError;
    // Otherwise, after "U/a" moves to "U/b", a known "U/a/c" would still count as present and a
    // later upload into it would fail.
    forgetFolders(source);
    return QDir().rename(source, target) ? LinkFileOk : LinkFileIoError;
}

int SafeRoot::copy(const QByteArray &from, const QByteArray &to)
{
    QStringList fromParts;
    QStringList toParts;
    QString source;
    QString target;
    HostFs::EntryKind kind;
    // Both calls share one kind because its value is not used; the source is examined through
    // QFileInfo below.
    if (resolve(from, &fromParts, &source, &kind) != PathError::None
        || resolve(to, &toParts, &target, &kind) != PathError::None)
        return LinkFileFailed;
    const QFileInfo info(source);
    if (!info.exists())
        return LinkFileMissing;
    // Copying a folder into itself would keep finding its own output, and a target that holds the
    // source would be deleted with it by removeTree() below. Unlike in move(), source and target
    // being the same is a failure here.
    if (source == target || isSameFile(source, target)
        || target.startsWith(source + QLatin1Char('/'))
        || source.startsWith(target + QLatin1Char('/')))
        return LinkFileFailed;
    const int parents = makeParents(toParts, toParts.size() - 1);
    if (parents != LinkFileOk)
        return parents;
    // Neither QFile::copy() nor copyTree() writes over an existing target. A missing target counts
    // as removed.
    if (!removeTree(target))
        return LinkFileIoError;
    // Counted for each copy that gets this far, since a copied tree can put folders at names where
    // committed files once were, without passing makeParents().
    ++m_shapeChanges;
    if (info.isDir())
        return copyTree(source, target) ? LinkFileOk : LinkFileIoError;
    if (!info.isFile())
        return LinkFileFailed;
    return QFile::copy(source, target) ? LinkFileOk : LinkFileIoError;
}

int SafeRoot::list(const QByteArray &path, QList<Entry> *entries)
{
    entries->clear();
    QString host;
    if (resolve(path, &host) != PathError::None)
        return LinkFileFailed;
    const QFileInfo info(host);
    if (!info.exists())
        return LinkFileOk;
    if (!info.isDir())
        return LinkFileNotDirectory;
    const QFileInfoList found = QDir(host).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo &f : found) {
        if (f.fileName().endsWith(QLatin1String(TempSuffix)))
            continue;
        Entry e;
        e.name = f.fileName();
        // The link test must come first: isDir() and isFile() answer for what a link points to,
        // and a link should list as Other with size 0.
        if (isLink(f))
            e.type = Entry::Other;
        else if (f.isDir())
            e.type = Entry::Directory;
        else if (f.isFile())
            e.type = Entry::Regular;
        e.size = e.type == Entry::Regular ? f.size() : 0;
        e.modified = f.lastModified();
        entries->append(e);
    }
    return LinkFileOk;
}

int SafeRoot::openForWrite(const QByteArray &path, QFile *file, QString *finalPath, PathError *why)
{
    QStringList components;
    const PathError refused = checkSyntax(path, &components);
    if (refused != PathError::None) {
        if (why)
            *why = refused;
        return LinkFileFailed;
    }
    // Containment and the UDID check follow in the overload, which also sets *why.
    return openForWrite(components, file, finalPath, why);
}

int SafeRoot::openForWrite(const QStringList &components, QFile *file, QString *finalPath,
                           PathError *why)
{
    QString host;
    HostFs::EntryKind kind = HostFs::EntryKind::Missing;
    PathError refused = PathError::None;
    // The components may come straight from a caller, so the first is checked again, this time
    // exactly: checkSyntax() has already put it in this root's spelling.
    if (components.isEmpty() || components.first() != m_udid) {
        refused = PathError::WrongScope;
    } else {
        // For "U/ab/f" the parent is the root plus "/U/ab". If this object made that folder,
        // contain() is told not to look at "f", which saves a disk lookup per file, and kind is
        // then Missing unless "f" is a known folder.
        const QString parent = m_root + QLatin1Char('/')
            + components.mid(0, components.size() - 1).join(QLatin1Char('/'));
        refused = contain(components, &host, &kind, !m_madeFolders.contains(parent));
    }
    if (why)
        *why = refused;
    if (refused != PathError::None)
        return LinkFileFailed;
    if (kind == HostFs::EntryKind::Directory)
        return LinkFileIsDirectory;
    const int parents = makeParents(components, components.size() - 1);
    if (parents != LinkFileOk)
        return parents;
    // A file made new by the open itself is a regular file, and no link was
    // followed to make it, so it needs no look of its own. Anything already
    // at the name (a file left by an earlier try, or sent before) is written
    // under the partial name, opened the careful way, which refuses a folder
    // or a link there; only a failure is looked at further.
    if (m_discardable && HostFs::createNew(file, host)) {
        // This entry tells commitWrite() that no rename is due and abortWrite() that the file to
        // delete bears the final name.
        m_writtenInPlace.insert(host);
        *finalPath = host;
        return LinkFileOk;
    }
    const QString temp = host + QLatin1String(TempSuffix);
    // createNew() fails when a partial file is left from an earlier try; the second call then
    // opens that one.
    if (!HostFs::createNew(file, temp) && !HostFs::openNoFollow(file, temp, QIODevice::WriteOnly))
        return HostFs::entryKind(temp) == HostFs::EntryKind::Directory ? LinkFileIsDirectory
                                                                       : LinkFileIoError;
    *finalPath = host;
    return LinkFileOk;
}

void SafeRoot::abortWrite(QFile *file, const QString &finalPath)
{
    // Closed before the removal, because Windows normally refuses to delete an open file.
    file->close();
    // An empty path means no upload was opened. Going on would delete a file named just by the
    // suffix in the current directory.
    if (finalPath.isEmpty())
        return;
    // remove() returns whether the path was in the set, so this both picks the kind of upload and
    // ends its entry.
    if (!m_writtenInPlace.remove(finalPath)) {
        QFile::remove(finalPath + QLatin1String(TempSuffix));
        return;
    }
    // A failed removal matters only if something still stands there; a file already gone is no
    // broken leftover.
    if (!QFile::remove(finalPath) && HostFs::entryKind(finalPath) != HostFs::EntryKind::Missing)
        m_leftBrokenFile = true;
}

int SafeRoot::commitWrite(QFile *file, const QString &finalPath)
{
    // Pushes out Qt's buffer so that a late write error shows before the file takes its final
    // name.
    const bool flushed = file->flush();
    // Read now because abortWrite() closes the file, which can change the error. It also reports
    // earlier failed writes. Qt gives ResourceError for a write to a full disk, hence
    // LinkFileNoSpace below.
    const QFileDevice::FileError error = file->error();
    if (!flushed || error != QFileDevice::NoError) {
        abortWrite(file, finalPath);
        return error == QFileDevice::ResourceError ? LinkFileNoSpace : LinkFileIoError;
    }
    file->close();
    if (file->error() != QFileDevice::NoError) {
        abortWrite(file, finalPath);
        return LinkFileIoError;
    }
    // Recorded before the rename; should that fail, the extra hash can only cause a needless shape
    // change later.
    m_written.insert(qHash(finalPath));
    if (m_writtenInPlace.remove(finalPath))
        return LinkFileOk;
    // The move refuses a folder at the target; only a failure is looked at.
    const QString temp = finalPath + QLatin1String(TempSuffix);
    if (!HostFs::replaceFile(temp, finalPath)) {
        // The upload has failed as a whole, so its partial file goes too, while whatever stood at
        // the final name is left alone.
        QFile::remove(temp);
        return HostFs::entryKind(finalPath) == HostFs::EntryKind::Directory ? LinkFileIsDirectory
                                                                            : LinkFileIoError;
    }
    return LinkFileOk;
}

int SafeRoot::prepareFile(const QByteArray &path, QString *hostPath)
{
    QStringList components;
    QString host;
    HostFs::EntryKind kind;
    if (resolve(path, &components, &host, &kind) != PathError::None)
        return LinkFileFailed;
    if (kind == HostFs::EntryKind::Link)
        return LinkFileLink;
    // A regular file in the place is accepted; the outside writer is then the one to replace it.
    if (kind == HostFs::EntryKind::Directory)
        return LinkFileIsDirectory;
    const int parents = makeParents(components, components.size() - 1);
    if (parents != LinkFileOk)
        return parents;
    *hostPath = host;
    return LinkFileOk;
}

int SafeRoot::prepareParents(const QByteArray &path, QString *hostPath)
{
    QStringList components;
    hostPath->clear();
    if (checkSyntax(path, &components) != PathError::None)
        return LinkFileFailed;
    return prepareParents(components, hostPath);
}

int SafeRoot::prepareParents(const QStringList &components, QString *hostPath)
{
    QString host;
    HostFs::EntryKind kind;
    hostPath->clear();
    // The false argument leaves the last component unexamined, so a link there is not refused.
    // kind is therefore not used for a decision.
    if (components.isEmpty() || components.first() != m_udid
        || contain(components, &host, &kind, false) != PathError::None)
        return LinkFileFailed;
    // A parent that is no folder (kind Missing past it) fails here.
    const int parents = makeParents(components, components.size() - 1);
    if (parents != LinkFileOk)
        return parents;
    *hostPath = host;
    return LinkFileOk;
}

int SafeRoot::openForRead(const QByteArray &path, QFile *file, PathError *why)
{
    QString host;
    HostFs::EntryKind kind;
    const PathError refused = resolve(path, &host, &kind);
    if (why)
        *why = refused;
    if (refused != PathError::None)
        return LinkFileFailed;
    if (kind == HostFs::EntryKind::Missing)
        return LinkFileMissing;
    if (kind == HostFs::EntryKind::Directory)
        return LinkFileIsDirectory;
    // Opening something like a FIFO could block until a writer turns up, so other kinds are
    // refused before the open.
    if (kind != HostFs::EntryKind::File)
        return LinkFileFailed;
    // The entry may have changed since resolve() looked at it, so the open itself must refuse a
    // link too. If it has vanished, the result is LinkFileMissing instead of an I/O error.
    if (!HostFs::openNoFollow(file, host, QIODevice::ReadOnly))
        return codeForMissingOr(host, LinkFileIoError);
    return LinkFileOk;
}

} // namespace usb
} // namespace userdb
