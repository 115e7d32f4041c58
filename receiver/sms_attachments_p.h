#ifndef USERDB_SMS_ATTACHMENTS_P_H
#define USERDB_SMS_ATTACHMENTS_P_H

// Not part of the public API: which attachment files an SMS database lists.

#include <QtCore/QString>
#include <QtCore/QVector>

namespace userdb {

// Every attachment row of an SMS database with its message; the third
// column is the attachment's file name on the device.
extern const char SmsAttachmentQuery[];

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

// Runs sql on the database at dbPath and returns every listed attachment,
// in row order, duplicates kept. With walPath naming the database's
// write-ahead log, rows that live only in the log are read too: both files
// are copied into a private temporary folder first, so nothing is written
// or created beside the originals. Failures are logged and return what was
// read so far (nothing when the database cannot be opened or the query
// prepared); *complete, when given, tells whether every row was read.
QVector<ListedAttachment> querySmsAttachments(const QString &dbPath, const char *sql,
                                              const QString &walPath = QString(),
                                              bool *complete = nullptr);

// Whether the SQLite file at path is in write-ahead-log mode (its header
// says so), so that recent rows may be in a -wal file beside it.
bool isWalModeDatabase(const QString &path);

} // namespace userdb

#endif // USERDB_SMS_ATTACHMENTS_P_H
