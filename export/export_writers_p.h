#ifndef USERDB_EXPORT_WRITERS_P_H
#define USERDB_EXPORT_WRITERS_P_H

// Not part of the public API: the pieces of the readable export.

#include "platform/userdb_global.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <memory>

namespace userdb {

namespace HostFs {
class ReplacementFile;
}
class MessagesReader;
class ContactsReader;
class ContactMatcher;
class NotesReader;
struct Contact;

// Writes bytes to path through a temporary file renamed into place. False,
// with *error set, when that fails.
bool writeExportFile(const QString &path, const QByteArray &bytes, QString *error);

// A file of the export written piece by piece, so that its size never sits
// in memory: through a temporary that takes path's place on commit() only,
// as writeExportFile() does. The first failure is kept; later writes do
// nothing.
class ExportStream
{
public:
    explicit ExportStream(const QString &path);
    ~ExportStream();
    bool open(QString *error);
    void write(const QByteArray &bytes);
    void write(const QString &text) { write(text.toUtf8()); }
    bool commit(QString *error);

private:
    Q_DISABLE_COPY(ExportStream)
    void flush();

    QString m_path;
    std::unique_ptr<HostFs::ReplacementFile> m_file;
    QByteArray m_buffer;
    QString m_error;
};

// What the caller asks of the messages' export.
struct MessageExportOptions
{
    // Only messages of this range (both ends included; an invalid end is
    // open); a message without a date is left out when either end is given.
    QDateTime since;
    QDateTime until;
    // Attachments placed inside the export (hard links, else copies), so
    // the folder can be moved on its own; false links into the output tree.
    bool portable = true;
};

// What the messages' export wrote.
struct MessageExportCounts
{
    int conversations = 0;
    int messages = 0;
    int attachments = 0;
    int missingAttachments = 0;
    int placedAttachments = 0; // copied or linked into the export
    QDateTime first; // the oldest and newest dated message exported
    QDateTime last;
    QString countryCode; // as the store records it
};

// HTML text: markup characters escaped, NUL and the object replacement
// character (where attachments sit in a message) dropped, line breaks kept
// as <br>.
QString htmlText(const QString &text);
// An attribute value for use between double quotes.
QString htmlAttribute(const QString &value);
// The start of a self-contained page: no network, no scripts, own styles.
QString htmlPageStart(const QString &title, const QString &extraStyle = QString());
// The same for a page that runs the export's own script files, and no
// other: the search page.
QString htmlScriptPageStart(const QString &title);
QString htmlPageEnd();
// A link from the folder fromDir to the local file target, percent-encoded
// for an href or src: relative when the two share a root, a file: URL
// otherwise.
QString fileLink(const QString &fromDir, const QString &target);
// A time as a person reads it, in the PC's local time.
QString readableTime(const QDateTime &utc);

// The names of the contacts, for showing who a message handle is
// (ContactMatcher in readers/contacts_reader.h); without contacts, none.
class AddressNames
{
public:
    AddressNames() = default;
    AddressNames(const QVector<Contact> &contacts, const QString &region);
    // The contact's name for address; empty when no named contact has it.
    QString nameOf(const QString &address) const;
    // The same names with those of addresses looked up once: a
    // conversation's senders are asked for by every file it goes into, and
    // matching a number costs more than writing its message.
    AddressNames knowing(const QSet<QString> &addresses) const;

private:
    std::shared_ptr<const ContactMatcher> m_matcher;
    QHash<QString, QString> m_known;
};

// Reads the message store of tree one conversation at a time and writes
// below dir its pages, index, JSON, CSV and search data, and (portable) its
// attachments; false, with *error set, on the first failure. The contacts
// give the senders' names, in region's writing (the store's own when empty).
bool writeMessages(const QString &tree, const QVector<Contact> &contacts, const QString &region,
                   const MessageExportOptions &options, const QString &dir,
                   MessageExportCounts *counts, QString *error);
// The search page below dir (the export's top folder): it reads the search
// data that writeMessages() wrote.
bool writeSearchPage(const QString &dir, QString *error);
bool writeVCards(const ContactsReader &reader, const QString &dir, QString *error);
bool writeContactsCsv(const ContactsReader &reader, const QString &dir, QString *error);
// contacts/index.html: every contact by name, with picture, numbers,
// addresses.
bool writeContactsPage(const ContactsReader &reader, const QString &dir, QString *error);
bool writeNotePages(const NotesReader &reader, const QString &dir, QString *error);

// vCard 3.0 text value: backslash, comma, semicolon and line breaks escaped.
QString vCardText(const QString &value);
// A CSV field: quoted when it holds a comma, quote or line break (quotes
// doubled); a leading '=', '+', '-', '@', TAB or CR is defused with a quote
// character so that spreadsheets do not take the field for a formula, except
// the '+' of a plain phone number ("+33 6 12 34 56 78").
USERDB_AUTOTEST_EXPORT QString csvField(const QString &value);

} // namespace userdb

#endif // USERDB_EXPORT_WRITERS_P_H
