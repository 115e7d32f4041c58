#ifndef USERDB_READABLE_EXPORT_H
#define USERDB_READABLE_EXPORT_H

#include "platform/userdb_global.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <memory>

namespace userdb {

class ReadableExportPrivate;

// Writes what an output tree holds as files a person can open: one HTML
// page per conversation with an index, the same conversations as JSON and
// CSV, a search page, the contacts as a page, one vCard 3.0 file (pictures
// embedded) and a CSV file, and one HTML page per note with an index. The
// pages need no network and no scripts (the search page runs the export's
// own script file); the attachments they show are placed inside the export
// unless setPortable(false). Every text from the device is escaped for
// where it goes. The messages are read and written one conversation at a
// time, so memory follows the largest conversation, not the store.
//
// Layout below the target folder: index.html, search.html, search.js;
// messages/index.html, messages/chat-N.html (long conversations go on in
// chat-N-2.html, ...), messages/no-chat.html, messages/messages.json,
// messages/messages.csv, messages/search-data.js, messages/attachments/;
// contacts/index.html, contacts/contacts.vcf, contacts/contacts.csv;
// notes/index.html, notes/note-N.html. Each file is written to a temporary file and then
// renamed into place, so a failed run never leaves a half-written file
// under a final name.
class USERDB_EXPORT ReadableExport
{
public:
    ReadableExport();
    ~ReadableExport();

    // Exports the output tree at outputTree into targetDir (created if
    // missing). A category whose database is not in the tree is left out
    // and named in notices(). Fails, with errorString() set, when a database
    // that is there cannot be read, when a file cannot be written, when the
    // tree holds no category at all, or when targetDir is the output tree or
    // lies in one of its category folders. A category that fails does not
    // keep the others from being exported; the index page names it.
    bool run(const QString &outputTree, const QString &targetDir);
    QString errorString() const;
    // The region (an ISO 3166 code such as "FR") whose national writing the
    // contacts' phone numbers use, when the caller knows it. Without one,
    // the country the message store records is taken, else the one most of
    // the contacts' international numbers belong to.
    void setPhoneRegion(const QString &region);
    QString phoneRegion() const;
    // Only the messages of this range, both ends included; an invalid end
    // is open. When either is given, messages without a date and
    // conversations with no message in the range are left out.
    void setDateRange(const QDateTime &since, const QDateTime &until);
    // True (the default): the attachments that the pages show are placed
    // inside the export folder, as hard links where the file system allows
    // and copies otherwise, so that the folder can be moved, zipped or sent
    // on its own. False: the pages link to the files in the output tree,
    // which the folder then needs beside it.
    void setPortable(bool portable);
    bool isPortable() const;
    // The device's name for the index page, when the caller knows it.
    void setDeviceName(const QString &name);
    // What a person should know about a successful run, one line each: a
    // category that is not in the tree, or one of two notes stores that
    // could not be read.
    QStringList notices() const;

    // What the last run wrote.
    int conversations() const;
    int messages() const;
    int attachments() const;
    // Attachments that the messages list and the backup did not hold.
    int missingAttachments() const;
    // Attachments placed inside the export folder (portable runs).
    int placedAttachments() const;
    // The oldest and newest dated message exported; invalid without one.
    QDateTime firstMessageDate() const;
    QDateTime lastMessageDate() const;
    int contacts() const;
    int notes() const;

private:
    Q_DISABLE_COPY(ReadableExport)
    std::unique_ptr<ReadableExportPrivate> d;
};

} // namespace userdb

#endif // USERDB_READABLE_EXPORT_H
