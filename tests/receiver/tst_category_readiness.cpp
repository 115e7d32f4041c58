#include "log_capture.h"
#include "receiver/backup_receiver.h"
#include "receiver_fixture.h"
#include "sql_fixture.h"
#include "wal_database.h"

#include <QtCore/QFileInfo>
#include <QtTest/QtTest>

namespace {

const QString addressBook = "/var/mobile/Library/AddressBook/AddressBook.sqlitedb";
const QString addressBookImages = "/var/mobile/Library/AddressBook/AddressBookImages.sqlitedb";
const QString smsDb = "/var/mobile/Library/SMS/sms.db";
const QString smsWal = "/var/mobile/Library/SMS/sms.db-wal";
const QString notes = "/var/mobile/Library/Notes/notes.sqlite";
const QString attachmentDir = "/var/mobile/Library/SMS/Attachments/";
const QString notesContainer = "/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes/";

// A receiver with its output root, fed one device file after the other.
// The SMS database's rows are given up front; every other file is a few bytes.
struct Delivery
{
    BackupFolders folders;
    AllDBBackupCB receiver;
    QByteArray smsDbContent;

    bool prepare(const QStringList &attachmentRows, bool wal = false, int extraRows = 0)
    {
        if (!folders.isValid())
            return false;
        receiver.setOutputDir(folders.outDir());
        receiver.onBackupStart("8.4.1"); // a device whose notes are the legacy store
        const QString scratch = folders.root() + "/fixture-sms.db";
        if (!makeSmsDatabase(scratch, attachmentRows, wal, extraRows))
            return false;
        smsDbContent = readAll(scratch);
        return QFile::remove(scratch) && !smsDbContent.isEmpty();
    }
    void send(const QString &devicePath)
    {
        // The other databases are whole ones too: only a database that
        // passes the quick check completes its category.
        const QByteArray content = devicePath.endsWith("/sms.db") ? smsDbContent
            : isOtherDatabase(devicePath)                         ? sqlfixture::databaseBytes()
                                                                  : devicePath.toUtf8();
        QCOMPARE(deliver(receiver, devicePath, folders.nextLocalPath(), content), 0);
    }
    static bool isOtherDatabase(const QString &devicePath)
    {
        for (const char *name : {"/AddressBook.sqlitedb", "/AddressBookImages.sqlitedb",
                                 "/NoteStore.sqlite", "/notes.sqlite"}) {
            if (devicePath.endsWith(QLatin1String(name)))
                return true;
        }
        return false;
    }
    void send(const QStringList &devicePaths)
    {
        for (const QString &path : devicePaths)
            send(path);
    }
};

} // namespace

// When the receiver reports a category complete.
class tst_CategoryReadiness : public QObject
{
    Q_OBJECT

private slots:
    void smsWaitsForEveryAttachment_data();
    void smsWaitsForEveryAttachment();
    void smsNeedsTheAddressBook();
    void readinessIgnoresCase_data();
    void readinessIgnoresCase();
    void unusableSmsDatabase_data();
    void unusableSmsDatabase();
    void missingSmsDatabaseIsLogged();
    void queryLeavesTheCopyUntouched_data();
    void queryLeavesTheCopyUntouched();
    void attachmentNamedLikeADatabase_data();
    void attachmentNamedLikeADatabase();
    void lateFailureTakesReadinessBack();
    void smsDatabaseWithItsLog_data();
    void smsDatabaseWithItsLog();
    void logThatNeverComes();
    void legacyStoresListTheirAttachments_data();
    void legacyStoresListTheirAttachments();
    void missingAttachmentsAreReported_data();
    void missingAttachmentsAreReported();
    void unstoredAttachmentIsNotMissing();
    void notesStoreTheDeviceUses_data();
    void notesStoreTheDeviceUses();
    void completionFromWhatTheDeviceHolds_data();
    void completionFromWhatTheDeviceHolds();
    void databaseWaitsForItsLog_data();
    void databaseWaitsForItsLog();
    void realSmsDatabase();
    void realNotesContainer();
};

void tst_CategoryReadiness::smsWaitsForEveryAttachment_data()
{
    QTest::addColumn<QStringList>("rows"); // the filename column of the SMS database
    QTest::addColumn<QStringList>("files"); // device paths, in delivery order
    QTest::addColumn<bool>("smsFinished");

    const QString tildeRow = "~/Library/SMS/Attachments/0a/10/ABC/IMG_1.JPG";
    const QString fullRow = "/var/mobile/Library/SMS/Attachments/7f/15/DEF/clip.mov";
    const QString first = attachmentDir + "0a/10/ABC/IMG_1.JPG";
    const QString second = attachmentDir + "7f/15/DEF/clip.mov";
    const QStringList rows {tildeRow, fullRow};

    QTest::newRow("attachments after the database")
        << rows << QStringList {smsDb, first, second, smsWal} << true;
    QTest::newRow("attachments before the database")
        << rows << QStringList {first, second, smsDb} << true;
    QTest::newRow("one before, one after")
        << rows << QStringList {second, smsDb, first, smsWal} << true;
    QTest::newRow("one attachment missing")
        << rows << QStringList {smsDb, first, smsWal, smsWal} << false;
    QTest::newRow("the last attachment completes it")
        << rows << QStringList {smsDb, first, second} << true;
    QTest::newRow("the database completes it")
        << rows << QStringList {second, first, smsDb} << true;
    QTest::newRow("no attachment rows") << QStringList {} << QStringList {smsDb} << true;
    // Stored under a safe variant where the host cannot hold the name, and
    // still the attachment that was listed.
    QTest::newRow("windows device names")
        << QStringList {"~/Library/SMS/Attachments/0a/10/ABC/con.jpg",
                        "~/Library/SMS/Attachments/0b/11/.../aux.pdf"}
        << QStringList {attachmentDir + "0a/10/ABC/con.jpg", smsDb,
                        attachmentDir + "0b/11/.../aux.pdf"}
        << true;
    QTest::newRow("keys ignore case")
        << QStringList {tildeRow}
        << QStringList {smsDb, attachmentDir + "0A/10/abc/img_1.jpg", smsWal} << true;
    QTest::newRow("one arrival settles a listed duplicate")
        << QStringList {tildeRow, tildeRow} << QStringList {smsDb, first, smsWal} << true;
    QTest::newRow("rows without the folder marker add nothing")
        << QStringList {"/private/tmp/x.jpg", QString(), "", "~/Library/SMS/"}
        << QStringList {smsDb} << true;
    // The name in the output tree is changed; the key stays the device's.
    QTest::newRow("control character in an attachment name")
        << QStringList {"~/Library/SMS/Attachments/0a/10/ABC/IMG\x01.JPG"}
        << QStringList {smsDb, attachmentDir + "0a/10/ABC/IMG\x01.JPG", smsWal} << true;
    QTest::newRow("a file of another folder is no attachment")
        << QStringList {tildeRow} << QStringList {smsDb, notes, "/var/mobile/Media/IMG_1.JPG"}
        << false;
}

void tst_CategoryReadiness::smsWaitsForEveryAttachment()
{
    QFETCH(QStringList, rows);
    QFETCH(QStringList, files);
    QFETCH(bool, smsFinished);

    LogCapture log;
    Delivery delivery;
    QVERIFY(delivery.prepare(rows));
    delivery.send({addressBook, addressBookImages});
    delivery.send(files);

    QCOMPARE(delivery.receiver.isCategoryFinished("SMS"), smsFinished);
    QCOMPARE(log.contains("BAKSER", 1, "had got all attachment !"), smsFinished);
    QCOMPARE(readAll(delivery.folders.outDir() + "/SMS//sms.db"), delivery.smsDbContent);
}

void tst_CategoryReadiness::smsNeedsTheAddressBook()
{
    Delivery delivery;
    QVERIFY(delivery.prepare({}));
    AllDBBackupCB &receiver = delivery.receiver;

    delivery.send(smsDb); // no attachments: SMS is complete in itself
    QVERIFY(!receiver.isCategoryFinished("SMS"));
    delivery.send(addressBook);
    QVERIFY(!receiver.isCategoryFinished("SMS"));
    QVERIFY(!receiver.isCategoryFinished("AddressBook"));
    delivery.send(addressBookImages);
    QVERIFY(receiver.isCategoryFinished("AddressBook"));
    QVERIFY(receiver.isCategoryFinished("SMS"));
    QVERIFY(!receiver.isCategoryFinished("Notes"));
}

void tst_CategoryReadiness::readinessIgnoresCase_data()
{
    QTest::addColumn<QString>("asked");
    QTest::addColumn<bool>("finished");
    QTest::newRow("as named") << "Notes" << true;
    QTest::newRow("lower case") << "notes" << true;
    QTest::newRow("upper case") << "NOTES" << true;
    QTest::newRow("address book lower case") << "addressbook" << true;
    QTest::newRow("part of a name") << "Note" << false;
    QTest::newRow("sms not yet") << "sms" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_CategoryReadiness::readinessIgnoresCase()
{
    QFETCH(QString, asked);
    QFETCH(bool, finished);
    Delivery delivery;
    QVERIFY(delivery.prepare({"~/Library/SMS/Attachments/never.jpg"}));
    QVERIFY(!delivery.receiver.isCategoryFinished(asked));
    delivery.send({notes, addressBook, addressBookImages, smsDb});
    QCOMPARE(delivery.receiver.isCategoryFinished(asked), finished);
}

void tst_CategoryReadiness::unusableSmsDatabase_data()
{
    QTest::addColumn<QString>("kind"); // what the device sends as its SMS database
    QTest::addColumn<QString>("logged"); // at level 1, before the level 2 line
    QTest::newRow("not SQLite") << "text"
                                << "sqlite3 prepare error !";
    QTest::newRow("empty file") << "empty"
                                << "sqlite3 prepare error !";
    QTest::newRow("header only") << "header"
                                 << "sqlite3 prepare error !";
    QTest::newRow("cut in half") << "truncated"
                                 << "sqlite3 prepare error !";
    QTest::newRow("second half garbled")
        << "garbled"
        << "sqlite3 step error 11, attachment list may be incomplete !";
}

// The database is kept as the device sent it. What it lists could not be
// read whole, so SMS is never complete: a later attachment settles nothing.
void tst_CategoryReadiness::unusableSmsDatabase()
{
    QFETCH(QString, kind);
    QFETCH(QString, logged);
    LogCapture log;
    Delivery delivery;
    QStringList rows;
    for (int i = 0; i < 300; ++i)
        rows.append(QString("~/Library/SMS/Attachments/%1.jpg").arg(i));
    QVERIFY(delivery.prepare(rows, false, 300));
    QByteArray &content = delivery.smsDbContent;
    if (kind == "text")
        content = QByteArray("this is no database\n").repeated(300);
    else if (kind == "empty")
        content.clear();
    else if (kind == "header")
        content = QByteArray("SQLite format 3\0", 16);
    else if (kind == "truncated")
        content.truncate(content.size() / 2);
    else
        content.replace(content.size() / 2, content.size() / 2,
                        QByteArray(content.size() / 2, '\xff'));
    delivery.send({addressBook, addressBookImages, smsDb, smsWal});
    for (int i = 0; i < 300; ++i)
        delivery.send(attachmentDir + QString("%1.jpg").arg(i));
    delivery.send(smsWal);

    QVERIFY2(log.contains("BAKSER", 1, logged), qPrintable(log.dump()));
    QVERIFY2(log.contains("BAKSER", 2,
                          "Can not read the attachment list of " + delivery.folders.outDir()
                              + "/SMS//sms.db: SMS is not complete without it"),
             qPrintable(log.dump()));
    QCOMPARE(readAll(delivery.folders.outDir() + "/SMS//sms.db"), content);
    QVERIFY(!delivery.receiver.isCategoryFinished("SMS"));
    QVERIFY(delivery.receiver.isCategoryFinished("AddressBook"));
    // The database itself is stored: it is no failed store.
    QVERIFY(delivery.receiver.unstoredFiles().isEmpty());
}

// A stored path with no file behind it: only a subclass can book one.
void tst_CategoryReadiness::missingSmsDatabaseIsLogged()
{
    LogCapture log;
    Delivery delivery;
    QVERIFY(delivery.prepare({}));
    delivery.send({addressBook, addressBookImages});
    delivery.receiver.onFileStored(delivery.folders.outDir() + "/SMS//sms.db");
    QVERIFY(log.contains("BAKSER", 1, "can not open sms DB !"));
}

void tst_CategoryReadiness::queryLeavesTheCopyUntouched_data()
{
    QTest::addColumn<bool>("wal");
    QTest::newRow("rollback journal") << false;
    QTest::newRow("write-ahead log") << true;
}

void tst_CategoryReadiness::queryLeavesTheCopyUntouched()
{
    QFETCH(bool, wal);
    Delivery delivery;
    QVERIFY(delivery.prepare({"~/Library/SMS/Attachments/aa/1.jpg"}, wal));
    delivery.send({addressBook, addressBookImages, smsDb, smsWal});
    // The query did read the database: the attachment is still awaited.
    QVERIFY(!delivery.receiver.isCategoryFinished("SMS"));

    const QString copy = delivery.folders.outDir() + "/SMS/sms.db";
    QCOMPARE(readAll(copy), delivery.smsDbContent);
    QVERIFY(!QFileInfo::exists(copy + "-shm"));
    QVERIFY(!QFileInfo::exists(copy + "-journal"));
    // The device's own -wal file was copied as it came; nothing else appeared.
    QCOMPARE(readAll(copy + "-wal"), smsWal.toUtf8());
    QCOMPARE(QDir(delivery.folders.outDir() + "/SMS").entryList(QDir::Files | QDir::Hidden),
             (QStringList {"sms.db", "sms.db-wal"}));

    delivery.send({attachmentDir + "aa/1.jpg", smsWal});
    QVERIFY(delivery.receiver.isCategoryFinished("SMS"));
}

void tst_CategoryReadiness::attachmentNamedLikeADatabase_data()
{
    QTest::addColumn<QString>("attachment");
    QTest::newRow("notes") << attachmentDir + "aa/notes.sqlite";
    QTest::newRow("address book") << attachmentDir + "aa/AddressBook.sqlitedb";
    QTest::newRow("address book images") << attachmentDir + "aa/AddressBookImages.sqlitedb";
    QTest::newRow("sms database") << attachmentDir + "aa/old-sms.db";
    QTest::newRow("address book copy in a sub-folder")
        << "/var/mobile/Library/AddressBook/backup/AddressBook.sqlitedb";
    QTest::newRow("address book images copy in a sub-folder")
        << "/var/mobile/Library/AddressBook/backup/AddressBookImages.sqlitedb";
    QTest::newRow("notes copy in a sub-folder") << "/var/mobile/Library/Notes/old/notes.sqlite";
}

// Only the databases in their own folders complete a category.
void tst_CategoryReadiness::attachmentNamedLikeADatabase()
{
    QFETCH(QString, attachment);
    Delivery delivery;
    QVERIFY(delivery.prepare({"~/Library/SMS/Attachments/bb/1.jpg"}));
    delivery.send(attachment);
    QVERIFY(!delivery.receiver.isCategoryFinished("Notes"));
    // One half of the address book: the attachment must not stand in for the other.
    delivery.send(attachment.contains("Images") ? addressBook : addressBookImages);
    QVERIFY(!delivery.receiver.isCategoryFinished("AddressBook"));

    // The real SMS database is still the one that tells what to wait for.
    delivery.send({addressBook, addressBookImages, smsDb, smsWal});
    QVERIFY(!delivery.receiver.isCategoryFinished("SMS"));
    delivery.send({attachmentDir + "bb/1.jpg", smsWal});
    QVERIFY(delivery.receiver.isCategoryFinished("SMS"));
}

// A category reported complete stops being so when another file of it
// cannot be stored; storing that file after all settles it again.
void tst_CategoryReadiness::lateFailureTakesReadinessBack()
{
    Delivery delivery;
    QVERIFY(delivery.prepare({}));
    delivery.send({addressBook, addressBookImages, smsDb, notes});
    for (const char *category : {"AddressBook", "SMS", "Notes"})
        QVERIFY(delivery.receiver.isCategoryFinished(category));

    const QString attachment = "/var/mobile/Library/Notes/Media/a.png";
    const QString blocked = delivery.folders.outDir() + "/Notes/Media/a.png";
    QVERIFY(QDir().mkpath(blocked));
    delivery.send(attachment);
    QVERIFY(!delivery.receiver.isCategoryFinished("Notes"));
    QCOMPARE(delivery.receiver.unstoredFiles(), QStringList {attachment});
    delivery.send(notes);
    QVERIFY(!delivery.receiver.isCategoryFinished("Notes"));
    QVERIFY(delivery.receiver.isCategoryFinished("AddressBook"));

    QVERIFY(QDir(blocked).removeRecursively());
    delivery.send(attachment);
    QVERIFY(delivery.receiver.unstoredFiles().isEmpty());
    QVERIFY(delivery.receiver.isCategoryFinished("Notes"));
}

namespace {

const char smsSchema[] =
    "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT, text TEXT);"
    "CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT,"
    " filename TEXT, mime_type TEXT);"
    "CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER);";

// SQL adding one message with one attachment for each name.
QByteArray attachmentRows(const QStringList &names)
{
    QByteArray sql;
    for (const QString &name : names) {
        sql += "INSERT INTO message (guid) VALUES ('" + name.toUtf8()
            + "');"
              "INSERT INTO attachment (guid, filename) VALUES ('"
            + name.toUtf8() + "', '~/Library/SMS/Attachments/" + name.toUtf8()
            + "');"
              "INSERT INTO message_attachment_join SELECT max(m.ROWID), max(a.ROWID)"
              " FROM message AS m, attachment AS a;";
    }
    return sql;
}

} // namespace

void tst_CategoryReadiness::smsDatabaseWithItsLog_data()
{
    QTest::addColumn<bool>("schemaInLog"); // every table and row lives in the -wal
    QTest::addColumn<QStringList>("inMain"); // attachments listed in the main file
    QTest::addColumn<QStringList>("inLog"); // attachments listed only in the -wal
    // "db", "wal" or an attachment name; the last one sent completes SMS.
    QTest::addColumn<QStringList>("order");

    QTest::newRow("everything in the log, log after the database")
        << true << QStringList() << QStringList {"a/1.jpg", "b/2.jpg"}
        << QStringList {"db", "wal", "a/1.jpg", "b/2.jpg"};
    QTest::newRow("everything in the log, log first")
        << true << QStringList() << QStringList {"a/1.jpg", "b/2.jpg"}
        << QStringList {"wal", "b/2.jpg", "db", "a/1.jpg"};
    QTest::newRow("recent rows in the log, log after the database")
        << false << QStringList {"a/1.jpg"} << QStringList {"b/2.jpg"}
        << QStringList {"a/1.jpg", "db", "wal", "b/2.jpg"};
    QTest::newRow("recent rows in the log, log first")
        << false << QStringList {"a/1.jpg"} << QStringList {"b/2.jpg"}
        << QStringList {"wal", "a/1.jpg", "db", "b/2.jpg"};
    QTest::newRow("the log's attachment before everything")
        << false << QStringList {"a/1.jpg"} << QStringList {"b/2.jpg"}
        << QStringList {"b/2.jpg", "a/1.jpg", "db", "wal"};
}

// Rows that live only in the database's write-ahead log are waited for too;
// the copies in the output tree stay exactly as the device sent them.
void tst_CategoryReadiness::smsDatabaseWithItsLog()
{
    QFETCH(bool, schemaInLog);
    QFETCH(QStringList, inMain);
    QFETCH(QStringList, inLog);
    QFETCH(QStringList, order);

    Delivery delivery;
    QVERIFY(delivery.prepare({}));
    const QByteArray mainSql = schemaInLog ? QByteArray() : smsSchema + attachmentRows(inMain);
    const QByteArray logSql =
        (schemaInLog ? QByteArray(smsSchema) : QByteArray()) + attachmentRows(inLog);
    WalDatabase sms;
    QVERIFY(sms.build(delivery.folders.root() + "/fixture.db",
                      mainSql.isEmpty() ? nullptr : mainSql.constData(), logSql.constData()));
    delivery.send({addressBook, addressBookImages});

    for (int i = 0; i < order.size(); ++i) {
        QVERIFY2(!delivery.receiver.isCategoryFinished("SMS"), qPrintable(order.at(i)));
        const QString &item = order.at(i);
        const QString path = item == "db" ? smsDb : item == "wal" ? smsWal : attachmentDir + item;
        const QByteArray content = item == "db" ? sms.main : item == "wal" ? sms.wal : "x";
        QCOMPARE(deliver(delivery.receiver, path, delivery.folders.nextLocalPath(), content), 0);
    }
    QVERIFY(delivery.receiver.isCategoryFinished("SMS"));
    QCOMPARE(delivery.receiver.attachmentReport().listed, inMain.size() + inLog.size());

    const QString smsFolder = delivery.folders.outDir() + "/SMS";
    QCOMPARE(readAll(smsFolder + "/sms.db"), sms.main);
    QCOMPARE(readAll(smsFolder + "/sms.db-wal"), sms.wal);
    QCOMPARE(QDir(smsFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             (QStringList {"Attachments", "sms.db", "sms.db-wal"}));
}

// A database in write-ahead-log mode may have newer rows in a log still to
// come; a backup that ends without one settles it.
void tst_CategoryReadiness::logThatNeverComes()
{
    Delivery delivery;
    QVERIFY(delivery.prepare({}));
    WalDatabase sms;
    const QByteArray mainSql = smsSchema + attachmentRows({"a/1.jpg"});
    QVERIFY(sms.build(delivery.folders.root() + "/fixture.db", mainSql.constData(), nullptr));
    delivery.smsDbContent = sms.main;
    delivery.send({addressBook, addressBookImages, attachmentDir + "a/1.jpg", smsDb});
    QVERIFY(!delivery.receiver.isCategoryFinished("SMS"));
    delivery.receiver.onBackupEnd();
    QVERIFY(delivery.receiver.isCategoryFinished("SMS"));
    QVERIFY(delivery.receiver.attachmentReport().missing.isEmpty());
}

// The stores of iOS 4 and 5 (no attachment table): an iMessage's files in
// madrid_attachment, an MMS's parts in msg_pieces with files the store does
// not name. Sent before the backup ended / what the backup's end settles.
void tst_CategoryReadiness::legacyStoresListTheirAttachments_data()
{
    QTest::addColumn<QString>("sql"); // the store's tables and rows
    QTest::addColumn<QStringList>("files"); // device paths after the databases
    QTest::addColumn<bool>("beforeEnd");
    QTest::addColumn<QStringList>("missing"); // at the end

    const QString message = "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, address TEXT,"
                            " date INTEGER, text TEXT, flags INTEGER);"
                            "INSERT INTO message VALUES (1, '+15550100', 0, 'hi', 2);";
    const QString pieces =
        "CREATE TABLE msg_pieces (ROWID INTEGER PRIMARY KEY, message_id INTEGER, data BLOB,"
        " part_id INTEGER, content_type TEXT, content_loc TEXT);";
    const QString madrid = "CREATE TABLE madrid_attachment (ROWID INTEGER PRIMARY KEY,"
                           " filename TEXT, mime_type TEXT, message_id INTEGER);";
    const QString textPart = "INSERT INTO msg_pieces VALUES (1, 1, 'hello', 0, 'text/plain',"
                             " 'text_0.txt');"
                             "INSERT INTO msg_pieces VALUES (2, 1, NULL, 1, 'application/smil',"
                             " 'smil.xml');";
    const QString imagePart = "INSERT INTO msg_pieces VALUES (3, 1, NULL, 2, 'image/jpeg',"
                              " 'IMG_0001.jpg');";
    const QString madridRow = "INSERT INTO madrid_attachment VALUES (1,"
                              " '~/Library/SMS/Attachments/3c/12/GUID/IMG_0002.JPG',"
                              " 'image/jpeg', 1);";
    const QString madridFile = attachmentDir + "3c/12/GUID/IMG_0002.JPG";
    const QString partFile = "/var/mobile/Library/SMS/Parts/1a/03/1-2.jpg";

    QTest::newRow("iOS 4, text parts only")
        << message + pieces + textPart << QStringList {} << true << QStringList {};
    QTest::newRow("iOS 4, a picture part") << message + pieces + textPart + imagePart
                                           << QStringList {partFile} << false << QStringList {};
    QTest::newRow("iOS 5, an iMessage attachment")
        << message + pieces + madrid + textPart + madridRow << QStringList {madridFile} << true
        << QStringList {};
    QTest::newRow("iOS 5, its attachment absent") << message + pieces + madrid
            + madridRow << QStringList {} << false << QStringList {madridFile};
    QTest::newRow("iOS 5, both kinds")
        << message + pieces + madrid + textPart + imagePart + madridRow
        << QStringList {partFile, madridFile} << false << QStringList {};
}

void tst_CategoryReadiness::legacyStoresListTheirAttachments()
{
    QFETCH(QString, sql);
    QFETCH(QStringList, files);
    QFETCH(bool, beforeEnd);
    QFETCH(QStringList, missing);
    Delivery delivery;
    QVERIFY(delivery.prepare({}));
    const QString scratch = delivery.folders.root() + "/legacy.db";
    {
        sqlfixture::Db db(scratch);
        QVERIFY2(db.exec(sql), qPrintable(db.error()));
    }
    delivery.smsDbContent = readAll(scratch);
    QVERIFY(QFile::remove(scratch));
    delivery.send({addressBook, addressBookImages, smsDb});
    delivery.send(files);
    QCOMPARE(delivery.receiver.isCategoryFinished("SMS"), beforeEnd);
    delivery.receiver.onBackupEnd();
    QCOMPARE(delivery.receiver.isCategoryFinished("SMS"), missing.isEmpty());
    QCOMPARE(delivery.receiver.attachmentReport().missing, missing);
}

void tst_CategoryReadiness::missingAttachmentsAreReported_data()
{
    QTest::addColumn<int>("listed");
    QTest::addColumn<int>("received");
    QTest::addColumn<QString>("logged");

    const QString head = "%1 of %2 attachments listed in sms.db are not in the backup (for "
                         "example kept in iCloud): ";
    const QString path = "/var/mobile/Library/SMS/Attachments/%1.jpg";
    QTest::newRow("two of three") << 3 << 1
                                  << head.arg(2).arg(3) + path.arg(0) + ", " + path.arg(1);
    QStringList ten;
    for (int i = 0; i < 10; ++i)
        ten.append(path.arg(i));
    QTest::newRow("names capped") << 12 << 0
                                  << head.arg(12).arg(12) + ten.join(", ") + ", and 2 more";
    QTest::newRow("none missing") << 2 << 2 << QString();
}

// Attachments listed but never delivered (kept in the cloud, offloaded) are
// named once the backup has ended, and SMS stays incomplete.
void tst_CategoryReadiness::missingAttachmentsAreReported()
{
    QFETCH(int, listed);
    QFETCH(int, received);
    QFETCH(QString, logged);

    LogCapture log;
    Delivery delivery;
    QStringList rows;
    for (int i = 0; i < listed; ++i)
        rows.append(QString("~/Library/SMS/Attachments/%1.jpg").arg(i));
    QVERIFY(delivery.prepare(rows));
    delivery.send({addressBook, addressBookImages, smsDb});
    // Delivered from the end of the list, so the missing ones are its head.
    for (int i = listed - received; i < listed; ++i)
        delivery.send(attachmentDir + QString("%1.jpg").arg(i));

    AttachmentReport report = delivery.receiver.attachmentReport();
    QCOMPARE(report.listed, listed);
    QCOMPARE(report.received, received);
    QVERIFY(!report.backupEnded);
    QVERIFY(report.missing.isEmpty());

    delivery.receiver.onBackupEnd();
    report = delivery.receiver.attachmentReport();
    QVERIFY(report.backupEnded);
    QCOMPARE(report.received, received);
    QStringList missing;
    for (int i = 0; i < listed - received; ++i)
        missing.append(QString("/var/mobile/Library/SMS/Attachments/%1.jpg").arg(i));
    QCOMPARE(report.missing, missing);
    QCOMPARE(delivery.receiver.isCategoryFinished("SMS"), missing.isEmpty());
    if (logged.isEmpty())
        QVERIFY(!log.dump().contains("not in the backup"));
    else
        QVERIFY2(log.contains("BAKSER", 2, logged), qPrintable(log.dump()));
}

// A listed attachment that the backup delivered but the output folder could
// not take is a file not stored, not one the backup lacked.
void tst_CategoryReadiness::unstoredAttachmentIsNotMissing()
{
    Delivery delivery;
    QVERIFY(
        delivery.prepare({"~/Library/SMS/Attachments/a/1.jpg", "~/Library/SMS/Attachments/b/2.jpg",
                          "~/Library/SMS/Attachments/c/3.jpg"}));
    QVERIFY(QDir().mkpath(delivery.folders.outDir() + "/SMS/Attachments/b/2.jpg"));
    delivery.send({addressBook, addressBookImages, smsDb, attachmentDir + "a/1.jpg",
                   attachmentDir + "b/2.jpg"});
    delivery.receiver.onBackupEnd();

    const AttachmentReport report = delivery.receiver.attachmentReport();
    QCOMPARE(report.listed, 3);
    QCOMPARE(report.received, 1);
    QCOMPARE(report.missing, QStringList {attachmentDir + "c/3.jpg"});
    QCOMPARE(delivery.receiver.unstoredFiles(), QStringList {attachmentDir + "b/2.jpg"});
    QVERIFY(!delivery.receiver.isCategoryFinished("SMS"));
}

void tst_CategoryReadiness::notesStoreTheDeviceUses_data()
{
    QTest::addColumn<QString>("version"); // what the receiver is told; empty: unknown
    QTest::addColumn<QStringList>("files"); // "legacy" or "modern", in delivery order
    // Whether Notes is complete after each file, then after the backup's end.
    QTest::addColumn<QList<bool>>("finished");

    QTest::newRow("modern store alone")
        << "17.5.1" << QStringList {"modern"} << QList<bool> {true, true};
    QTest::newRow("legacy store first on a modern device")
        << "14.3" << QStringList {"legacy", "modern"} << QList<bool> {false, true, true};
    QTest::newRow("legacy store alone on a modern device")
        << "14.3" << QStringList {"legacy"} << QList<bool> {false, false};
    QTest::newRow("legacy device") << "8.4.1" << QStringList {"legacy"} << QList<bool> {true, true};
    QTest::newRow("unknown version, legacy store")
        << "" << QStringList {"legacy"} << QList<bool> {false, true};
    QTest::newRow("unknown version, both stores")
        << "" << QStringList {"legacy", "modern"} << QList<bool> {false, true, true};
    QTest::newRow("version that is no number")
        << "unknown" << QStringList {"legacy"} << QList<bool> {false, true};
}

// Notes complete with the store the device actually uses: NoteStore.sqlite
// from iOS 9 on, notes.sqlite before; a version not known waits for the end.
void tst_CategoryReadiness::notesStoreTheDeviceUses()
{
    QFETCH(QString, version);
    QFETCH(QStringList, files);
    QFETCH(QList<bool>, finished);
    BackupFolders folders;
    QVERIFY(folders.isValid());
    AllDBBackupCB receiver;
    receiver.setOutputDir(folders.outDir());
    receiver.onBackupStart(version);
    for (int i = 0; i < files.size(); ++i) {
        const QString path =
            files.at(i) == "legacy" ? notes : notesContainer + QStringLiteral("NoteStore.sqlite");
        QCOMPARE(deliver(receiver, path, folders.nextLocalPath(), sqlfixture::databaseBytes()), 0);
        QVERIFY2(receiver.isCategoryFinished("Notes") == finished.at(i), qPrintable(files.at(i)));
    }
    receiver.onBackupEnd();
    QCOMPARE(receiver.isCategoryFinished("Notes"), finished.last());
}

void tst_CategoryReadiness::completionFromWhatTheDeviceHolds_data()
{
    QTest::addColumn<QString>("version");
    // Whether a backend told the receiver what the manifest lists, and the
    // category databases it lists.
    QTest::addColumn<bool>("manifestKnown");
    QTest::addColumn<QStringList>("held");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("readyBeforeEnd");
    QTest::addColumn<QStringList>("readyAtEnd");
    QTest::addColumn<QStringList>("notOnDevice");

    const QString store = notesContainer + "NoteStore.sqlite";
    const QStringList book {addressBook, addressBookImages};
    QTest::newRow("iOS 9.3, legacy notes store alone")
        << "9.3.5" << true << book + QStringList {notes} << book + QStringList {notes}
        << QStringList {"AddressBook"} << QStringList {"AddressBook", "Notes"}
        << QStringList {"SMS"};
    QTest::newRow("iOS 10, legacy notes store alone")
        << "10.3.4" << true << QStringList {notes} << QStringList {notes} << QStringList {}
        << QStringList {"Notes"} << QStringList {"AddressBook", "SMS"};
    QTest::newRow("both notes stores held, the legacy one arrived")
        << "10.3.4" << true << QStringList {notes, store} << QStringList {notes} << QStringList {}
        << QStringList {} << QStringList {"AddressBook", "SMS"};
    QTest::newRow("both notes stores held and arrived")
        << "14.3" << true << QStringList {notes, store} << QStringList {notes, store}
        << QStringList {"Notes"} << QStringList {"Notes"} << QStringList {"AddressBook", "SMS"};
    QTest::newRow("no notes on the device")
        << "17.5.1" << true << book << book << QStringList {"AddressBook"}
        << QStringList {"AddressBook"} << QStringList {"SMS", "Notes"};
    QTest::newRow("manifest never told")
        << "10.3.4" << false << QStringList {} << QStringList {notes} << QStringList {}
        << QStringList {} << QStringList {};
    QTest::newRow("messages of a device without contacts")
        << "17.5.1" << true << QStringList {smsDb} << QStringList {smsDb} << QStringList {}
        << QStringList {"SMS"} << QStringList {"AddressBook", "Notes"};
    QTest::newRow("address book held, not arrived: the messages wait")
        << "17.5.1" << true << book + QStringList {smsDb} << QStringList {smsDb} << QStringList {}
        << QStringList {} << QStringList {"Notes"};
}

// At the end of a backup whose manifest told which category databases the
// device holds, a category whose held databases all arrived is complete
// whatever the version says, and one the device holds none of is named.
void tst_CategoryReadiness::completionFromWhatTheDeviceHolds()
{
    QFETCH(QString, version);
    QFETCH(bool, manifestKnown);
    QFETCH(QStringList, held);
    QFETCH(QStringList, files);
    QFETCH(QStringList, readyBeforeEnd);
    QFETCH(QStringList, readyAtEnd);
    QFETCH(QStringList, notOnDevice);
    Delivery delivery;
    QVERIFY(delivery.prepare({}));
    AllDBBackupCB &receiver = delivery.receiver;
    receiver.onBackupStart(version);
    delivery.send(files);
    const auto ready = [&receiver] {
        QStringList names;
        for (const char *category : {"AddressBook", "SMS", "Notes"}) {
            if (receiver.isCategoryFinished(QLatin1String(category)))
                names << QLatin1String(category);
        }
        return names;
    };
    QCOMPARE(ready(), readyBeforeEnd);
    LogCapture log;
    if (manifestKnown)
        receiver.onDatabasesHeld(held);
    // Until the end, nothing is taken as absent.
    QCOMPARE(receiver.categoriesNotOnDevice(), QStringList());
    QCOMPARE(ready(), readyBeforeEnd);
    receiver.onBackupEnd();
    QCOMPARE(ready(), readyAtEnd);
    QCOMPARE(receiver.categoriesNotOnDevice(), notOnDevice);
    for (const char *category : {"AddressBook", "SMS", "Notes"}) {
        const QString name = QLatin1String(category);
        QCOMPARE(receiver.isCategoryOnDevice(name.toLower()), !notOnDevice.contains(name));
        bool logged = false;
        for (const LogCapture::Line &line : log.lines())
            logged =
                logged || (line.level == 2 && line.text.startsWith(name + " is not on the device"));
        QCOMPARE(logged, notOnDevice.contains(name));
    }
}

void tst_CategoryReadiness::databaseWaitsForItsLog_data()
{
    QTest::addColumn<QString>("category");
    // Device paths in delivery order; "+db" is the database in
    // write-ahead-log mode, "+wal" its log, anything else a plain file.
    QTest::addColumn<QStringList>("files");
    // Whether the category is complete after each file, then at the end.
    QTest::addColumn<QList<bool>>("finished");

    const QString store = notesContainer + "NoteStore.sqlite";
    QTest::newRow("note store, log after it")
        << "Notes" << QStringList {store + "+db", store + "-shm", store + "-wal+wal"}
        << QList<bool> {false, false, true, true};
    QTest::newRow("note store, log first")
        << "Notes" << QStringList {store + "-wal+wal", store + "+db"}
        << QList<bool> {false, true, true};
    QTest::newRow("note store whose log never comes")
        << "Notes" << QStringList {store + "+db"} << QList<bool> {false, true};
    QTest::newRow("address book, log of the first after the second")
        << "AddressBook"
        << QStringList {addressBook + "+db", addressBookImages, addressBook + "-wal+wal"}
        << QList<bool> {false, false, true, true};
}

// A database in write-ahead-log mode is in whole only with its log, whose
// rows it would lack otherwise; a backup that ends without one settles it.
void tst_CategoryReadiness::databaseWaitsForItsLog()
{
    QFETCH(QString, category);
    QFETCH(QStringList, files);
    QFETCH(QList<bool>, finished);
    BackupFolders folders;
    QVERIFY(folders.isValid());
    WalDatabase db;
    QVERIFY(
        db.build(folders.root() + "/fixture.db", "CREATE TABLE t (x)", "INSERT INTO t VALUES (1)"));
    AllDBBackupCB receiver;
    receiver.setOutputDir(folders.outDir());
    receiver.onBackupStart("17.5.1");
    for (int i = 0; i < files.size(); ++i) {
        QString path = files.at(i);
        QByteArray content =
            Delivery::isOtherDatabase(path) ? sqlfixture::databaseBytes() : QByteArray("plain");
        if (path.endsWith("+db")) {
            path.chop(3);
            content = db.main;
        } else if (path.endsWith("+wal")) {
            path.chop(4);
            content = db.wal;
        }
        QCOMPARE(deliver(receiver, path, folders.nextLocalPath(), content), 0);
        QVERIFY2(receiver.isCategoryFinished(category) == finished.at(i), qPrintable(path));
    }
    receiver.onBackupEnd();
    QCOMPARE(receiver.isCategoryFinished(category), finished.last());
}

// A real iOS 13.3 SMS store: its seven attachment rows are what SMS waits
// for, and without their files the end of the backup names them.
void tst_CategoryReadiness::realSmsDatabase()
{
    const QString real = fixture::realSample(QStringLiteral("ios13-sms/sms.db"));
    if (real.isEmpty())
        QSKIP("the shared real samples are not beside the project");
    Delivery delivery;
    QVERIFY(delivery.prepare({}));
    delivery.smsDbContent = readAll(real);
    delivery.send({addressBook, addressBookImages, smsDb});
    AttachmentReport report = delivery.receiver.attachmentReport();
    QCOMPARE(report.listed, 7);
    QCOMPARE(report.received, 0);
    QVERIFY(!delivery.receiver.isCategoryFinished("SMS"));

    delivery.send(attachmentDir + "9e/14/3F582393-07A0-4DB2-9211-D0A9470D1079/IMG_0066.HEIC");
    delivery.receiver.onBackupEnd();
    report = delivery.receiver.attachmentReport();
    QCOMPARE(report.received, 1);
    QCOMPARE(report.missing.size(), 6);
    QVERIFY(report.missing.contains(
        "/var/mobile/Library/SMS/Attachments/2d/13/D98C451D-FDE9-4BD9-8BB6-DC4BF0B84881/"
        "IMG_0067.jpg"));
    QVERIFY(!delivery.receiver.isCategoryFinished("SMS"));
}

// A real notes container, much of it in its -wal: the store and its log
// files reach the notes folder byte for byte and complete the notes.
void tst_CategoryReadiness::realNotesContainer()
{
    const QString container =
        fixture::realSample(QStringLiteral("notes-container")) + QLatin1Char('/');
    if (!QFileInfo::exists(container + "NoteStore.sqlite"))
        QSKIP("the shared real samples are not beside the project");
    BackupFolders folders;
    QVERIFY(folders.isValid());
    AllDBBackupCB receiver;
    receiver.setOutputDir(folders.outDir());
    receiver.onBackupStart("14.3");
    const QStringList names {"NoteStore.sqlite", "NoteStore.sqlite-wal", "NoteStore.sqlite-shm",
                             "Library/Preferences/group.com.apple.notes.plist"};
    for (const QString &name : names)
        QCOMPARE(deliver(receiver, notesContainer + name, folders.nextLocalPath(),
                         readAll(container + name), 65536),
                 0);
    QVERIFY(receiver.isCategoryFinished("Notes"));
    QStringList stored = QDir(folders.outDir() + "/Notes").entryList(QDir::Files | QDir::Hidden);
    stored.sort();
    QCOMPARE(stored,
             (QStringList {"NoteStore.sqlite", "NoteStore.sqlite-shm", "NoteStore.sqlite-wal"}));
    for (const QString &name : stored)
        QVERIFY2(readAll(folders.outDir() + "/Notes/" + name) == readAll(container + name),
                 qPrintable(name));
}

QTEST_GUILESS_MAIN(tst_CategoryReadiness)
#include "tst_category_readiness.moc"
