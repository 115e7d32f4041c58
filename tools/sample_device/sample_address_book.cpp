/*
 * Builds the contacts stores of a sample device: an address book database and a second one with
 * the contacts' photos. writeSampleAddressBook runs the two schemas, inserts the label and key
 * lists whose row numbers later rows refer to, then writes one contact after another with its
 * phones, emails, postal address, group and photo. A contact's row id ties the two databases
 * together, and a running uid ties a multi-value row to its details. The values come from seeded
 * streams, one per contact, and errors stay in the database objects until they are handed to the
 * writer.
 */
#include "tools/sample_device/sample_device_p.h"
#include "tools/sample_device/sample_media_p.h"
#include "tools/sample_device/sample_sqlite_p.h"

namespace userdb {

namespace {

// The number picks a separate random sequence in SampleWriter::stream. Because photos draw from
// ImageStream, a change to the image data leaves a contact's dates and optional fields as they
// were.
enum Purpose : quint64 { ContactStream = 0xab, ImageStream = 0xac };

constexpr const char *AddressBookPath = SamplePaths::AddressBook;
const char ImagesPath[] = "/var/mobile/Library/AddressBook/AddressBookImages.sqlitedb";

// Property codes of ABMultiValue.
constexpr int PhoneProperty = 3;
constexpr int EmailProperty = 4;
constexpr int AddressProperty = 5;

// Label ids are the rowids of ABMultiValueLabel, in this order.
const char *const Labels[] = {"_$!<Mobile>!$_", "_$!<Home>!$_", "_$!<Work>!$_", "iPhone",
                              "_$!<Other>!$_",  "_$!<Main>!$_", "Boat"};
// These are row ids counted from 1, so this list and Labels have to change together: Custom is 7,
// the row of "Boat". ABMultiValue.label stores the number, not the text.
enum Label { Mobile = 1, Home, Work, IPhone, Other, Main, Custom };
// Numbered from 1 by insertion order as well; the postal address rows use 1 for Street up to 5 for
// CountryCode as plain numbers.
const char *const EntryKeys[] = {"Street", "City", "ZIP", "Country", "CountryCode"};

// The contact rows depend on the closing inserts: they create store 1, which every ABPerson row
// names as its StoreID, and groups 1 and 2, from which a contact's group is picked. Another store
// or group inserted ahead of them would shift these ids.
const char AddressBookSchema[] = R"(
CREATE TABLE _SqliteDatabaseProperties (key TEXT, value TEXT, UNIQUE(key));
CREATE TABLE ABStore (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, Name TEXT, ExternalIdentifier TEXT,
  Type INTEGER, ConstraintsPath TEXT, ExternalModificationTag TEXT, ExternalSyncTag TEXT,
  AccountID INTEGER, Enabled INTEGER DEFAULT 1, SyncData BLOB, MeIdentifier INTEGER DEFAULT -1,
  Capabilities INTEGER DEFAULT 0);
CREATE TABLE ABAccount (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, AccountIdentifier TEXT,
  DefaultSourceID INTEGER);
CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, First TEXT, Last TEXT, Middle TEXT,
  FirstPhonetic TEXT, MiddlePhonetic TEXT, LastPhonetic TEXT, Organization TEXT, Department TEXT,
  Note TEXT, Kind INTEGER, Birthday TEXT, JobTitle TEXT, Nickname TEXT, Prefix TEXT, Suffix TEXT,
  FirstSort TEXT, LastSort TEXT, CreationDate INTEGER, ModificationDate INTEGER,
  CompositeNameFallback TEXT, ExternalIdentifier TEXT, ExternalModificationTag TEXT,
  ExternalUUID TEXT, StoreID INTEGER, DisplayName TEXT, ExternalRepresentation BLOB,
  FirstSortSection TEXT, LastSortSection TEXT, FirstSortLanguageIndex INTEGER DEFAULT 2147483647,
  LastSortLanguageIndex INTEGER DEFAULT 2147483647, PersonLink INTEGER DEFAULT -1, ImageURI TEXT,
  IsPreferredName INTEGER DEFAULT 1);
CREATE TABLE ABGroup (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, Name TEXT, ExternalIdentifier TEXT,
  StoreID INTEGER, ExternalModificationTag TEXT, ExternalRepresentation BLOB, ExternalUUID TEXT);
CREATE TABLE ABGroupMembers (UID INTEGER PRIMARY KEY, group_id INTEGER, member_type INTEGER,
  member_id INTEGER, UNIQUE(group_id, member_type, member_id));
CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER,
  identifier INTEGER, label INTEGER, value TEXT);
CREATE TABLE ABMultiValueLabel (value TEXT, UNIQUE(value));
CREATE TABLE ABMultiValueEntry (parent_id INTEGER, key INTEGER, value TEXT,
  UNIQUE(parent_id, key));
CREATE TABLE ABMultiValueEntryKey (value TEXT, UNIQUE(value));
CREATE TABLE ABPhoneLastFour (multivalue_id INTEGER PRIMARY KEY, value TEXT);
CREATE TABLE ABPersonLink (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT);
CREATE TABLE ABRecent (date INTEGER, name TEXT, property INTEGER, value TEXT);
CREATE INDEX ABMultiValueRecordIDIndex ON ABMultiValue(record_id);
CREATE INDEX ABMultiValueLabelIndex ON ABMultiValue(label);
CREATE INDEX ABMultiValuePropertyValueIndex ON ABMultiValue(property, value);
CREATE INDEX ABPersonLastSortIndex ON ABPerson(LastSort);
CREATE INDEX ABGroupMembersIndex ON ABGroupMembers(member_id, member_type);
INSERT INTO _SqliteDatabaseProperties VALUES ('__CPRecordSequenceNumber', '1');
INSERT INTO _SqliteDatabaseProperties VALUES ('AB_SCHEMA_VERSION', '1000');
INSERT INTO ABStore (Name, Type, Enabled) VALUES ('Local', 0, 1);
INSERT INTO ABAccount (AccountIdentifier, DefaultSourceID) VALUES (NULL, 1);
INSERT INTO ABGroup (Name, StoreID) VALUES ('Family', 1);
INSERT INTO ABGroup (Name, StoreID) VALUES ('Work', 1);
)";

// record_id is the ROWID of an ABPerson in the other database, a link that SQLite cannot enforce
// across the two files. The UNIQUE rules allow a contact one full-size image, and one thumbnail
// for each format.
const char ImagesSchema[] = R"(
CREATE TABLE _SqliteDatabaseProperties (key TEXT, value TEXT, UNIQUE(key));
CREATE TABLE ABThumbnailImage (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, record_id INTEGER,
  format INTEGER, derived_from_format INTEGER, data BLOB, UNIQUE(record_id, format));
CREATE TABLE ABFullSizeImage (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, record_id INTEGER,
  crop_x INTEGER, crop_y INTEGER, crop_width INTEGER, data BLOB, UNIQUE(record_id));
CREATE INDEX ABThumbnailImageRecordIndex ON ABThumbnailImage(record_id);
INSERT INTO _SqliteDatabaseProperties VALUES ('AB_IMAGES_SCHEMA_VERSION', '1000');
)";

} // namespace

bool writeSampleAddressBook(SampleWriter &writer)
{
    // Makes the folder of the address book only; nothing here does the same for ImagesPath, so the
    // two stores are meant to share a folder.
    if (!writer.makeParent(QLatin1String(AddressBookPath)))
        return false;
    SampleDatabase book(writer.hostPath(QLatin1String(AddressBookPath)));
    SampleDatabase images(writer.hostPath(QLatin1String(ImagesPath)));
    // If the address book does not open, the images store is not tried, so book.ok() tells which
    // of the two holds the reason.
    if (!book.open() || !images.open())
        return writer.fail(book.ok() ? images.error() : book.error());
    book.exec(AddressBookSchema);
    images.exec(ImagesSchema);
    {
        // The statements live in this inner block so that they are gone before the databases are
        // closed: SQLite refuses a plain close while a statement is still prepared.
        const auto label = book.prepare("INSERT INTO ABMultiValueLabel (value) VALUES (?)");
        for (const char *l : Labels)
            label->row({QString::fromUtf8(l)});
        const auto key = book.prepare("INSERT INTO ABMultiValueEntryKey (value) VALUES (?)");
        for (const char *k : EntryKeys)
            key->row({QString::fromUtf8(k)});

        const auto person = book.prepare(
            "INSERT INTO ABPerson (ROWID, First, Last, Organization, Note, Kind, Birthday,"
            " JobTitle, FirstSort, LastSort, CreationDate, ModificationDate, StoreID,"
            " DisplayName, FirstSortSection, LastSortSection, ExternalUUID)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?, ?, ?)");
        const auto value = book.prepare(
            "INSERT INTO ABMultiValue (UID, record_id, property, identifier, label, value)"
            " VALUES (?, ?, ?, ?, ?, ?)");
        const auto entry =
            book.prepare("INSERT INTO ABMultiValueEntry (parent_id, key, value) VALUES (?, ?, ?)");
        const auto lastFour =
            book.prepare("INSERT INTO ABPhoneLastFour (multivalue_id, value) VALUES (?, ?)");
        const auto member = book.prepare(
            "INSERT INTO ABGroupMembers (group_id, member_type, member_id) VALUES (?, 0, ?)");
        const auto thumbnail = images.prepare(
            "INSERT INTO ABThumbnailImage (record_id, format, derived_from_format, data)"
            " VALUES (?, 0, 5, ?)");
        const auto fullSize = images.prepare(
            "INSERT INTO ABFullSizeImage (record_id, crop_x, crop_y, crop_width, data)"
            " VALUES (?, 0, 0, ?, ?)");

        // Runs on across all contacts, because it is the primary key of ABMultiValue. Phone digits
        // and address parts refer to it, so their rows must be written before the next increment.
        qint64 uid = 0;
        // A failed row in either database ends the loop. With 0 contacts the stores still get
        // their schema, labels and keys.
        for (int i = 0; i < writer.options().contacts && book.ok() && images.ok(); ++i) {
            const qint64 rowid = i + 1;
            const SamplePerson p = samplePerson(writer, i);
            // The stream depends on the seed and on i alone, so what is drawn here for a contact
            // stays the same when more contacts are asked for.
            SeededRandom random = writer.stream(ContactStream, quint64(i));
            const qint64 created = SampleWriter::macTime(random);
            // Ann Lee is displayed as "Ann Lee" but sorted as "LEE ANN", in section "L". An
            // organization uses its name for both.
            const QString display =
                p.isOrganization ? p.organization : p.first + QLatin1Char(' ') + p.last;
            const QString sortKey =
                p.isOrganization ? p.organization : p.last + QLatin1Char(' ') + p.first;
            const QVariant none;
            // The braces fix the order of the draws from left to right. A draw added or moved here
            // changes the later values of the same contact for a given seed. The birthday is a
            // date from macTime less 900000000 seconds, which falls between mid-1987 and mid-1990
            // and is therefore negative when counted from 2001; it is stored as text.
            person->row({rowid, p.isOrganization ? none : QVariant(p.first),
                         p.isOrganization ? none : QVariant(p.last),
                         p.isOrganization ? QVariant(p.organization) : none,
                         random.bounded(5) == 0 ? QVariant(samplePhrase(random)) : none,
                         p.isOrganization ? 1 : 0,
                         random.bounded(3) == 0
                             ? QVariant(QString::number(SampleWriter::macTime(random) - 900000000))
                             : none,
                         random.bounded(4) == 0 ? QVariant(QStringLiteral("Engineer")) : none,
                         sortKey.toUpper(), sortKey.toUpper(), created,
                         created + qint64(random.bounded(86400 * 30)), display,
                         sortKey.left(1).toUpper(), sortKey.left(1).toUpper(),
                         SampleWriter::uuid(random)});
            // Numbers the values within one contact across all properties: two phones and an email
            // get 0, 1 and 2.
            int identifier = 0;
            const Label phoneLabel =
                p.isOrganization ? Main : (random.bounded(2) ? Mobile : IPhone);
            value->row({++uid, rowid, PhoneProperty, identifier++, phoneLabel, p.phone});
            lastFour->row({uid, p.phoneE164.right(4)});
            if (random.bounded(3) == 0) {
                // A draw of 7 is padded to "+1 555 0107", so the last four characters are the
                // digits "0107" with no space among them.
                const QString second =
                    QStringLiteral("+1 555 01%1").arg(random.bounded(100), 2, 10, QLatin1Char('0'));
                value->row({++uid, rowid, PhoneProperty, identifier++,
                            random.bounded(2) ? Home : Custom, second});
                lastFour->row({uid, second.right(4)});
            }
            if (random.bounded(4) != 0)
                value->row({++uid, rowid, EmailProperty, identifier++,
                            p.isOrganization ? Work : Home, p.email});
            if (random.bounded(5) == 0)
                value->row({++uid, rowid, EmailProperty, identifier++, Other,
                            QStringLiteral("%1@work.example.org")
                                .arg(p.email.section(QLatin1Char('@'), 0, 0))});
            if (random.bounded(4) == 0) {
                // A postal address keeps its parts in ABMultiValueEntry.
                value->row({++uid, rowid, AddressProperty, identifier++, Home, QVariant()});
                // The parent row above has no value of its own; uid still holds its key here, and
                // the second number is the position in EntryKeys.
                entry->row(
                    {uid, 1, QStringLiteral("%1 Harbour Road").arg(1 + random.bounded(200))});
                entry->row({uid, 2, QStringLiteral("Springfield")});
                entry->row({uid, 3, QString::number(10000 + random.bounded(89999))});
                entry->row({uid, 4, QStringLiteral("United States")});
                entry->row({uid, 5, QStringLiteral("us")});
            }
            // Picks group 1 or 2, the ones the schema inserts.
            if (random.bounded(6) == 0)
                member->row({1 + int(random.bounded(2)), rowid});
            // A third of the contacts have a photo.
            if (i % 3 == 0) {
                // Seeded by i like the contact's own stream, so the photo does not depend on how
                // many optional values were drawn above.
                SeededRandom pixels = writer.stream(ImageStream, quint64(i));
                thumbnail->row({rowid, SampleMedia::jpeg(int(pixels.bounded(2048)), pixels)});
                // The picture is square and at least 64 pixels wide. Its side is also the crop
                // width, with the crop at 0, 0, so the crop spans the whole image.
                const int side = 64 + int(pixels.bounded(64));
                fullSize->row({rowid, side, SampleMedia::png(side, side, pixels)});
            }
        }
    }
    // No statement since the opening has been checked with a return, so the result of the whole
    // function rests on these two calls.
    if (!book.close() || !images.close())
        return writer.fail(book.ok() ? images.error() : book.error());
    return true;
}

} // namespace userdb
