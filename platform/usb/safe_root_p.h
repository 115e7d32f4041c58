#ifndef USERDB_USB_SAFE_ROOT_P_H
#define USERDB_USB_SAFE_ROOT_P_H

#include "platform/fs/host_fs_p.h"
#include "platform/userdb_global.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace userdb {
namespace usb {

// File error codes of the device-link protocol, as replies carry them.
enum LinkFileCode : int {
    LinkFileOk = 0,
    LinkFileFailed = -1,
    LinkFileMissing = -6,
    LinkFileExists = -7,
    LinkFileNotDirectory = -8,
    LinkFileIsDirectory = -9,
    LinkFileLink = -10,
    LinkFileIoError = -11,
    LinkFileMultiStatus = -13,
    LinkFileNoSpace = -15,
};

// The folder a device may work in, and the only way a device-given path
// reaches the file system. A path is refused, never repaired, unless it is
// relative, made of plain components, starts with the device's UDID and
// stays below the root without passing a link. Every operation checks its
// paths this way and follows no link.
class USERDB_AUTOTEST_EXPORT SafeRoot
{
public:
    enum class PathError {
        None,
        Empty,
        TooLong,
        Absolute,
        EmptyComponent,
        DotComponent,
        BadCharacter,
        BadEncoding,
        ComponentTooLong,
        ReservedName,
        WrongScope,
        ThroughLink,
        Outside,
    };
    static constexpr int MaxPathBytes = 1024;
    static constexpr int MaxComponentBytes = 255;
    // Partial uploads are written under this suffix and renamed when whole;
    // the device can neither name nor see such files.
    static const char TempSuffix[];

    struct Entry
    {
        enum Type { Regular, Directory, Other };
        QString name;
        Type type = Other;
        qint64 size = 0;
        QDateTime modified;
    };

    // root must be an existing folder; udid is the one first component
    // allowed, matched without regard to case.
    SafeRoot(const QString &root, const QString &udid);

    bool isUsable() const { return !m_root.isEmpty(); }
    // Marks the root as a folder its owner removes whole when the work in
    // it breaks off. An upload to a name nothing holds yet is then written
    // under that name, not a partial one: no one reads the folder before the
    // upload ends, and a broken one is removed (or, when that fails,
    // leftBrokenFile() says so and the folder must not be used). An upload
    // over a file already there still goes through a partial name, so the
    // earlier whole copy stays until the new one is whole.
    void setDiscardable(bool discardable) { m_discardable = discardable; }
    // True once a broken upload written under its own name could not be
    // removed.
    bool leftBrokenFile() const { return m_leftBrokenFile; }
    // How many times this object may have put a folder where a file it wrote
    // was (it made a folder at such a name, or moved, copied or removed one).
    // A regular file it wrote while the count stood as it does now is still
    // a regular file or gone: only this object changes the folder, and the
    // device has no way to make a link. Moving or removing files, and making
    // folders elsewhere, leave the count as it is.
    quint64 shapeChanges() const { return m_shapeChanges; }
    QString root() const { return m_root; }
    QString udid() const { return m_udid; }

    // The syntax rules alone. On success *components holds the path's parts,
    // the first spelled as this root's UDID.
    PathError checkSyntax(const QByteArray &path, QStringList *components) const;
    // The syntax rules plus containment on disk; gives the host path.
    PathError resolve(const QByteArray &path, QString *hostPath) const;
    static const char *describe(PathError error);

    // Each returns a LinkFileCode. Those that take *why set it to the
    // reason a path was refused, PathError::None when none was: the caller
    // logs refusals without resolving the path a second time.
    int makeDirectory(const QByteArray &path);
    int remove(const QByteArray &path, PathError *why = nullptr);
    int move(const QByteArray &from, const QByteArray &to, PathError *why = nullptr);
    int copy(const QByteArray &from, const QByteArray &to);
    // A missing folder lists as empty.
    int list(const QByteArray &path, QList<Entry> *entries);
    // Opens the partial file for path (or path itself, see setDiscardable()),
    // its parents created; *finalPath is where commitWrite() puts it.
    int openForWrite(const QByteArray &path, QFile *file, QString *finalPath,
                     PathError *why = nullptr);
    // The same for a path checkSyntax() gave the components of.
    int openForWrite(const QStringList &components, QFile *file, QString *finalPath,
                     PathError *why = nullptr);
    int commitWrite(QFile *file, const QString &finalPath);
    // Removes what the upload wrote.
    void abortWrite(QFile *file, const QString &finalPath);
    // Regular files only.
    int openForRead(const QByteArray &path, QFile *file, PathError *why = nullptr);
    // Makes path ready for someone else to write: parents created, no
    // folder or link in its place. Gives the host path.
    int prepareFile(const QByteArray &path, QString *hostPath);
    // prepareFile() for a caller whose own move onto the path refuses a
    // folder there and replaces a link itself: the parents are checked and
    // made, the path itself is not looked at.
    int prepareParents(const QByteArray &path, QString *hostPath);
    // The same for a path this host made from names it checked itself (a
    // file ID's place: the UDID, the ID's first two characters, the ID).
    int prepareParents(const QStringList &components, QString *hostPath);
    // resolve(), also telling what the path names now.
    PathError resolve(const QByteArray &path, QString *hostPath, HostFs::EntryKind *kind) const;

    // Removes hostPath, which must lie below the root, without following
    // links; true when nothing is left.
    bool removeTree(const QString &hostPath) const;

private:
    // resolve(), also giving the path's parts and what it names now.
    PathError resolve(const QByteArray &path, QStringList *components, QString *hostPath,
                      HostFs::EntryKind *kind) const;
    // One lstat for each component not known to be a folder; *kind is what
    // the last component is.
    PathError contain(const QStringList &components, QString *hostPath, HostFs::EntryKind *kind,
                      bool lookAtLast = true) const;
    int makeParents(const QStringList &components, int count);
    bool isBelowRoot(const QString &hostPath) const;

    // Forgets the known folders at and below hostPath.
    void forgetFolders(const QString &hostPath) const;

    QString m_root; // canonical, no trailing '/'
    QString m_udid;
    mutable quint64 m_shapeChanges = 0;
    bool m_discardable = false;
    bool m_leftBrokenFile = false;
    // Uploads open now under their own names (see setDiscardable()).
    QSet<QString> m_writtenInPlace;
    // qHash() of the host path of every file committed: a folder made at
    // such a name changes the shape. A hash another path shares only counts
    // a change that did not happen.
    QSet<uint> m_written;
    // Host paths already seen to be real folders, no links, below the root.
    // Only this object's own operations replace or remove a folder there
    // (the device has no way to make a link), and each that does forgets
    // what it touched, so a known folder need not be looked at again for
    // every file a device sends into it.
    mutable QSet<QString> m_folders;
    // Those of them this object made itself, empty then: what stands in one
    // came through this object, so a file about to be written there needs
    // no look first (a folder in its way still fails the final move).
    mutable QSet<QString> m_madeFolders;
};

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_SAFE_ROOT_P_H
