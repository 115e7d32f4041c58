#ifndef USERDB_SMS_ATTACHMENTS_P_H
#define USERDB_SMS_ATTACHMENTS_P_H

// Not part of the public API: which attachment files an SMS database lists.

#include <QtCore/QStringList>

namespace userdb {

// Every attachment row of an SMS database with its message; the third
// column is the attachment's file name on the device.
extern const char smsAttachmentQuery[];

// Runs sql on the database at dbPath and answers the attachment key of every
// row, in row order, duplicates kept: the file name's part after its last
// "/Library/SMS/", as "subDir/name" in lower case. Failures are logged and
// answer what was read so far (nothing when the database cannot be opened or
// the query prepared); *complete, when given, tells whether every row was
// read. The file is opened read-only and is left unchanged.
QStringList querySmsAttachments(const QString &dbPath, const char *sql, bool *complete = nullptr);

} // namespace userdb

#endif // USERDB_SMS_ATTACHMENTS_P_H
