/*
 * Writes a complete output tree to disk for the export tests: message, contact and note databases
 * plus the attachment files that their rows name. The hostile texts sit in shared constants, so
 * that a test can compare a page with exactly what was stored. writeTree() runs the three base
 * writers in turn and stops at the first that fails. writeMedia() adds a third conversation to the
 * message database that writeMessages() created, so it has to run after it. The writers return
 * false on failure, and row ids are fixed because the tests name pages and anchors by them.
 */
#ifndef USERDB_TESTS_EXPORT_FIXTURE_H
#define USERDB_TESTS_EXPORT_FIXTURE_H

// An output tree whose texts try every way to break out of where they are
// written: markup in messages and notes, separators and line breaks in
// contact fields, file names that need escaping in links.

#include "note_fixture.h"
#include "sql_fixture.h"
#include "test_files.h"

#include "receiver/backup_receiver.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QString>

namespace exportfixture {

// A real 1x1 PNG, so that a browser can show it.
inline QByteArray png()
{
    // The browser test counts a picture as loaded when its natural width is above zero, so these
    // bytes must decode as an image; filler bytes would not do. The size of the result also goes
    // into the attachment rows.
    return QByteArray::fromBase64(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDw"
        "AChwGA60e6kgAAAABJRU5ErkJggg==");
}

// If this ran as a script it would set the page title to "injected", which the browser test looks
// for. If it were parsed as markup, the tags would be gone from the visible text, which the test
// compares with the whole string.
const char ScriptText[] = "<script>document.title='injected'</script> & <b>bold</b>";
// Relative to the SMS folder. It is used for the file on disk and again, behind "~/Library/SMS/",
// in the attachment row, so both have to come from this one constant to keep pointing at the same
// picture.
const char PhotoDir[] = "Attachments/0a/10/4B2E6C1A-1111-4A2B-9C3D-0123456789AB";
// A name with a space, '#' and '%': each must be percent-encoded in a link.
const char PhotoName[] = "pic #1 50%.png";
// A picture whose folder and name Windows cannot hold: the receiver stores it
// under their safe variants there, and the export must find it all the same.
const char UnsafePhotoPath[] = "Attachments/0b/11/what?/con.png";
// Has both double quotes, which would end an HTML attribute, and tags with an ampersand, which
// would break element text.
const char GroupName[] = "Trip \"<b>&</b>\"";
// Written raw into a vCard, the second line would close the card and the next two would open
// another one for a contact called Injected. Escaped line breaks keep all four lines inside one
// NOTE value.
const char AdaNote[] = "Line one\nEND:VCARD\nBEGIN:VCARD\nFN:Injected";
// Comma and double quote matter in CSV, comma and semicolon in vCard, where a bare semicolon would
// split the organization into two components.
const char AdaOrganization[] = "Engines, \"Analytical\"; Ltd";
// 59 characters but 75 bytes in UTF-8. vCard lines are folded at 75 octets, so any property name
// in front pushes this one over the limit, and the fold must not cut through a two- or three-byte
// character.
const char LongName[] = "Maximilianus-Alexandrinus Überlangername-Ñandú-Ωmega-東京都渋谷区";

// Stores two conversations, five messages and three attachments, one of which has no file. The
// pictures are written before the database is opened.
inline bool writeMessages(const QString &tree, QString *error)
{
    // This also creates the SMS folder, which SQLite would not create when it opens sms.db below.
    // The two-argument arg() fills both markers in one pass, so a '%' in the photo name is not
    // taken for a marker.
    if (!fixture::writeFile(tree
                                + QStringLiteral("/SMS/%1/%2")
                                      .arg(QLatin1String(PhotoDir), QString::fromUtf8(PhotoName)),
                            png()))
        return false;
    // Where the receiver puts it on this host.
    AllDBBackupCB receiver;
    // The output folder has to be set first, because targetPath() turns the device path into a
    // place below it. Asking the receiver, rather than joining the path here, keeps the fixture in
    // step with its naming rule on every host.
    receiver.setOutputDir(tree);
    const QString unsafePhoto = receiver.targetPath(QStringLiteral("/var/mobile/Library/SMS/")
                                                    + QLatin1String(UnsafePhotoPath));
    // An empty path means the receiver has no place for the file, so it is treated as a failure
    // before anything is written.
    if (unsafePhoto.isEmpty() || !fixture::writeFile(unsafePhoto, png())) {
        *error = QStringLiteral("cannot store %1").arg(QLatin1String(UnsafePhotoPath));
        return false;
    }
    sqlfixture::Db db(tree + QLatin1String("/SMS/sms.db"));
    // Handle 1 belongs to both chats and handle 2 to chat 2 alone, which makes chat 1 a
    // conversation with one person and chat 2 a group. Handle 2 carries a quote and angle
    // brackets, so sender names need escaping too.
    bool ok = db.exec(QStringLiteral(R"(
CREATE TABLE handle (ROWID INTEGER PRIMARY KEY, id TEXT NOT NULL, service TEXT NOT NULL);
CREATE TABLE chat (ROWID INTEGER PRIMARY KEY, guid TEXT, style INTEGER, chat_identifier TEXT,
  service_name TEXT, display_name TEXT);
CREATE TABLE message (ROWID INTEGER PRIMARY KEY, guid TEXT, text TEXT, attributedBody BLOB,
  handle_id INTEGER DEFAULT 0, service TEXT, date INTEGER, is_from_me INTEGER DEFAULT 0);
CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY, guid TEXT, filename TEXT, mime_type TEXT,
  transfer_name TEXT, total_bytes INTEGER DEFAULT 0);
CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER);
CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER);
CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER);
INSERT INTO handle VALUES (1, '+15550001', 'SMS'), (2, 'a"b<c>@example.com', 'iMessage');
INSERT INTO chat VALUES (1, 'SMS;-;+15550001', 45, '+15550001', 'SMS', NULL);
INSERT INTO chat_handle_join VALUES (1, 1), (2, 1), (2, 2);
)"));
    // The name is bound as a parameter, so its quotes reach the table unchanged. From here on each
    // step is joined with &&, so nothing more is run after the first failure.
    ok = ok
        && db.run(
            QStringLiteral(
                "INSERT INTO chat VALUES (2, 'iMessage;+;chat9', 43, 'chat9', 'iMessage', ?)"),
            {QString::fromUtf8(GroupName)});
    const QString message = QStringLiteral("INSERT INTO message VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
    // Message dates are in nanoseconds, while the notes below store plain seconds. The type must
    // be 64-bit: 600000000 * ns is 6e17, far beyond an int.
    const qint64 ns = 1000000000;
    // One message for each case: 1 is hostile text, 2 has an attachment placeholder (U+FFFC)
    // followed by two lines, 3 is a placeholder alone, 4 has no plain text and keeps its words in
    // attributedBody, and 5 gets no row in chat_message_join and so belongs to no chat. They are
    // 60 seconds apart, which gives them a definite order.
    ok = ok
        && db.run(message,
                  {1, QStringLiteral("G1"), QString::fromUtf8(ScriptText), QVariant(), 1,
                   QStringLiteral("SMS"), 600000000 * ns, 0})
        && db.run(message,
                  {2, QStringLiteral("G2"), QStringLiteral("\uFFFCLook\nat this"), QVariant(), 0,
                   QStringLiteral("SMS"), 600000060 * ns, 1})
        && db.run(message,
                  {3, QStringLiteral("G3"), QStringLiteral("\uFFFC"), QVariant(), 0,
                   QStringLiteral("SMS"), 600000120 * ns, 1})
        && db.run(message,
                  {4, QStringLiteral("G4"), QVariant(),
                   sqlfixture::attributedBody(QStringLiteral("Edited <i>")), 2,
                   QStringLiteral("iMessage"), 600000180 * ns, 0})
        && db.run(message,
                  {5, QStringLiteral("G5"), QStringLiteral("In no chat"), QVariant(), 1,
                   QStringLiteral("SMS"), 600000240 * ns, 0})
        && db.exec(
            QStringLiteral("INSERT INTO chat_message_join VALUES (1, 1), (1, 2), (1, 3), (2, 4);"));
    // Attachment 1 has the awkward link name, 2 names a file that was not written, and 3 names the
    // picture stored through the receiver. Message 2 gets 1 and 3 although its text has a single
    // placeholder; message 3 gets the absent one. Chat 1 should therefore show two pictures and
    // one note that a file is not in the backup.
    const QString attachment = QStringLiteral("INSERT INTO attachment VALUES (?, ?, ?, ?, ?, ?)");
    ok = ok
        && db.run(attachment,
                  {1, QStringLiteral("A1"),
                   QStringLiteral("~/Library/SMS/%1/%2")
                       .arg(QLatin1String(PhotoDir), QString::fromUtf8(PhotoName)),
                   QStringLiteral("image/png"), QString::fromUtf8(PhotoName), png().size()})
        && db.run(attachment,
                  {2, QStringLiteral("A2"),
                   QStringLiteral("~/Library/SMS/Attachments/ff/01/X/gone <b>.jpg"),
                   QStringLiteral("image/jpeg"), QStringLiteral("gone <b>.jpg"), 1000})
        && db.run(attachment,
                  {3, QStringLiteral("A3"),
                   QStringLiteral("~/Library/SMS/") + QLatin1String(UnsafePhotoPath),
                   QStringLiteral("image/png"), QStringLiteral("con.png"), png().size()})
        && db.exec(
            QStringLiteral("INSERT INTO message_attachment_join VALUES (2, 1), (2, 3), (3, 2);"));
    if (!ok)
        *error = db.error();
    return ok;
}

inline bool writeContacts(const QString &tree, QString *error)
{
    // Nothing has created this folder yet, and SQLite does not make parent folders.
    QDir().mkpath(tree + QLatin1String("/AddressBook"));
    sqlfixture::Db book(tree + QLatin1String("/AddressBook/AddressBook.sqlitedb"));
    // The label and key tables have no id column, so their rows are known by the implicit rowid,
    // in order of insertion: 1 is Mobile and 2 the boat label, 1 is Street and 2 City. Reordering
    // these inserts would change what the values below refer to.
    bool ok = book.exec(QStringLiteral(R"(
CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY, First TEXT, Last TEXT, Organization TEXT,
  Note TEXT, Kind INTEGER, Birthday TEXT);
CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER,
  identifier INTEGER, label INTEGER, value TEXT);
CREATE TABLE ABMultiValueLabel (value TEXT);
CREATE TABLE ABMultiValueEntry (parent_id INTEGER, key INTEGER, value TEXT);
CREATE TABLE ABMultiValueEntryKey (value TEXT);
INSERT INTO ABMultiValueLabel (value) VALUES ('_$!<Mobile>!$_'), ('Boat, "big"; one');
INSERT INTO ABMultiValueEntryKey (value) VALUES ('Street'), ('City');
)"));
    // Person 1 has separators in every text field and a birthday in seconds before 2001:
    // -5839992000 is 67592.5 days, noon on 10 December 1815. Person 2 has the long name alone.
    // Person 3 has just an organization, starting with '=', which a spreadsheet would take for a
    // formula.
    const QString person = QStringLiteral("INSERT INTO ABPerson VALUES (?, ?, ?, ?, ?, ?, ?)");
    // Multi-value 4 has a NULL value because an address is kept in parts: ABMultiValueEntry rows
    // with parent_id 4 hold its street and city. The street contains a real line break, and the
    // second number has a comma and a semicolon inside it.
    ok = ok
        && book.run(person,
                    {1, QStringLiteral("Ada, \"the\"; first"), QStringLiteral("Lovelace"),
                     QString::fromUtf8(AdaOrganization), QString::fromUtf8(AdaNote), 0,
                     QStringLiteral("-5839992000")})
        && book.run(
            person,
            {2, QString::fromUtf8(LongName), QVariant(), QVariant(), QVariant(), 0, QVariant()})
        && book.run(person,
                    {3, QVariant(), QVariant(), QStringLiteral("=HYPERLINK(\"x\")"), QVariant(), 1,
                     QVariant()})
        && book.exec(
            QStringLiteral("INSERT INTO ABMultiValue VALUES (1, 1, 3, 0, 1, '+44 20 7946 0000'), "
                           "(2, 1, 3, 1, 2, '0770,0 900;123'),"
                           " (3, 1, 4, 2, NULL, 'ada@example.org'), (4, 1, 5, 3, NULL, NULL),"
                           " (5, 2, 3, 0, 1, '+1 (555) 0001');"
                           "INSERT INTO ABMultiValueEntry VALUES (4, 1, '12 St James''s "
                           "Square\nFlat 3'), (4, 2, 'London');"));
    // Pictures live in a second database. Its record_id 1 means the ROWID of person 1 in the first
    // one, and no constraint ties the two together.
    sqlfixture::Db images(tree + QLatin1String("/AddressBook/AddressBookImages.sqlitedb"));
    ok = ok
        && images.exec(QStringLiteral("CREATE TABLE ABFullSizeImage (ROWID INTEGER PRIMARY KEY, "
                                      "record_id INTEGER, data BLOB);"))
        && images.run(QStringLiteral("INSERT INTO ABFullSizeImage (record_id, data) VALUES (1, ?)"),
                      {png()});
    // Either database may be the one that failed, and ok does not tell which, so both messages are
    // joined.
    if (!ok)
        *error = book.error() + images.error();
    return ok;
}

inline bool writeNotes(const QString &tree, QString *error)
{
    QDir().mkpath(tree + QLatin1String("/Notes"));
    sqlfixture::Db db(tree + QLatin1String("/Notes/NoteStore.sqlite"));
    // Notes and attachments share one table and are told apart by Z_ENT, whose numbers are named
    // in Z_PRIMARYKEY. Row 1 is the note, titled in ZTITLE1; row 2 is an attachment of it through
    // ZNOTE = 1, titled in ZTITLE.
    bool ok = db.exec(QStringLiteral(R"(
CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR);
INSERT INTO Z_PRIMARYKEY VALUES (4, 'ICAttachment'), (11, 'ICNote');
CREATE TABLE ZICCLOUDSYNCINGOBJECT (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZNOTE INTEGER,
  ZTITLE1 VARCHAR, ZTITLE VARCHAR, ZTYPEUTI VARCHAR, ZCREATIONDATE1 TIMESTAMP,
  ZMODIFICATIONDATE1 TIMESTAMP);
CREATE TABLE ZICNOTEDATA (Z_PK INTEGER PRIMARY KEY, ZNOTE INTEGER, ZDATA BLOB);
INSERT INTO ZICCLOUDSYNCINGOBJECT VALUES (1, 11, NULL, '<script>x</script> title', NULL, NULL, 600000000, 600000060);
INSERT INTO ZICCLOUDSYNCINGOBJECT VALUES (2, 4, 1, NULL, 'scan <img src=x>.pdf', 'com.adobe.pdf', NULL, NULL);
)"));
    // The first line of the body repeats the title from the row above, so the markup has to be
    // escaped wherever the exporter takes the title from.
    ok = ok
        && db.run(
            QStringLiteral("INSERT INTO ZICNOTEDATA VALUES (1, 1, ?)"),
            {notefixture::noteBody(QStringLiteral("<script>x</script> title\nA line & more"))});
    if (!ok)
        *error = db.error();
    return ok;
}

// A real 64 x 48 HEIC picture (HEVC, made with libheif), so that the
// conversion runs on what a phone writes.
inline QByteArray heic()
{
    return QByteArray::fromBase64(
        "AAAAHGZ0eXBoZWljAAAAAG1pZjFoZWljbWlhZgAAAa1tZXRhAAAAAAAAACFoZGxyAAAAAAAAAABw"
        "aWN0AAAAAAAAAAAAAAAAAAAAAA5waXRtAAAAAAACAAAAEGlkYXQAAAAAAEAAMAAAADhpbG9jAQAA"
        "AERAAAIAAQAAAAAAAAHRAAEAAAAAAAAASQACAAEAAAAAAAAAAQAAAAAAAAAIAAAAOGlpbmYAAAAA"
        "AAIAAAAVaW5mZQIAAAEAAQAAaHZjMQAAAAAVaW5mZQIAAAAAAgAAZ3JpZAAAAADYaXBycAAAALZp"
        "cGNvAAAAdmh2Y0MBA3AAAAAAAAAAAAAe8AD8/fj4AAAPAyAAAQAYQAEMAf//A3AAAAMAkAAAAwAA"
        "AwAeugJAIQABACpCAQEDcAAAAwCQAAADAAADAB6gIIEFlurkprm4EBAwIAAAAwAgAAADACEiAAEA"
        "BkQBwXPAiQAAABRpc3BlAAAAAAAAAEAAAABAAAAAFGlzcGUAAAAAAAAAQAAAADAAAAAQcGl4aQAA"
        "AAADCAgIAAAAGmlwbWEAAAAAAAAAAgABAoECAAICA4QAAAAaaXJlZgAAAAAAAAAOZGltZwACAAEA"
        "AQAAAFFtZGF0AAAARSgBrxmA71BJjpGz79llG95cByUlm/X58xbwxIFPZZBcAExxwcDYQUaLaq7I"
        "lGJDesqJysDlEsTTq3UGydHOxpPTxkGY+Q==");
}

const char MediaDir[] = "Attachments/0c/12/MEDIA";
// A word only the media conversation holds, for the search.
const char MediaWord[] = "Zanzibar";

// A third conversation with what the pages play or show in place: a HEIC
// picture, a video, an audio message a browser plays and one it does not.
inline bool writeMedia(const QString &tree, QString *error)
{
    const QString dir = tree + QStringLiteral("/SMS/") + QLatin1String(MediaDir);
    // Only the picture has to decode. The video and audio files are zero bytes of a set length,
    // since the browser test counts players and does not play them.
    if (!fixture::writeFile(dir + QLatin1String("/IMG_0001.HEIC"), heic())
        || !fixture::writeFile(dir + QLatin1String("/clip.mov"), QByteArray(2048, '\0'))
        || !fixture::writeFile(dir + QLatin1String("/voice.m4a"), QByteArray(1024, '\0'))
        || !fixture::writeFile(dir + QLatin1String("/old.caf"), QByteArray(1024, '\0'))) {
        *error = QStringLiteral("cannot write the media files");
        return false;
    }
    // This opens the database that writeMessages() filled; without its tables the first insert
    // fails. The new ids (chat 3, message 6, attachments from 10) stay clear of those already
    // used.
    sqlfixture::Db db(tree + QLatin1String("/SMS/sms.db"));
    const qint64 ns = 1000000000;
    // Chat 3 is with the same person as chat 1 but over another service, and the tests expect it
    // as a page of its own, chat-3.html.
    bool ok =
        db.exec(QStringLiteral(
            "INSERT INTO chat VALUES (3, 'iMessage;-;+15550001', 45, '+15550001', 'iMessage', "
            "NULL); INSERT INTO chat_handle_join VALUES (3, 1);"))
        && db.run(QStringLiteral("INSERT INTO message VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                  {6, QStringLiteral("G6"),
                   QStringLiteral("\uFFFCHoliday in %1").arg(QLatin1String(MediaWord)), QVariant(),
                   1, QStringLiteral("iMessage"), 700000000 * ns, 0})
        && db.exec(QStringLiteral("INSERT INTO chat_message_join VALUES (3, 6);"));
    const QString attachment = QStringLiteral("INSERT INTO attachment VALUES (?, ?, ?, ?, ?, ?)");
    const QString base = QStringLiteral("~/Library/SMS/") + QLatin1String(MediaDir);
    // All four files hang on message 6, whose text has one placeholder. The sizes repeat those of
    // the files written above and must be changed together with them.
    ok = ok
        && db.run(attachment,
                  {10, QStringLiteral("A10"), base + QLatin1String("/IMG_0001.HEIC"),
                   QStringLiteral("image/heic"), QStringLiteral("IMG_0001.HEIC"), heic().size()})
        && db.run(attachment,
                  {11, QStringLiteral("A11"), base + QLatin1String("/clip.mov"),
                   QStringLiteral("video/quicktime"), QStringLiteral("clip.mov"), 2048})
        && db.run(attachment,
                  {12, QStringLiteral("A12"), base + QLatin1String("/voice.m4a"),
                   QStringLiteral("audio/x-m4a"), QStringLiteral("voice.m4a"), 1024})
        && db.run(attachment,
                  {13, QStringLiteral("A13"), base + QLatin1String("/old.caf"),
                   QStringLiteral("audio/x-caf"), QStringLiteral("old.caf"), 1024})
        && db.exec(QStringLiteral("INSERT INTO message_attachment_join VALUES (6, 10), (6, 11), "
                                  "(6, 12), (6, 13);"));
    if (!ok)
        *error = db.error();
    return ok;
}

// Leaves the media conversation out; a test that wants it calls writeMedia() afterwards on the
// same tree.
inline bool writeTree(const QString &tree, QString *error)
{
    return writeMessages(tree, error) && writeContacts(tree, error) && writeNotes(tree, error);
}

} // namespace exportfixture

#endif // USERDB_TESTS_EXPORT_FIXTURE_H
