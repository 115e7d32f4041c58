#ifndef USERDB_CONTACTS_READER_H
#define USERDB_CONTACTS_READER_H

#include "platform/userdb_global.h"

#include <QtCore/QByteArray>
#include <QtCore/QDate>
#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QVector>

#include <memory>

namespace userdb {

// A labelled value of a contact: a phone number, an e-mail address, a web
// address. The label is shown as the device shows it ("Mobile", "Home",
// "Work", or the user's own); it may be empty.
struct ContactValue
{
    QString label;
    QString value;
};

struct ContactAddress
{
    QString label;
    QString street;
    QString city;
    QString state;
    QString postalCode;
    QString country;
    QString countryCode;
};

struct ContactDate
{
    QString label;
    QDate date;
};

// One contact of the address book.
struct Contact
{
    qint64 id = 0; // the person's row
    bool isOrganization = false;
    QString prefix;
    QString firstName;
    QString middleName;
    QString lastName;
    QString suffix;
    QString nickname;
    QString organization;
    QString department;
    QString jobTitle;
    QString note;
    QDate birthday; // invalid when not set
    QDateTime created; // UTC
    QDateTime modified; // UTC
    QVector<ContactValue> phones;
    QVector<ContactValue> emails;
    QVector<ContactValue> urls;
    QVector<ContactAddress> addresses;
    QVector<ContactDate> dates; // anniversaries and other dates
    // The contact's picture as an image file (JPEG or PNG); empty when the
    // contact has none or only one in a format this reader does not know.
    QByteArray photo;
    QString photoMimeType;

    // Returns the name to show: the composed name, else the organisation,
    // else the first e-mail address or phone number.
    USERDB_EXPORT QString displayName() const;
};

class ContactsReaderPrivate;

// Reads the contacts of an address book (AddressBook.sqlitedb, with the
// pictures of AddressBookImages.sqlitedb when that is there, each with its
// -wal) and leaves the files as they are.
class USERDB_EXPORT ContactsReader
{
public:
    ContactsReader();
    ~ContactsReader();

    // Reads the address book below folder: an output tree
    // (folder/AddressBook/AddressBook.sqlitedb) or a folder that holds the
    // file itself. Fails, with errorString() set, when there is no address
    // book or it cannot be read. A missing or unreadable pictures database
    // only leaves the pictures out.
    bool read(const QString &folder);
    QString errorString() const;
    QString databasePath() const;

    // Every contact, by row.
    const QVector<Contact> &contacts() const;

private:
    Q_DISABLE_COPY(ContactsReader)
    std::unique_ptr<ContactsReaderPrivate> d;
};

class ContactMatcherPrivate;

// Finds the contact a message address (a handle: phone number or e-mail
// address) belongs to. Phone numbers are compared in international form,
// national writing ("06 12 34 56 78") read for the region the device is in,
// when the build has libphonenumber; otherwise, and for numbers that form
// cannot be had for, by their last nine digits (docs/readers.md says what
// that misses). When two contacts share an address, one with a name wins
// over one without, then the first by row.
class USERDB_EXPORT ContactMatcher
{
public:
    // region is where national numbers were written, as an ISO 3166 code
    // ("FR", case does not matter), for example MessagesReader::countryCode().
    // When empty it is the region most of the contacts' internationally
    // written numbers belong to.
    explicit ContactMatcher(const QVector<Contact> &contacts, const QString &region = QString());
    ~ContactMatcher();

    // The region national numbers are read for; empty when none is known.
    QString region() const;
    // Returns the index into the contacts of the one address belongs to, or
    // -1 when none does.
    int indexOf(const QString &address) const;
    // Returns the name of the contact address belongs to; empty when no
    // contact with a name has it.
    QString nameOf(const QString &address) const;
    // Whether this build reads national and international writing
    // (libphonenumber) rather than comparing last digits only.
    static bool understandsNationalNumbers();

private:
    Q_DISABLE_COPY(ContactMatcher)
    std::unique_ptr<ContactMatcherPrivate> d;
};

// Returns the key under which a phone number or e-mail address of a contact
// matches a message handle: an e-mail address in lower case; a phone number
// as its last ten digits (all of them when it has fewer), so that
// "+1 (555) 010-2030" and "+15550102030" meet; an empty string for an
// address with neither.
USERDB_EXPORT QString contactAddressKey(const QString &address);

} // namespace userdb

#endif // USERDB_CONTACTS_READER_H
