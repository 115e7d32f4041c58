#ifndef USERDB_ATTACHMENT_REPORT_H
#define USERDB_ATTACHMENT_REPORT_H

#include <QtCore/QString>
#include <QtCore/QStringList>

// What became of the attachment files that an extraction's SMS database
// lists. Attachments kept only in the cloud, or offloaded from the device,
// are listed but not in the backup: they show in missing, and the SMS
// category then stays incomplete.
struct AttachmentReport
{
    // Distinct attachment files the SMS database lists (0 before it arrives).
    int listed = 0;
    // Of those, the ones stored in the output tree so far.
    int received = 0;
    // Whether the backup has delivered everything it holds; missing is
    // known only then.
    bool backupEnded = false;
    // Device paths of the listed files that the backup did not hold, in the
    // database's order; empty until the backup has ended.
    QStringList missing;
};

#endif // USERDB_ATTACHMENT_REPORT_H
