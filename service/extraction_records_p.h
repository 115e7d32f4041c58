#ifndef USERDB_EXTRACTION_RECORDS_P_H
#define USERDB_EXTRACTION_RECORDS_P_H

// Not part of the public API: the small files by which one extraction tells
// a later one what it left behind.

#include <QtCore/QString>

namespace userdb {

// Marks an output folder as holding the complete result of one device's
// extraction. Written at the very end of an extraction that stored every
// wanted database, removed before any other extraction into that folder
// begins: only a folder carrying it may be reused.
class CompletionRecord
{
public:
    CompletionRecord(const QString &dstDir, const QString &udid);

    // Whether the folder carries a record naming this device.
    bool isPresent() const;
    bool write(QString *error) const;
    // True also when there was nothing to remove.
    bool remove(QString *error) const;
    QString path() const { return m_path; }

private:
    QString m_path;
    QString m_udid;
};

// Records, in the per-user state folder, that an extraction switched a
// device's backup encryption off: written and flushed to disk before the
// switch, removed only once the password is set back. A process killed in
// between leaves it for the next extraction of that device to find. It
// holds the UDID and the time, never the password.
class RemovedPasswordRecord
{
public:
    explicit RemovedPasswordRecord(const QString &udid);

    // USERDB_STATE_DIR when set, otherwise a "userdb" folder below the
    // user's generic data location; independent of every folder a caller
    // passes to an extraction.
    static QString stateDir();

    bool isPresent() const;
    // Durable once it answers true: the file and its folder entry are on disk.
    bool write(QString *error) const;
    // Durable as write(); true also when there was nothing to remove.
    bool remove(QString *error) const;
    QString path() const { return m_path; }

private:
    QString m_path;
    QString m_udid;
};

// Flushes the file open on fd to disk; answers false when the system says
// it could not. Per OS in extraction_records_unix.cpp / _win.cpp.
bool syncFileToDisk(int fd);
// Flushes a folder's entries (a file created, renamed or removed in it).
bool syncFolderToDisk(const QString &dir);

} // namespace userdb

#endif // USERDB_EXTRACTION_RECORDS_P_H
