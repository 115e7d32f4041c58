#include "log_capture.h"
#include "platform/fs/host_fs_p.h"
#include "receiver/backup_receiver.h"
#include "receiver_fixture.h"
#include "sql_fixture.h"

#include <QtCore/QFileInfo>
#include <QtTest/QtTest>

// How the receiver writes a backup's files and where it copies them.
class tst_BackupReceiver : public QObject
{
    Q_OBJECT

private slots:
    void mapsDevicePaths_data();
    void mapsDevicePaths();
    void writesChunksAsTheyArrive();
    void unopenableLocalPathAnswersOne_data();
    void unopenableLocalPathAnswersOne();
    void failedCopyDoesNotCount_data();
    void failedCopyDoesNotCount();
    void incompleteLocalFileIsNotCopied_data();
    void incompleteLocalFileIsNotCopied();
    void redeliveryReplacesTheCopy();
};

// Each row gives a device path, the copy it should lead to and whether it is refused. An empty
// target with refused false means the file is simply not wanted. Repeated slashes in a target are
// harmless: they name the same file as a single one, and the comparison cleans them. Names that
// depend on the host go through storedName(), so the rows hold on every platform.
void tst_BackupReceiver::mapsDevicePaths_data()
{
    using userdb::HostFs::storedName;
    QTest::addColumn<QString>("devicePath");
    // Relative to the output root; empty: the file stays at its local path only.
    QTest::addColumn<QString>("target");
    QTest::addColumn<bool>("refused");

    QTest::newRow("address book keeps its leading slash")
        << "/var/mobile/Library/AddressBook/AddressBook.sqlitedb"
        << "/AddressBook///AddressBook.sqlitedb" << false;
    QTest::newRow("address book images")
        << "/var/mobile/Library/AddressBook/AddressBookImages.sqlitedb"
        << "/AddressBook///AddressBookImages.sqlitedb" << false;
    QTest::newRow("address book sub folder") << "/var/mobile/Library/AddressBook/Sub/x.db"
                                             << "/AddressBook//Sub/x.db" << false;
    // The address book prefix has no slash at its end, so a longer folder name matches too and the
    // rest of it, "Backup", becomes a folder.
    QTest::newRow("address book prefix of a longer folder name")
        << "/var/mobile/Library/AddressBookBackup/x.db"
        << "/AddressBook/Backup/x.db" << false;
    QTest::newRow("sms database") << "/var/mobile/Library/SMS/sms.db"
                                  << "/SMS//sms.db" << false;
    QTest::newRow("sms attachment") << "/var/mobile/Library/SMS/Attachments/0a/10/ABC/IMG_1.JPG"
                                    << "/SMS/Attachments/0a/10/ABC/IMG_1.JPG" << false;
    QTest::newRow("notes") << "/var/mobile/Library/Notes/notes.sqlite"
                           << "/Notes//notes.sqlite" << false;
    const QString notesGroup = "/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes/";
    QTest::newRow("modern notes store") << notesGroup + "NoteStore.sqlite"
                                        << "/Notes/NoteStore.sqlite" << false;
    QTest::newRow("modern notes log") << notesGroup + "NoteStore.sqlite-wal"
                                      << "/Notes/NoteStore.sqlite-wal" << false;
    QTest::newRow("modern notes shared memory") << notesGroup + "NoteStore.sqlite-shm"
                                                << "/Notes/NoteStore.sqlite-shm" << false;
    // From this container only the store and its two companion files are wanted.
    QTest::newRow("other files of the notes container")
        << notesGroup + "Library/Preferences/group.com.apple.notes.plist"
        << "" << false;
    QTest::newRow("note store of another container")
        << "/var/mobile/Containers/Shared/AppGroup/group.other/NoteStore.sqlite"
        << "" << false;
    QTest::newRow("prefix found anywhere") << "/private/var/mobile/Library/SMS/sms.db"
                                           << "/SMS//sms.db" << false;
    // What follows the second occurrence is "sms.db". Cutting at the first one would give
    // "x/var/mobile/Library/SMS/sms.db" instead.
    QTest::newRow("last occurrence of the prefix")
        << "/var/mobile/Library/SMS/x/var/mobile/Library/SMS/sms.db"
        << "/SMS//sms.db" << false;
    // The Notes prefix stands earlier in the path, but the order of the categories decides, not
    // the position in the path.
    QTest::newRow("two categories: the first in table order decides")
        << "/var/mobile/Library/Notes/n/var/mobile/Library/AddressBook/a.db"
        << "/AddressBook///a.db" << false;
    QTest::newRow("outside the categories") << "/var/mobile/Library/Safari/History.db"
                                            << "" << false;
    QTest::newRow("prefix compared case-sensitively") << "/var/mobile/Library/sms/sms.db"
                                                      << "" << false;
    // Nothing is left after the prefix, so there is no name to store; that is not a refusal.
    QTest::newRow("the category folder itself") << "/var/mobile/Library/SMS/"
                                                << "" << false;
    QTest::newRow("drive letter stays inside") << "/var/mobile/Library/SMS/C:/x.txt"
                                               << "/SMS/" + storedName("C:") + "/x.txt" << false;
    // Only a segment that is exactly ".." leads upwards; a name that merely starts with dots is an
    // ordinary one.
    QTest::newRow("names with dots stay inside")
        << "/var/mobile/Library/SMS/Attachments/.hidden/..x"
        << "/SMS/Attachments/.hidden/..x" << false;

    // From here the paths would climb out of their category folder. They are refused as a whole
    // and not shortened to something harmless.
    QTest::newRow("parent segments") << "/var/mobile/Library/SMS/../../../escaped.db"
                                     << "" << true;
    QTest::newRow("parent segment as the name") << "/var/mobile/Library/SMS/Attachments/.."
                                                << "" << true;
    QTest::newRow("parent after the address book")
        << "/var/mobile/Library/AddressBook/../../../escaped.db"
        << "" << true;
    // The device path holds single backslashes. They must count as separators on every host, or
    // ".." between them would pass as part of a name.
    QTest::newRow("backslash separates parents")
        << "/var/mobile/Library/Notes/x\\..\\..\\..\\..\\escaped.db"
        << "" << true;
    // Names some file systems cannot hold are kept where the host can hold
    // them, and stored under their safe variant where it cannot.
    QTest::newRow("parent with trailing space")
        << "/var/mobile/Library/SMS/.. /.. /x.db"
        << "/SMS/" + storedName(".. ") + '/' + storedName(".. ") + "/x.db" << false;
    // The NUL is appended as a QChar because a string literal would end there. It becomes "_",
    // which makes "notes.sqlite_" a folder holding "x".
    QTest::newRow("NUL in the name")
        << QString("/var/mobile/Library/Notes/notes.sqlite") + QChar(0) + "/x"
        << "/Notes/notes.sqlite_/x" << false;
    // Each character is replaced by one "_": the tab in the folder, and in the name the newline,
    // 0x7f, U+0085 and U+2028, hence four in a row.
    QTest::newRow("control characters in a folder and a name")
        << "/var/mobile/Library/SMS/Attachments/a\tb/IMG\n\x7f\u0085\u2028.JPG"
        << "/SMS/Attachments/a_b/IMG____.JPG" << false;
    // Only the escape character itself is replaced; "[2J" is harmless printable text without it
    // and stays.
    QTest::newRow("escape sequence in a name") << "/var/mobile/Library/Notes/\x1b[2Jx.txt"
                                               << "/Notes//_[2Jx.txt" << false;
    QTest::newRow("windows device name") << "/var/mobile/Library/SMS/Attachments/COM1.jpg"
                                         << "/SMS/Attachments/" + storedName("COM1.jpg") << false;
    QTest::newRow("windows device name as a folder")
        << "/var/mobile/Library/SMS/Attachments/aux/x.pdf"
        << "/SMS/Attachments/" + storedName("aux") + "/x.pdf" << false;
    QTest::newRow("folder of dots")
        << "/var/mobile/Library/SMS/Attachments/.../lpt1.txt"
        << "/SMS/Attachments/" + storedName("...") + '/' + storedName("lpt1.txt") << false;
}

void tst_BackupReceiver::mapsDevicePaths()
{
    QFETCH(QString, devicePath);
    QFETCH(QString, target);
    QFETCH(bool, refused);

    BackupFolders folders;
    QVERIFY(folders.isValid());
    LogCapture log;
    AllDBBackupCB receiver;
    receiver.setOutputDir(folders.outDir());
    const QString local = folders.nextLocalPath();
    // A database that opens, since a store that completes its category
    // alone (the modern notes store) must pass the quick check.
    const QByteArray content = sqlfixture::databaseBytes();
    QVERIFY(!content.isEmpty());
    QCOMPARE(deliver(receiver, devicePath, local, content), 0);

    QCOMPARE(readAll(local), content);
    // Log lines are in the local 8-bit encoding, which on Windows cannot hold
    // every character of a device path.
    const QString logged =
        QString::fromLocal8Bit(devicePath.left(devicePath.indexOf(QChar(0))).toLocal8Bit());
    QVERIFY(log.contains("BAKSER", 1, "Check file: " + logged));
    QStringList expected {QDir(folders.root()).relativeFilePath(local)};
    if (!target.isEmpty()) {
        QCOMPARE(readAll(folders.outDir() + target), content);
        expected.append(
            QDir(folders.root())
                .relativeFilePath(QFileInfo(folders.outDir() + target).absoluteFilePath()));
        expected.sort();
    }
    QCOMPARE(folders.allFiles(), expected);
    // A wanted file that cannot be stored safely is named as not stored.
    QCOMPARE(receiver.unstoredFiles(), refused ? QStringList {devicePath} : QStringList());
    QCOMPARE(log.dump().contains("BAKSER|2|Can not store "), refused);
    QCOMPARE(log.dump().contains(": unsafe device path\n"), refused);
    bool controls = false;
    for (const QChar c : devicePath)
        controls = controls || c.category() == QChar::Other_Control || c.unicode() == 0x2028;
    QCOMPARE(log.countStartingWith("control characters in a device name replaced by '_': "),
             controls ? 1 : 0);
    if (target.isEmpty()) {
        for (const char *category : {"AddressBook", "SMS", "Notes"})
            QVERIFY(!receiver.isCategoryFinished(category));
    }
}

void tst_BackupReceiver::writesChunksAsTheyArrive()
{
    BackupFolders folders;
    QVERIFY(folders.isValid());
    AllDBBackupCB receiver;
    receiver.setOutputDir(folders.outDir());
    receiver.onBackupStart("8.4.1"); // a device whose notes are the legacy store
    const QString local = folders.nextLocalPath();
    QCOMPARE(receiver.onFileBegin("/var/mobile/Library/Notes/notes.sqlite", local), 0);

    // The bytes reach the disk as they come, not held until the end.
    const int chunk = 256 * 1024;
    const QByteArray database = sqlfixture::databaseBytes(QStringLiteral("note"), 24000);
    QVERIFY(database.size() >= 8 * chunk);
    QByteArray sent;
    for (int i = 0; i * chunk < database.size(); ++i) {
        const QByteArray piece = database.mid(i * chunk, chunk);
        QCOMPARE(receiver.onFileData(piece.constData(), piece.size()), piece.size());
        sent += piece;
        QVERIFY(QFileInfo(local).size() >= qint64(sent.size()) - 64 * 1024);
    }
    QCOMPARE(receiver.onFileEnd(), 0);
    QCOMPARE(readAll(local), sent);
    QCOMPARE(readAll(folders.outDir() + "/Notes//notes.sqlite"), sent);
    QVERIFY(receiver.isCategoryFinished("Notes"));
}

// Three ways for opening to fail that do not depend on permissions, which would not stop root.
void tst_BackupReceiver::unopenableLocalPathAnswersOne_data()
{
    QTest::addColumn<QString>("localName");
    QTest::newRow("directory in the way") << "dir";
    QTest::newRow("below a regular file") << "plain/x";
    QTest::newRow("empty path") << "";
}

void tst_BackupReceiver::unopenableLocalPathAnswersOne()
{
    QFETCH(QString, localName);
    BackupFolders folders;
    QVERIFY(folders.isValid());
    QVERIFY(QDir(folders.backupDir()).mkdir("dir"));
    QVERIFY(writeFile(folders.backupDir() + "/plain", "x"));
    // The empty row passes a null path; joining it like the others would name the backup folder
    // itself.
    const QString local = localName.isEmpty() ? QString() : folders.backupDir() + '/' + localName;

    LogCapture log;
    AllDBBackupCB receiver;
    receiver.setOutputDir(folders.outDir());
    const QString devicePath = "/var/mobile/Library/Notes/notes.sqlite";
    // A non-zero answer reports that the file could not be opened. deliver() would stop here, so
    // this test calls the later callbacks itself.
    QCOMPARE(receiver.onFileBegin(devicePath, local), 1);
    // A wanted file: named as not stored, with the reason.
    QCOMPARE(log.lines().size(), 2);
    QVERIFY(log.contains("BAKSER", 1, "Check file: " + devicePath));
    QVERIFY2(log.lines().at(1).level == 2
                 && log.lines().at(1).text.startsWith("Can not store " + devicePath
                                                      + " in the output folder: "),
             qPrintable(log.dump()));
    QCOMPARE(receiver.unstoredFiles(), QStringList {devicePath});

    // A backup library that goes on regardless gets nowhere.
    QCOMPARE(receiver.onFileData("abc", 3), 0);
    QCOMPARE(receiver.onFileEnd(), 0);
    QVERIFY(!receiver.isCategoryFinished("Notes"));
    // allFiles() lists regular files only, so the folder "dir" does not appear. "plain" is the one
    // made above, and neither a local file nor a copy has been added.
    QCOMPARE(folders.allFiles(), QStringList {"backup/plain"});
}

// blockedIndex must match the order of the files list in failedCopyDoesNotCount(); adding a file
// there shifts the numbers here.
void tst_BackupReceiver::failedCopyDoesNotCount_data()
{
    QTest::addColumn<QString>("blocked");
    QTest::addColumn<QString>("category");
    QTest::addColumn<int>("blockedIndex"); // of the file in the delivery list
    QTest::newRow("address book") << "/AddressBook/AddressBook.sqlitedb"
                                  << "AddressBook" << 0;
    QTest::newRow("address book images") << "/AddressBook/AddressBookImages.sqlitedb"
                                         << "AddressBook" << 1;
    QTest::newRow("notes") << "/Notes/notes.sqlite"
                           << "Notes" << 4;
    QTest::newRow("sms database") << "/SMS/sms.db"
                                  << "SMS" << 2;
    // Not a database, still a file of its category: the category is not complete.
    QTest::newRow("sms write-ahead log") << "/SMS/sms.db-wal"
                                         << "SMS" << 3;
}

void tst_BackupReceiver::failedCopyDoesNotCount()
{
    QFETCH(QString, blocked);
    QFETCH(QString, category);
    QFETCH(int, blockedIndex);
    BackupFolders folders;
    QVERIFY(folders.isValid());
    // A directory where the copy should go fails the copy for root too.
    QVERIFY(QDir().mkpath(folders.outDir() + blocked));

    LogCapture log;
    AllDBBackupCB receiver;
    receiver.setOutputDir(folders.outDir());
    receiver.onBackupStart("8.4.1"); // a device whose notes are the legacy store
    QByteArray smsDb;
    {
        const QString scratch = folders.root() + "/scratch.db";
        QVERIFY(makeSmsDatabase(scratch, {}));
        smsDb = readAll(scratch);
        QVERIFY(QFile::remove(scratch));
    }
    const QList<QPair<QString, QByteArray>> files = {
        {"/var/mobile/Library/AddressBook/AddressBook.sqlitedb",
         sqlfixture::databaseBytes(QStringLiteral("ab"))},
        {"/var/mobile/Library/AddressBook/AddressBookImages.sqlitedb",
         sqlfixture::databaseBytes(QStringLiteral("abi"))},
        {"/var/mobile/Library/SMS/sms.db", smsDb},
        {"/var/mobile/Library/SMS/sms.db-wal", ""},
        {"/var/mobile/Library/Notes/notes.sqlite",
         sqlfixture::databaseBytes(QStringLiteral("notes"))},
    };
    for (const auto &file : files)
        QCOMPARE(deliver(receiver, file.first, folders.nextLocalPath(), file.second), 0);

    const QString blockedDevicePath = files.at(blockedIndex).first;
    QCOMPARE(receiver.unstoredFiles(), QStringList {blockedDevicePath});
    QCOMPARE(log.countStartingWith("Can not store "), 1);
    QString why;
    for (const LogCapture::Line &line : log.lines()) {
        if (line.level == 2)
            why = line.text;
    }
    QVERIFY2(why.startsWith("Can not store " + blockedDevicePath
                            + " in the output folder: a folder is in the way at " + folders.outDir()
                            + "/" + category + "/")
                 && why.endsWith(blocked.mid(blocked.lastIndexOf('/'))),
             qPrintable(log.dump()));
    QVERIFY(QFileInfo(folders.outDir() + blocked).isDir());
    QVERIFY2(!receiver.isCategoryFinished(category), qPrintable(log.dump()));
    // The other categories are not held back by it, except that SMS needs
    // the address book.
    for (const QString &other : {QString("AddressBook"), QString("Notes"), QString("SMS")}) {
        const bool heldBack = other == category || (other == "SMS" && category == "AddressBook");
        QCOMPARE(receiver.isCategoryFinished(other), !heldBack);
    }
}

// The size decides where the error shows. 1 MiB is too much to be buffered, so the write itself
// fails; 10 bytes stay in the buffer until the file is closed.
void tst_BackupReceiver::incompleteLocalFileIsNotCopied_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("a chunk fails") << 1024 * 1024;
    QTest::newRow("the close fails") << 10;
}

void tst_BackupReceiver::incompleteLocalFileIsNotCopied()
{
    QFETCH(int, size);
    // Every write to /dev/full fails with "no space left", for root too.
    if (!QFileInfo("/dev/full").exists())
        QSKIP("needs /dev/full");
    BackupFolders folders;
    QVERIFY(folders.isValid());
    LogCapture log;
    AllDBBackupCB receiver;
    receiver.setOutputDir(folders.outDir());
    const QString devicePath = "/var/mobile/Library/Notes/notes.sqlite";
    // The chunk size equals the file size, so the content arrives in a single call. Opening
    // /dev/full succeeds, hence the 0; the failure comes later and must be remembered until the
    // copy is due.
    QCOMPARE(deliver(receiver, devicePath, "/dev/full", QByteArray(size, 'n'), size), 0);

    QVERIFY2(log.contains("BAKSER", 1, "incomplete file, not copied: " + devicePath),
             qPrintable(log.dump()));
    // A truncated file in the output would look like a valid copy, so none at all is expected.
    QVERIFY(!QFileInfo::exists(folders.outDir() + "/Notes//notes.sqlite"));
    QVERIFY(!receiver.isCategoryFinished("Notes"));
    QCOMPARE(receiver.unstoredFiles(), QStringList {devicePath});
}

// The first version is the longer one on purpose: 22 bytes against 6. Writing over it without
// truncating would leave 16 old bytes behind "second".
void tst_BackupReceiver::redeliveryReplacesTheCopy()
{
    BackupFolders folders;
    QVERIFY(folders.isValid());
    AllDBBackupCB receiver;
    receiver.setOutputDir(folders.outDir());
    const QString devicePath = "/var/mobile/Library/Notes/notes.sqlite";
    QCOMPARE(deliver(receiver, devicePath, folders.nextLocalPath(), "a longer first version"), 0);
    QCOMPARE(deliver(receiver, devicePath, folders.nextLocalPath(), "second"), 0);
    QCOMPARE(readAll(folders.outDir() + "/Notes/notes.sqlite"), QByteArray("second"));
    // No temporary file is left beside the copy.
    QCOMPARE(QDir(folders.outDir() + "/Notes").entryList(QDir::Files | QDir::Hidden),
             QStringList {"notes.sqlite"});
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_BackupReceiver)
#include "tst_backup_receiver.moc"
