#ifndef USERDB_SMS_ATTACHMENTS_P_H
#define USERDB_SMS_ATTACHMENTS_P_H

// Not part of the public API: which attachment files an SMS database lists.

#include <QtCore/QString>
#include <QtCore/QVector>

namespace userdb {

// Returns the part of an attachment's file name after its last
// "/Library/SMS/", the folder below which the device keeps attachments
// (the name is written from the home folder, "~/Library/SMS/...", or in
// full); a null QString when the name has no such part.
QString smsRelativePath(const QString &fileName);

struct ListedAttachment
{
    // The file name's part after its last "/Library/SMS/", as "subDir/name"
    // in lower case: what a stored SMS-folder file is matched by.
    QString key;
    // The file on the device, "/var/mobile/Library/SMS/" + that part as the
    // database spells it.
    QString devicePath;
};

// Returns every attachment the SMS database at dbPath lists by file name,
// in row order, duplicates kept: the attachment table of iOS 6 and later
// and the iMessage attachments of iOS 5. With walPath naming the database's
// write-ahead log, rows that live only in the log are read too: both files
// are copied into a private temporary folder first, so nothing is written
// or created beside the originals. Failures are logged and return what was
// read so far (nothing when the database cannot be opened or holds none of
// the attachment tables); *complete, when given, tells whether every row was
// read; *unnamedParts whether the store also holds MMS parts (iOS 4 and 5)
// whose files it does not name, so that only the whole backup has them.
QVector<ListedAttachment> querySmsAttachments(const QString &dbPath,
                                              const QString &walPath = QString(),
                                              bool *complete = nullptr,
                                              bool *unnamedParts = nullptr);

// Whether the SQLite file at path is in write-ahead-log mode (its header
// says so), so that recent rows may be in a -wal file beside it.
bool isWalModeDatabase(const QString &path);

} // namespace userdb

#endif // USERDB_SMS_ATTACHMENTS_P_H
