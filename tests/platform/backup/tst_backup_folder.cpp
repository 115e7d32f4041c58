/*
 * Exercises the reading of iOS backup folders, plain and encrypted, from the walk over Manifest.db
 * up to a whole extraction. A typical test builds or copies a folder below m_work, changes one
 * thing in it, opens a BackupFolderReader on it, walks the entries with forEachFile() and reads
 * their bytes with readFile(). Input comes from the shared real samples, from folders a
 * SampleDevice backs up, and from databases written row by row through SQLite. initTestCase() must
 * run first, since it points the temporary path at m_tmp, which several tests list afterwards to
 * show that nothing was left behind. Tests with an isAvailable() check skip themselves where the
 * build has no cryptography.
 */
#include "log_capture.h"
#include "nested_plist.h"
#include "platform/backup/backup_crypto_p.h"
#include "platform/backup/backup_encryption_p.h"
#include "platform/backup/backup_folder_p.h"
#include "platform/backup/backup_format_p.h"
#include "platform/backup/manifest_files_p.h"
#include "platform/categories_p.h"
#include "platform/device_service.h"
#include "platform/plist/plist_p.h"
#include "receiver/backup_receiver.h"
#include "recording_callback.h"
#include "sample_device_fixture.h"
#include "service/backup_folder_extraction_p.h"
#include "test_files.h"

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QtEndian>
#include <QtTest/QtTest>

#include <plist/plist.h>
#include <sqlite3.h>

#include <memory>
#include <thread>

using userdb::BackupFolderReader;
using userdb::ManifestFilesReader;

namespace {

// Opens encryptedSample(). wrongPasswordWritesNothing() tries the same text with the case of its
// first letter changed.
const char SamplePassword[] = "G0lemine-M5!";

// Some tests read this folder in place and one compares its file list before and after, so a test
// that changes anything must work on a copy made with fixture::copyTree().
QString encryptedSample()
{
    return fixture::realSample(
        QStringLiteral("encrypted-backup/ios-mini-encrypted-backup/00008030-001C195E0A88805E"));
}

// Holds the expected content for encryptedSample(): sampleDecryptsToItsTwin() hands one and the
// same entry to a reader of each folder and compares the bytes.
QString plainSample()
{
    return fixture::realSample(
        QStringLiteral("encrypted-backup/ios-mini-backup/00008030-001C195E0A88802E"));
}

// The file ID of Library/SMS/sms.db in HomeDomain, 40 hexadecimal digits in lower case. Its first
// two digits, 3d, name the bucket folder the stored file lies in.
const char GoodId[] = "3d0d7e5fb2ce288813306e4d4636395e047a3d28";

// A Manifest.db made with the writer's schema, holding the rows given as
// SQL value lists, so that a row can carry any type SQLite can store.
bool makeManifest(const QString &path, const QStringList &rows, bool withFilesTable = true)
{
    // Failures run through ok instead of returning early, so the handle and the message are
    // released on each path. sqlite3_open() usually hands out a handle even when it fails, and
    // that one needs closing too.
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK;
    // Table and rows go into one script, and sqlite3_exec() stops at the first statement that
    // fails, so one bad row makes the helper return false. Row texts are pasted in as they are:
    // the caller quotes strings itself. Without the Files table the list of rows has to be empty,
    // since an INSERT would find no table.
    QByteArray sql = withFilesTable ? QByteArray(userdb::ManifestSchema::CreateTables)
                                    : QByteArray("CREATE TABLE Other (x);");
    for (const QString &row : rows)
        sql += "INSERT INTO Files (fileID, domain, relativePath, flags, file) VALUES ("
            + row.toUtf8() + ");";
    char *message = nullptr;
    ok = ok && sqlite3_exec(db, sql.constData(), nullptr, nullptr, &message) == SQLITE_OK;
    if (message)
        qWarning("%s", message);
    // SQLite allocates the message, so it goes back through sqlite3_free(), which accepts null
    // when there was no error.
    sqlite3_free(message);
    sqlite3_close(db);
    return ok;
}

// Parses the property list and writes it out again in binary form. The QByteArray copies the
// bytes, which has to happen before plist_to_bin_free() gives up the buffer libplist allocated.
QByteArray toBinaryPlist(const QByteArray &xml)
{
    plist_t node = nullptr;
    plist_from_memory(xml.constData(), uint32_t(xml.size()), &node);
    char *data = nullptr;
    uint32_t length = 0;
    plist_to_bin(node, &data, &length);
    const QByteArray binary(data, int(length));
    plist_to_bin_free(data);
    plist_free(node);
    return binary;
}

// One regular file of a made backup folder: its names, and the file ID it is
// stored under (the rule's when empty).
struct FolderRow
{
    QString domain;
    QString relativePath;
    // Set it to store a row under an ID that does not follow from its names, as the last row of
    // wantedRowsGiveTheWholeWalksTree_data() does.
    QString fileId;
};

// A plain backup folder below dir whose Manifest.db is made by schema (the
// Files table and what else) and lists rows, each stored with its relative
// path as its bytes. Returns the folder, empty on failure.
QString makePlainFolder(const QString &dir, const QVector<FolderRow> &rows,
                        const QByteArray &schema)
{
    if (!QDir().mkpath(dir))
        return QString();
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(QFile::encodeName(dir + QLatin1String("/Manifest.db")).constData(), &db)
        == SQLITE_OK;
    // The schema may hold several statements, tables and indexes together; sqlite3_exec() runs
    // them in turn.
    ok = ok && sqlite3_exec(db, schema.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    for (const FolderRow &row : rows) {
        const QString id =
            row.fileId.isEmpty() ? fixture::fileId(row.domain, row.relativePath) : row.fileId;
        sqlite3_stmt *insert = nullptr;
        // Once ok is false the chain stops before the prepare and insert stays null.
        // sqlite3_finalize() does nothing with null, so the rest of the loop body runs through
        // without effect and the function still reaches the close.
        ok = ok
            && sqlite3_prepare_v2(db,
                                  "INSERT INTO Files (fileID, domain, relativePath, flags, file)"
                                  " VALUES (?, ?, ?, 1, NULL)",
                                  -1, &insert, nullptr)
                == SQLITE_OK;
        // The three values are in the order of the placeholders, which SQLite counts from 1, hence
        // i + 1 in the bind. Binding instead of pasting lets names hold quotes or letters outside
        // ASCII.
        const QByteArray values[] = {id.toUtf8(), row.domain.toUtf8(), row.relativePath.toUtf8()};
        for (int i = 0; ok && i < 3; ++i)
            sqlite3_bind_text(insert, i + 1, values[i].constData(), values[i].size(),
                              SQLITE_TRANSIENT);
        ok = ok && sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_finalize(insert);
        // The bucket folder has to exist before the file can be written. Using the relative path
        // as content lets a test recognise a file in an extracted tree whatever name it got there.
        const QString stored = dir + QLatin1Char('/') + userdb::BackupFormat::storagePath(id);
        ok = ok && QDir().mkpath(QFileInfo(stored).absolutePath())
            && fixture::writeFile(stored, row.relativePath.toUtf8());
    }
    sqlite3_close(db);
    return ok ? dir : QString();
}

// A receiver of the same rule whose type is not AllDBBackupCB's own, so the
// extraction walks every row of the manifest for it.
class WholeWalkReceiver : public AllDBBackupCB
{
};

// The writer's tables together with its indexes. CreateTables alone gives the same tables
// unindexed, which wantedWalkOnOtherTables_data() uses for its "no index" row.
const QByteArray IndexedSchema =
    QByteArray(userdb::ManifestSchema::CreateTables) + userdb::ManifestSchema::CreateIndexes;

} // namespace

// Qt Test calls the private slots by name: initTestCase() once at the start, init() before each
// test and each data row, and a slot ending in _data to fill the table for the test of the same
// name. A new test therefore has to be declared among these slots to run. The folders below m_work
// stay until the object is destroyed, so names used there must not clash between tests.
class tst_BackupFolder : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void sampleDecryptsToItsTwin_data();
    void sampleDecryptsToItsTwin();
    void wrongPasswordWritesNothing();
    void damagedBackupsFailClearly_data();
    void damagedBackupsFailClearly();
    void foldersThatAreNoBackup_data();
    void foldersThatAreNoBackup();
    void simulatedBackupDecryptsToTheImage();
    void makerReadsItsOwnFileBack_data();
    void makerReadsItsOwnFileBack();
    void classedKeyUnwrapsOnlyForItsClassAndKey();
    void keepingWantedFilesRemovesTheRest();
    void manifestRowsInTheLogAreRead();
    void unusableFileKeys_data();
    void unusableFileKeys();
    void linksBelowTheFolderAreRefused_data();
    void linksBelowTheFolderAreRefused();
    void nestedPlistsAreRefused_data();
    void nestedPlistsAreRefused();
    void manifestRowsAreCheckedBeforeUse_data();
    void manifestRowsAreCheckedBeforeUse();
    void manifestWalkOrderAndRecords();
    void manifestWalkEndsEarly_data();
    void manifestWalkEndsEarly();
    void cancelDuringKeyDerivation();
    void unpaddedEncryption_data();
    void unpaddedEncryption();
    void plainRecordedSizeIsChecked_data();
    void plainRecordedSizeIsChecked();
    void recordsLeftToTheRead_data();
    void recordsLeftToTheRead();
    void wantedRowsGiveTheWholeWalksTree_data();
    void wantedRowsGiveTheWholeWalksTree();
    void wantedWalkOnOtherTables_data();
    void wantedWalkOnOtherTables();
    void candidatePrefixesAreBytewise();

private:
    // Tests compare the whole list of files below it, mostly with an empty list, so one that
    // leaves a file here makes later ones fail. Both members are constructed before initTestCase()
    // changes the environment and so lie in the system's usual temporary folder.
    QTemporaryDir m_tmp; // what QDir::tempPath() answers during the tests
    // Many tests name their subfolder after the data tag, so such a tag must work as a file name
    // and be unique among the tests that do this.
    QTemporaryDir m_work; // copies of the samples, outside m_tmp
};

void tst_BackupFolder::initTestCase()
{
    // A failure here ends the run before the first test, since Qt Test calls no test function
    // after a failed initTestCase().
    QVERIFY(m_tmp.isValid());
    QVERIFY(m_work.isValid());
    // QDir::tempPath() reads TMPDIR on Unix and TMP, then TEMP on Windows.
    for (const char *name : {"TMPDIR", "TMP", "TEMP"})
        qputenv(name, m_tmp.path().toLocal8Bit());
}

void tst_BackupFolder::init()
{
    // A skip raised in init() also skips the test function that would have followed, so the sample
    // tests need no check of their own.
    const QString test = QString::fromLatin1(QTest::currentTestFunction());
    // The choice goes by the start of the function's name. A test that needs the samples under
    // another name has to check for the folder itself, as cancelDuringKeyDerivation() does.
    const bool needsSamples = test.startsWith(QLatin1String("sample"))
        || test.startsWith(QLatin1String("wrongPassword"))
        || test.startsWith(QLatin1String("damaged"));
    if (needsSamples && !QFileInfo(encryptedSample()).isDir())
        QSKIP("the shared real samples are not here");
}

void tst_BackupFolder::sampleDecryptsToItsTwin_data()
{
    // False reads the sample in place; true reads a copy whose Manifest.plist was converted to the
    // binary form.
    QTest::addColumn<bool>("binaryPlist");
    QTest::newRow("XML Manifest.plist") << false;
    QTest::newRow("binary Manifest.plist") << true;
}

// Decrypts each entry of the encrypted sample, reads the same entry from the plain twin and
// collects the device paths whose bytes agree. The end of the test looks at the temporary folder
// instead: a reader's decrypted manifest must live as long as the reader and no longer.
void tst_BackupFolder::sampleDecryptsToItsTwin()
{
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    QFETCH(bool, binaryPlist);
    QString folder = encryptedSample();
    if (binaryPlist) {
        folder = m_work.filePath(QStringLiteral("binary"));
        QVERIFY(fixture::copyTree(encryptedSample(), folder));
        const QString plist = folder + QLatin1String("/Manifest.plist");
        QVERIFY(fixture::writeFile(plist, toBinaryPlist(fixture::readAll(plist))));
        // "bplist00" opens a binary property list. Without this check a conversion that did
        // nothing would let the row pass on the XML form.
        QVERIFY(fixture::readAll(plist).startsWith("bplist00"));
    }

    BackupFolderReader reader(folder);
    QString error;
    QCOMPARE(reader.open(SamplePassword, &error), BackupFolderReader::Status::Ok);
    QVERIFY(reader.isEncrypted());
    // The decrypted manifest lies in the private temporary folder, not beside the backup.
    QVERIFY(reader.manifestPath().startsWith(m_tmp.path()));
    // The SQLite header is 16 bytes including its closing NUL. The length is given because a
    // QByteArray made from the literal alone would stop before the NUL.
    QVERIFY(
        fixture::readAll(reader.manifestPath()).startsWith(QByteArray("SQLite format 3\0", 16)));

    // The plain twin opens with an empty password and has to report itself as not encrypted.
    BackupFolderReader twin(plainSample());
    QCOMPARE(twin.open(QByteArray(), &error), BackupFolderReader::Status::Ok);
    QVERIFY(!twin.isEncrypted());

    QStringList decrypted;
    quint64 refused = 0;
    const bool walked = reader.forEachFile(
        [&](const BackupFolderReader::Entry &entry) {
            QBuffer plain;
            plain.open(QIODevice::WriteOnly);
            // A failed read only warns and lets the walk go on. The path is then absent from
            // decrypted, so the comparison of the lists reports it.
            if (!reader.readFile(entry, &plain, &error))
                qWarning("%s", qPrintable(error));
            QBuffer expected;
            expected.open(QIODevice::WriteOnly);
            twin.readFile(entry, &expected, &error);
            // Empty results do not count: if both reads failed, both buffers would be empty and
            // would otherwise pass as a match.
            if (!plain.data().isEmpty() && plain.data() == expected.data())
                decrypted << entry.devicePath;
            return true;
        },
        &refused, &error);
    QVERIFY2(walked, qPrintable(error));
    QCOMPARE(refused, quint64(0));
    // The order of the walk is not what this test is about, so the list is sorted before it is
    // compared.
    decrypted.sort();
    QCOMPARE(
        decrypted,
        QStringList({
            QStringLiteral("/var/mobile/Library/AddressBook/AddressBook.sqlitedb"),
            QStringLiteral("/var/mobile/Library/AddressBook/AddressBook.sqlitedb-wal"),
            QStringLiteral("/var/mobile/Library/AddressBook/AddressBookImages.sqlitedb"),
            QStringLiteral("/var/mobile/Library/SMS/Attachments/7b/42/ORE-MAP-0001/ore-map.png"),
            QStringLiteral("/var/mobile/Library/SMS/sms.db"),
            QStringLiteral("/var/mobile/Library/SMS/sms.db-wal"),
        }));

    // Kept for the last check: reader is still open there, so its decrypted manifest still exists.
    const QString manifest = reader.manifestPath();
    {
        // The inner scope ends this second reader, and its destructor has to remove the manifest
        // it decrypted.
        BackupFolderReader gone(folder);
        QCOMPARE(gone.open(SamplePassword, &error), BackupFolderReader::Status::Ok);
        QVERIFY(QFileInfo::exists(gone.manifestPath()));
    }
    // A plain backup's manifest without a log is read through the file
    // opened in the folder: only the decrypted one has a private copy.
    QCOMPARE(twin.manifestPath(), plainSample() + QLatin1String("/Manifest.db"));
    // The listed names are relative to the folder, so the + 1 drops the separator after its path
    // as well. Only the file of reader may be listed: the one of gone went with its scope, and
    // twin made none.
    QCOMPARE(fixture::filesBelow(m_tmp.path()),
             QStringList({manifest.mid(m_tmp.path().size() + 1)}));
}

// Opens the encrypted sample with a nearly right and with an empty password. Both must fail with
// their own status and a text, give no manifest path and add no file, neither in the temporary
// folder nor in the sample.
void tst_BackupFolder::wrongPasswordWritesNothing()
{
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    const QStringList before = fixture::filesBelow(encryptedSample());
    // The first password differs from the right one in the case of one letter and has to give
    // WrongPassword. The empty one has to give NeedPassword, so that a caller can tell "ask for
    // it" from "ask again".
    for (const QByteArray &password : {QByteArray("g0lemine-M5!"), QByteArray()}) {
        BackupFolderReader reader(encryptedSample());
        QString error;
        const BackupFolderReader::Status status = reader.open(password, &error);
        QCOMPARE(status,
                 password.isEmpty() ? BackupFolderReader::Status::NeedPassword
                                    : BackupFolderReader::Status::WrongPassword);
        QVERIFY(!error.isEmpty());
        QVERIFY(reader.manifestPath().isEmpty());
    }
    QCOMPARE(fixture::filesBelow(m_tmp.path()), QStringList());
    QCOMPARE(fixture::filesBelow(encryptedSample()), before);
}

void tst_BackupFolder::damagedBackupsFailClearly_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("at"); // where to flip a byte, from the end when negative
    QTest::addColumn<int>("cut"); // bytes to drop from the end
    QTest::addColumn<QString>("message");

    // Five bytes off the end leave a length that is no multiple of the 16-byte cipher block, which
    // can be told before anything is decrypted.
    QTest::newRow("Manifest.db cut mid-block")
        << "Manifest.db" << 0 << 5 << "no whole number of cipher blocks";
    // A flipped bit in the last cipher block garbles the whole plain block it decrypts to, and
    // that is where the padding lies.
    QTest::newRow("Manifest.db last block damaged")
        << "Manifest.db" << -1 << 0 << "padding is wrong";
    // Byte 3 lies in the first block, so the 16 bytes of the SQLite header come out garbled while
    // the padding at the end stays right. Only a look at the decrypted content can notice this
    // one.
    QTest::newRow("Manifest.db first block damaged")
        << "Manifest.db" << 3 << 0 << "not an SQLite database";
    QTest::newRow("Manifest.db empty") << "Manifest.db" << 0 << -1 << "the file is empty";
}

// Damages one file in a copy of the sample and opens it with the right password. The status has to
// be Failed and not WrongPassword, since the key unwrap still succeeds, and the text has to name
// the kind of damage.
void tst_BackupFolder::damagedBackupsFailClearly()
{
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    QFETCH(QString, file);
    QFETCH(int, at);
    QFETCH(int, cut);
    QFETCH(QString, message);
    const QString folder = m_work.filePath(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(fixture::copyTree(encryptedSample(), folder));
    QByteArray bytes = fixture::readAll(folder + QLatin1Char('/') + file);
    // A negative cut stands for the whole file.
    if (cut < 0)
        bytes.clear();
    else
        bytes.chop(cut);
    // Zero means no flip, so the very first byte cannot be chosen. With at = -1 and 4096 bytes the
    // index is 4095, the last byte; with at = 3 it is 3.
    if (at != 0 && !bytes.isEmpty()) {
        const int index = at < 0 ? bytes.size() + at : at;
        // XOR with a nonzero mask changes the byte whatever it was, where storing a fixed value
        // could happen to match it.
        bytes[index] = char(bytes[index] ^ 0x40);
    }
    QVERIFY(fixture::writeFile(folder + QLatin1Char('/') + file, bytes));

    BackupFolderReader reader(folder);
    QString error;
    QCOMPARE(reader.open(SamplePassword, &error), BackupFolderReader::Status::Failed);
    QVERIFY2(error.contains(message), qPrintable(error));
    // A failed open must take its partly decrypted manifest with it, also when the fault shows
    // only in the last block.
    QCOMPARE(fixture::filesBelow(m_tmp.path()), QStringList());
}

void tst_BackupFolder::foldersThatAreNoBackup_data()
{
    QTest::addColumn<QStringList>("files");
    // The status travels as int because a column type has to be known to Qt's meta-type system.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");

    QTest::newRow("empty folder") << QStringList() << int(BackupFolderReader::Status::NotABackup)
                                  << "has no Manifest.db";
    QTest::newRow("only Info.plist")
        << QStringList({QStringLiteral("Info.plist")})
        << int(BackupFolderReader::Status::NotABackup) << "has no Manifest.db";
    // A Manifest.mbdb without a Manifest.db marks the older format, which is reported as
    // Unsupported and not as a folder that is no backup at all.
    QTest::newRow("iOS 9 backup") << QStringList(
        {QStringLiteral("Manifest.mbdb"), QStringLiteral("Manifest.plist")})
                                  << int(BackupFolderReader::Status::Unsupported)
                                  << "iOS 9 or older";
    // With a Manifest.db present the folder counts as a backup, so junk in Manifest.plist is a
    // damaged backup: Failed, not NotABackup.
    QTest::newRow("Manifest.plist not a plist")
        << QStringList({QStringLiteral("Manifest.db"), QStringLiteral("Manifest.plist")})
        << int(BackupFolderReader::Status::Failed) << "is not a property list";
}

void tst_BackupFolder::foldersThatAreNoBackup()
{
    QFETCH(QStringList, files);
    QFETCH(int, status);
    QFETCH(QString, message);
    const QString folder = m_work.filePath(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(QDir().mkpath(folder));
    // Each file gets the same junk, so where the outcomes differ it is the set of names present
    // that makes the difference.
    for (const QString &name : files)
        QVERIFY(fixture::writeFile(folder + QLatin1Char('/') + name, "not what it should be"));
    BackupFolderReader reader(folder);
    QString error;
    QCOMPARE(int(reader.open("x", &error)), status);
    QVERIFY2(error.contains(message), qPrintable(error));

    // The path does not exist at all, which has to give its own text and not the one for a folder
    // without a manifest.
    BackupFolderReader missing(folder + QLatin1String("/nothing-here"));
    QCOMPARE(missing.open("x", &error), BackupFolderReader::Status::NotABackup);
    QVERIFY2(error.contains(QLatin1String("is not a folder")), qPrintable(error));
}

namespace {

// The password given to the simulated devices. The wrong one used against them differs from it in
// the case of the first letter.
const char DevicePassword[] = "sim-secret";

// An encrypted backup made by a simulated device into backups/<udid>;
// empty on failure.
QString makeEncryptedBackup(const QString &dir, const QString &udid, SampleDevice **device,
                            bool encrypted = true)
{
    *device = new SampleDevice(
        udid, dir + QLatin1String("/image"),
        fixture::tinyDevice(encrypted ? QString::fromLatin1(DevicePassword) : QString()));
    // *device is set before any return, so the caller owns the object even when the result is
    // empty. Callers put it into a unique_ptr before they check the folder, and can then still ask
    // it for error().
    if (!(*device)->isValid())
        return QString();
    // The same call makes the plain backup too: with encrypted false the device is set up with an
    // empty password, and what it writes opens as a plain folder. Both calls count as successful
    // when they return 0.
    DeviceBackupService backup;
    fixture::RecordingCallback writer;
    const QString backups = dir + QLatin1String("/backups");
    if (backup.connect(udid.toUtf8().constData(), false) != 0
        || backup.startEncryptedBackup(backups, &writer) != 0)
        return QString();
    return backups + QLatin1Char('/') + udid;
}

// Rewrites the "file" record of the row whose relativePath ends with suffix
// in the plain Manifest.db at path: edit gets the record and its
// EncryptionKey data node (null in a plain backup's record).
bool editRecordIn(const QString &path, const QString &suffix,
                  const std::function<void(plist_t record, plist_t key)> &edit)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) != SQLITE_OK)
        return false;
    sqlite3_stmt *select = nullptr;
    // Only the first matching row is rewritten. LIKE ignores the case of ASCII letters and takes
    // an underscore as any character, so the suffix should be long enough to pick out one row.
    sqlite3_prepare_v2(db, "SELECT fileID, file FROM Files WHERE relativePath LIKE ?", -1, &select,
                       nullptr);
    // There is no percent sign after the suffix, so "Library/SMS/sms.db" does not match the row of
    // sms.db-wal.
    const QByteArray pattern = "%" + suffix.toUtf8();
    sqlite3_bind_text(select, 1, pattern.constData(), -1, SQLITE_TRANSIENT);
    bool done = false;
    if (sqlite3_step(select) == SQLITE_ROW) {
        // Pointers from sqlite3_column_blob() hold only until the statement moves on or is
        // finalized, so the ID and the record are copied before anything else runs.
        const QByteArray id(static_cast<const char *>(sqlite3_column_blob(select, 0)),
                            sqlite3_column_bytes(select, 0));
        const QByteArray blob(static_cast<const char *>(sqlite3_column_blob(select, 1)),
                              sqlite3_column_bytes(select, 1));
        plist_t archive = nullptr;
        plist_from_bin(blob.constData(), uint32_t(blob.size()), &archive);
        // The record is a keyed archive: "$objects" is a flat list in which objects refer to one
        // another by index. The record is expected at index 1 and the object holding the key at
        // index 4, as in the backups the simulated device makes; a record laid out in another way
        // would need its references followed.
        plist_t objects = plist_dict_get_item(archive, "$objects");
        plist_t record = plist_array_get_item(objects, 1);
        plist_t key = plist_dict_get_item(plist_array_get_item(objects, 4), "NS.data");
        // Both nodes belong to archive. The callback changes them in place and must not free them;
        // plist_free(archive) below takes them along.
        edit(record, key);
        char *bytes = nullptr;
        uint32_t length = 0;
        plist_to_bin(archive, &bytes, &length);
        sqlite3_stmt *update = nullptr;
        // The update goes by fileID, the row's own key, and not by the LIKE pattern, so exactly
        // the row that was read is written back.
        sqlite3_prepare_v2(db, "UPDATE Files SET file = ? WHERE fileID = ?", -1, &update, nullptr);
        sqlite3_bind_blob(update, 1, bytes, int(length), SQLITE_TRANSIENT);
        sqlite3_bind_text(update, 2, id.constData(), id.size(), SQLITE_TRANSIENT);
        done = sqlite3_step(update) == SQLITE_DONE;
        sqlite3_finalize(update);
        plist_to_bin_free(bytes);
        plist_free(archive);
    }
    sqlite3_finalize(select);
    sqlite3_close(db);
    // Stays false when no row matched the suffix, so a test whose edit hit nothing fails at once
    // instead of passing on an unchanged folder.
    return done;
}

// Rewrites the "file" record of the row whose relativePath ends with suffix
// in the encrypted backup at folder: edit gets the EncryptionKey data node.
bool editFileRecord(const QString &folder, const QString &suffix,
                    const std::function<void(plist_t record, plist_t key)> &edit)
{
    // The manifest's key: ManifestKey unwrapped with the device's class key.
    BackupFolderReader reader(folder);
    // The whole cycle is: open the backup to get a decrypted manifest, edit a copy of it, recover
    // the manifest key from Manifest.plist and the device's image, then encrypt the copy over the
    // folder's Manifest.db.
    QString error;
    if (reader.open(DevicePassword, &error) != BackupFolderReader::Status::Ok)
        return false;
    // The edit goes into a copy beside the decrypted manifest, so the reader's own file stays as
    // it was opened.
    const QString plain = reader.manifestPath() + QLatin1String(".edited");
    if (!QFile::copy(reader.manifestPath(), plain) || !editRecordIn(plain, suffix, edit))
        return false;

    QFile plistFile(folder + QLatin1String("/Manifest.plist"));
    plistFile.open(QIODevice::ReadOnly);
    const QByteArray plistBytes = plistFile.readAll();
    plist_t manifestPlist = nullptr;
    plist_from_memory(plistBytes.constData(), uint32_t(plistBytes.size()), &manifestPlist);
    char *wrapped = nullptr;
    uint64_t wrappedLength = 0;
    plist_get_data_val(plist_dict_get_item(manifestPlist, "ManifestKey"), &wrapped, &wrappedLength);
    // The blob starts with a 4-byte class number, and the wrapped key follows it, hence mid(4) at
    // the unwrap. The bytes are copied first, as libplist's buffer is released with free() on the
    // next line.
    const QByteArray manifestKeyBlob(wrapped, int(wrappedLength));
    free(wrapped);
    plist_free(manifestPlist);
    // makeEncryptedBackup() puts the image beside the backups: for dir/backups/udid the absolute
    // path is dir/backups, and "/../image" leads from there to dir/image.
    const QJsonObject device =
        fixture::readDeviceJson(QFileInfo(folder).absolutePath() + QLatin1String("/../image"));
    // Takes the key of class 4 directly, where unwrapWithDeviceClass() reads the class number from
    // the blob. The image stores class keys as hexadecimal text under their number.
    const QByteArray classKey = QByteArray::fromHex(device.value(QStringLiteral("backupPassword"))
                                                        .toObject()
                                                        .value(QStringLiteral("classKeys"))
                                                        .toObject()
                                                        .value(QStringLiteral("4"))
                                                        .toString()
                                                        .toLatin1());
    QByteArray manifestKey;
    if (!userdb::backupcrypto::aesUnwrap(classKey, manifestKeyBlob.mid(4), &manifestKey))
        return false;
    // The same manifest key is used again, so ManifestKey in Manifest.plist still fits and needs
    // no change.
    return userdb::encryptFile(plain, folder + QLatin1String("/Manifest.db"), manifestKey, &error);
}

} // namespace

// Round trip over a backup made by the simulated device: each device file has to come back from
// the encrypted folder with the bytes it has in the image, and the stored form has to differ from
// them.
void tst_BackupFolder::simulatedBackupDecryptsToTheImage()
{
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    const QString dir = m_work.filePath(QStringLiteral("simulated"));
    SampleDevice *made = nullptr;
    const QString folder = makeEncryptedBackup(dir, QStringLiteral("enc-device"), &made);
    // Takes ownership before the next check, because a failing QVERIFY returns from the function
    // at once.
    const std::unique_ptr<SampleDevice> device(made);
    QVERIFY2(!folder.isEmpty(), qPrintable(device->error()));

    BackupFolderReader reader(folder);
    QString error;
    QCOMPARE(reader.open(DevicePassword, &error), BackupFolderReader::Status::Ok);
    QVERIFY(reader.isEncrypted());
    // Counts entries that match the image. A stored file equal to its plain bytes sets the count
    // to -10000, from where the other matches cannot bring it up to the expected number, so one
    // unencrypted file fails the test.
    int compared = 0;
    quint64 refused = 0;
    QVERIFY(reader.forEachFile(
        [&](const BackupFolderReader::Entry &entry) {
            QBuffer plain;
            plain.open(QIODevice::WriteOnly);
            if (!reader.readFile(entry, &plain, &error))
                qWarning("%s: %s", qPrintable(entry.devicePath), qPrintable(error));
            if (plain.data() == fixture::readAll(device->rootPath() + entry.devicePath))
                ++compared;
            // The stored bytes are not the plain ones.
            if (fixture::readAll(folder + QLatin1Char('/') + entry.fileId.left(2) + QLatin1Char('/')
                                 + entry.fileId)
                == plain.data())
                compared = -10000;
            return true;
        },
        &refused, &error));
    // The expected count is taken from the image itself, so a device file absent from the walk
    // fails the test just as a wrong one does.
    QCOMPARE(compared, fixture::deviceFiles(device->imageDir(), QStringLiteral("/")).size());
    QCOMPARE(refused, quint64(0));

    // A fresh reader on the same folder, so the password is judged without any state from the open
    // that succeeded.
    BackupFolderReader wrong(folder);
    QCOMPARE(wrong.open("Sim-secret", &error), BackupFolderReader::Status::WrongPassword);
}

// The backup an extraction keeping the wanted files only has just made:
// once read, it holds the wanted files, by file ID, and the records.
void tst_BackupFolder::keepingWantedFilesRemovesTheRest()
{
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    SampleDevice *made = nullptr;
    const QString folder =
        makeEncryptedBackup(m_work.filePath(QStringLiteral("kept")), QStringLiteral("kept"), &made);
    const std::unique_ptr<SampleDevice> device(made);
    QVERIFY2(!folder.isEmpty(), qPrintable(device->error()));
    // Listed before the extraction, because KeptFiles::Wanted lets it delete from the folder
    // itself.
    const QStringList before = fixture::filesBelow(folder);

    const QString out = m_work.filePath(QStringLiteral("kept-out"));
    AllDBBackupCB receiver;
    receiver.setWantedFilesOnly(true);
    const std::atomic<bool> stop {false};
    // The receiver takes the wanted files only, and KeptFiles::Wanted applies the same choice to
    // the backup folder afterwards. The files have to be out before they can go from the folder,
    // which is why the output tree is checked as well.
    QCOMPARE(userdb::extractBackupFolder(folder, QString::fromLatin1(DevicePassword), out,
                                         &receiver, stop, userdb::KeptFiles::Wanted),
             EX_SUCCESS);
    QCOMPARE(fixture::compareOutputTree(device->rootPath(), out), QString());
    QStringList expected;
    for (const QString &name : before) {
        if (!name.contains(QLatin1Char('/')))
            expected << name; // the backup's records
    }
    // The expected rest is worked out from the image and not from the folder: a device file stays
    // if the receiver gives it a target path, and its stored name follows from its device path.
    for (const QString &file : fixture::filesBelow(device->rootPath())) {
        const QString devicePath = QLatin1Char('/') + file;
        if (!receiver.targetPath(devicePath).isEmpty())
            expected << userdb::BackupFileName::forDevicePath(devicePath).storagePath();
    }
    expected.sort();
    QCOMPARE(fixture::filesBelow(folder), expected);
    // Makes sure that something was there to remove; if each file were wanted, the comparison
    // above would prove nothing about deletion.
    QVERIFY(expected.size() < before.size());
}

// A plain backup whose Manifest.db keeps rows in its write-ahead log: they
// are read, from a private copy, and the folder gets no file.
void tst_BackupFolder::manifestRowsInTheLogAreRead()
{
    // The folder is a plain one (the last argument of makeEncryptedBackup() is false), so its
    // Manifest.db can be opened and extended with SQLite directly.
    const QString dir = m_work.filePath(QStringLiteral("with-log"));
    SampleDevice *made = nullptr;
    const QString folder = makeEncryptedBackup(dir, QStringLiteral("log-device"), &made, false);
    const std::unique_ptr<SampleDevice> device(made);
    QVERIFY2(!folder.isEmpty(), qPrintable(device->error()));

    // One more file, named only by a row that stays in the log while the
    // writer keeps the database open.
    const QString relative = QStringLiteral("Library/Notes/late.txt");
    const QString id = fixture::fileId(QStringLiteral("HomeDomain"), relative);
    QVERIFY(fixture::writeFile(folder + QLatin1Char('/') + id.left(2) + QLatin1Char('/') + id,
                               "written late"));
    sqlite3 *writer = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(folder + QLatin1String("/Manifest.db")).constData(),
                          &writer),
             SQLITE_OK);
    // With wal_autocheckpoint=0 SQLite does not move the log into the database by itself, and the
    // open connection keeps it from happening at a close. So the new row stands in Manifest.db-wal
    // only, and a reader of the main file alone would not see it.
    const QByteArray insert = "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                              "INSERT INTO Files (fileID, domain, relativePath, flags) VALUES ('"
        + id.toLatin1() + "', 'HomeDomain', '" + relative.toLatin1() + "', 1);";
    QCOMPARE(sqlite3_exec(writer, insert.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    const QStringList before = fixture::filesBelow(folder);
    // Guards the setup: without a log file the rest would pass for a reader that ignores logs.
    QVERIFY(before.contains(QStringLiteral("Manifest.db-wal")));

    BackupFolderReader reader(folder);
    QString error;
    QCOMPARE(reader.open(QByteArray(), &error), BackupFolderReader::Status::Ok);
    // SQLite reads a log only by name, so it reads copies of both.
    QVERIFY(reader.manifestPath().startsWith(m_tmp.path()));
    QStringList seen;
    quint64 refused = 0;
    QVERIFY(reader.forEachFile(
        [&](const BackupFolderReader::Entry &entry) {
            QBuffer content;
            content.open(QIODevice::WriteOnly);
            if (entry.relativePath == relative && reader.readFile(entry, &content, &error))
                seen << QString::fromLatin1(content.data());
            return true;
        },
        &refused, &error));
    // Has to come before sqlite3_close(writer): closing the last connection moves the log into the
    // database and removes it, which would change the listing for a reason unrelated to the
    // reader.
    QCOMPARE(fixture::filesBelow(folder), before);
    sqlite3_close(writer);
    QCOMPARE(seen, QStringList({QStringLiteral("written late")}));
}

void tst_BackupFolder::unusableFileKeys_data()
{
    // Names the change that unusableFileKeys() makes to the record of sms.db; the texts must match
    // the ones compared there.
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("message");

    QTest::newRow("record without a key") << "drop"
                                          << "has no EncryptionKey";
    QTest::newRow("key of an unknown class") << "class 42"
                                             << "protection class 42 is not in";
    // A stored key is 44 bytes: 4 for the class number and 40 for the wrapped key, since AES key
    // wrap adds 8 bytes to the 32 of the key. One byte less gives the 43 in the message.
    QTest::newRow("key cut short") << "short"
                                   << "43 bytes instead of 44";
    QTest::newRow("wrapped key damaged") << "flip"
                                         << "does not unwrap";
    // The key stays good in this row, so the file decrypts and only the comparison of lengths can
    // refuse it.
    QTest::newRow("size larger than the file") << "size"
                                               << "do not match the recorded size";
}

// Spoils the record of one file, sms.db, in an encrypted backup. Opening must still work, that
// file must fail with the reason given, and the other files must read as before.
void tst_BackupFolder::unusableFileKeys()
{
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    QFETCH(QString, edit);
    QFETCH(QString, message);
    const QString dir = m_work.filePath(QString::fromLatin1(QTest::currentDataTag()));
    SampleDevice *made = nullptr;
    const QString folder = makeEncryptedBackup(dir, QStringLiteral("keys-device"), &made);
    const std::unique_ptr<SampleDevice> device(made);
    QVERIFY2(!folder.isEmpty(), qPrintable(device->error()));
    QVERIFY(editFileRecord(folder, QStringLiteral("Library/SMS/sms.db"),
                           [&](plist_t record, plist_t key) {
                               char *bytes = nullptr;
                               uint64_t length = 0;
                               plist_get_data_val(key, &bytes, &length);
                               QByteArray blob(bytes, int(length));
                               free(bytes);
                               // The class number is stored with its low byte first, so writing 42
                               // into byte 0 makes it 42 while the other three bytes are zero.
                               // Byte 10 lies past the 4-byte class, inside the wrapped key, so
                               // flipping it leaves the class valid and breaks the unwrap.
                               if (edit == QLatin1String("drop"))
                                   plist_dict_remove_item(record, "EncryptionKey");
                               else if (edit == QLatin1String("class 42"))
                                   blob[0] = 42;
                               else if (edit == QLatin1String("short"))
                                   blob.chop(1);
                               else if (edit == QLatin1String("flip"))
                                   blob[10] = char(blob[10] ^ 1);
                               else if (edit == QLatin1String("size"))
                                   plist_dict_set_item(record, "Size", plist_new_uint(1u << 30));
                               // Runs for each edit. It works after "drop" too: that removes only
                               // the record's own EncryptionKey item, while this node belongs to
                               // another object of the archive. For "size" it writes the same
                               // bytes back.
                               plist_set_data_val(key, blob.constData(), uint64_t(blob.size()));
                           }));

    BackupFolderReader reader(folder);
    QString error;
    QCOMPARE(reader.open(DevicePassword, &error), BackupFolderReader::Status::Ok);
    // Ends up true only if sms.db was visited, failed to read and gave the expected reason; an
    // unexpected reason is printed and turns it false again.
    bool failed = false;
    int read = 0;
    quint64 refused = 0;
    QVERIFY(reader.forEachFile(
        [&](const BackupFolderReader::Entry &entry) {
            QBuffer plain;
            plain.open(QIODevice::WriteOnly);
            QString why;
            if (reader.readFile(entry, &plain, &why)) {
                ++read;
            } else if (entry.relativePath == QLatin1String("Library/SMS/sms.db")) {
                failed = true;
                if (!why.contains(message))
                    qWarning("unexpected: %s", qPrintable(why));
                failed = why.contains(message);
            }
            return true;
        },
        &refused, &error));
    QVERIFY(failed);
    // The other files are not affected.
    QCOMPARE(read, fixture::deviceFiles(device->imageDir(), QStringLiteral("/")).size() - 1);
}

void tst_BackupFolder::manifestRowsAreCheckedBeforeUse_data()
{
    QTest::addColumn<QString>("row");
    // Visited and malformed are counted apart, and a row can be neither: a folder row, or one
    // whose flags are not a number, is passed over without being counted as refused.
    QTest::addColumn<bool>("visited");
    QTest::addColumn<bool>("malformed");

    const QString id = QLatin1String(GoodId);
    // The arguments are SQL expressions and not plain text, so a string needs its own quotes while
    // NULL, CAST(...) or a number goes in bare. The fifth value, the record, is NULL for each row.
    const auto row = [&](const QString &fileId, const QString &domain, const QString &path,
                         const QString &flags) {
        return QStringLiteral("%1, %2, %3, %4, NULL").arg(fileId, domain, path, flags);
    };
    const QString good = QStringLiteral("'%1'").arg(id);
    const QString home = QStringLiteral("'HomeDomain'");
    const QString sms = QStringLiteral("'Library/SMS/sms.db'");
    QTest::newRow("plain regular file") << row(good, home, sms, "1") << true << false;
    // Capitals in a file ID are accepted; the folder reader has to hand the ID out in lower case,
    // the form of the stored file names.
    QTest::newRow("file ID in capitals") << row(good.toUpper(), home, sms, "1") << true << false;
    QTest::newRow("folder row") << row(good, home, sms, "2") << false << false;
    QTest::newRow("flags NULL") << row(good, home, sms, "NULL") << false << false;
    QTest::newRow("flags not a number") << row(good, home, sms, "'one'") << false << false;
    QTest::newRow("file ID NULL") << row("NULL", home, sms, "1") << false << true;
    QTest::newRow("domain NULL") << row(good, "NULL", sms, "1") << false << true;
    QTest::newRow("path NULL") << row(good, home, "NULL", "1") << false << true;
    // The bytes are those of the good path, but SQLite holds them as a blob. The type alone makes
    // the row malformed.
    QTest::newRow("path stored as a blob")
        << row(good, home, "CAST('Library/SMS/sms.db' AS BLOB)", "1") << false << true;
    QTest::newRow("file ID too short") << row("'3d0d7e'", home, sms, "1") << false << true;
    // Decoded leniently these would become U+FFFD and pass as plain names.
    QTest::newRow("path with an overlong slash")
        << row(good, home, "CAST(X'4c6962726172792fc0af736d732e6462' AS TEXT)", "1") << false
        << true;
    // The last byte, C3, starts a two-byte UTF-8 sequence whose second byte never comes.
    QTest::newRow("path with a cut sequence")
        << row(good, home, "CAST(X'4c69627261727920c3' AS TEXT)", "1") << false << true;
    // ED A0 80 would be the code point U+D800, a surrogate, which UTF-8 does not allow.
    QTest::newRow("domain with a surrogate")
        << row(good, "CAST(X'486f6d65eda080' AS TEXT)", sms, "1") << false << true;
    // The NUL stands between two letters. Code that took the value as a C string would see a path
    // of one letter and accept it.
    QTest::newRow("path with a NUL")
        << row(good, home, "CAST(X'610062' AS TEXT)", "1") << false << true;
    // 4097 letters is one byte over the limit.
    QTest::newRow("path longer than 4096 bytes")
        << row(good, home, QStringLiteral("'%1'").arg(QString(4097, QLatin1Char('a'))), "1")
        << false << true;
    QTest::newRow("unicode path") << row(good, home, QStringLiteral("'Library/Notes/Grüße.txt'"),
                                         "1")
                                  << true << false;
}

// Runs the same one-row manifest through two layers: ManifestFilesReader, which sorts rows into
// visited and refused, and BackupFolderReader, whose refused count has to agree with it.
void tst_BackupFolder::manifestRowsAreCheckedBeforeUse()
{
    QFETCH(QString, row);
    QFETCH(bool, visited);
    QFETCH(bool, malformed);
    // The XXXXXX in the template is replaced by random letters, so each data row gets a folder of
    // its own, removed when the row ends.
    QTemporaryDir dir(m_work.filePath(QStringLiteral("rows-XXXXXX")));
    const QString manifest = dir.filePath(QStringLiteral("Manifest.db"));
    QVERIFY(makeManifest(manifest, {row}));

    ManifestFilesReader reader(manifest, false);
    QStringList seen;
    int refused = 0;
    const auto result = reader.forEachFile(
        [&](const ManifestFilesReader::File &file) {
            seen << file.fileId;
            return true;
        },
        [&](const ManifestFilesReader::File &) { ++refused; });
    // A malformed row does not end the walk: the result is Done, and the row only reaches the
    // second callback.
    QCOMPARE(result, ManifestFilesReader::Result::Done);
    QCOMPARE(seen.size(), visited ? 1 : 0);
    QCOMPARE(refused, malformed ? 1 : 0);

    // The backup-folder source reads through it: a plain folder's reader
    // counts the same row as refused, and names the file in lower case.
    BackupFolderReader folder(dir.path());
    QString error;
    // The folder holds a Manifest.db and nothing else. Without a Manifest.plist it still opens, as
    // a plain backup.
    QCOMPARE(folder.open(QByteArray(), &error), BackupFolderReader::Status::Ok);
    QStringList entries;
    quint64 folderRefused = 0;
    QVERIFY2(folder.forEachFile(
                 [&](const BackupFolderReader::Entry &entry) {
                     entries << entry.fileId;
                     return true;
                 },
                 &folderRefused, &error),
             qPrintable(error));
    QCOMPARE(entries, visited ? QStringList {QLatin1String(GoodId)} : QStringList());
    QCOMPARE(folderRefused, quint64(malformed ? 1 : 0));
}

void tst_BackupFolder::manifestWalkOrderAndRecords()
{
    QTemporaryDir dir(m_work.filePath(QStringLiteral("order-XXXXXX")));
    const QString manifest = dir.filePath(QStringLiteral("Manifest.db"));
    // The record is an SQL expression, so one row can hold no record, one a blob of two bytes and
    // one a text where a blob belongs.
    const auto row = [](const char *domain, const char *path, const char *record) {
        const QString id = fixture::fileId(QLatin1String(domain), QLatin1String(path));
        return QStringLiteral("'%1', '%2', '%3', 1, %4")
            .arg(id, QLatin1String(domain), QLatin1String(path), QLatin1String(record));
    };
    QVERIFY(makeManifest(manifest,
                         {row("MediaDomain", "Library/SMS/Attachments/a.jpg", "NULL"),
                          row("HomeDomain", "Library/SMS/sms.db", "X'0102'"),
                          row("HomeDomain", "Library/SMS/sms.db-wal", "'text'")}));
    // Uses a fresh reader for each combination of order and records, and turns any result other
    // than Done into the single entry "failed", so that a walk that breaks off cannot pass for a
    // short list.
    const auto walk = [&](ManifestFilesReader::Order order, bool records) {
        ManifestFilesReader reader(manifest, false);
        reader.setOrder(order);
        reader.setReadsRecords(records);
        QStringList seen;
        const auto result = reader.forEachFile([&](const ManifestFilesReader::File &file) {
            seen << file.domain + QLatin1Char(' ') + file.relativePath + QLatin1Char(' ')
                    + QString::fromLatin1(file.record.toHex());
            return true;
        });
        return result == ManifestFilesReader::Result::Done ? seen : QStringList {"failed"};
    };
    // A record is read only when asked for, and only when it is a blob.
    QCOMPARE(
        walk(ManifestFilesReader::Order::DomainThenPath, true),
        QStringList({"HomeDomain Library/SMS/sms.db 0102", "HomeDomain Library/SMS/sms.db-wal ",
                     "MediaDomain Library/SMS/Attachments/a.jpg "}));
    // By path the MediaDomain row comes first, because the capital A of "Attachments" sorts before
    // the s of "sms.db". With records off, each line ends in the blank, also the one whose row
    // does hold a blob.
    QCOMPARE(walk(ManifestFilesReader::Order::PathThenDomain, false),
             QStringList({"MediaDomain Library/SMS/Attachments/a.jpg ",
                          "HomeDomain Library/SMS/sms.db ", "HomeDomain Library/SMS/sms.db-wal "}));

    // A manifest without the file column still lists its files when no
    // record is read.
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(manifest).constData(), &db), SQLITE_OK);
    // Without DROP COLUMN, which older SQLite builds lack.
    const char drop[] =
        "CREATE TABLE Named AS SELECT fileID, domain, relativePath, flags FROM Files;"
        "DROP TABLE Files; ALTER TABLE Named RENAME TO Files;";
    QCOMPARE(sqlite3_exec(db, drop, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    QCOMPARE(walk(ManifestFilesReader::Order::PathThenDomain, false).size(), 3);
    // Asking for records makes the walk need the file column, so on this table it has to fail
    // where the walk without records lists its three rows.
    QCOMPARE(walk(ManifestFilesReader::Order::PathThenDomain, true), QStringList {"failed"});
}

void tst_BackupFolder::manifestWalkEndsEarly_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<int>("result");
    QTest::addColumn<int>("visits");
    // Whether sqliteError() must hold a text afterwards: only where SQLite itself rejected the
    // query, not where the walk was stopped or the file could not be opened.
    QTest::addColumn<bool>("explained");

    QTest::newRow("visitor stops")
        << "stop" << int(ManifestFilesReader::Result::Stopped) << 1 << false;
    // The flag is already set when the walk starts, so not a single row is visited.
    QTest::newRow("canceled") << "cancel" << int(ManifestFilesReader::Result::Canceled) << 0
                              << false;
    QTest::newRow("no database") << "missing" << int(ManifestFilesReader::Result::CannotOpen) << 0
                                 << false;
    QTest::newRow("a folder in its place")
        << "folder" << int(ManifestFilesReader::Result::CannotOpen) << 0 << false;
    QTest::newRow("no Files table")
        << "no table" << int(ManifestFilesReader::Result::NoFilesTable) << 0 << true;
    // SQLite opens a file without looking at its content and finds out that it is no database at
    // the first query. So this ends as NoFilesTable, as a database lacking the table does, and not
    // as CannotOpen.
    QTest::newRow("not a database")
        << "garbage" << int(ManifestFilesReader::Result::NoFilesTable) << 0 << true;
}

void tst_BackupFolder::manifestWalkEndsEarly()
{
    QFETCH(QString, setup);
    QFETCH(int, result);
    QFETCH(int, visits);
    QFETCH(bool, explained);
    QTemporaryDir dir(m_work.filePath(QStringLiteral("early-XXXXXX")));
    const QString manifest = dir.filePath(QStringLiteral("Manifest.db"));
    const QString row = QStringLiteral("'%1', 'HomeDomain', 'Library/SMS/sms.db', 1, NULL");
    // Two rows, so that one visit in the "visitor stops" case shows a walk that ended early. The
    // second replaces the name before filling in its ID, since the ID follows from the name.
    const QStringList rows {row.arg(QLatin1String(GoodId)),
                            QString(row)
                                .replace(QLatin1String("sms.db"), QLatin1String("x.db"))
                                .arg(fixture::fileId(QStringLiteral("HomeDomain"),
                                                     QStringLiteral("Library/SMS/x.db")))};
    // Four ways to prepare the path: a folder named Manifest.db, a page of junk, a real database
    // with or without the Files table, and nothing at all for "missing".
    if (setup == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(manifest));
    else if (setup == QLatin1String("garbage"))
        QVERIFY(fixture::writeFile(manifest, QByteArray(4096, 'x')));
    else if (setup != QLatin1String("missing"))
        QVERIFY(setup == QLatin1String("no table") ? makeManifest(manifest, {}, false)
                                                   : makeManifest(manifest, rows));

    // The reader is given a pointer to this flag, so it is declared before the reader and outlives
    // it.
    std::atomic<bool> canceled {setup == QLatin1String("cancel")};
    ManifestFilesReader reader(manifest, false);
    reader.setCancelFlag(&canceled);
    int seen = 0;
    QCOMPARE(int(reader.forEachFile([&](const ManifestFilesReader::File &) {
                 ++seen;
                 // Returning false is how a visitor ends the walk, which has to come out as
                 // Stopped.
                 return setup != QLatin1String("stop");
             })),
             result);
    QCOMPARE(seen, visits);
    QCOMPARE(!reader.sqliteError().isEmpty(), explained);
}

namespace {

// Unwraps a key stored as class and wrapped key with the simulated device's
// class key, which its image records.
QByteArray unwrapWithDeviceClass(const QString &folder, const QByteArray &blob)
{
    // Same way from backups/udid to the image folder as in editFileRecord().
    const QJsonObject device =
        fixture::readDeviceJson(QFileInfo(folder).absolutePath() + QLatin1String("/../image"));
    // The first four bytes are the class number, low byte first: 04 00 00 00 becomes the text "4",
    // the name the class key has in the image's JSON.
    const QString protectionClass = QString::number(qFromLittleEndian<quint32>(blob.constData()));
    const QByteArray classKey = QByteArray::fromHex(device.value(QStringLiteral("backupPassword"))
                                                        .toObject()
                                                        .value(QStringLiteral("classKeys"))
                                                        .toObject()
                                                        .value(protectionClass)
                                                        .toString()
                                                        .toLatin1());
    QByteArray key;
    // The outcome of the unwrap is not passed on; unpaddedEncryption() checks that the key it gets
    // has 32 bytes.
    userdb::backupcrypto::aesUnwrap(classKey, blob.mid(4), &key);
    return key;
}

// The stored form of plain, a whole number of blocks, without the padding
// block: the encryptor's output before it is finished.
QByteArray encryptUnpadded(const QByteArray &plain, const QByteArray &key)
{
    userdb::BackupFileEncryptor encryptor;
    QByteArray out;
    // Input has to be whole 16-byte blocks: the encryptor could put out nothing for a partial one
    // until it is finished, and it never is here. An empty result tells the caller that the length
    // or the key was not accepted.
    if (plain.size() % 16 != 0 || !encryptor.start(key)
        || !encryptor.update(plain.constData(), plain.size(), &out))
        return QByteArray();
    return out;
}

} // namespace

// Some writers leave out the padding block of a stream whose size is whole
// blocks. Then the content decides: a Manifest.db that is a whole database,
// a file whose stored size is its recorded size; a damaged one stays refused
// and a wrong password is still told by the key unwrap.
void tst_BackupFolder::unpaddedEncryption_data()
{
    QTest::addColumn<QString>("target"); // "Manifest.db" or "sms.db"
    QTest::addColumn<QString>("damage");
    // What open() has to return. Damage to sms.db leaves it Ok, since only the manifest is read
    // there, and the message is then the one readFile() gives for that file.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");

    const int ok = int(BackupFolderReader::Status::Ok);
    const int failed = int(BackupFolderReader::Status::Failed);
    QTest::newRow("Manifest.db without padding") << "Manifest.db"
                                                 << "" << ok << "";
    QTest::newRow("Manifest.db without padding, a block longer")
        << "Manifest.db"
        << "add block" << failed << "padding is wrong";
    // With 16 bytes cut off, each remaining block still decrypts well and the header is right, so
    // only comparing the length with the size the database should have tells that its end is gone.
    QTest::newRow("Manifest.db without padding, a block short")
        << "Manifest.db"
        << "cut block" << failed << "no whole SQLite database";
    QTest::newRow("Manifest.db without padding, first block damaged")
        << "Manifest.db"
        << "flip first" << failed << "not an SQLite database";
    QTest::newRow("Manifest.db without padding, wrong password")
        << "Manifest.db"
        << "wrong password" << int(BackupFolderReader::Status::WrongPassword)
        << "password is wrong";
    // For a file the recorded size takes the part that the database's own structure plays for
    // Manifest.db: unpadded bytes are accepted when the stored size equals it.
    QTest::newRow("file without padding") << "sms.db"
                                          << "" << ok << "";
    QTest::newRow("file without padding, a block short")
        << "sms.db"
        << "cut block" << ok << "do not match the recorded size";
    QTest::newRow("file without padding, a block longer")
        << "sms.db"
        << "add block" << ok << "padding is wrong";
}

// Takes the plain bytes and the key of one target from a good backup, stores it again without
// padding and perhaps damaged, and opens the folder anew. The first reader is confined to the
// inner block, so it is gone before the folder is rewritten.
void tst_BackupFolder::unpaddedEncryption()
{
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    QFETCH(QString, target);
    QFETCH(QString, damage);
    QFETCH(int, status);
    QFETCH(QString, message);
    const QString dir = m_work.filePath(QString::fromLatin1(QTest::currentDataTag()));
    SampleDevice *made = nullptr;
    const QString folder = makeEncryptedBackup(dir, QStringLiteral("unpadded"), &made);
    const std::unique_ptr<SampleDevice> device(made);
    QVERIFY2(!folder.isEmpty(), qPrintable(device->error()));
    const QString sms = QStringLiteral("/var/mobile/Library/SMS/sms.db");

    QString storedPath;
    QByteArray plain;
    QByteArray key;
    {
        BackupFolderReader reader(folder);
        QString error;
        QCOMPARE(reader.open(DevicePassword, &error), BackupFolderReader::Status::Ok);
        if (target == QLatin1String("Manifest.db")) {
            storedPath = folder + QLatin1String("/Manifest.db");
            // An opened reader's manifestPath() names the decrypted database, which is the plain
            // text to encrypt again.
            plain = fixture::readAll(reader.manifestPath());
            const QByteArray xml = fixture::readAll(folder + QLatin1String("/Manifest.plist"));
            plist_t manifest = nullptr;
            plist_from_memory(xml.constData(), uint32_t(xml.size()), &manifest);
            char *data = nullptr;
            uint64_t length = 0;
            plist_get_data_val(plist_dict_get_item(manifest, "ManifestKey"), &data, &length);
            key = unwrapWithDeviceClass(folder, QByteArray(data, int(length)));
            free(data);
            plist_free(manifest);
        } else {
            quint64 refused = 0;
            QVERIFY(reader.forEachFile(
                [&](const BackupFolderReader::Entry &entry) {
                    if (entry.devicePath != sms)
                        return true;
                    storedPath =
                        folder + QLatin1Char('/') + userdb::BackupFormat::storagePath(entry.fileId);
                    key = unwrapWithDeviceClass(folder, entry.encryptionKey);
                    // The one entry needed is found, so the visitor ends the walk. forEachFile()
                    // still returns true then: being stopped by the visitor is no failure.
                    return false;
                },
                &refused, &error));
            plain = fixture::readAll(device->rootPath() + sms);
        }
    }
    QVERIFY(!storedPath.isEmpty());
    // 32 bytes, the length of an AES-256 key. A failed unwrap shows up here and not later as a
    // puzzling padding error.
    QCOMPARE(key.size(), 32);
    QVERIFY(plain.size() > 0);
    // Both targets are SQLite databases, made of whole pages of at least 512 bytes, so their
    // length is a multiple of 16 and encryptUnpadded() can take them.
    QByteArray cipher = encryptUnpadded(plain, key);
    QVERIFY(!cipher.isEmpty());
    if (damage == QLatin1String("flip first"))
        cipher[3] = char(cipher[3] ^ 0x40);
    else if (damage == QLatin1String("cut block"))
        cipher.chop(16);
    else if (damage == QLatin1String("add block"))
        // The added block must chain to a plain block that is no padding. One
        // encrypted on its own decrypts to the block before it, whose last
        // byte is 1 in one key of 256: such a run passed as padded.
        cipher += encryptUnpadded(cipher.right(16), key);
    QVERIFY(fixture::writeFile(storedPath, cipher));

    // Created before the folder is opened, because the line about the absent padding of
    // Manifest.db is logged during open().
    const LogCapture log;
    BackupFolderReader reader(folder);
    QString error;
    const QByteArray password =
        damage == QLatin1String("wrong password") ? QByteArray("Sim-secret") : DevicePassword;
    QCOMPARE(int(reader.open(password, &error)), status);
    // Rows that must fail at open() are finished here; what follows needs an open reader.
    if (status != int(BackupFolderReader::Status::Ok)) {
        QVERIFY2(error.contains(message), qPrintable(error));
        return;
    }
    // Lists the entries whose bytes equal the image, so a file that reads without an error but
    // with wrong content is not counted.
    QStringList read;
    QString smsError;
    quint64 refused = 0;
    QVERIFY2(reader.forEachFile(
                 [&](const BackupFolderReader::Entry &entry) {
                     QBuffer out;
                     out.open(QIODevice::WriteOnly);
                     QString why;
                     if (reader.readFile(entry, &out, &why)
                         && out.data() == fixture::readAll(device->rootPath() + entry.devicePath))
                         read << entry.devicePath;
                     else if (entry.devicePath == sms)
                         smsError = why;
                     return true;
                 },
                 &refused, &error),
             qPrintable(error));
    const int all = fixture::deviceFiles(device->imageDir(), QStringLiteral("/")).size();
    // An empty message marks the rows that must succeed. Accepting a stream without padding is not
    // silent: the log has to say which file it was and what spoke for it.
    if (message.isEmpty()) {
        QCOMPARE(read.size(), all);
        const QString line = target == QLatin1String("Manifest.db")
            ? QStringLiteral("Manifest.db has no padding; its content is a whole database")
            : QStringLiteral("Library/SMS/sms.db has no padding; its stored size is the "
                             "recorded size");
        QVERIFY(log.contains(QStringLiteral("BAKSER"), 1, line));
    } else {
        // One less than the device holds: sms.db is refused, and its neighbours are not affected.
        QCOMPARE(read.size(), all - 1);
        QVERIFY2(smsError.contains(message), qPrintable(smsError));
    }
}

void tst_BackupFolder::plainRecordedSizeIsChecked_data()
{
    QTest::addColumn<int>("factor"); // the recorded size times this, over 10
    QTest::addColumn<int>("offset"); // then plus this
    QTest::newRow("ten times the file") << 100 << 0;
    QTest::newRow("one byte more") << 10 << 1;
    QTest::newRow("one byte less") << 10 << -1;
    // A recorded size of zero counts as a size like any other and must not be taken for "no size
    // recorded".
    QTest::newRow("recorded as empty") << 0 << 0;
}

// A plain backup's file whose manifest record gives another size than the
// stored file is refused, as an encrypted backup's is, by the same rule.
void tst_BackupFolder::plainRecordedSizeIsChecked()
{
    // Changes only the Size in the record of sms.db and leaves the stored file as it is. The
    // mismatch has to be refused by readFile() and then show in the result of a whole extraction.
    QFETCH(int, factor);
    QFETCH(int, offset);
    const QString dir = m_work.filePath(QString::fromLatin1(QTest::currentDataTag()));
    SampleDevice *made = nullptr;
    const QString folder = makeEncryptedBackup(dir, QStringLiteral("plain-sizes"), &made, false);
    const std::unique_ptr<SampleDevice> device(made);
    QVERIFY2(!folder.isEmpty(), qPrintable(device->error()));
    const QString sms = QStringLiteral("/var/mobile/Library/SMS/sms.db");
    const qint64 actual = QFileInfo(device->rootPath() + sms).size();
    QVERIFY(actual > 0);
    // For a file of 4096 bytes, factor 100 gives 40960, factor 10 with offset 1 gives 4097, with
    // offset -1 gives 4095, and factor 0 gives 0.
    const qint64 recorded = actual * factor / 10 + offset;
    QVERIFY(editRecordIn(folder + QLatin1String("/Manifest.db"),
                         QStringLiteral("Library/SMS/sms.db"), [&](plist_t record, plist_t) {
                             plist_dict_set_item(record, "Size",
                                                 plist_new_uint(uint64_t(recorded)));
                         }));

    BackupFolderReader reader(folder);
    QString error;
    QCOMPARE(reader.open(QByteArray(), &error), BackupFolderReader::Status::Ok);
    QVERIFY(!reader.isEncrypted());
    QString why;
    int read = 0;
    // Neither a real size nor the -1 of an entry whose record was not parsed, so a walk that never
    // met sms.db fails the comparison. smsRead starts as true for the same reason.
    qint64 seenSize = -2;
    bool smsRead = true;
    quint64 refused = 0;
    QVERIFY(reader.forEachFile(
        [&](const BackupFolderReader::Entry &entry) {
            QBuffer out;
            out.open(QIODevice::WriteOnly);
            if (entry.devicePath == sms) {
                seenSize = entry.size;
                smsRead = reader.readFile(entry, &out, &why);
            } else if (reader.readFile(entry, &out, &error)) {
                ++read;
            }
            return true;
        },
        &refused, &error));
    QCOMPARE(seenSize, recorded);
    QVERIFY(!smsRead);
    // The whole text is compared, so both numbers are checked: the bytes really stored first, the
    // recorded ones second.
    QCOMPARE(why,
             QStringLiteral("Library/SMS/sms.db: %1 stored bytes do not match the recorded size "
                            "of %2")
                 .arg(actual)
                 .arg(recorded));
    QCOMPARE(read, fixture::deviceFiles(device->imageDir(), QStringLiteral("/")).size() - 1);

    // The refusal has to reach the user of an extraction too: the run fails as a whole, names the
    // one file it could not store and does not report the SMS category as finished.
    AllDBBackupCB receiver;
    const std::atomic<bool> stop {false};
    QCOMPARE(userdb::extractBackupFolder(
                 folder, QString(), m_work.filePath(QStringLiteral("sizes-out")), &receiver, stop),
             EX_FAILED);
    QCOMPARE(receiver.unstoredFiles(), QStringList({sms}));
    QVERIFY(!receiver.isCategoryFinished(QStringLiteral("SMS")));
}

// The sample's key bag raised to the most rounds a bag may ask for, which
// take many seconds to derive: a stop set from another thread ends the
// extraction as canceled, not as a wrong password, long before.
void tst_BackupFolder::cancelDuringKeyDerivation()
{
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    // init() looks at other name prefixes, so this test checks for the sample by itself.
    if (!QFileInfo(encryptedSample()).isDir())
        QSKIP("the shared real samples are not here");
    const QString folder = m_work.filePath(QStringLiteral("slow-bag"));
    QVERIFY(fixture::copyTree(encryptedSample(), folder));
    const QString plistPath = folder + QLatin1String("/Manifest.plist");
    const QByteArray xml = fixture::readAll(plistPath);
    plist_t manifest = nullptr;
    plist_from_memory(xml.constData(), uint32_t(xml.size()), &manifest);
    QVERIFY(manifest);
    char *data = nullptr;
    uint64_t length = 0;
    plist_get_data_val(plist_dict_get_item(manifest, "BackupKeyBag"), &data, &length);
    QByteArray bag(data, int(length));
    free(data);
    // The key bag is a run of entries, each a 4-letter tag, a 4-byte length and the value. The
    // value therefore starts 8 bytes after the tag, which is the offset used for the write below.
    const int dpic = bag.indexOf("DPIC");
    QVERIFY(dpic >= 0);
    // Overwrites the round count in place, high byte first as the bag stores its numbers. The
    // length stays the same, so no other entry moves.
    qToBigEndian<quint32>(userdb::BackupKeybag::MaxFirstStepRounds, bag.data() + dpic + 8);
    // Replaces the old node in the dictionary, which takes ownership of the new one, so
    // plist_free(manifest) releases both sides of the change.
    plist_dict_set_item(manifest, "BackupKeyBag",
                        plist_new_data(bag.constData(), uint64_t(bag.size())));
    char *bytes = nullptr;
    uint32_t size = 0;
    // Written back in binary form although the sample has XML; sampleDecryptsToItsTwin() covers
    // that both are read.
    plist_to_bin(manifest, &bytes, &size);
    QVERIFY(fixture::writeFile(plistPath, QByteArray(bytes, int(size))));
    plist_to_bin_free(bytes);
    plist_free(manifest);

    const QString out = m_work.filePath(QStringLiteral("slow-bag-out"));
    AllDBBackupCB receiver;
    std::atomic<bool> stop {false};
    // Lets this thread wait until the worker really runs, so the time measured does not include
    // starting the thread.
    QSemaphore started;
    // Starts as a value the test would reject, so EX_CANCELED can only come from the call. It is
    // read after join(), when the worker can no longer write it.
    EX_RET result = EX_SUCCESS;
    std::thread worker([&] {
        started.release();
        result = userdb::extractBackupFolder(folder, QString::fromLatin1(SamplePassword), out,
                                             &receiver, stop);
    });
    started.acquire();
    QElapsedTimer timer;
    timer.start();
    stop = true;
    worker.join();
    QCOMPARE(result, EX_CANCELED);
    // The bound is far above what a prompt stop needs and is there to catch a derivation that ran
    // to its end before the flag was looked at.
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(fixture::filesBelow(m_tmp.path()), QStringList());
}

void tst_BackupFolder::linksBelowTheFolderAreRefused_data()
{
    QTest::addColumn<QString>("linked");
    // False for files that open() reads itself, so it has to fail. A linked bucket or stored file
    // is met only when an entry is read, so the folder opens and readFile() refuses.
    QTest::addColumn<bool>("opens");
    // The bucket of SMS/sms.db.
    QTest::newRow("linked bucket") << "3d" << true;
    QTest::newRow("linked stored file") << "3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28" << true;
    QTest::newRow("linked Manifest.db") << "Manifest.db" << false;
    QTest::newRow("linked Manifest.db-wal") << "Manifest.db-wal" << false;
    QTest::newRow("linked Manifest.plist") << "Manifest.plist" << false;
}

// What a link below the folder points at is a copy of what it replaces with
// one mark added, so it would read well: the mark must never come out.
void tst_BackupFolder::linksBelowTheFolderAreRefused()
{
#ifdef Q_OS_WIN
    QSKIP("Wine makes shortcuts, not links");
#endif
    QFETCH(QString, linked);
    QFETCH(bool, opens);
    const QString folder = m_work.filePath(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(fixture::copyTree(plainSample(), folder));
    const QString outside = m_work.filePath(QStringLiteral("outside-") + QTest::currentDataTag());
    const QByteArray mark("OUTSIDE-MARK");
    const QString inside = folder + QLatin1Char('/') + linked;
    // The bucket is moved out as a whole, and each file in it gets the mark, so whichever file is
    // read through the link would show it.
    if (linked == QLatin1String("3d")) {
        QVERIFY(QDir().rename(inside, outside));
        for (const QString &name : QDir(outside).entryList(QDir::Files)) {
            const QString path = outside + QLatin1Char('/') + name;
            QVERIFY(fixture::writeFile(path, fixture::readAll(path) + mark));
        }
    } else if (linked.endsWith(QLatin1String("-wal"))) {
        // The log needs no original to copy: the mark alone is enough, as the link by itself has
        // to stop the opening.
        QVERIFY(fixture::writeFile(outside, mark));
    } else {
        QVERIFY(fixture::writeFile(outside, fixture::readAll(inside) + mark));
        // QFile::link() does not replace an existing file, so the original has to go before the
        // link can take its name.
        QVERIFY(QFile::remove(inside));
    }
    QVERIFY(QFile::link(outside, inside));

    BackupFolderReader reader(folder);
    QString error;
    const BackupFolderReader::Status status = reader.open(QByteArray(), &error);
    if (!opens) {
        QCOMPARE(status, BackupFolderReader::Status::Failed);
        QVERIFY2(error.contains(QLatin1String("read through a link")), qPrintable(error));
        return;
    }
    QCOMPARE(status, BackupFolderReader::Status::Ok);
    // Collects the output of failed reads as well, so a reader that wrote some bytes first and
    // refused afterwards would be noticed.
    QByteArray everything;
    QStringList refusals;
    quint64 refused = 0;
    QVERIFY(reader.forEachFile(
        [&](const BackupFolderReader::Entry &entry) {
            QBuffer out;
            out.open(QIODevice::WriteOnly);
            QString why;
            if (!reader.readFile(entry, &out, &why))
                refusals << entry.relativePath + QLatin1String(": ") + why;
            everything += out.data();
            return true;
        },
        &refused, &error));
    QVERIFY(!everything.contains(mark));
    QVERIFY2(!refusals.isEmpty() && refusals.join(QLatin1Char('\n')).contains("sms.db: "),
             qPrintable(refusals.join(QLatin1Char('\n'))));
    // Each refusal has to name the link as its reason. The added mark also changes the length of
    // the file, so a mere size mismatch could otherwise pass for the check under test.
    for (const QString &refusal : refusals)
        QVERIFY2(refusal.contains(QLatin1String("read through a link")), qPrintable(refusal));
}

void tst_BackupFolder::nestedPlistsAreRefused_data()
{
    using nestedplist::Container;
    QTest::addColumn<QString>("where");
    QTest::addColumn<QByteArray>("plist");
    QTest::addColumn<bool>("accepted");
    // Taken from the reader's own constant, so the rows "at the limit" move along when the limit
    // changes.
    const int max = userdb::MaxPlistNesting;
    // The same five property lists are tried in three places, since each is parsed on another
    // path: the list that open() needs, the one with the product version, and the record in a
    // manifest row.
    for (const char *where : {"Manifest.plist", "Info.plist", "file blob"}) {
        const QByteArray w(where);
        QTest::newRow(w + ", binary arrays at the limit")
            << where << nestedplist::binary(max, Container::Array) << true;
        QTest::newRow(w + ", binary arrays, 100000 levels")
            << where << nestedplist::binary(100000, Container::Array) << false;
        QTest::newRow(w + ", binary dicts, 100000 levels")
            << where << nestedplist::binary(100000, Container::Dict) << false;
        QTest::newRow(w + ", xml dicts at the limit")
            << where << nestedplist::xml(max, Container::Dict) << true;
        QTest::newRow(w + ", xml arrays, 100000 levels")
            << where << nestedplist::xml(100000, Container::Array) << false;
    }
}

// Each folder is read on a thread of 1 MiB stack, where a recursion per
// level of 100,000 levels would crash the test.
void tst_BackupFolder::nestedPlistsAreRefused()
{
    QFETCH(QString, where);
    QFETCH(QByteArray, plist);
    QFETCH(bool, accepted);
    const QString folder = m_work.filePath(QStringLiteral("nested"));
    // The data rows share one folder name, so what the row before left has to go before the sample
    // is copied again.
    QDir(folder).removeRecursively();
    QVERIFY(fixture::copyTree(plainSample(), folder));
    if (where == QLatin1String("file blob")) {
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(QFile::encodeName(folder + "/Manifest.db").constData(), &db),
                 SQLITE_OK);
        sqlite3_stmt *update = nullptr;
        // There is no WHERE, so each row of the manifest gets the nested record, and the walk
        // meets it whichever file comes first.
        QCOMPARE(sqlite3_prepare_v2(db, "UPDATE Files SET file = ?", -1, &update, nullptr),
                 SQLITE_OK);
        sqlite3_bind_blob(update, 1, plist.constData(), plist.size(), SQLITE_TRANSIENT);
        QCOMPARE(sqlite3_step(update), SQLITE_DONE);
        sqlite3_finalize(update);
        sqlite3_close(db);
    } else {
        QVERIFY(fixture::writeFile(folder + QLatin1Char('/') + where, plist));
    }

    LogCapture log;
    BackupFolderReader::Status status = BackupFolderReader::Status::Failed;
    // A text that backupProductVersion() is not expected to give, so the empty version checked at
    // the end must come from the call itself.
    QString version = QStringLiteral("unread");
    quint64 files = 0;
    // The results are only gathered inside and checked afterwards: a QCOMPARE in the lambda would
    // return from the lambda alone and let the test go on.
    nestedplist::onSmallStack([&] {
        version = userdb::backupProductVersion(folder);
        BackupFolderReader reader(folder);
        QString error;
        status = reader.open(QByteArray(), &error);
        quint64 refused = 0;
        if (status == BackupFolderReader::Status::Ok)
            reader.forEachFile(
                [&](const BackupFolderReader::Entry &) {
                    ++files;
                    return true;
                },
                &refused, &error);
    });
    // The log is what tells a refusal for depth from any other failure. The line has to appear for
    // the deep lists and must not appear for those at the limit.
    bool refusalLogged = false;
    for (const LogCapture::Line &line : log.lines())
        refusalLogged = refusalLogged || line.text.contains(QLatin1String("nest deeper"));
    QCOMPARE(refusalLogged, !accepted);
    if (where == QLatin1String("Manifest.plist")) {
        // A manifest list that does not parse is a damaged backup; one that
        // does is read for what it says (a dictionary without IsEncrypted
        // says plain, an array is no manifest).
        if (!accepted)
            QCOMPARE(status, BackupFolderReader::Status::Failed);
    } else {
        // Info.plist and the records of single files are not needed to open the folder, so even a
        // refused one leaves it readable and its files listed.
        QCOMPARE(status, BackupFolderReader::Status::Ok);
        QVERIFY(files > 0);
    }
    if (where == QLatin1String("Info.plist"))
        QCOMPARE(version, QString());
}

// A walk that leaves the records to readFile() hands each entry without its
// size and key, and readFile() reads the same bytes from it as from an entry
// whose record was read in the walk.
void tst_BackupFolder::recordsLeftToTheRead_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<QByteArray>("password");

    QTest::newRow("plain") << plainSample() << QByteArray();
    QTest::newRow("encrypted") << encryptedSample() << QByteArray(SamplePassword);
}

// Walks the folder twice, once with records parsed in the walk and once with parsing left to
// readFile(), and expects the same outcome for each file ID.
void tst_BackupFolder::recordsLeftToTheRead()
{
    QFETCH(QString, folder);
    QFETCH(QByteArray, password);

    BackupFolderReader reader(folder);
    QString error;
    QCOMPARE(reader.open(password, &error), BackupFolderReader::Status::Ok);
    const auto walk = [&](BackupFolderReader::Records records) {
        QMap<QString, QByteArray> read;
        quint64 refused = 0;
        const bool walked = reader.forEachFile(
            [&](const BackupFolderReader::Entry &entry) {
                // With OnRead an entry must carry its raw record, size -1 and no key. A breach
                // adds an extra name to the map that the other walk does not have, so the
                // comparison at the end fails.
                if (records == BackupFolderReader::Records::OnRead
                    && (entry.size != -1 || !entry.encryptionKey.isEmpty()
                        || entry.record.isEmpty()))
                    read.insert(QStringLiteral("parsed in the walk"), entry.fileId.toLatin1());
                QBuffer out;
                out.open(QIODevice::WriteOnly);
                QString why;
                // A failed read stores its reason in place of the bytes, so the two ways also have
                // to fail with the same words.
                read.insert(entry.fileId,
                            reader.readFile(entry, &out, &why) ? out.data() : why.toUtf8());
                return true;
            },
            &refused, &error, records);
        return walked ? read : QMap<QString, QByteArray>();
    };
    const QMap<QString, QByteArray> parsed = walk(BackupFolderReader::Records::Parsed);
    // A failed walk returns an empty map, and two empty maps would be equal; this check rules that
    // out.
    QVERIFY(parsed.size() > 5);
    QCOMPARE(walk(BackupFolderReader::Records::OnRead), parsed);
}

// A maker of encrypted backups reads its own files back (the simulated
// device its earlier Manifest.db): the plain bytes come back whole, and a
// file another key made, or one cut or damaged at its end, is refused.
void tst_BackupFolder::makerReadsItsOwnFileBack_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<bool>("reads");
    // Padding is added even to nothing, so an empty file is stored as one whole block and comes
    // back empty.
    QTest::newRow("empty") << 0 << "" << true;
    // 16 bytes fill a block, so the padding takes a second one and 32 bytes are stored. The 17
    // bytes of the next row come to 32 as well.
    QTest::newRow("one block exactly") << 16 << "" << true;
    QTest::newRow("a block and a byte") << 17 << "" << true;
    QTest::newRow("more than a read's chunk") << 3 * 1024 * 1024 + 5 << "" << true;
    QTest::newRow("another key") << 4000 << "other key" << false;
    QTest::newRow("cut inside a block") << 4000 << "cut" << false;
    // 4000 bytes are 250 blocks, so the stored file has 4016 bytes and its last block is all
    // padding. Dropping it leaves 4000, a whole number of blocks with the full content, and
    // decryptFile() still has to refuse: it has no recorded size to go by.
    QTest::newRow("last block lost") << 4000 << "drop block" << false;
    QTest::newRow("nothing stored") << 4000 << "empty" << false;
}

void tst_BackupFolder::makerReadsItsOwnFileBack()
{
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no cryptography: it was built without OpenSSL");
    QFETCH(int, size);
    QFETCH(QString, damage);
    QFETCH(bool, reads);
    // Made below m_tmp, where the temporary path points by now, and removed with its files when
    // the row ends.
    QTemporaryDir dir;
    QByteArray plain(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        plain[i] = char((i * 7 + i / 251) & 0xff);
    // Fixed keys: a wrong key's padding check then fails the same way on
    // every run, where random ones would pass by chance now and then.
    QByteArray key(32, 'k');
    const QString plainPath = dir.filePath(QStringLiteral("plain"));
    const QString encrypted = dir.filePath(QStringLiteral("encrypted"));
    const QString back = dir.filePath(QStringLiteral("back"));
    QVERIFY(fixture::writeFile(plainPath, plain));
    QString error;
    QVERIFY2(userdb::encryptFile(plainPath, encrypted, key, &error), qPrintable(error));
    QFile stored(encrypted);
    // The file is encrypted already, so a new key here affects the decryption only. The other
    // branches change the stored file by its path, without opening it.
    if (damage == QLatin1String("other key"))
        key = QByteArray(32, 'o');
    else if (damage == QLatin1String("cut"))
        QVERIFY(stored.resize(stored.size() - 3));
    else if (damage == QLatin1String("drop block"))
        QVERIFY(stored.resize(stored.size() - 16));
    else if (damage == QLatin1String("empty"))
        QVERIFY(stored.resize(0));
    // Cleared so that the text checked below can only come from decryptFile().
    error.clear();
    const bool read = userdb::decryptFile(encrypted, back, key, &error);
    QCOMPARE(read, reads);
    if (reads) {
        QFile result(back);
        QVERIFY(result.open(QIODevice::ReadOnly));
        QVERIFY(result.readAll() == plain);
    } else {
        QVERIFY(!error.isEmpty());
        // The wrong end is found after the earlier blocks were decrypted, so a refused file must
        // not leave the part written so far.
        QVERIFY(!QFileInfo::exists(back));
    }
}

void tst_BackupFolder::classedKeyUnwrapsOnlyForItsClassAndKey()
{
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no cryptography: it was built without OpenSSL");
    // Random keys do here, unlike in makerReadsItsOwnFileBack(): AES key wrap carries a 64-bit
    // check value, so a wrong key passing by chance is practically ruled out.
    QByteArray classKey, otherKey, key, blob, opened;
    QVERIFY(userdb::backupcrypto::randomBytes(32, &classKey));
    QVERIFY(userdb::backupcrypto::randomBytes(32, &otherKey));
    QVERIFY(userdb::backupcrypto::randomBytes(32, &key));
    QVERIFY(userdb::wrapClassedKey(3, classKey, key, &blob));
    QVERIFY(userdb::unwrapClassedKey(3, classKey, blob, &opened));
    QCOMPARE(opened, key);
    // The class key is the right one; the class number stored in front of the wrapped key is 3,
    // and that difference alone has to be enough to refuse.
    QVERIFY(!userdb::unwrapClassedKey(4, classKey, blob, &opened));
    QVERIFY(!userdb::unwrapClassedKey(3, otherKey, blob, &opened));
    // opened still held the key from the successful call, so this shows that a failed unwrap
    // empties its output.
    QVERIFY(opened.isEmpty());
    // Four bytes are the class number with no wrapped key behind it; the empty blob below lacks
    // even that.
    QVERIFY(!userdb::unwrapClassedKey(3, classKey, blob.left(4), &opened));
    QVERIFY(!userdb::unwrapClassedKey(3, classKey, QByteArray(), &opened));
    QByteArray flipped = blob;
    // Byte 10 lies in the wrapped key, behind the 4-byte class, so the class still matches and the
    // key wrap's own check has to notice the change.
    flipped[10] = char(flipped.at(10) ^ 1);
    QVERIFY(!userdb::unwrapClassedKey(3, classKey, flipped, &opened));
}

// The extraction asks the manifest only for the rows the receiver can take;
// whatever spelling puts a category's folder into a device path, it gives
// the tree, result and held databases that walking every row gives.
void tst_BackupFolder::wantedRowsGiveTheWholeWalksTree_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<QString>("fileId");
    // Whether the row's file belongs in the extracted tree. Both ways of walking have to agree in
    // any case; this column also pins what they agree on.
    QTest::addColumn<bool>("inTree");

    const auto add = [](const char *name, const char *domain, const char *path, bool inTree,
                        const QString &fileId = QString()) {
        QTest::newRow(name) << QString::fromUtf8(domain) << QString::fromUtf8(path) << fileId
                            << inTree;
    };
    add("sms database", "HomeDomain", "Library/SMS/sms.db", true);
    add("attachment", "MediaDomain", "Library/SMS/Attachments/0a/10/G/IMG_1.JPG", true);
    add("sticker beside the database", "HomeDomain", "Library/SMS/StickerCache/s/x.png", true);
    add("address book images", "HomeDomain", "Library/AddressBook/AddressBookImages.sqlitedb",
        true);
    // The address book's folder counts by the start of its name, so this neighbour is taken along.
    // For SMS the folder must match as a whole, as the SMSX row below shows.
    add("folder that starts as the address book's", "HomeDomain", "Library/AddressBookOld/a.db",
        true);
    add("legacy notes", "HomeDomain", "Library/Notes/notes.sqlite", true);
    add("another mobile-home domain", "CameraRollDomain", "Library/SMS/cam.txt", true);
    // This domain's root is already the Library folder, so "SMS/health.txt" lands in Library/SMS.
    // The later row with "Library/SMS/no.txt" ends up one Library too deep and is not wanted.
    add("domain rooted in Library", "HealthDomain", "SMS/health.txt", true);
    add("whole folder below another root", "RootDomain", "var/mobile/Library/Notes/n.txt", true);
    // The wanted folder is split over both columns here: "var" closes the domain and
    // "mobile/Library/SMS" opens the path. A search in relativePath for the full folder would not
    // find the row.
    add("container named like a folder", "AppDomain-var", "mobile/Library/SMS/c.txt", true);
    add("folder deep in an app", "AppDomain-com.example", "Documents/var/mobile/Library/SMS/d.txt",
        true);
    // The database's write-ahead log belongs to it and is wanted, while another file of the same
    // container, further down, is not.
    add("modern notes log", "AppDomainGroup-group.com.apple.notes", "NoteStore.sqlite-wal", true);
    add("modern notes path deep in an app", "AppDomain-com.example",
        "Documents/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes/NoteStore.sqlite",
        true);
    add("unicode name", "MediaDomain", "Library/SMS/Attachments/0b/11/H/Grüße.txt", true);
    add("other file of the notes container", "AppDomainGroup-group.com.apple.notes", "Other.sqlite",
        false);
    add("folder that only starts as the SMS one", "HomeDomain", "Library/SMSX/x.txt", false);
    add("domain rooted in Library, path from the home", "HealthDomain", "Library/SMS/no.txt",
        false);
    // Device paths are compared with their case, though SQLite's LIKE would take this one for the
    // real folder.
    add("other case", "HomeDomain", "library/sms/sms.db", false);
    add("unknown domain", "NoSuchDomain", "Library/SMS/sms.db", false);
    add("camera roll", "CameraRollDomain", "Media/DCIM/100APPLE/IMG_1.JPG", false);
    // Here the ID is that of sms.db while the names are of another file. The names decide, so the
    // file stays out although its ID looks wanted.
    add("sms database's file ID under another name", "HomeDomain", "Library/Caches/x.txt", false,
        fixture::fileId(QStringLiteral("HomeDomain"), QStringLiteral("Library/SMS/sms.db")));
}

// Extracts the same folder twice, with a plain AllDBBackupCB, for which the manifest is asked for
// candidate rows, and with a WholeWalkReceiver, for which each row is visited. The result, the
// trees and the receivers' reports have to be equal.
void tst_BackupFolder::wantedRowsGiveTheWholeWalksTree()
{
    QFETCH(QString, domain);
    QFETCH(QString, relativePath);
    QFETCH(QString, fileId);
    QFETCH(bool, inTree);
    QTemporaryDir dir(m_work.filePath(QStringLiteral("wanted-XXXXXX")));
    // The address book's database and a file no category wants stand beside
    // the row.
    const QVector<FolderRow> rows = {
        {QStringLiteral("HomeDomain"), QStringLiteral("Library/AddressBook/AddressBook.sqlitedb"),
         QString()},
        {QStringLiteral("HomeDomain"), QStringLiteral("Library/Caches/other.txt"), QString()},
        {domain, relativePath, fileId},
    };
    const QString folder =
        makePlainFolder(dir.filePath(QStringLiteral("backup")), rows, IndexedSchema);
    QVERIFY(!folder.isEmpty());

    const std::atomic<bool> stop {false};
    // Each extraction gets its own receiver and output folder, so nothing the first one stored can
    // stand in for the second.
    AllDBBackupCB wanted;
    const QString wantedOut = dir.filePath(QStringLiteral("wanted"));
    const EX_RET wantedResult =
        userdb::extractBackupFolder(folder, QString(), wantedOut, &wanted, stop);
    WholeWalkReceiver whole;
    const QString wholeOut = dir.filePath(QStringLiteral("whole"));
    const EX_RET wholeResult =
        userdb::extractBackupFolder(folder, QString(), wholeOut, &whole, stop);

    QCOMPARE(wantedResult, wholeResult);
    const QStringList tree = fixture::filesBelow(wantedOut);
    QCOMPARE(tree, fixture::filesBelow(wholeOut));
    // The lists of names are equal at this point, so going through one of them compares each file
    // of both trees.
    for (const QString &file : tree) {
        QFile a(wantedOut + QLatin1Char('/') + file);
        QFile b(wholeOut + QLatin1Char('/') + file);
        QVERIFY(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly));
        QCOMPARE(a.readAll(), b.readAll());
    }
    QCOMPARE(wanted.categoriesNotOnDevice(), whole.categoriesNotOnDevice());
    QCOMPARE(wanted.unstoredFiles(), whole.unstoredFiles());
    // The row's bytes are its relative path: whether they reached the tree.
    bool found = false;
    for (const QString &file : tree) {
        QFile stored(wantedOut + QLatin1Char('/') + file);
        found = found
            || (stored.open(QIODevice::ReadOnly) && stored.readAll() == relativePath.toUtf8());
    }
    QCOMPARE(found, inTree);
}

// Where the manifest has no index, a Files table without rowid or a column
// that hides it, the wanted walk still visits every wanted row; only through
// the indexes does it leave the others unread.
void tst_BackupFolder::wantedWalkOnOtherTables_data()
{
    QTest::addColumn<QByteArray>("schema");
    // Whether the two unwanted rows have to stay unvisited; when false, the walk is expected to
    // hand out each row.
    QTest::addColumn<bool>("onlyWanted");

    const QByteArray properties = "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);";
    QTest::newRow("the writer's, with indexes") << IndexedSchema << true;
    QTest::newRow("no index") << QByteArray(userdb::ManifestSchema::CreateTables) << true;
    // Such a table has no rowid, so a walk that picks its rows by rowid cannot be used and all
    // rows are visited.
    QTest::newRow("without rowid")
        << QByteArray("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath "
                      "TEXT, flags INTEGER, file BLOB) WITHOUT ROWID;")
            + properties
        << false;
    // A real column of this name takes precedence over SQLite's built-in one, and its values need
    // not be unique or even set.
    QTest::newRow("a column named rowid")
        << QByteArray("CREATE TABLE Files (rowid INTEGER, fileID TEXT PRIMARY KEY, domain TEXT, "
                      "relativePath TEXT, flags INTEGER, file BLOB);")
            + properties
        << false;
    // oid is another built-in name for the rowid, and SQLite compares column names without case,
    // so the column OID hides it as well.
    QTest::newRow("a column named oid")
        << QByteArray("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath "
                      "TEXT, flags INTEGER, file BLOB, OID TEXT);")
            + properties
        << false;
    // The index inherits the column's collation and so orders paths without regard to case. The
    // wanted rows must still be found, and the others still left out.
    QTest::newRow("paths of another collation")
        << QByteArray("CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath "
                      "TEXT COLLATE NOCASE, flags INTEGER, file BLOB);"
                      "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);")
            + properties
        << true;
}

void tst_BackupFolder::wantedWalkOnOtherTables()
{
    QFETCH(QByteArray, schema);
    QFETCH(bool, onlyWanted);
    QTemporaryDir dir(m_work.filePath(QStringLiteral("tables-XXXXXX")));
    // The first four rows are wanted and the last two are not; the expected list below picks them
    // by position, so the order matters. The wanted ones cover a path that starts with the folder,
    // one whose container is in the domain, and one with the folder deep in the path.
    const QVector<FolderRow> rows = {
        {QStringLiteral("HomeDomain"), QStringLiteral("Library/SMS/sms.db"), QString()},
        {QStringLiteral("MediaDomain"), QStringLiteral("Library/SMS/Attachments/0a/10/G/a.jpg"),
         QString()},
        {QStringLiteral("AppDomainGroup-group.com.apple.notes"), QStringLiteral("NoteStore.sqlite"),
         QString()},
        {QStringLiteral("AppDomain-com.example"),
         QStringLiteral("Documents/var/mobile/Library/Notes/n.txt"), QString()},
        {QStringLiteral("HomeDomain"), QStringLiteral("Library/Caches/other.txt"), QString()},
        {QStringLiteral("AppDomain-com.example"), QStringLiteral("Library/Prefs.plist"), QString()},
    };
    const QString folder = makePlainFolder(dir.filePath(QStringLiteral("backup")), rows, schema);
    QVERIFY(!folder.isEmpty());
    BackupFolderReader reader(folder);
    QString error;
    QCOMPARE(reader.open(QByteArray(), &error), BackupFolderReader::Status::Ok);
    QStringList seen;
    quint64 refused = 0;
    // The visitor takes whatever it is handed, so seen shows which rows the walk itself let
    // through when given the categories' path fragments.
    QVERIFY2(reader.forEachFile(
                 [&](const BackupFolderReader::Entry &entry) {
                     seen << entry.relativePath;
                     return true;
                 },
                 &refused, &error, BackupFolderReader::Records::OnRead,
                 {userdb::Categories::outputPathFragments(), QStringList()}),
             qPrintable(error));
    seen.sort();
    QStringList wanted = {rows[0].relativePath, rows[1].relativePath, rows[2].relativePath,
                          rows[3].relativePath};
    // Extra rows are allowed for these tables, but they must be exactly the two others: no row may
    // be lost or visited twice.
    if (!onlyWanted)
        wanted << rows[4].relativePath << rows[5].relativePath;
    wanted.sort();
    QCOMPARE(seen, wanted);
    QCOMPARE(refused, quint64(0));
}

// A prefix range is bytewise whatever the column's collation: folded to
// lower case, the range up to "Z" + 1 ("[") would hold no path that starts
// with the prefix.
void tst_BackupFolder::candidatePrefixesAreBytewise()
{
    QTemporaryDir dir(m_work.filePath(QStringLiteral("collation-XXXXXX")));
    const QString manifest = dir.filePath(QStringLiteral("Manifest.db"));
    const QString path = QStringLiteral("Library/DocZ/a.txt");
    const QString id = fixture::fileId(QStringLiteral("HomeDomain"), path);
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(manifest).constData(), &db), SQLITE_OK);
    // The column is declared NOCASE and the index takes that over, so a comparison without a
    // collation of its own would fold the letters to one case.
    const QByteArray sql =
        "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT COLLATE "
        "NOCASE, flags INTEGER, file BLOB); CREATE INDEX FilesRelativePathIdx ON "
        "Files(relativePath); INSERT INTO Files VALUES ('"
        + id.toLatin1() + "', 'HomeDomain', '" + path.toLatin1() + "', 1, NULL);";
    QCOMPARE(sqlite3_exec(db, sql.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    ManifestFilesReader reader(manifest, false);
    userdb::BackupFormat::RowsContaining rows;
    // The range runs from "Library/DocZ" up to "Library/Doc[", the prefix with its last letter
    // raised by one. Bytewise Z (5A) is below [ (5B), so the path lies inside. Folded to lower
    // case, z (7A) comes after [, and the path would fall outside the range.
    rows.relativePathPrefixes = QStringList {QStringLiteral("Library/DocZ")};
    // No path contains this text, so the row can be found through the prefix only.
    rows.relativePathPart = QStringLiteral("held by no path");
    reader.setCandidateRows({rows});
    QStringList seen;
    QCOMPARE(reader.forEachFile([&](const ManifestFilesReader::File &file) {
        seen << file.relativePath;
        return true;
    }),
             ManifestFilesReader::Result::Done);
    QCOMPARE(seen, QStringList {path});
}

// Makes a main() with a QCoreApplication, so the tests run without a display. The .moc file has to
// be included because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_BackupFolder)
#include "tst_backup_folder.moc"
