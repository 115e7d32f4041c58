// The contacts reader against a fixture address book with every kind of
// value, generated devices, and the shared sample backup's address book.

#include "sql_fixture.h"
#include "test_files.h"
#include "tools/sample_device/sample_device.h"

#include "readers/contacts_reader.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace userdb;

namespace {

// Labels and entry keys are linked by row number and get their ROWIDs in insertion order: label 1
// is Mobile, 2 Home, 3 Boat, and keys 1 to 4 are Street, City, ZIP and Country. Reordering those
// inserts changes what the values mean. Property 3 holds phones, 4 e-mails, 5 addresses, 22 URLs.
// Value 4 is NULL because its parts sit in ABMultiValueEntry under parent_id 4, and value 7
// belongs to record 99, which has no person.
const char BookSchema[] = R"(
CREATE TABLE ABPerson (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, First TEXT, Last TEXT,
  Middle TEXT, Organization TEXT, Department TEXT, Note TEXT, Kind INTEGER, Birthday TEXT,
  JobTitle TEXT, Nickname TEXT, Prefix TEXT, Suffix TEXT, CreationDate INTEGER,
  ModificationDate INTEGER);
CREATE TABLE ABMultiValue (UID INTEGER PRIMARY KEY, record_id INTEGER, property INTEGER,
  identifier INTEGER, label INTEGER, value TEXT);
CREATE TABLE ABMultiValueLabel (value TEXT, UNIQUE(value));
CREATE TABLE ABMultiValueEntry (parent_id INTEGER, key INTEGER, value TEXT, UNIQUE(parent_id, key));
CREATE TABLE ABMultiValueEntryKey (value TEXT, UNIQUE(value));
INSERT INTO ABMultiValueLabel (value) VALUES ('_$!<Mobile>!$_'), ('_$!<Home>!$_'), ('Boat');
INSERT INTO ABMultiValueEntryKey (value) VALUES ('Street'), ('City'), ('ZIP'), ('Country');
INSERT INTO ABPerson VALUES (1, 'Ada', 'Lovelace', NULL, 'Engines, "Analytical" Ltd', NULL,
  'Line one
line two', 0, '-5839992000.0', 'Countess', NULL, NULL, NULL, 521418290, 521418350);
INSERT INTO ABPerson (ROWID, Organization, Kind) VALUES (2, 'Acme Corp', 1);
INSERT INTO ABPerson (ROWID, First) VALUES (3, 'Thumb');
INSERT INTO ABPerson (ROWID, First) VALUES (4, 'Junk');
INSERT INTO ABMultiValue VALUES (1, 1, 3, 0, 1, '+44 20 7946 0000');
INSERT INTO ABMultiValue VALUES (2, 1, 3, 1, 3, '07700 900123');
INSERT INTO ABMultiValue VALUES (3, 1, 4, 2, 2, 'ada@example.org');
INSERT INTO ABMultiValue VALUES (4, 1, 5, 3, 2, NULL);
INSERT INTO ABMultiValue VALUES (5, 1, 22, 4, NULL, 'https://example.org/ada');
INSERT INTO ABMultiValue VALUES (6, 2, 3, 0, NULL, '(555) 123-4567');
INSERT INTO ABMultiValue VALUES (7, 99, 3, 0, NULL, 'orphan');
INSERT INTO ABMultiValueEntry VALUES (4, 1, '12 St James''s Square'), (4, 2, 'London'),
  (4, 3, 'SW1Y 4JH'), (4, 4, 'United Kingdom');
)";

// Pictures live in a database of their own, tied to a person by record_id alone. A person can have
// one full-size image but several thumbnails, one for each format.
const char ImagesSchema[] = R"(
CREATE TABLE ABThumbnailImage (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, record_id INTEGER,
  format INTEGER, derived_from_format INTEGER, data BLOB, UNIQUE(record_id, format));
CREATE TABLE ABFullSizeImage (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, record_id INTEGER,
  crop_x INTEGER, crop_y INTEGER, crop_width INTEGER, data BLOB, UNIQUE(record_id));
)";

// The length is given because the fifth byte is zero: without it QByteArray would stop after four
// bytes. Six leading bytes and fourteen characters make 20.
const QByteArray Jpeg("\xff\xd8\xff\xe0\x00\x10JFIF full size", 20);
const QByteArray Png("\x89PNG\r\n\x1a\n thumbnail", 18);

QString sampleBackup()
{
    return fixture::realSample(QStringLiteral("encrypted-backup/ios-mini-backup"));
}

} // namespace

// Qt Test pairs a slot named x_data with x and calls x once for each row that x_data adds, so a
// new test needs its declarations here under matching names.
class tst_ContactsReader : public QObject
{
    Q_OBJECT

private slots:
    void everyKindOfValue();
    void generatedDevices_data();
    void generatedDevices();
    void sampleBackupWithWal();
    void failures();
    void addressKeys_data();
    void addressKeys();
    void numbersAsPeopleSaveThem_data();
    void numbersAsPeopleSaveThem();
    void namedContactBeforeNameless_data();
    void namedContactBeforeNameless();
    void regionFromInternationalNumbers();
};

// Writes both databases by hand, reads them and checks what their rows turn into. The folder is
// compared before and after the read, which must leave it as it was.
void tst_ContactsReader::everyKindOfValue()
{
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("AddressBook"))));
    {
        sqlfixture::Db book(dir.filePath(QStringLiteral("AddressBook/AddressBook.sqlitedb")));
        QVERIFY2(book.exec(QString::fromUtf8(BookSchema)), qPrintable(book.error()));
        sqlfixture::Db images(
            dir.filePath(QStringLiteral("AddressBook/AddressBookImages.sqlitedb")));
        QVERIFY(images.exec(QString::fromLatin1(ImagesSchema)));
        const QString thumb =
            QStringLiteral("INSERT INTO ABThumbnailImage (record_id, format, data)"
                           " VALUES (?, ?, ?)");
        // Contact 1 gets a full-size image as well as a thumbnail, to show that the full-size one
        // wins; contact 3 gets a thumbnail alone and has to fall back on it.
        QVERIFY(images.run(
            QStringLiteral("INSERT INTO ABFullSizeImage (record_id, data) VALUES (?, ?)"),
            {1, Jpeg}));
        QVERIFY(images.run(thumb, {1, 0, Png}));
        QVERIFY(images.run(thumb, {3, 0, Png}));
        // Contact 4 has two thumbnail rows and neither is a picture: one is bytes without a known
        // file signature, the other NULL. The second needs format 1, since (record_id, format) is
        // unique.
        QVERIFY(images.run(thumb, {4, 0, QByteArray("raw pixels, not a file")}));
        QVERIFY(images.run(thumb, {4, 1, QVariant()}));
    }
    const auto before = fixture::treeOf(dir.path());
    ContactsReader reader;
    QVERIFY2(reader.read(dir.path()), qPrintable(reader.errorString()));
    QCOMPARE(fixture::treeOf(dir.path()), before);

    const QVector<Contact> &contacts = reader.contacts();
    QCOMPARE(contacts.size(), 4);
    const Contact &ada = contacts.at(0);
    QCOMPARE(ada.displayName(), QStringLiteral("Ada Lovelace"));
    QCOMPARE(ada.organization, QStringLiteral("Engines, \"Analytical\" Ltd"));
    QCOMPARE(ada.jobTitle, QStringLiteral("Countess"));
    QCOMPARE(ada.note, QStringLiteral("Line one\nline two"));
    // The column is text and counts seconds from 2001-01-01 UTC. 5839992000 seconds are 67592.5
    // days, and 1815-12-10 began 67593 days before that start, so the value means noon on the
    // 10th.
    QCOMPARE(ada.birthday, QDate(1815, 12, 10));
    QCOMPARE(ada.created, QDateTime(QDate(2017, 7, 10), QTime(22, 24, 50), Qt::UTC));
    QCOMPARE(ada.phones.size(), 2);
    // Built-in labels are stored between marker characters and have to come out bare; a label the
    // user typed, such as Boat, has none and passes unchanged.
    QCOMPARE(ada.phones.at(0).label, QStringLiteral("Mobile"));
    QCOMPARE(ada.phones.at(1).label, QStringLiteral("Boat"));
    QCOMPARE(ada.phones.at(1).value, QStringLiteral("07700 900123"));
    QCOMPARE(ada.emails.size(), 1);
    QCOMPARE(ada.emails.at(0).label, QStringLiteral("Home"));
    QCOMPARE(ada.urls.size(), 1);
    QVERIFY(ada.urls.at(0).label.isEmpty());
    // The address row itself has no value. Its four lines come from the entries, each placed by
    // its key: key 3 is ZIP and ends in postalCode.
    QCOMPARE(ada.addresses.size(), 1);
    QCOMPARE(ada.addresses.at(0).street, QStringLiteral("12 St James's Square"));
    QCOMPARE(ada.addresses.at(0).city, QStringLiteral("London"));
    QCOMPARE(ada.addresses.at(0).postalCode, QStringLiteral("SW1Y 4JH"));
    QCOMPARE(ada.addresses.at(0).country, QStringLiteral("United Kingdom"));
    QCOMPARE(ada.photo, Jpeg);
    QCOMPARE(ada.photoMimeType, QStringLiteral("image/jpeg"));

    QVERIFY(contacts.at(1).isOrganization);
    QCOMPARE(contacts.at(1).displayName(), QStringLiteral("Acme Corp"));
    QCOMPARE(contacts.at(2).photo, Png);
    QCOMPARE(contacts.at(2).photoMimeType, QStringLiteral("image/png"));
    QVERIFY2(contacts.at(3).photo.isEmpty(), "raw pixels and NULL are no picture");
}

void tst_ContactsReader::generatedDevices_data()
{
    QTest::addColumn<QString>("version");
    QTest::newRow("iOS 9") << QStringLiteral("9.3.5");
    QTest::newRow("iOS 17") << QStringLiteral("17.5");
}

// The expected numbers come from SQL run on the same generated files, not from constants, so the
// generator can change its data without breaking the test.
void tst_ContactsReader::generatedDevices()
{
    QFETCH(QString, version);
    QTemporaryDir dir;
    const QString library =
        sqlfixture::generatedLibrary(dir.filePath(QStringLiteral("image")), version, 30, 0, 0, 0);
    ContactsReader reader;
    QVERIFY2(reader.read(library), qPrintable(reader.errorString()));

    sqlfixture::Db book(library + QLatin1String("/AddressBook/AddressBook.sqlitedb"), true);
    sqlfixture::Db images(library + QLatin1String("/AddressBook/AddressBookImages.sqlitedb"), true);
    qint64 phones = 0, emails = 0, addresses = 0, photos = 0;
    for (const Contact &c : reader.contacts()) {
        phones += c.phones.size();
        emails += c.emails.size();
        addresses += c.addresses.size();
        photos += c.photo.isEmpty() ? 0 : 1;
        QVERIFY(!c.displayName().isEmpty());
    }
    QCOMPARE(qint64(reader.contacts().size()),
             book.count(QStringLiteral("SELECT count(*) FROM ABPerson")));
    // Values whose record_id has no person are left out here as well, because the reader has no
    // contact to hang them on. %1 is filled with 3, 4 and 5 for phones, e-mails and addresses.
    const QString byProperty = QStringLiteral("SELECT count(*) FROM ABMultiValue WHERE property = "
                                              "%1 AND record_id IN (SELECT ROWID FROM ABPerson)");
    QCOMPARE(phones, book.count(byProperty.arg(3)));
    QCOMPARE(emails, book.count(byProperty.arg(4)));
    QCOMPARE(addresses, book.count(byProperty.arg(5)));
    // Counts people, not images: UNION ALL puts both tables together, and DISTINCT makes a person
    // with a full-size image and a thumbnail count once. Data without the leading bytes of a JPEG
    // or PNG is no picture and is not counted. SQLite's hex() writes capital letters, so the
    // constants must too.
    QCOMPARE(
        photos,
        images.count(QStringLiteral("SELECT count(DISTINCT record_id) FROM (SELECT record_id,"
                                    " data FROM ABFullSizeImage UNION ALL SELECT record_id,"
                                    " data FROM ABThumbnailImage) WHERE hex(substr(data, 1, 3))"
                                    " = 'FFD8FF' OR hex(substr(data, 1, 4)) = '89504E47'")));
}

// Takes the address book out of a real backup twice. The copies in dir go to the reader; those in
// merged are opened by plain SQLite, which may fold the -wal into the database and so must not
// touch the files the reader is judged on.
void tst_ContactsReader::sampleBackupWithWal()
{
    const QDir backup(sampleBackup());
    const QStringList devices = backup.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    if (!backup.exists() || devices.isEmpty())
        QSKIP("the shared real samples are not beside the project");
    const QDir device(backup.filePath(devices.first()));
    // Backup files are named by the hash of their domain and path.
    const struct
    {
        const char *id;
        const char *name;
    } files[] = {
        {"31bb7ba8914766d4ba40d6dfb6113c8b614be442", "AddressBook.sqlitedb"},
        {"a9aaf31e300bbb71f1602c65e27a29a6c85f98f8", "AddressBook.sqlitedb-wal"},
        {"cd6702cea29fe89cf280a76794405adb17f9a0ee", "AddressBookImages.sqlitedb"},
    };
    QTemporaryDir dir;
    QTemporaryDir merged;
    for (const auto &f : files) {
        // A backup spreads its files over subfolders named by the first two characters of the
        // hash, so the file 31bb... is found in the folder 31.
        const QString from = device.filePath(QString::fromLatin1(f.id).left(2) + QLatin1Char('/')
                                             + QLatin1String(f.id));
        if (!QFileInfo(from).isFile())
            QSKIP("the sample backup lacks an address-book file");
        // The files land directly in dir, without an AddressBook folder, so the reader is also
        // seen to find the store at the top of the folder it is given.
        QVERIFY(QFile::copy(from, dir.filePath(QLatin1String(f.name))));
        QVERIFY(QFile::copy(from, merged.filePath(QLatin1String(f.name))));
        // QFile::copy takes the permissions of the source along. From a read-only sample SQLite
        // would get a copy it cannot open for writing, so the owner's rights are set here.
        QFile::setPermissions(merged.filePath(QLatin1String(f.name)),
                              QFile::ReadOwner | QFile::WriteOwner);
    }
    const auto before = fixture::treeOf(dir.path());
    ContactsReader reader;
    QVERIFY2(reader.read(dir.path()), qPrintable(reader.errorString()));
    QCOMPARE(fixture::treeOf(dir.path()), before);
    // Opened read-write, plain SQLite takes the -wal in.
    sqlfixture::Db book(merged.filePath(QStringLiteral("AddressBook.sqlitedb")));
    QCOMPARE(qint64(reader.contacts().size()),
             book.count(QStringLiteral("SELECT count(*) FROM ABPerson")));
    qint64 values = 0;
    for (const Contact &c : reader.contacts())
        values += c.phones.size() + c.emails.size();
    QCOMPARE(values,
             book.count(QStringLiteral("SELECT count(*) FROM ABMultiValue WHERE property IN (3, 4)"
                                       " AND record_id IN (SELECT ROWID FROM ABPerson)")));
}

// One reader goes through two failures in a row. The empty folder must give an error that names
// the file looked for; then the file exists, but 8192 bytes of 0x5a do not begin with SQLite's
// header text, and no contacts may remain.
void tst_ContactsReader::failures()
{
    QTemporaryDir dir;
    ContactsReader reader;
    QVERIFY(!reader.read(dir.path()));
    QVERIFY(reader.errorString().contains(QLatin1String("AddressBook.sqlitedb")));
    QFile junk(dir.filePath(QStringLiteral("AddressBook.sqlitedb")));
    QVERIFY(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(8192, '\x5a'));
    junk.close();
    QVERIFY(!reader.read(dir.path()));
    QVERIFY(reader.contacts().isEmpty());
}

// A row gives two writings and whether their keys must be equal. Keys are compared with each other
// and not with a fixed string, so their form is free to change.
void tst_ContactsReader::addressKeys_data()
{
    QTest::addColumn<QString>("contact");
    QTest::addColumn<QString>("handle");
    QTest::addColumn<bool>("same");
    QTest::newRow("formatted and E.164") << "+1 (555) 010-2030"
                                         << "+15550102030" << true;
    // The writings differ in front, 0 against +44, and share the ten digits 7966123456, so a key
    // made of the whole digit string would fail here.
    QTest::newRow("national and international") << "07966 123456"
                                                << "+447966123456" << true;
    QTest::newRow("e-mail in any case") << " Ada@Example.ORG "
                                        << "ada@example.org" << true;
    QTest::newRow("short code") << "*123"
                                << "123" << true;
    QTest::newRow("other number") << "+1 555 010 2031"
                                  << "+15550102030" << false;
    QTest::newRow("number and address") << "5550102030"
                                        << "5550102030@example.org" << false;
    QTest::newRow("nothing to match") << ""
                                      << "" << true;
}

void tst_ContactsReader::addressKeys()
{
    QFETCH(QString, contact);
    QFETCH(QString, handle);
    QFETCH(bool, same);
    QCOMPARE(contactAddressKey(contact) == contactAddressKey(handle), same);
}

namespace {

Contact person(const QString &first, const QStringList &phones,
               const QStringList &emails = QStringList())
{
    Contact c;
    c.firstName = first;
    for (const QString &p : phones)
        c.phones.append({QStringLiteral("Mobile"), p});
    for (const QString &e : emails)
        c.emails.append({QStringLiteral("Home"), e});
    return c;
}

} // namespace

void tst_ContactsReader::numbersAsPeopleSaveThem_data()
{
    QTest::addColumn<QString>("saved");
    QTest::addColumn<QString>("handle");
    QTest::addColumn<QString>("region");
    QTest::addColumn<bool>("same");
    // Rows whose answer only national-number rules give.
    QTest::addColumn<bool>("needsLibrary");
    QTest::newRow("French mobile, national with leading zero") << "06 12 34 56 78"
                                                               << "+33612345678"
                                                               << "FR" << true << false;
    QTest::newRow("French mobile with dashes") << "06-12-34-56-78"
                                               << "+33 6 12 34 56 78"
                                               << "FR" << true << false;
    // No region is given, and nothing in the two contacts points to France, so the digits
    // themselves have to do.
    QTest::newRow("French mobile with dots, region unknown") << "06.12.34.56.78"
                                                             << "+33612345678"
                                                             << "" << true << false;
    QTest::newRow("Malagasy mobile, national") << "034 12 345 67"
                                               << "+261341234567"
                                               << "MG" << true << false;
    QTest::newRow("Malagasy mobile, with country code and spaces") << "+261 34 12 345 67"
                                                                   << "+261341234567"
                                                                   << "MG" << true << false;
    QTest::newRow("00 prefix") << "0033 6 12 34 56 78"
                               << "+33612345678"
                               << "FR" << true << false;
    // Dialling rules for the US know 011 as the international prefix, not 00, so reading this
    // number strictly by its region would miss it. The 00 has to count as a plus all the same.
    QTest::newRow("00 prefix where the dialling prefix is 011") << "0033 6 12 34 56 78"
                                                                << "+33612345678"
                                                                << "US" << true << false;
    QTest::newRow("British mobile, national") << "07966 123456"
                                              << "+447966123456"
                                              << "GB" << true << false;
    QTest::newRow("North American, formatted") << "+1 (555) 010-2030"
                                               << "+15550102030"
                                               << "US" << true << false;
    QTest::newRow("North American, without country code") << "(212) 555-0123"
                                                          << "+12125550123"
                                                          << "US" << true << false;
    QTest::newRow("handle written nationally too") << "+33 6 12 34 56 78"
                                                   << "0612345678"
                                                   << "FR" << true << false;
    QTest::newRow("e-mail in any case") << " Ada@Example.ORG "
                                        << "ada@example.org"
                                        << "" << true << false;
    QTest::newRow("short code") << "*123"
                                << "123"
                                << "FR" << true << false;
    QTest::newRow("another number") << "06 12 34 56 79"
                                    << "+33612345678"
                                    << "FR" << false << false;
    // 0612345678 in France is +33612345678, yet it shares its last nine digits 612345678 with the
    // Malagasy handle. Comparing last digits would call them the same, so the row runs only where
    // national rules are at hand.
    QTest::newRow("same digits in another country") << "06 12 34 56 78"
                                                    << "+261612345678"
                                                    << "FR" << false << true;
    QTest::newRow("number and address") << "5550102030"
                                        << "5550102030@example.org"
                                        << "US" << false << false;
}

void tst_ContactsReader::numbersAsPeopleSaveThem()
{
    QFETCH(QString, saved);
    QFETCH(QString, handle);
    QFETCH(QString, region);
    QFETCH(bool, same);
    QFETCH(bool, needsLibrary);
    if (needsLibrary && !ContactMatcher::understandsNationalNumbers())
        QSKIP("this build compares last digits only (no libphonenumber)");
    const Contact c = saved.contains(QLatin1Char('@')) ? person(QStringLiteral("Ada"), {}, {saved})
                                                       : person(QStringLiteral("Ada"), {saved});
    // The unrelated contact stands first, so a right answer is index 1 and cannot be confused with
    // a default of 0.
    const ContactMatcher matcher(
        {person(QStringLiteral("Other"), {QStringLiteral("+4930123456")}), c}, region);
    QCOMPARE(matcher.indexOf(handle), same ? 1 : -1);
    QCOMPARE(matcher.nameOf(handle), same ? QStringLiteral("Ada") : QString());
}

void tst_ContactsReader::namedContactBeforeNameless_data()
{
    QTest::addColumn<bool>("namelessFirst");
    QTest::addColumn<QString>("handle");
    QTest::newRow("nameless row first, same writing") << true << "+33612345678";
    QTest::newRow("nameless row first, national writing") << true << "06 12 34 56 78";
    QTest::newRow("named row first") << false << "+33612345678";
}

void tst_ContactsReader::namedContactBeforeNameless()
{
    QFETCH(bool, namelessFirst);
    QFETCH(QString, handle);
    // Both contacts hold the same number, the nameless one in international and the named one in
    // national writing. In the first row the handle matches the nameless contact digit for digit,
    // and still the named one has to win.
    Contact nameless = person(QString(), {QStringLiteral("+33 6 12 34 56 78")});
    const Contact named = person(QStringLiteral("Ada"), {QStringLiteral("06 12 34 56 78")});
    QVERIFY2(!nameless.displayName().isEmpty(), "a nameless contact still shows its number");
    const QVector<Contact> contacts =
        namelessFirst ? QVector<Contact> {nameless, named} : QVector<Contact> {named, nameless};
    const ContactMatcher matcher(contacts, QStringLiteral("FR"));
    QCOMPARE(matcher.indexOf(handle), namelessFirst ? 1 : 0);
    QCOMPARE(matcher.nameOf(handle), QStringLiteral("Ada"));

    const ContactMatcher onlyNameless({nameless}, QStringLiteral("FR"));
    // Alone, the nameless contact is found by index while nameOf() gives nothing, so a caller must
    // be ready for a valid index together with an empty name.
    QCOMPARE(onlyNameless.indexOf(handle), 0);
    QVERIFY2(onlyNameless.nameOf(handle).isEmpty(), "a number is not a name");
}

// Two numbers begin with +261 and one with +33, so the guess is MG. The short code and the
// national number carry no country code and have no say in it.
void tst_ContactsReader::regionFromInternationalNumbers()
{
    const QVector<Contact> contacts = {
        person(QStringLiteral("A"), {QStringLiteral("+261 34 12 345 67")}),
        person(QStringLiteral("B"), {QStringLiteral("+261 33 11 222 33"), QStringLiteral("*111")}),
        person(QStringLiteral("C"), {QStringLiteral("+33 6 12 34 56 78")}),
        person(QStringLiteral("D"), {QStringLiteral("034 98 765 43")}),
    };
    // A region that is passed in beats the guess, which would be MG here, and is put in capitals.
    QCOMPARE(ContactMatcher(contacts, QStringLiteral("fr")).region(), QStringLiteral("FR"));
    const ContactMatcher guessed(contacts);
    if (!ContactMatcher::understandsNationalNumbers()) {
        QVERIFY(guessed.region().isEmpty());
        QSKIP("this build compares last digits only (no libphonenumber)");
    }
    QCOMPARE(guessed.region(), QStringLiteral("MG"));
    // With MG as the region, 034 98 765 43 loses its 0 and becomes +261349876543, so the guess is
    // seen to work on a number that gave no hint itself.
    QCOMPARE(guessed.nameOf(QStringLiteral("+261349876543")), QStringLiteral("D"));
}

// Runs without a graphical application, so no display is needed. The moc output is included after
// it because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(tst_ContactsReader)
#include "tst_contacts_reader.moc"
