#ifndef USERDB_EXPORT_WRITERS_P_H
#define USERDB_EXPORT_WRITERS_P_H

// Not part of the public API: the pieces of the readable export.

#include "platform/userdb_global.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <memory>

namespace userdb {

class MessagesReader;
class ContactsReader;
class ContactMatcher;
class NotesReader;
struct Contact;

// Writes bytes to path through a temporary file renamed into place. False,
// with *error set, when that fails.
bool writeExportFile(const QString &path, const QByteArray &bytes, QString *error);

// HTML text: markup characters escaped, NUL and the object replacement
// character (where attachments sit in a message) dropped, line breaks kept
// as <br>.
QString htmlText(const QString &text);
// An attribute value for use between double quotes.
QString htmlAttribute(const QString &value);
// The start of a self-contained page: no network, no scripts, own styles.
QString htmlPageStart(const QString &title, const QString &extraStyle = QString());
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

private:
    std::shared_ptr<const ContactMatcher> m_matcher;
};

// Each writes its files below dir; false, with *error set, on the first
// failure.
bool writeMessagePages(const MessagesReader &reader, const AddressNames &names, const QString &dir,
                       QString *error);
bool writeMessagesJson(const MessagesReader &reader, const AddressNames &names, const QString &dir,
                       QString *error);
bool writeVCards(const ContactsReader &reader, const QString &dir, QString *error);
bool writeContactsCsv(const ContactsReader &reader, const QString &dir, QString *error);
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
