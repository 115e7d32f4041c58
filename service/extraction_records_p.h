#ifndef USERDB_EXTRACTION_RECORDS_P_H
#define USERDB_EXTRACTION_RECORDS_P_H

// Not part of the public API: the small files by which one extraction tells
// a later one what it left behind.

#include "platform/userdb_global.h"

#include <QtCore/QJsonObject>
#include <QtCore/QString>

namespace userdb {

// One small file by which an extraction tells later ones what it left.
// Each kind holds the UDID and a time, never a secret; a caller may add
// details of its own (the switch-off its password check).
class USERDB_AUTOTEST_EXPORT ExtractionRecord
{
public:
    // Marks an output folder as holding the complete result of the device's
    // extraction. Written at the very end of an extraction that stored
    // every wanted database, removed before any other extraction into that
    // folder begins: only a folder carrying it may be reused. It lists the
    // folder's files with their sizes, and is present only while each of
    // them still is.
    static ExtractionRecord completion(const QString &dstDir, const QString &udid);
    // Records, in the per-user state folder, that an extraction switched
    // the device's backup encryption off: written and flushed to disk
    // before the switch, removed (durably too) only once the password is
    // set back, so a process killed in between leaves it for the next
    // extraction of the device to find. One that cannot be read still
    // counts: it may be all that says the device is unencrypted.
    static ExtractionRecord removedPassword(const QString &udid);
    // Marks the device's backup folder below backupDir as holding only the
    // files an extraction wanted: written once such a backup has ended,
    // removed when a whole backup replaces it. One that cannot be read still
    // counts, so a partial backup never passes for a whole one.
    static ExtractionRecord wantedFilesOnly(const QString &backupDir, const QString &udid);

    // USERDB_STATE_DIR when set, otherwise a "userdb" folder below the
    // user's generic data location; independent of every folder a caller
    // passes to an extraction.
    static QString stateDir();

    bool isPresent() const;
    // details go into the record beside what every record holds.
    bool write(QString *error, const QJsonObject &details = QJsonObject()) const;
    // What the record holds; empty when it is absent, unreadable or of
    // another device.
    QJsonObject contents() const;
    // True also when there was nothing to remove.
    bool remove(QString *error) const;
    QString path() const { return m_path; }

private:
    ExtractionRecord(const QString &path, const QString &udid, bool durable, const char *stampKey);

    QString m_path;
    QString m_udid;
    // Flushed to disk, and present when unreadable.
    bool m_durable;
    // The name of the time the record was written under.
    const char *m_stampKey;
};

} // namespace userdb

#endif // USERDB_EXTRACTION_RECORDS_P_H
