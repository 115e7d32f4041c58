#include "readers/contacts_reader.h"

#include "platform/categories_p.h"

#include "platform/sql_snapshot_p.h"
#include "readers/apple_time_p.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>

namespace userdb {

namespace {

// Property codes of ABMultiValue.
enum Property {
    PhoneProperty = 3,
    EmailProperty = 4,
    AddressProperty = 5,
    DateProperty = 12,
    UrlProperty = 22
};

// Built-in labels are stored wrapped, as "_$!<Mobile>!$_".
QString unwrapLabel(const QString &label)
{
    // Both marks are four characters long and cannot overlap, so the length passed to mid() is
    // never negative. The 14 characters of "_$!<Mobile>!$_" give mid(4, 6), which is "Mobile".
    if (label.startsWith(QLatin1String("_$!<")) && label.endsWith(QLatin1String(">!$_")))
        return label.mid(4, label.size() - 8);
    return label;
}

// Judges by the leading bytes alone. An empty result means an unknown format, and readPhotos()
// then skips the picture.
QString sniffImage(const QByteArray &data)
{
    if (data.startsWith("\xff\xd8\xff"))
        return QStringLiteral("image/jpeg");
    if (data.startsWith("\x89PNG\r\n\x1a\n"))
        return QStringLiteral("image/png");
    return QString();
}

// Selecting NULL for a column the table lacks keeps the later result positions unchanged. The name
// is lowered for the lookup, so the set has to hold lower-case names.
QString column(const QSet<QString> &columns, const char *name)
{
    return columns.contains(QString::fromLatin1(name).toLower()) ? QString::fromLatin1(name)
                                                                 : QStringLiteral("NULL");
}

// Takes the text as seconds after 2001-01-01 and keeps the UTC day: "86400" gives 2001-01-02.
// Empty or non-numeric text, and zero, give an invalid date.
QDate dateFromText(const QString &text)
{
    bool ok = false;
    const double seconds = text.trimmed().toDouble(&ok);
    return ok ? appleSecondsToUtc(seconds).date() : QDate();
}

} // namespace

QString contactAddressKey(const QString &address)
{
    const QString trimmed = address.trimmed();
    if (trimmed.contains(QLatin1Char('@')))
        return trimmed.toLower();
    QString digits;
    for (const QChar c : trimmed) {
        // Digits of other scripts are folded to ASCII through digitValue(), so a number gives the
        // same key however it was typed. Spaces, brackets and the plus sign drop out.
        if (c.isDigit())
            digits += QChar(QLatin1Char(char('0' + c.digitValue())));
    }
    constexpr int SignificantDigits = 10;
    // "+1 (555) 010-2030" leaves the eleven digits 15550102030, and the right ten are 5550102030,
    // the same key as without the country code.
    return digits.size() > SignificantDigits ? digits.right(SignificantDigits) : digits;
}

QString Contact::displayName() const
{
    QStringList parts;
    // Blank parts are left out before joining, so a missing middle name does not leave a double
    // space.
    for (const QString &p : {prefix, firstName, middleName, lastName, suffix}) {
        if (!p.trimmed().isEmpty())
            parts.append(p.trimmed());
    }
    // For an organization the composed name has to wait: with first name "Ann" and organization
    // "Bakery" the result is "Bakery", and "Ann" is used only when the organization is blank.
    if (!parts.isEmpty() && !isOrganization)
        return parts.join(QLatin1Char(' '));
    if (!organization.trimmed().isEmpty())
        return organization.trimmed();
    if (!parts.isEmpty())
        return parts.join(QLatin1Char(' '));
    if (!emails.isEmpty())
        return emails.first().value;
    if (!phones.isEmpty())
        return phones.first().value;
    return QString();
}

class ContactsReaderPrivate
{
public:
    bool read(const QString &folder);
    // Adds the phones, e-mail addresses, links, dates and postal addresses
    // to the contacts read; sets error and answers false when the values
    // cannot be read.
    bool readValues(SqliteSnapshot &db, const QHash<qint64, int> &index);
    void readPhotos(const QString &path, const QHash<qint64, int> &index);

    QString error;
    QString databasePath;
    QVector<Contact> contacts;
};

bool ContactsReaderPrivate::read(const QString &folder)
{
    const QString database =
        QLatin1Char('/') + QLatin1String(userdb::Categories::AddressBookDb.fileName);
    QString dir = userdb::Categories::AddressBook.outputFolder(folder);
    if (!QFileInfo(dir + database).isFile())
        dir = folder;
    databasePath = QDir::cleanPath(dir + database);
    SqliteSnapshot db;
    if (!db.open(databasePath) || !db.checkReadable()) {
        error = QStringLiteral("%1: %2").arg(databasePath, db.errorString());
        return false;
    }
    const QSet<QString> personColumns = db.columns(QStringLiteral("ABPerson"));
    if (personColumns.isEmpty()) {
        error = QStringLiteral("%1: not an address book (no ABPerson table)").arg(databasePath);
        return false;
    }
    QHash<qint64, int> index;
    {
        QStringList names;
        for (const char *c :
             {"Kind", "Prefix", "First", "Middle", "Last", "Suffix", "Nickname", "Organization",
              "Department", "JobTitle", "Note", "Birthday", "CreationDate", "ModificationDate"})
            names.append(column(personColumns, c));
        SqliteQuery query(db,
                          QStringLiteral("SELECT ROWID, %1 FROM ABPerson ORDER BY ROWID")
                              .arg(names.join(QLatin1String(", "))));
        if (!query.isValid()) {
            error = QStringLiteral("%1: %2").arg(databasePath, query.errorString());
            return false;
        }
        while (query.next()) {
            Contact c;
            c.id = query.integer(0);
            c.isOrganization = query.integer(1) == 1;
            c.prefix = query.text(2);
            c.firstName = query.text(3);
            c.middleName = query.text(4);
            c.lastName = query.text(5);
            c.suffix = query.text(6);
            c.nickname = query.text(7);
            c.organization = query.text(8);
            c.department = query.text(9);
            c.jobTitle = query.text(10);
            c.note = query.text(11);
            c.birthday = dateFromText(query.text(12));
            c.created = appleSecondsToUtc(query.real(13));
            c.modified = appleSecondsToUtc(query.real(14));
            index.insert(c.id, contacts.size());
            contacts.append(c);
        }
        if (query.failed()) {
            error = QStringLiteral("%1: %2").arg(databasePath, query.errorString());
            return false;
        }
    }

    if (!readValues(db, index))
        return false;
    readPhotos(dir + QLatin1Char('/')
                   + QLatin1String(userdb::Categories::AddressBookImagesDb.fileName),
               index);
    return true;
}

bool ContactsReaderPrivate::readValues(SqliteSnapshot &db, const QHash<qint64, int> &index)
{
    const QSet<QString> valueColumns = db.columns(QStringLiteral("ABMultiValue"));
    if (!valueColumns.isEmpty()) {
        QHash<qint64, QString> labels;
        if (db.hasTable(QStringLiteral("ABMultiValueLabel"))) {
            SqliteQuery query(db, QStringLiteral("SELECT ROWID, value FROM ABMultiValueLabel"));
            while (query.next())
                labels.insert(query.integer(0), unwrapLabel(query.text(1)));
        }
        // Postal addresses keep their parts in entries keyed by name.
        QHash<qint64, QHash<QString, QString>> entries;
        if (db.hasTable(QStringLiteral("ABMultiValueEntry"))
            && db.hasTable(QStringLiteral("ABMultiValueEntryKey"))) {
            SqliteQuery query(db,
                              QStringLiteral("SELECT e.parent_id, k.value, e.value"
                                             " FROM ABMultiValueEntry AS e"
                                             " JOIN ABMultiValueEntryKey AS k"
                                             " ON k.ROWID = e.key"));
            while (query.next())
                entries[query.integer(0)].insert(query.text(1).toLower(), query.text(2));
        }
        SqliteQuery query(db,
                          QStringLiteral("SELECT %1, record_id, property, label, value"
                                         " FROM ABMultiValue ORDER BY record_id, %2, %1")
                              .arg(valueColumns.contains(QStringLiteral("uid"))
                                       ? QStringLiteral("UID")
                                       : QStringLiteral("ROWID"),
                                   column(valueColumns, "identifier")));
        while (query.next()) {
            const auto found = index.constFind(query.integer(1));
            if (found == index.constEnd())
                continue;
            Contact &c = contacts[*found];
            const QString label = query.isNull(3) ? QString() : labels.value(query.integer(3));
            const QString value = query.text(4);
            switch (query.integer(2)) {
            case PhoneProperty:
                c.phones.append({label, value});
                break;
            case EmailProperty:
                c.emails.append({label, value});
                break;
            case UrlProperty:
                c.urls.append({label, value});
                break;
            case DateProperty: {
                const QDate date = dateFromText(value);
                if (date.isValid())
                    c.dates.append({label, date});
                break;
            }
            case AddressProperty: {
                const QHash<QString, QString> parts = entries.value(query.integer(0));
                ContactAddress a;
                a.label = label;
                a.street = parts.value(QStringLiteral("street"));
                a.city = parts.value(QStringLiteral("city"));
                a.state = parts.value(QStringLiteral("state"));
                a.postalCode = parts.value(QStringLiteral("zip"));
                a.country = parts.value(QStringLiteral("country"));
                a.countryCode = parts.value(QStringLiteral("countrycode"));
                c.addresses.append(a);
                break;
            }
            default:
                break;
            }
        }
        if (query.failed()) {
            error = QStringLiteral("%1: %2").arg(databasePath, query.errorString());
            return false;
        }
    }
    return true;
}

void ContactsReaderPrivate::readPhotos(const QString &path, const QHash<qint64, int> &index)
{
    if (!QFileInfo(path).isFile())
        return;
    SqliteSnapshot db;
    if (!db.open(path) || !db.checkReadable())
        return;
    // The full-size picture first; a thumbnail only for contacts without one,
    // the largest that is an image file.
    QSet<int> fullSize;
    // The order of the tables matters: fullSize must be filled before the thumbnails are looked
    // at.
    for (const char *table : {"ABFullSizeImage", "ABThumbnailImage"}) {
        const bool full = qstrcmp(table, "ABFullSizeImage") == 0;
        if (!db.columns(QString::fromLatin1(table)).contains(QStringLiteral("data")))
            continue;
        SqliteQuery query(db,
                          QStringLiteral("SELECT record_id, data FROM %1 ORDER BY ROWID")
                              .arg(QLatin1String(table)));
        while (query.next()) {
            const auto found = index.constFind(query.integer(0));
            if (found == index.constEnd() || (!full && fullSize.contains(*found)))
                continue;
            Contact &c = contacts[*found];
            const QByteArray data = query.blob(1);
            const QString mime = sniffImage(data);
            // A thumbnail must be larger than the picture already held: after one of 3000 bytes,
            // one of 2000 or 3000 is skipped. A full-size picture in an unknown format is not
            // recorded in fullSize, so a thumbnail can still stand in.
            if (mime.isEmpty() || (!full && c.photo.size() >= data.size()))
                continue;
            c.photo = data;
            c.photoMimeType = mime;
            if (full)
                fullSize.insert(*found);
        }
    }
}

ContactsReader::ContactsReader() : d(std::make_unique<ContactsReaderPrivate>()) { }

ContactsReader::~ContactsReader() = default;

bool ContactsReader::read(const QString &folder)
{
    d = std::make_unique<ContactsReaderPrivate>();
    if (d->read(folder))
        return true;
    // Contacts gathered before the failure are dropped with the old object. Only the error and the
    // path are carried over, so a failed read leaves an empty list.
    const QString error = d->error;
    const QString path = d->databasePath;
    d = std::make_unique<ContactsReaderPrivate>();
    d->error = error;
    d->databasePath = path;
    return false;
}

QString ContactsReader::errorString() const
{
    return d->error;
}

QString ContactsReader::databasePath() const
{
    return d->databasePath;
}

// The reference points into the private object, which read() replaces, so it must not be kept
// across another read().
const QVector<Contact> &ContactsReader::contacts() const
{
    return d->contacts;
}

} // namespace userdb
