#ifndef USERDB_HOST_FS_P_H
#define USERDB_HOST_FS_P_H

// Not part of the public API: the host file-system rules every part of the
// library shares. host_fs.cpp holds what is the same everywhere;
// host_fs_unix.cpp and host_fs_win.cpp, chosen by CMake, what is not.

#include "platform/userdb_global.h"

#include <QtCore/QFile>
#include <QtCore/QString>

namespace userdb {
namespace HostFs {

// Opens path without following a link in its last component, and only when
// it is (or, for writing, becomes) a regular file: never a device, pipe or
// socket, so a link or a pipe planted by a device cannot redirect or block
// the open. WriteOnly creates and truncates. modifiedSecs and modifiedMs, if
// given, get the file's modification time in seconds and in milliseconds
// (cut, not rounded, as QFileDevice::fileTime() gives it) since the Unix
// epoch, read from the open file without a detour through the local time
// zone.
USERDB_AUTOTEST_EXPORT bool openNoFollow(QFile *file, const QString &path, QIODevice::OpenMode mode,
                                         qint64 *modifiedSecs = nullptr,
                                         qint64 *modifiedMs = nullptr);

// The permissions of the open file, with the same effect on
// QFileDevice::setPermissions() as QFileDevice::permissions() gives them;
// where this process owns the file and is not root, read from the open file
// itself (one fstat on Unix, where permissions() looks the path up again and
// asks access() thrice).
USERDB_AUTOTEST_EXPORT QFileDevice::Permissions openFilePermissions(QFile *file);

// Opens path for writing only when the open itself makes it a new regular
// file: false when anything (a file, a folder, a link) is there already, and
// no link is followed. A file made so needs no look of its own.
USERDB_AUTOTEST_EXPORT bool createNew(QFile *file, const QString &path);

// Opens root/relative for reading without following a link (on Windows
// any reparse point: a symbolic link, a junction, a mount point) in any
// component of relative, and only when the last is a regular file. root
// itself is the caller's choice and may be reached through links. Every
// component is opened in turn from the one before it, so a component that
// becomes a link between two steps is refused too. relative separates with
// '/' and must not be empty or hold an empty, "." or ".." component.
// *missing, when given, tells whether the refusal was because a component
// does not exist (as against being a link or no regular file).
USERDB_AUTOTEST_EXPORT bool openBelow(QFile *file, const QString &root, const QString &relative,
                                      bool *missing = nullptr);

// What path names, its last component not followed: one lstat on Unix.
// Missing also when a component above it is no folder.
enum class EntryKind { Missing, File, Directory, Link, Other };
USERDB_AUTOTEST_EXPORT EntryKind entryKind(const QString &path);

// Moves source over target in one step, replacing what target names (a
// link there is replaced, not followed) and never removing target first, so
// a failure leaves an earlier target as it was. Fails when target is a
// folder.
USERDB_AUTOTEST_EXPORT bool replaceFile(const QString &source, const QString &target);

// Makes target a second name of the regular file source (a hard link), in
// one step as replaceFile() does, so the file's bytes are not written again.
// Fails, leaving an earlier target as it was, where the file system cannot
// link (another volume, no links at all) or source is no regular file; the
// caller copies then.
USERDB_AUTOTEST_EXPORT bool linkOver(const QString &source, const QString &target);
// The one hard link; per OS.
bool makeHardLink(const QString &existing, const QString &link);

// Writes a file that takes target's place only once it is complete, in the
// manner of QSaveFile, but without following a link at target (the link is
// replaced) and with a temporary that is really closed before the move, as
// Windows needs. The temporary sits beside target and goes again unless
// commit() succeeded.
class USERDB_AUTOTEST_EXPORT ReplacementFile
{
public:
    explicit ReplacementFile(const QString &target);
    ~ReplacementFile();

    // Creates the temporary; fails when target's folder cannot take it.
    bool open();
    // The temporary, open for writing after open().
    QFile *device() { return &m_file; }
    // Flushes and closes the temporary, gives it permissions and moves it
    // over target. Fails, leaving an earlier target as it was, when any step
    // does.
    bool commit(QFileDevice::Permissions permissions);
    QString errorString() const { return m_error; }

private:
    Q_DISABLE_COPY(ReplacementFile)
    void discard();

    QString m_target;
    QFile m_file;
    QString m_error;
    bool m_committed = false;
};

// Flushes the file open on fd to disk; false when the system says it could
// not. A file Qt opened by name on Windows has no descriptor there (fd -1):
// QSaveFile::commit() flushes such a file itself, and this answers true.
bool syncFileToDisk(int fd);
// Flushes a folder's entries to disk (a file created, renamed or removed in
// it), where the system has a way to.
bool syncFolderToDisk(const QString &dir);

// True for a name Windows opens a device for instead of a file in the
// folder (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0-9 and LPT0-9, also with
// the superscript digits), with or without an extension, a stream suffix
// after ':' or trailing spaces. The one rule for reserved names.
USERDB_EXPORT bool isReservedName(const QString &component);

// True for a path component this host's file system refuses or reads
// specially, beyond what every platform refuses: on Windows the reserved
// names, a trailing dot or space and the characters <>:"|?* (a ':' would
// name a stream of another file).
USERDB_AUTOTEST_EXPORT bool hostRejectsComponent(const QString &component);

// name with every control character (C0, DEL, C1, U+2028 and U+2029)
// replaced by '_': the form a device-given name takes on the host, where it
// never goes raw into a file name. *changed, when given, tells whether there
// was one. The one rule for such names.
USERDB_EXPORT QString withoutControlCharacters(const QString &name, bool *changed = nullptr);

// A name every file system can hold for a component that some cannot: a
// reserved device name gets a leading '_' (con.jpg gives _con.jpg), each
// of <>:"|?* becomes '_', and a name ending in a dot or a space gets a
// trailing '_' ("..." gives "..._"). Other names are left as they are.
USERDB_AUTOTEST_EXPORT QString safeVariant(const QString &component);
// The name a component is stored under on this host: the component itself,
// or its safeVariant() where hostRejectsComponent() says the file system
// cannot hold it.
USERDB_AUTOTEST_EXPORT QString storedName(const QString &component);
// Maps a relative path a device gives onto the path it is stored under
// below a folder: each component becomes its storedName(), separators stay
// as they are ("/" and "\" both separate, as they do on Windows). Sets
// *changed when a component was renamed and leaves it alone otherwise. Fails
// for a path that could lead out of the folder: one with a ".." component.
// A drive letter, a leading separator or a ':' cannot re-root the path, as
// it is always appended after the folder and a separator. The one rule for
// where a device-named file is stored and looked up.
USERDB_AUTOTEST_EXPORT bool storedPath(const QString &part, QString *stored, bool *changed);

} // namespace HostFs
} // namespace userdb

#endif // USERDB_HOST_FS_P_H
