/*
 * Builds sample device images in temporary folders and checks what ends up on disk: the SQLite
 * stores, the attachment files, the filler and device.json. Most tests fill a SampleDeviceOptions,
 * have the fixture write an image, then read the stores through query() and compare the rows with
 * the options or with the files found. The tests of the command-line tool run it as a process and
 * judge its exit code and the image it leaves. Tests share no state, since each works in its own
 * QTemporaryDir. Where images are compared byte for byte, that happens before a database is
 * opened, because reading can alter its side files.
 */
#include "sample_device_fixture.h"

#include "export/heic_p.h"

#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <sqlite3.h>

using fixture::RegisteredDevice;

// Qt Test runs the private slots in the order they are declared, and a slot ending in _data fills
// the table for the test of the same name, which then runs once per row. A new test must be
// declared here or it does not run.
class tst_SampleDevice : public QObject
{
    Q_OBJECT

private slots:
    void databasesOpenInTheSqliteShell();
    void attachmentQueryListsExactlyTheAttachmentFiles_data();
    void attachmentQueryListsExactlyTheAttachmentFiles();
    void layoutFollowsTheVersion_data();
    void layoutFollowsTheVersion();
    void schemaMatchesARealStore();
    void databasesHoldWhatWasAskedFor();
    void sameSeedSameBytes();
    void reactionsNameAMessageOfTheirChat_data();
    void reactionsNameAMessageOfTheirChat();
    void heicAttachmentsArePictures_data();
    void heicAttachmentsArePictures();
    void fillerComesToTheAskedSize();
    void passwordIsStoredAsSaltedHashOnly();
    void refusedOptionsAndFolders_data();
    void refusedOptionsAndFolders();
    void changeKeepsTheStoresValid_data();
    void changeKeepsTheStoresValid();
    void toolWritesAnImage();
    void toolReadsThePasswordFromStdin();
    void toolMakesASlowDeviceWithItsKeyRounds();
    void toolRejectsBadArguments_data();
    void toolRejectsBadArguments();

private:
    // These two are under plain private, not private slots, so Qt Test does not take them for
    // tests.
    static QStringList query(const QString &db, const char *sql);
    static QString toolPath();
};

// The inner joins drop an attachment without a message and repeat one joined to two messages, so
// comparing the row count with the number asked for also checks the join table. The file name is
// column 2 counting from 0, which the callers rely on when they split a row. Ordering by
// attachment rowid puts rows added later at the end.
static const char AttachmentQuery[] =
    "select m.rowid, a.rowid, a.filename, a.mime_type from attachment as a inner join "
    "message_attachment_join as maj on a.rowid = maj.attachment_id inner join message as m on "
    "m.rowid = maj.message_id order by a.rowid";

// Rows of sql on db, columns joined with "|", read with SQLite itself.
QStringList tst_SampleDevice::query(const QString &db, const char *sql)
{
    // Failures come back as a single row of text in angle brackets rather than as an empty list. A
    // comparison with expected rows then fails and shows the reason in its output. Callers that
    // turn the row into a number get 0 from such a text.
    QStringList rows;
    sqlite3 *handle = nullptr;
    // Opening read-only keeps the check from changing the image under test. A store in
    // write-ahead-log mode is still read together with its log, so rows not yet in the main file
    // are counted.
    const QByteArray uri = "file:" + QFile::encodeName(db) + "?mode=ro";
    if (sqlite3_open_v2(uri.constData(), &handle, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr)
        != SQLITE_OK) {
        // SQLite normally hands back a handle even when opening fails, and it has to be closed all
        // the same.
        sqlite3_close(handle);
        return {QStringLiteral("<cannot open>")};
    }
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(handle, sql, -1, &st, nullptr) != SQLITE_OK) {
        sqlite3_close(handle);
        return {QStringLiteral("<cannot prepare: ") + QString::fromUtf8(sqlite3_errmsg(handle))};
    }
    while (sqlite3_step(st) == SQLITE_ROW) {
        QStringList columns;
        for (int c = 0; c < sqlite3_column_count(st); ++c) {
            const auto *text = sqlite3_column_text(st, c);
            // SQL NULL gives a null pointer here and becomes the word NULL, which keeps it apart
            // from an empty string. The attachment test looks for that word to find rows without a
            // file name.
            columns.append(text ? QString::fromUtf8(reinterpret_cast<const char *>(text))
                                : QStringLiteral("NULL"));
        }
        rows.append(columns.join(QLatin1Char('|')));
    }
    // The statement has to go first: sqlite3_close refuses to close a connection that still has an
    // unfinalized statement.
    sqlite3_finalize(st);
    sqlite3_close(handle);
    return rows;
}

// The path is compiled in through a macro. Without the macro the result is an empty string, which
// the tool tests take as the signal to skip themselves.
QString tst_SampleDevice::toolPath()
{
#ifdef USERDB_MAKE_DEVICE_TOOL
    return QStringLiteral(USERDB_MAKE_DEVICE_TOOL);
#else
    return QString();
#endif
}

// Uses the sqlite3 program instead of the linked library, so the stores are also read by a
// separate build of SQLite.
void tst_SampleDevice::databasesOpenInTheSqliteShell()
{
    const QString shell = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (shell.isEmpty())
        QSKIP("no sqlite3 shell on this machine");
    QTemporaryDir tmp;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")));
    const QString library = image + QStringLiteral("/root/var/mobile/Library/");
    // Paths are relative to the Library folder of the image. These four stores are expected
    // whatever options the default image is made with here.
    for (const char *db : {"SMS/sms.db", "AddressBook/AddressBook.sqlitedb",
                           "AddressBook/AddressBookImages.sqlitedb", "Notes/notes.sqlite"}) {
        QProcess process;
        process.start(
            shell,
            {QStringLiteral("-readonly"), library + QLatin1String(db),
             QStringLiteral("PRAGMA integrity_check; SELECT count(*) > 0 FROM sqlite_master;")});
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 0);
        // The shell prints one line per statement: "ok" from the integrity check, then 1 because
        // the comparison count(*) > 0 is true. A database that is sound but has no tables would
        // print 0 and fail.
        QCOMPARE(process.readAllStandardOutput(), QByteArray("ok\n1\n"));
    }
}

void tst_SampleDevice::changeKeepsTheStoresValid_data()
{
    // The second column is the number of attachments to add, not the number the image starts with.
    // The last row adds none, so the loop over new files has nothing to visit and only the counts
    // are checked.
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("attachments");
    QTest::newRow("iOS 17") << "17.5.1" << 4;
    QTest::newRow("iOS 10: no original guid, dates in seconds") << "10.3.3" << 3;
    QTest::newRow("iOS 8: the legacy notes store alone") << "8.4.1" << 2;
    QTest::newRow("messages without attachments") << "17.5.1" << 0;
}

// A changed image is a device after some use: more messages, each new
// attachment row naming a file that is there, a contact renamed, a note
// fewer, every store still a sound database with its log.
void tst_SampleDevice::changeKeepsTheStoresValid()
{
    QFETCH(QString, version);
    QFETCH(int, attachments);
    QTemporaryDir tmp;
    userdb::SampleDeviceOptions options = fixture::tinyDevice();
    options.productVersion = version;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")), options);
    const QString library = image + QStringLiteral("/root/var/mobile/Library/");
    const QString sms = library + QStringLiteral("SMS/sms.db");
    const QString book = library + QStringLiteral("AddressBook/AddressBook.sqlitedb");
    const QString notes = library + QStringLiteral("Notes/notes.sqlite");
    // These baselines have to be read before the change, as the image is altered in place and the
    // old counts and names cannot be recovered afterwards.
    const QStringList messagesBefore = query(sms, "select count(*) from message");
    const QStringList attachmentsBefore = query(sms, AttachmentQuery);
    const QStringList people = query(book, "select First from ABPerson order by ROWID");
    const QStringList notesBefore = query(notes, "select count(*) from ZNOTE");

    userdb::SampleChangeOptions change;
    // Five new messages, and every new attachment file exactly 3000 bytes long. Both numbers are
    // expected again below, so change them together.
    change.messages = 5;
    change.attachments = attachments;
    change.attachmentBytes = 3000;
    QString error;
    QVERIFY2(userdb::changeSampleDevice(image, change, &error), qPrintable(error));

    for (const QString &db : {sms, book, notes})
        QCOMPARE(query(db, "PRAGMA integrity_check"), QStringList {QStringLiteral("ok")});
    // A read-only connection does not fold the log into the main file when it closes, so the
    // queries above leave the -wal file where it is.
    QVERIFY(QFileInfo::exists(sms + QStringLiteral("-wal")));
    // If both queries failed, their texts would both convert to 0, and 0 is not 0 + 5, so the
    // comparison would still fail.
    QCOMPARE(query(sms, "select count(*) from message").value(0).toInt(),
             messagesBefore.value(0).toInt() + 5);
    // Each new message sits in a conversation.
    QCOMPARE(query(sms,
                   "select count(*) from message where ROWID not in (select message_id "
                   "from chat_message_join)"),
             QStringList {QStringLiteral("0")});
    // Asks for the same rows in the same order as attachmentsBefore, so the old rows come first
    // and the new ones follow.
    const QStringList rows = query(sms, AttachmentQuery);
    QCOMPARE(rows.size(), attachmentsBefore.size() + attachments);
    // Starts at the old count to visit the new rows alone. The size check above makes sure that
    // exactly the asked number of rows lies beyond it.
    for (int i = attachmentsBefore.size(); i < rows.size(); ++i) {
        // A row reads "rowid|rowid|filename|mime_type", so section 2 is the file name. This works
        // as long as no name contains the "|" separator.
        const QString filename = rows.at(i).section(QLatin1Char('|'), 2, 2);
        QVERIFY2(filename.startsWith(QLatin1String("~/Library/SMS/Attachments/")),
                 qPrintable(filename));
        // mid(1) drops the "~", which stands for /var/mobile on the device.
        // "~/Library/SMS/Attachments/x" becomes
        // "<image>/root/var/mobile/Library/SMS/Attachments/x".
        const QFileInfo file(image + QStringLiteral("/root/var/mobile") + filename.mid(1));
        QVERIFY2(file.isFile(), qPrintable(file.filePath()));
        QCOMPARE(file.size(), qint64(3000));
    }
    const QStringList renamed = query(book, "select First from ABPerson order by ROWID");
    // Has to come before the loop: with equal sizes, the index taken from the old list is valid in
    // the new one too.
    QCOMPARE(renamed.size(), people.size());
    // Both lists are ordered by ROWID, so the same index means the same person. Exactly one
    // difference is wanted: 0 would mean nobody was renamed, 2 that the change touched more than
    // it should.
    int differing = 0;
    for (int i = 0; i < people.size(); ++i)
        differing += renamed.at(i) != people.at(i) ? 1 : 0;
    QCOMPARE(differing, 1);
    // The change options name no number of notes; one note fewer is part of every change.
    QCOMPARE(query(notes, "select count(*) from ZNOTE").value(0).toInt(),
             notesBefore.value(0).toInt() - 1);
    // This store is optional. The layout test expects it for iOS 10 and later and not for 8.4.1,
    // hence the check for its presence before it is opened.
    const QString store = image
        + QStringLiteral("/root/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes/"
                         "NoteStore.sqlite");
    if (QFileInfo::exists(store))
        QCOMPARE(query(store, "PRAGMA integrity_check"), QStringList {QStringLiteral("ok")});

    // A path that does not exist must be refused with a message, not turned into a new image.
    QVERIFY(!userdb::changeSampleDevice(tmp.filePath(QStringLiteral("nothing")), change, &error));
    QVERIFY2(error.contains(QLatin1String("not a device image")), qPrintable(error));
}

void tst_SampleDevice::attachmentQueryListsExactlyTheAttachmentFiles_data()
{
    // The counts are chosen around the rules checked below: 70 attachments are enough for nameless
    // rows, 0 and 100 percent are the ends of the missing share, and 9.3.5 lies below the version
    // from which stickers are expected.
    QTest::addColumn<int>("messages");
    QTest::addColumn<int>("attachments");
    QTest::addColumn<int>("missingPercent");
    QTest::addColumn<QString>("version");
    QTest::newRow("fewer attachments than messages") << 40 << 12 << 0 << "17.5.1";
    QTest::newRow("more attachments than messages") << 5 << 17 << 0 << "17.5.1";
    QTest::newRow("no attachments") << 10 << 0 << 0 << "17.5.1";
    QTest::newRow("rows without a file name") << 40 << 70 << 0 << "12.5.7";
    QTest::newRow("a fifth not on the device") << 40 << 30 << 20 << "17.5.1";
    QTest::newRow("every one elsewhere") << 10 << 6 << 100 << "17.5.1";
    QTest::newRow("no stickers before iOS 10") << 40 << 12 << 0 << "9.3.5";
}

void tst_SampleDevice::attachmentQueryListsExactlyTheAttachmentFiles()
{
    QFETCH(int, messages);
    QFETCH(int, attachments);
    QFETCH(int, missingPercent);
    QFETCH(QString, version);
    QTemporaryDir tmp;
    // The four values of the row replace those of the small device; everything else keeps the
    // fixture's setting.
    userdb::SampleDeviceOptions options = fixture::smallDevice();
    options.messages = messages;
    options.attachments = attachments;
    options.missingAttachmentsPercent = missingPercent;
    options.productVersion = version;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")), options);

    // The receiver's key: what follows the last "/Library/SMS/", lower-cased.
    const QString marker = QStringLiteral("/Library/SMS/");
    QStringList listed;
    int homeForm = 0, absoluteForm = 0, noName = 0, stickers = 0;
    const QStringList rows =
        query(image + QStringLiteral("/root/var/mobile/Library/SMS/sms.db"), AttachmentQuery);
    // Holds whatever the missing share is: an attachment whose file is not on the device keeps its
    // row.
    QCOMPARE(rows.size(), attachments);
    for (const QString &row : rows) {
        const QString filename = row.section(QLatin1Char('|'), 2, 2);
        if (filename == QLatin1String("NULL")) {
            // A nameless row counts as an attachment but can match no file, so it is left out of
            // the listed names.
            ++noName;
            continue;
        }
        QVERIFY2(filename.contains(marker), qPrintable(row));
        // The two forms exclude each other, as one starts with "~" and the other with "/var".
        // Stickers are counted on top of this, since a sticker's path has one of the two forms as
        // well.
        homeForm += filename.startsWith(QLatin1String("~/Library/SMS/")) ? 1 : 0;
        absoluteForm += filename.startsWith(QLatin1String("/var/mobile/Library/SMS/")) ? 1 : 0;
        stickers += filename.contains(QLatin1String("/Library/SMS/StickerCache/")) ? 1 : 0;
        // "~/Library/SMS/Attachments/ab/IMG.JPG" becomes "attachments/ab/img.jpg". Home and
        // absolute forms of the same file therefore give the same key.
        listed.append(filename.mid(filename.lastIndexOf(marker) + marker.size()).toLower());
    }
    // A name that contains the marker but starts in some third way is in none of the counters and
    // makes this sum fall short.
    QCOMPARE(homeForm + absoluteForm + noName, attachments);
    // Integer division: 70 attachments give 2 nameless rows, while 30 or 40 percent of that number
    // would give none, as 33 is the first count with one.
    QCOMPARE(noName, attachments / 33);
    // The major version is the text before the first dot, so "9.3.5" gives 9 and expects no
    // stickers. The counter works on rows, which is why the case with every file missing still
    // expects stickers with its 6 attachments.
    QCOMPARE(stickers > 0,
             version.section(QLatin1Char('.'), 0, 0).toInt() >= 10 && attachments > 4);
    // Both path forms are only demanded when there are at least 4 attachments and none is missing.
    if (attachments >= 4 && missingPercent == 0) {
        QVERIFY(homeForm > 0);
        QVERIFY(absoluteForm > 0);
    }
    // The set folds equal keys into one, so a smaller size means that two rows would reach the
    // receiver under the same key.
    QCOMPARE(QSet<QString>(listed.begin(), listed.end()).size(), listed.size());

    // The files on the device are the listed ones but the chosen share.
    QStringList present;
    const QString smsDir = QStringLiteral("/var/mobile/Library/SMS/");
    // The keys are paths as seen on the device, starting with /var/mobile. Only the two attachment
    // folders count, which leaves out sms.db and its side files in the same folder.
    for (const QString &path : fixture::deviceFiles(image, smsDir).keys()) {
        const QString rest = path.mid(smsDir.size());
        if (rest.startsWith(QLatin1String("Attachments/"))
            || rest.startsWith(QLatin1String("StickerCache/")))
            present.append(rest.toLower());
    }
    // The share is taken of the named rows and rounded down: 30 names at 20 percent lose 30 * 20 /
    // 100 = 6, leaving 24. At 100 percent nothing is left.
    QCOMPARE(present.size(), listed.size() - listed.size() * missingPercent / 100);
    // Checked from file to row only, because with a missing share some rows rightly name a file
    // that is not there.
    for (const QString &file : present)
        QVERIFY2(listed.contains(file), qPrintable(file));
}

void tst_SampleDevice::layoutFollowsTheVersion_data()
{
    // The enum travels through the table as an int and is cast back in the test, so the column
    // needs no registered metatype.
    const int OfTheVersion = int(userdb::SampleDeviceOptions::NotesStores::OfTheVersion);
    QTest::addColumn<QString>("version");
    QTest::addColumn<int>("notesStores"); // a SampleDeviceOptions::NotesStores
    QTest::addColumn<bool>("noteStore");
    QTest::addColumn<bool>("legacyStore");
    QTest::addColumn<bool>("nanoseconds");
    // Columns that must and must not be in sms.db, as "table.column".
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");

    // The absent columns matter as much as the present ones: they show that an old version does
    // not get columns of a newer one.
    QTest::newRow("iOS 8") << "8.4.1" << OfTheVersion << false << true << false
                           << QStringList {"message.date", "attachment.filename"}
                           << QStringList {"message.is_expirable", "attachment.is_sticker",
                                           "chat_message_join.message_date",
                                           "attachment.sr_ck_record_id"};
    // Has both notes stores but still counts message dates in seconds. The iOS 11 row below is the
    // first in this table to expect nanoseconds.
    QTest::newRow("iOS 10") << "10.3.4" << OfTheVersion << true << true << false
                            << QStringList {"message.associated_message_guid",
                                            "attachment.is_sticker"}
                            << QStringList {"message.ck_record_id", "attachment.original_guid"};
    QTest::newRow("iOS 11") << "11.4.1" << OfTheVersion << true << true << true
                            << QStringList {"attachment.sr_ck_record_id",
                                            "chat_message_join.message_date"}
                            << QStringList {"message.reply_to_guid"};
    QTest::newRow("iOS 16") << "16.7.8" << OfTheVersion << true << true << true
                            << QStringList {"message.date_edited", "message.thread_originator_guid",
                                            "chat_recoverable_message_join.delete_date"}
                            << QStringList {"attachment.is_commsafety_sensitive"};
    QTest::newRow("iOS 17") << "17.5.1" << OfTheVersion << true << true << true
                            << QStringList {"attachment.is_commsafety_sensitive",
                                            "recoverable_message_part.part_text"}
                            << QStringList {};
    // The last two rows override the choice of notes stores. The expected sms.db columns still
    // follow the version alone.
    QTest::newRow("iOS 9.3, the legacy notes store alone")
        << "9.3.5" << int(userdb::SampleDeviceOptions::NotesStores::LegacyOnly) << false << true
        << false << QStringList {"message.is_expirable"} << QStringList {"attachment.is_sticker"};
    QTest::newRow("no notes at all")
        << "17.5.1" << int(userdb::SampleDeviceOptions::NotesStores::None) << false << false << true
        << QStringList {"attachment.is_commsafety_sensitive"} << QStringList {};
}

// The image has the layout of the iOS version it is made as: the stores a
// device of that version keeps, the columns of its sms.db, and sms.db in
// write-ahead-log mode with the newest messages only in the log.
void tst_SampleDevice::layoutFollowsTheVersion()
{
    QFETCH(QString, version);
    QFETCH(int, notesStores);
    QFETCH(bool, noteStore);
    QFETCH(bool, legacyStore);
    QFETCH(bool, nanoseconds);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    QTemporaryDir tmp;
    userdb::SampleDeviceOptions options = fixture::smallDevice();
    options.productVersion = version;
    options.notesStores = userdb::SampleDeviceOptions::NotesStores(notesStores);
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")), options);
    const QString root = image + QStringLiteral("/root");

    const QString store = root
        + QStringLiteral("/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes/"
                         "NoteStore.sqlite");
    // Compared for equality, so a store that is there but should not be fails just as a missing
    // one does.
    QCOMPARE(QFileInfo::exists(store), noteStore);
    QCOMPARE(QFileInfo::exists(root + QStringLiteral("/var/mobile/Library/Notes/notes.sqlite")),
             legacyStore);
    if (noteStore) {
        // A log with content, not just a log file: an empty -wal would pass a check for existence
        // alone.
        QVERIFY(QFileInfo(store + QStringLiteral("-wal")).size() > 0);
        // One data row per note, locked notes included. The query after this one expects one note
        // in eight, rounded down, to be locked: 16 notes would give 2 locked and 14 with a gzip
        // body.
        QCOMPARE(query(store, "SELECT count(*) FROM ZICNOTEDATA"),
                 QStringList {QString::number(options.notes)});
        // Bodies are gzip, except those of locked notes.
        QCOMPARE(query(store,
                       "SELECT count(*) FROM ZICNOTEDATA d JOIN ZICCLOUDSYNCINGOBJECT n"
                       " ON n.Z_PK = d.ZNOTE WHERE hex(substr(d.ZDATA, 1, 2)) = '1F8B'"
                       " AND n.ZISPASSWORDPROTECTED = 0 AND n.ZTITLE1 IS NOT NULL"),
                 QStringList {QString::number(options.notes - options.notes / 8)});
    }

    const QString sms = root + QStringLiteral("/var/mobile/Library/SMS/sms.db");
    // One loop serves both lists, and the expected count is decided per column by looking it up in
    // the present list.
    for (const QString &column : present + absent) {
        const QString table = column.section(QLatin1Char('.'), 0, 0);
        const QByteArray sql = QStringLiteral("SELECT count(*) FROM pragma_table_info('%1')"
                                              " WHERE name = '%2'")
                                   .arg(table, column.section(QLatin1Char('.'), 1))
                                   .toUtf8();
        QCOMPARE(
            query(sms, sql.constData()),
            QStringList {present.contains(column) ? QStringLiteral("1") : QStringLiteral("0")});
    }
    // Tells the unit by size. As nanoseconds the limit of 10^17 is a little over three years; as
    // seconds it would be more than three billion years. Using the minimum makes the check cover
    // every message that has a date.
    QCOMPARE(query(sms, "SELECT min(date) FROM message").first().toLongLong()
                 > 100000000000000000LL,
             nanoseconds);

    // The newest messages are only in the log: the main file alone has fewer.
    sqlite3 *db = nullptr;
    // With immutable=1 SQLite takes the file as unchangeable and ignores the log beside it.
    // query() cannot stand in here, since it would read main file and log together and find all
    // messages.
    const QByteArray uri = "file:" + QFile::encodeName(sms) + "?immutable=1";
    QCOMPARE(sqlite3_open_v2(uri.constData(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
             SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    QCOMPARE(sqlite3_prepare_v2(db, "SELECT count(*) FROM message", -1, &st, nullptr), SQLITE_OK);
    QCOMPARE(sqlite3_step(st), SQLITE_ROW);
    // The value belongs to the current row and has to be read before the statement is finalized.
    const int inMainFile = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
    sqlite3_close(db);
    // Zero would mean that the main file holds no messages at all, and the full number that
    // nothing is waiting in the log. Both have to be ruled out.
    QVERIFY(inMainFile > 0);
    QVERIFY(inMainFile < options.messages);
}

// The generated iOS 13 sms.db has the columns of a real one of that release.
void tst_SampleDevice::schemaMatchesARealStore()
{
    // A path within the folder of shared samples. The fixture answers with an empty string when
    // the sample is not there, and the test is skipped.
    const QString sample = QStringLiteral("ios13-sms/sms.db");
    if (fixture::realSample(sample).isEmpty())
        QSKIP("the shared real samples are not beside the project");
    const QString shared = QFileInfo(fixture::realSample(sample)).path();
    // Taken before anything else happens to the samples and compared at the end, to show that the
    // test left the shared folder as it was.
    const QStringList sharedBefore = fixture::filesBelow(shared);
    QTemporaryDir tmp;
    // Works on a copy because even reading a database in write-ahead-log mode can create or
    // rewrite files next to it.
    const QString real = fixture::realSampleCopy(sample, tmp.filePath(QStringLiteral("real")));
    QVERIFY(!real.isEmpty());
    userdb::SampleDeviceOptions options = fixture::smallDevice();
    options.productVersion = QStringLiteral("13.3.1");
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")), options);
    const QString sms = image + QStringLiteral("/root/var/mobile/Library/SMS/sms.db");
    for (const char *table : {"message", "attachment", "chat", "handle", "chat_message_join",
                              "message_attachment_join", "chat_handle_join"}) {
        const QByteArray sql =
            QByteArray("SELECT group_concat(name, ' ') FROM pragma_table_info('") + table + "')";
        QCOMPARE(query(sms, sql.constData()), query(real, sql.constData()));
    }
    QCOMPARE(fixture::filesBelow(shared), sharedBefore);
}

void tst_SampleDevice::databasesHoldWhatWasAskedFor()
{
    QTemporaryDir tmp;
    const userdb::SampleDeviceOptions options = fixture::smallDevice();
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")), options);
    const QString library = image + QStringLiteral("/root/var/mobile/Library/");
    const QString book = library + QStringLiteral("AddressBook/AddressBook.sqlitedb");
    QCOMPARE(query(book, "SELECT count(*) FROM ABPerson"),
             QStringList {QString::number(options.contacts)});
    // DISTINCT counts a contact with several such values once, so reaching the number of contacts
    // takes at least one value for each of them.
    QCOMPARE(query(book, "SELECT count(DISTINCT record_id) FROM ABMultiValue WHERE property = 3"),
             QStringList {QString::number(options.contacts)});
    QVERIFY(query(book, "SELECT count(*) FROM ABMultiValue WHERE property = 4 AND value LIKE '%@%'")
                .first()
                .toInt()
            > 0);
    // Photos are real pictures: JPEG thumbnails, PNG full-size images.
    const QString images = library + QStringLiteral("AddressBook/AddressBookImages.sqlitedb");
    // A single result row means that all thumbnails begin with the same three bytes. One in
    // another format would add a second row, and an empty table would give none; both fail.
    QCOMPARE(query(images, "SELECT DISTINCT hex(substr(data, 1, 3)) FROM ABThumbnailImage"),
             QStringList {QStringLiteral("FFD8FF")});
    // The same test with the eight bytes that open a PNG file.
    QCOMPARE(query(images, "SELECT DISTINCT hex(substr(data, 1, 8)) FROM ABFullSizeImage"),
             QStringList {QStringLiteral("89504E470D0A1A0A")});
    QVERIFY(query(images, "SELECT count(*) FROM ABFullSizeImage").first().toInt() > 0);

    const QString sms = library + QStringLiteral("SMS/sms.db");
    QCOMPARE(query(sms, "SELECT count(*) FROM message"),
             QStringList {QString::number(options.messages)});
    // The left join keeps messages without a chat and gives them a NULL chat_id, so this counts
    // the strays and expects none.
    QCOMPARE(query(sms,
                   "SELECT count(*) FROM message m LEFT JOIN chat_message_join j"
                   " ON j.message_id = m.ROWID WHERE j.chat_id IS NULL"),
             QStringList {QStringLiteral("0")});
    QVERIFY(query(sms, "SELECT count(*) FROM handle").first().toInt() > 0);
    // Dates of a 12.x device count nanoseconds.
    QVERIFY(query(sms, "SELECT min(date) FROM message").first().toLongLong()
            > 100000000000000000LL);

    const QString notes = library + QStringLiteral("Notes/notes.sqlite");
    // The link has to hold both ways: the note points at its body and the body names the note as
    // owner. A pair linked on one side only drops out of the join and lowers the count.
    QCOMPARE(query(notes,
                   "SELECT count(*) FROM ZNOTE n JOIN ZNOTEBODY b ON n.ZBODY = b.Z_PK"
                   " AND b.ZOWNER = n.Z_PK"),
             QStringList {QString::number(options.notes)});
}

void tst_SampleDevice::sameSeedSameBytes()
{
    QTemporaryDir tmp;
    userdb::SampleDeviceOptions options = fixture::smallDevice();
    // The first two images use identical options, so nothing that differs between two runs, such
    // as the clock or the folder name, may reach the device files.
    const QString a = fixture::makeImage(tmp.filePath(QStringLiteral("a")), options);
    const QString b = fixture::makeImage(tmp.filePath(QStringLiteral("b")), options);
    // Has to come after the first two images, as all three share this one options object.
    options.seed += 1;
    const QString c = fixture::makeImage(tmp.filePath(QStringLiteral("c")), options);
    // Maps each device path to its content, so comparing two maps checks the set of files and all
    // their bytes. No query() runs before this, since reading a store could rewrite its -shm file.
    const QMap<QString, QByteArray> first = fixture::deviceFiles(a);
    QVERIFY(first == fixture::deviceFiles(b));
    const QMap<QString, QByteArray> other = fixture::deviceFiles(c);
    const QString smsDb = QStringLiteral("/var/mobile/Library/SMS/sms.db");
    // Only sms.db is required to differ with another seed; other files may come out the same.
    QVERIFY(other.value(smsDb) != first.value(smsDb));
}

void tst_SampleDevice::reactionsNameAMessageOfTheirChat_data()
{
    // The second column says whether the message table is expected to have the reaction columns at
    // all.
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("reactions");
    QTest::newRow("iOS 9: no columns for them") << "9.3.5" << false;
    QTest::newRow("iOS 10: the first with them") << "10.3.4" << true;
    QTest::newRow("iOS 12") << "12.5.7" << true;
    QTest::newRow("iOS 17") << "17.5.1" << true;
}

// About a tenth of the messages are classic reactions, each on an earlier
// message of its own chat; some are taken back by a removal from the same
// sender. Each carries the text that devices without reactions show.
void tst_SampleDevice::reactionsNameAMessageOfTheirChat()
{
    QFETCH(QString, version);
    QFETCH(bool, reactions);
    QTemporaryDir tmp;
    userdb::SampleDeviceOptions options = fixture::smallDevice();
    options.productVersion = version;
    // With 400 messages the limits below are 20 and 40, wide enough for both reactions and
    // removals to turn up.
    options.messages = 400;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")), options);
    const QString sms = image + QStringLiteral("/root/var/mobile/Library/SMS/sms.db");
    const QStringList hasColumn = query(sms,
                                        "SELECT count(*) FROM pragma_table_info('message')"
                                        " WHERE name = 'associated_message_guid'");
    QCOMPARE(hasColumn, QStringList {reactions ? QStringLiteral("1") : QStringLiteral("0")});
    // Without the columns the queries below could not even be prepared, so the check for their
    // absence is all that is left to do.
    if (!reactions)
        return;

    // BETWEEN includes both ends, which makes six kinds of reaction. The removal of each kind has
    // the same number plus 1000, so 2003 is taken back by 3003.
    const int added = query(sms,
                            "SELECT count(*) FROM message"
                            " WHERE associated_message_type BETWEEN 2000 AND 2005")
                          .first()
                          .toInt();
    const int removed = query(sms,
                              "SELECT count(*) FROM message"
                              " WHERE associated_message_type BETWEEN 3000 AND 3005")
                            .first()
                            .toInt();
    // For 400 messages the sum must be from 21 to 40: more than a twentieth and at most a tenth.
    QVERIFY2(added + removed > options.messages / 20 && added + removed <= options.messages / 10,
             qPrintable(QStringLiteral("%1 added, %2 removed").arg(added).arg(removed)));
    // Without this the check on removals further down could pass with no removal to look at.
    QVERIFY(removed > 0);
    // This query and the ones after it count the rows that break a rule and expect 0. A NULL type
    // is not counted here, since a comparison with NULL is never true in SQL.
    QCOMPARE(query(sms,
                   "SELECT count(*) FROM message WHERE associated_message_type != 0"
                   " AND associated_message_type NOT BETWEEN 2000 AND 2005"
                   " AND associated_message_type NOT BETWEEN 3000 AND 3005"),
             QStringList {QStringLiteral("0")});
    // Each names, as "p:0/GUID", an earlier plain message of its own chat.
    QCOMPARE(query(sms,
                   "SELECT count(*) FROM message r JOIN chat_message_join rj"
                   " ON rj.message_id = r.ROWID WHERE r.associated_message_type >= 2000"
                   " AND NOT EXISTS (SELECT 1 FROM message t JOIN chat_message_join tj"
                   " ON tj.message_id = t.ROWID WHERE 'p:0/' || t.guid = r.associated_message_guid"
                   " AND tj.chat_id = rj.chat_id AND t.associated_message_type = 0"
                   " AND t.ROWID < r.ROWID)"),
             QStringList {QStringLiteral("0")});
    // A removal takes back an earlier reaction of its kind by the same sender.
    QCOMPARE(query(sms,
                   "SELECT count(*) FROM message x WHERE x.associated_message_type >= 3000"
                   " AND NOT EXISTS (SELECT 1 FROM message r"
                   " WHERE r.associated_message_guid = x.associated_message_guid"
                   " AND r.associated_message_type = x.associated_message_type - 1000"
                   " AND r.is_from_me = x.is_from_me AND r.handle_id = x.handle_id"
                   " AND r.ROWID < x.ROWID)"),
             QStringList {QStringLiteral("0")});
    // A reaction must have text of its own and must not claim attachments, so that it can still be
    // shown as an ordinary message.
    QCOMPARE(query(sms,
                   "SELECT count(*) FROM message WHERE associated_message_type >= 2000"
                   " AND (text IS NULL OR text = '' OR cache_has_attachments != 0)"),
             QStringList {QStringLiteral("0")});
}

void tst_SampleDevice::heicAttachmentsArePictures_data()
{
    // The second column says whether HEIC attachments are expected. The iOS 10 row checks that
    // there are none.
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("heic");
    QTest::newRow("iOS 10: before HEIC") << "10.3.4" << false;
    QTest::newRow("iOS 11: the first with HEIC") << "11.4.1" << true;
    QTest::newRow("iOS 17") << "17.5.1" << true;
}

// One attachment in ten is a HEIC picture that libheif decodes.
void tst_SampleDevice::heicAttachmentsArePictures()
{
    QFETCH(QString, version);
    QFETCH(bool, heic);
    QTemporaryDir tmp;
    userdb::SampleDeviceOptions options = fixture::smallDevice();
    options.productVersion = version;
    options.messages = 200;
    options.attachments = 60;
    // Every named HEIC file is opened below, so none may be left off the device.
    options.missingAttachmentsPercent = 0;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")), options);
    const QString sms = image + QStringLiteral("/root/var/mobile/Library/SMS/sms.db");
    // Rows without a file name are left out because there is nothing to open, so this list can be
    // shorter than the count checked next.
    const QStringList files = query(sms,
                                    "SELECT filename FROM attachment WHERE uti = 'public.heic'"
                                    " AND mime_type = 'image/heic' AND filename IS NOT NULL");
    // Counts nameless rows too: 60 attachments give 6 HEIC rows, or 0 on a version without HEIC.
    QCOMPARE(query(sms, "SELECT count(*) FROM attachment WHERE uti = 'public.heic'"),
             QStringList {QString::number(heic ? options.attachments / 10 : 0)});
    if (!heic)
        return;
    // Keeps the loop below from passing without having looked at a single file.
    QVERIFY(!files.isEmpty());
    // The literal is split because a hex escape takes in all hex digits that follow, and the "f"
    // of "ftyp" is one. The length is given because the zero bytes would otherwise end the string
    // at once.
    const QByteArray brand("\x00\x00\x00\x1c"
                           "ftypheic",
                           12);
    for (QString name : files) {
        // Only a leading "~/" is replaced: "~/Library/SMS/x" becomes "/var/mobile/Library/SMS/x",
        // while an absolute name stays as it is.
        name.replace(QRegularExpression(QStringLiteral("^~/")), QStringLiteral("/var/mobile/"));
        const QString path = image + QStringLiteral("/root") + name;
        QFile file(path);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
        QVERIFY(file.read(brand.size()) == brand);
        // The first bytes are checked in any case; only the decoding depends on HEIC support being
        // available.
        if (!userdb::Heic::available())
            continue;
        QString error;
        // The JPEG is written next to the picture inside the temporary image and disappears with
        // it.
        QVERIFY2(userdb::Heic::toJpeg(path, path + QStringLiteral(".jpg"), 64, &error),
                 qPrintable(error));
    }
}

void tst_SampleDevice::fillerComesToTheAskedSize()
{
    QTemporaryDir tmp;
    userdb::SampleDeviceOptions options = fixture::smallDevice();
    // 777777 bytes do not divide evenly by 301 files: 301 * 2583 = 777483 leaves 294 over. The
    // exact total is only reached if that remainder is handed out too.
    options.fillerFiles = 301;
    options.fillerBytes = 777777;
    // 196613 bytes, five more than a multiple of 65536, so a file written only in whole blocks of
    // that size would have the wrong length.
    options.bigFileBytes = 3 * 65536 + 5;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")), options);
    const QMap<QString, QByteArray> files = fixture::deviceFiles(image);
    qint64 fillerBytes = 0;
    int fillerFiles = 0;
    bool sawDcim = false, sawApp = false, sawRoot = false;
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        const QString &path = it.key();
        // Skips the stores, the attachments and the one big file. Everything left is counted as
        // filler, so a new kind of file in the image has to be added here or the counts go wrong.
        if (path.startsWith(QLatin1String("/var/mobile/Library/SMS/"))
            || path.startsWith(QLatin1String("/var/mobile/Library/AddressBook/"))
            || path.startsWith(QLatin1String("/var/mobile/Library/Notes/"))
            || path.startsWith(
                QLatin1String("/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes/"))
            || path.endsWith(QLatin1String("IMG_9999.MOV")))
            continue;
        ++fillerFiles;
        fillerBytes += it.value().size();
        // Each flag stays set once a matching path was seen. Together they require filler among
        // the photos, in app containers and outside /var/mobile.
        sawDcim = sawDcim || path.startsWith(QLatin1String("/var/mobile/Media/DCIM/"));
        sawApp =
            sawApp || path.startsWith(QLatin1String("/var/mobile/Containers/Data/Application/"));
        sawRoot = sawRoot || !path.startsWith(QLatin1String("/var/mobile/"));
    }
    QCOMPARE(fillerFiles, options.fillerFiles);
    QCOMPARE(fillerBytes, options.fillerBytes);
    QVERIFY(sawDcim && sawApp && sawRoot);
    // The big file comes on top of the filler total. If it were missing, value() would give an
    // empty array and a size of 0.
    QCOMPARE(
        qint64(files.value(QStringLiteral("/var/mobile/Media/DCIM/100APPLE/IMG_9999.MOV")).size()),
        options.bigFileBytes);
}

void tst_SampleDevice::passwordIsStoredAsSaltedHashOnly()
{
    QTemporaryDir tmp;
    userdb::SampleDeviceOptions options = fixture::smallDevice();
    options.password = QStringLiteral("correct horse");
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")), options);
    QFile json(image + QStringLiteral("/device.json"));
    QVERIFY(json.open(QIODevice::ReadOnly));
    const QByteArray text = json.readAll();
    // Windows cannot replace a file that is still open.
    json.close();
    // Searches the whole text of the file, so the password may not appear under any other key
    // either.
    QVERIFY(!text.contains("correct horse"));
    const QJsonObject hash =
        QJsonDocument::fromJson(text).object().value(QStringLiteral("backupPassword")).toObject();
    // The salt is stored as hex but hashed as raw bytes, so it is decoded first. The hash covers
    // the salt followed by the password; the other order would give a different result.
    const QByteArray salt =
        QByteArray::fromHex(hash.value(QStringLiteral("salt")).toString().toLatin1());
    // toHex writes lower-case digits and the comparison is exact, so the stored hash has to be
    // lower case as well.
    QCOMPARE(hash.value(QStringLiteral("sha256")).toString().toLatin1(),
             QCryptographicHash::hash(salt + "correct horse", QCryptographicHash::Sha256).toHex());

    // Declared before the service and therefore destroyed after it, so the registration outlasts
    // the service that uses it.
    RegisteredDevice device(image);
    DeviceBackupService service;
    QCOMPARE(service.connect(device.utf8().constData(), false), 0);
    // The empty old password is refused with -2, and that must leave the stored one in force, as
    // the next call succeeds with it. That call sets an empty new password.
    QCOMPARE(service.changePassword(QString(), QString()), -2);
    QCOMPARE(service.changePassword(QStringLiteral("correct horse"), QString()), 0);
}

void tst_SampleDevice::refusedOptionsAndFolders_data()
{
    QTest::addColumn<int>("messages");
    QTest::addColumn<int>("attachments");
    QTest::addColumn<int>("contacts");
    QTest::addColumn<QString>("blocker"); // what is in the way at the image folder
    QTest::addColumn<QString>("error");
    // The expected error is only a part of the message, so the rest of the wording can change
    // without touching this table.
    QTest::newRow("attachments without messages") << 0 << 3 << 5 << ""
                                                  << "attachments need";
    QTest::newRow("negative count") << 10 << 0 << -1 << ""
                                    << "cannot be negative";
    QTest::newRow("folder not empty") << 10 << 0 << 5 << "folder"
                                      << "is not empty";
    QTest::newRow("a file in the way") << 10 << 0 << 5 << "file"
                                       << "is not a folder";
}

void tst_SampleDevice::refusedOptionsAndFolders()
{
    QFETCH(int, messages);
    QFETCH(int, attachments);
    QFETCH(int, contacts);
    QFETCH(QString, blocker);
    QFETCH(QString, error);
    QTemporaryDir tmp;
    const QString image = tmp.filePath(QStringLiteral("image"));
    // Puts the obstacle where the image should go. Each QFile is local to its branch, so it is
    // closed before the generator runs; opening it for writing is enough to create it.
    if (blocker == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(image));
        QFile keep(image + QStringLiteral("/keep.txt"));
        QVERIFY(keep.open(QIODevice::WriteOnly));
    } else if (blocker == QLatin1String("file")) {
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    userdb::SampleDeviceOptions options = fixture::smallDevice();
    options.messages = messages;
    options.attachments = attachments;
    options.contacts = contacts;
    QString why;
    // Calls the generator directly because its return value and message are what is checked here.
    QVERIFY(!userdb::makeSampleDevice(image, options, &why));
    QVERIFY2(why.contains(error), qPrintable(why));
    // A refusal must come without a device.json, so that a failed run leaves nothing that looks
    // like an image.
    QVERIFY(!QFileInfo::exists(image + QStringLiteral("/device.json")));
    // The folder must still hold its one file and nothing else: the refusal comes before anything
    // is written or removed.
    if (blocker == QLatin1String("folder"))
        QCOMPARE(QDir(image).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList {"keep.txt"});
}

void tst_SampleDevice::toolWritesAnImage()
{
    if (toolPath().isEmpty())
        QSKIP("the host programs are not built");
    QTemporaryDir tmp;
    const QString image = tmp.filePath(QStringLiteral("image"));
    userdb::SampleDeviceOptions options = fixture::tinyDevice();
    // These two differ from the tiny device, so the comparison below can only succeed if the tool
    // passes both options on.
    options.bigFileBytes = 70000;
    options.seed = 9;
    const auto number = [](qint64 n) { return QString::number(n); };
    QProcess tool;
    // Has to spell out every field in which these options differ from the tool's own defaults. One
    // left out here makes the two images differ in the comparison below.
    tool.start(toolPath(),
               {image, QStringLiteral("--contacts"), number(options.contacts),
                QStringLiteral("--messages"), number(options.messages),
                QStringLiteral("--attachments"), number(options.attachments),
                QStringLiteral("--notes"), number(options.notes), QStringLiteral("--filler-files"),
                number(options.fillerFiles), QStringLiteral("--filler-bytes"),
                number(options.fillerBytes), QStringLiteral("--big-file"),
                number(options.bigFileBytes), QStringLiteral("--seed"),
                QString::number(options.seed)});
    QVERIFY(tool.waitForFinished(60000));
    QCOMPARE(tool.exitCode(), 0);

    // The library function with the same options writes the same files.
    // Compared before anything reads the databases: a reader of a database
    // in write-ahead-log mode rewrites its -shm file.
    const QString same = fixture::makeImage(tmp.filePath(QStringLiteral("same")), options);
    QVERIFY(fixture::deviceFiles(image) == fixture::deviceFiles(same));

    // Placed after the comparison of the files, because query() opens the store.
    QCOMPARE(query(image + QStringLiteral("/root/var/mobile/Library/SMS/sms.db"), AttachmentQuery)
                 .size(),
             options.attachments);
    // The key has to be there with the value null. For a missing key value() returns an undefined
    // value, and isNull() is false for that.
    QVERIFY(fixture::readDeviceJson(image).value(QStringLiteral("backupPassword")).isNull());
}

void tst_SampleDevice::toolReadsThePasswordFromStdin()
{
    if (toolPath().isEmpty())
        QSKIP("the host programs are not built");
    QTemporaryDir tmp;
    const QString image = tmp.filePath(QStringLiteral("image"));
    QProcess tool;
    tool.start(toolPath(),
               {image, QStringLiteral("--password-stdin"), QStringLiteral("--filler-files"),
                QStringLiteral("2"), QStringLiteral("--filler-bytes"), QStringLiteral("10")});
    // The process has to be running before its standard input is written to.
    QVERIFY(tool.waitForStarted());
    tool.write("from stdin\n");
    // Closing the channel sends end of file, so a tool that reads on past the first line does not
    // wait for more.
    tool.closeWriteChannel();
    QVERIFY(tool.waitForFinished(60000));
    QCOMPARE(tool.exitCode(), 0);
    RegisteredDevice device(image);
    DeviceBackupService service;
    QCOMPARE(service.connect(device.utf8().constData(), false), 0);
    // The tool must strip the line end: the password with "\n" is refused with -2, and the bare
    // text is accepted.
    QCOMPARE(service.changePassword(QStringLiteral("from stdin\n"), QString()), -2);
    QCOMPARE(service.changePassword(QStringLiteral("from stdin"), QString()), 0);
}

void tst_SampleDevice::toolMakesASlowDeviceWithItsKeyRounds()
{
    if (toolPath().isEmpty())
        QSKIP("the host programs are not built");
    QTemporaryDir tmp;
    const QString image = tmp.filePath(QStringLiteral("image"));
    QProcess tool;
    // The two figures of --key-rounds are in a fixed order, first for sha256 and then for sha1, as
    // the values read back below show.
    tool.start(toolPath(),
               {image, QStringLiteral("--password-stdin"), QStringLiteral("--delay-per-file"),
                QStringLiteral("250"), QStringLiteral("--key-rounds"), QStringLiteral("1000,10"),
                QStringLiteral("--filler-files"), QStringLiteral("2"),
                QStringLiteral("--filler-bytes"), QStringLiteral("10")});
    QVERIFY(tool.waitForStarted());
    tool.write("slow\n");
    tool.closeWriteChannel();
    QVERIFY(tool.waitForFinished(60000));
    QCOMPARE(tool.exitCode(), 0);
    const QJsonObject device = fixture::readDeviceJson(image);
    // A missing object or key reads as 0 through this chain, so it fails the comparison with 250
    // rather than passing unnoticed.
    QCOMPARE(device.value(QStringLiteral("faults"))
                 .toObject()
                 .value(QStringLiteral("delayMsPerFile"))
                 .toInt(),
             250);
    const QJsonObject rounds = device.value(QStringLiteral("backupKeyRounds")).toObject();
    QCOMPARE(rounds.value(QStringLiteral("sha256")).toInt(), 1000);
    QCOMPARE(rounds.value(QStringLiteral("sha1")).toInt(), 10);

    // The device reads its own knobs: the password holds, and the image is
    // one the simulated device accepts.
    RegisteredDevice registered(image);
    DeviceBackupService service;
    QCOMPARE(service.connect(registered.utf8().constData(), false), 0);
    QCOMPARE(service.changePassword(QStringLiteral("slow"), QString()), 0);
}

void tst_SampleDevice::toolRejectsBadArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("stdinText");
    QTest::addColumn<int>("exitCode");
    const int Usage = 64; // the usage code of both host programs
    // IMAGE is a placeholder that the test replaces with a real path. Exit code 64 stands for a
    // command line the tool cannot accept, and 1 for options that are well formed but cannot be
    // made into an image, such as attachments with no messages.
    QTest::newRow("no image") << QStringList {} << "" << Usage;
    QTest::newRow("count not a number")
        << QStringList {"IMAGE", "--contacts", "many"} << "" << Usage;
    QTest::newRow("unknown option") << QStringList {"IMAGE", "--colour", "blue"} << "" << Usage;
    QTest::newRow("negative size") << QStringList {"IMAGE", "--filler-bytes", "-5"} << "" << Usage;
    // Standard input does hold a password here, so the refusal comes from giving both options and
    // not from a lack of input.
    QTest::newRow("both password options")
        << QStringList {"IMAGE", "--password", "a", "--password-stdin"} << "b\n"
        << Usage;
    // Empty text followed by the closed channel means the tool meets end of file at once.
    QTest::newRow("no password on stdin")
        << QStringList {"IMAGE", "--password-stdin"} << "" << Usage;
    QTest::newRow("attachments without messages")
        << QStringList {"IMAGE", "--messages", "0", "--attachments", "1"} << "" << 1;
    QTest::newRow("share above all")
        << QStringList {"IMAGE", "--missing-attachments", "120%"} << "" << Usage;
    QTest::newRow("share not a number")
        << QStringList {"IMAGE", "--missing-attachments", "some"} << "" << Usage;
    // An hour is 60 * 60 * 1000 = 3600000 milliseconds, so this is the first value past the limit.
    QTest::newRow("delay above an hour")
        << QStringList {"IMAGE", "--delay-per-file", "3600001"} << "" << Usage;
    QTest::newRow("one key-rounds figure")
        << QStringList {"IMAGE", "--key-rounds", "1000"} << "" << Usage;
    QTest::newRow("key rounds of zero")
        << QStringList {"IMAGE", "--key-rounds", "0,10"} << "" << Usage;
    QTest::newRow("key rounds above the device's range")
        << QStringList {"IMAGE", "--key-rounds", "100000001,10"} << "" << Usage;
    QTest::newRow("unknown notes stores")
        << QStringList {"IMAGE", "--notes-stores", "modern"} << "" << Usage;
    QTest::newRow("version not a number")
        << QStringList {"IMAGE", "--product-version", "latest"} << "" << 1;
}

void tst_SampleDevice::toolRejectsBadArguments()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, stdinText);
    QFETCH(int, exitCode);
    if (toolPath().isEmpty())
        QSKIP("the host programs are not built");
    QTemporaryDir tmp;
    const QString image = tmp.filePath(QStringLiteral("image"));
    // Changes the list fetched for this run, not the data table. The replacement is done here
    // because the temporary folder has no name before the test runs; a row without the placeholder
    // stays as it is.
    arguments.replaceInStrings(QStringLiteral("IMAGE"), image);
    QProcess tool;
    tool.start(toolPath(), arguments);
    QVERIFY(tool.waitForStarted());
    tool.write(stdinText.toUtf8());
    // Done for every row, also those with no input, so that the tool cannot hang waiting for
    // standard input.
    tool.closeWriteChannel();
    QVERIFY(tool.waitForFinished(60000));
    QCOMPARE(tool.exitCode(), exitCode);
    // Every refusal has to explain itself on standard error, whatever its exit code.
    QVERIFY(!tool.readAllStandardError().isEmpty());
    QVERIFY(!QFileInfo::exists(image + QStringLiteral("/device.json")));
}

// The guiless main creates a QCoreApplication, so no display is needed. The moc file is included
// after it because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_SampleDevice)
#include "tst_sample_device.moc"
