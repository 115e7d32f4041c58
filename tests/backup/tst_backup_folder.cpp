#include "log_capture.h"
#include "platform/backup/backup_crypto_p.h"
#include "platform/backup/backup_encryption_p.h"
#include "platform/backup/backup_folder_p.h"
#include "platform/backup_format_p.h"
#include "platform/device_service.h"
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

namespace {

const char SamplePassword[] = "G0lemine-M5!";

QString samples()
{
    return QStringLiteral(USERDB_SHARED_SAMPLES "/encrypted-backup");
}

QString encryptedSample()
{
    return samples() + QLatin1String("/ios-mini-encrypted-backup/00008030-001C195E0A88805E");
}

// Holds the same files as encryptedSample, unencrypted. An entry found in one backup can be read
// from the other, which is what the twin test relies on.
QString plainSample()
{
    return samples() + QLatin1String("/ios-mini-backup/00008030-001C195E0A88802E");
}

// Accepts any plist format that plist_from_memory recognises. The bytes are copied into the
// QByteArray before libplist's own buffer is released, so the result does not depend on it.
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

} // namespace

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
    void keepingWantedFilesRemovesTheRest();
    void manifestRowsInTheLogAreRead();
    void unusableFileKeys_data();
    void unusableFileKeys();
    void cancelDuringKeyDerivation();
    void unpaddedEncryption_data();
    void unpaddedEncryption();
    void plainRecordedSizeIsChecked_data();
    void plainRecordedSizeIsChecked();

private:
    // Both folders are created with the test object, before initTestCase changes the environment.
    // That is why m_work does not end up inside m_tmp.
    QTemporaryDir m_tmp; // what QDir::tempPath() answers during the tests
    QTemporaryDir m_work; // copies of the samples, outside m_tmp
};

// From here on, whatever asks QDir::tempPath() for a place lands below m_tmp. Both folders are
// checked first, because an invalid one would make the later listings meaningless.
void tst_BackupFolder::initTestCase()
{
    QVERIFY(m_tmp.isValid());
    QVERIFY(m_work.isValid());
    // QDir::tempPath() reads TMPDIR on Unix and TMP, then TEMP on Windows.
    for (const char *name : {"TMPDIR", "TMP", "TEMP"})
        qputenv(name, m_tmp.path().toLocal8Bit());
}

// Tests that read the real samples are recognised by the start of their name:
// sampleDecryptsToItsTwin needs them, simulatedBackupDecryptsToTheImage does not. A new or renamed
// test that reads the samples has to match one of these prefixes, or it fails instead of being
// skipped where they are absent.
void tst_BackupFolder::init()
{
    const QString test = QString::fromLatin1(QTest::currentTestFunction());
    const bool needsSamples = test.startsWith(QLatin1String("sample"))
        || test.startsWith(QLatin1String("wrongPassword"))
        || test.startsWith(QLatin1String("damaged"));
    if (needsSamples && !QFileInfo(encryptedSample()).isDir())
        QSKIP("the shared real samples are not here");
}

void tst_BackupFolder::sampleDecryptsToItsTwin_data()
{
    QTest::addColumn<bool>("binaryPlist");
    QTest::newRow("XML Manifest.plist") << false;
    QTest::newRow("binary Manifest.plist") << true;
}

// Walks the encrypted backup, reads each entry from both backups and collects the paths whose
// contents agree. A file that cannot be read or differs is then missing from the list compared at
// the end, so the failure shows up there.
void tst_BackupFolder::sampleDecryptsToItsTwin()
{
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    QFETCH(bool, binaryPlist);
    QString folder = encryptedSample();
    if (binaryPlist) {
        // The shared sample stays as it is; only the copy gets the converted plist.
        folder = m_work.filePath(QStringLiteral("binary"));
        QVERIFY(fixture::copyTree(encryptedSample(), folder));
        const QString plist = folder + QLatin1String("/Manifest.plist");
        QVERIFY(fixture::writeFile(plist, toBinaryPlist(fixture::readAll(plist))));
        // Without this check, a conversion that did nothing would make the row repeat the XML
        // case.
        QVERIFY(fixture::readAll(plist).startsWith("bplist00"));
    }

    BackupFolderReader reader(folder);
    QString error;
    QCOMPARE(reader.open(SamplePassword, &error), BackupFolderReader::Status::Ok);
    QVERIFY(reader.isEncrypted());
    // The decrypted manifest lies in the private temporary folder, not beside the backup.
    QVERIFY(reader.manifestPath().startsWith(m_tmp.path()));
    // The length is given because the header's 16th byte is a NUL, which a QByteArray built from
    // the bare literal would leave out.
    QVERIFY(
        fixture::readAll(reader.manifestPath()).startsWith(QByteArray("SQLite format 3\0", 16)));

    BackupFolderReader twin(plainSample());
    QCOMPARE(twin.open(QByteArray(), &error), BackupFolderReader::Status::Ok);
    QVERIFY(!twin.isEncrypted());

    QStringList decrypted;
    quint64 refused = 0;
    const bool walked = reader.forEachFile(
        [&](const BackupFolderReader::Entry &entry) {
            QBuffer plain;
            plain.open(QIODevice::WriteOnly);
            // QVERIFY returns without a value, so it cannot be used in a lambda that returns bool.
            // The error is printed, and the missing path fails the test later.
            if (!reader.readFile(entry, &plain, &error))
                qWarning("%s", qPrintable(error));
            QBuffer expected;
            expected.open(QIODevice::WriteOnly);
            twin.readFile(entry, &expected, &error);
            // Two failed reads would leave two empty buffers that compare equal, so empty content
            // does not count as a match.
            if (!plain.data().isEmpty() && plain.data() == expected.data())
                decrypted << entry.devicePath;
            return true;
        },
        &refused, &error);
    QVERIFY2(walked, qPrintable(error));
    QCOMPARE(refused, quint64(0));
    // The order of the walk does not matter; the expected list is written in sorted order.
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

    // A second reader is opened and destroyed to show that its decrypted manifest goes with it.
    // The first reader is still alive, so its manifest must be the only file left. Cutting the
    // length of m_tmp's path plus one for the slash turns the absolute path into the relative form
    // that filesBelow gives.
    const QString manifest = reader.manifestPath();
    {
        BackupFolderReader gone(folder);
        QCOMPARE(gone.open(SamplePassword, &error), BackupFolderReader::Status::Ok);
        QVERIFY(QFileInfo::exists(gone.manifestPath()));
    }
    QCOMPARE(fixture::filesBelow(m_tmp.path()),
             QStringList({manifest.mid(m_tmp.path().size() + 1)}));
}

// A refused password must leave no trace: no manifest path, no file in the temporary folder and no
// new file in the sample.
void tst_BackupFolder::wrongPasswordWritesNothing()
{
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    const QStringList before = fixture::filesBelow(encryptedSample());
    // The first password differs from the right one only in the case of a letter. The empty one
    // has a status of its own, so a caller can tell "ask for a password" from "ask again".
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
    // A negative cut empties the file. In the "at" column 0 means that no byte is flipped, so the
    // first byte cannot be chosen.
    QTest::addColumn<int>("cut"); // bytes to drop from the end
    QTest::addColumn<QString>("message");

    // AES blocks have 16 bytes: dropping 5 from a whole number of blocks leaves a remainder of 11.
    QTest::newRow("Manifest.db cut mid-block")
        << "Manifest.db" << 0 << 5 << "no whole number of cipher blocks";
    // The last block carries the padding, and one changed byte garbles the whole block when it is
    // decrypted.
    QTest::newRow("Manifest.db last block damaged")
        << "Manifest.db" << -1 << 0 << "padding is wrong";
    // Byte 3 lies in the first block. The padding at the end stays correct, so decryption goes
    // through and only the check for the SQLite header notices.
    QTest::newRow("Manifest.db first block damaged")
        << "Manifest.db" << 3 << 0 << "not an SQLite database";
    QTest::newRow("Manifest.db empty") << "Manifest.db" << 0 << -1 << "the file is empty";
}

void tst_BackupFolder::damagedBackupsFailClearly()
{
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    QFETCH(QString, file);
    QFETCH(int, at);
    QFETCH(int, cut);
    QFETCH(QString, message);
    // Named after the data row, so no row works on a folder that another one has damaged.
    const QString folder = m_work.filePath(QString::fromLatin1(QTest::currentDataTag()));
    QVERIFY(fixture::copyTree(encryptedSample(), folder));
    QByteArray bytes = fixture::readAll(folder + QLatin1Char('/') + file);
    if (cut < 0)
        bytes.clear();
    else
        bytes.chop(cut);
    // Done after the cut, because a negative position counts from the new end: with 100 bytes
    // left, -1 gives index 99. An emptied file has no byte to flip.
    if (at != 0 && !bytes.isEmpty()) {
        const int index = at < 0 ? bytes.size() + at : at;
        // XOR with a nonzero value changes the byte whatever it was, so the damage is certain.
        bytes[index] = char(bytes[index] ^ 0x40);
    }
    QVERIFY(fixture::writeFile(folder + QLatin1Char('/') + file, bytes));

    BackupFolderReader reader(folder);
    QString error;
    // The password is right and only the manifest is broken, so the status must not be
    // WrongPassword.
    QCOMPARE(reader.open(SamplePassword, &error), BackupFolderReader::Status::Failed);
    QVERIFY2(error.contains(message), qPrintable(error));
    // The reader still exists here, so open() itself has to remove what it had decrypted before it
    // failed.
    QCOMPARE(fixture::filesBelow(m_tmp.path()), QStringList());
}

void tst_BackupFolder::foldersThatAreNoBackup_data()
{
    QTest::addColumn<QStringList>("files");
    // The status travels as an int, which Qt Test can store without a metatype for the enum.
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");

    QTest::newRow("empty folder") << QStringList() << int(BackupFolderReader::Status::NotABackup)
                                  << "has no Manifest.db";
    QTest::newRow("only Info.plist")
        << QStringList({QStringLiteral("Info.plist")})
        << int(BackupFolderReader::Status::NotABackup) << "has no Manifest.db";
    // Manifest.mbdb without a Manifest.db is what marks the old format, and it gets Unsupported
    // instead of NotABackup.
    QTest::newRow("iOS 9 backup") << QStringList(
        {QStringLiteral("Manifest.mbdb"), QStringLiteral("Manifest.plist")})
                                  << int(BackupFolderReader::Status::Unsupported)
                                  << "iOS 9 or older";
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
    // The files share one meaningless text, so apart from the unreadable plist it is the names
    // present that decide the status.
    for (const QString &name : files)
        QVERIFY(fixture::writeFile(folder + QLatin1Char('/') + name, "not what it should be"));
    BackupFolderReader reader(folder);
    QString error;
    // These folders are turned down before a password could matter, so any value will do.
    QCOMPARE(int(reader.open("x", &error)), status);
    QVERIFY2(error.contains(message), qPrintable(error));

    // A path that does not exist gives the same status as a folder without a manifest; only the
    // message tells them apart.
    BackupFolderReader missing(folder + QLatin1String("/nothing-here"));
    QCOMPARE(missing.open("x", &error), BackupFolderReader::Status::NotABackup);
    QVERIFY2(error.contains(QLatin1String("is not a folder")), qPrintable(error));
}

namespace {

const char DevicePassword[] = "sim-secret";

// An encrypted backup made by a simulated device into backups/<udid>;
// empty on failure.
QString makeEncryptedBackup(const QString &dir, const QString &udid, SampleDevice **device,
                            bool encrypted = true)
{
    *device = new SampleDevice(
        udid, dir + QLatin1String("/image"),
        fixture::tinyDevice(encrypted ? QString::fromLatin1(DevicePassword) : QString()));
    // The caller owns *device. It is set before anything can fail, so the caller can still print
    // its error() when the returned path is empty.
    if (!(*device)->isValid())
        return QString();
    DeviceBackupService backup;
    fixture::RecordingCallback writer;
    // The backups lie beside the image folder. editFileRecord depends on this layout to find the
    // image again from the backup's path.
    const QString backups = dir + QLatin1String("/backups");
    // The device's settings decide about encryption, not the name of the call: with encrypted
    // false the fixture gets an empty password and the backup is a plain one. The backup is
    // started only once the connection stands.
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
    sqlite3_prepare_v2(db, "SELECT fileID, file FROM Files WHERE relativePath LIKE ?", -1, &select,
                       nullptr);
    const QByteArray pattern = "%" + suffix.toUtf8();
    sqlite3_bind_text(select, 1, pattern.constData(), -1, SQLITE_TRANSIENT);
    bool done = false;
    if (sqlite3_step(select) == SQLITE_ROW) {
        const QByteArray id(static_cast<const char *>(sqlite3_column_blob(select, 0)),
                            sqlite3_column_bytes(select, 0));
        const QByteArray blob(static_cast<const char *>(sqlite3_column_blob(select, 1)),
                              sqlite3_column_bytes(select, 1));
        plist_t archive = nullptr;
        plist_from_bin(blob.constData(), uint32_t(blob.size()), &archive);
        plist_t objects = plist_dict_get_item(archive, "$objects");
        plist_t record = plist_array_get_item(objects, 1);
        plist_t key = plist_dict_get_item(plist_array_get_item(objects, 4), "NS.data");
        edit(record, key);
        char *bytes = nullptr;
        uint32_t length = 0;
        plist_to_bin(archive, &bytes, &length);
        sqlite3_stmt *update = nullptr;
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
    return done;
}

// Rewrites the "file" record of the row whose relativePath ends with suffix
// in the encrypted backup at folder: edit gets the EncryptionKey data node.
bool editFileRecord(const QString &folder, const QString &suffix,
                    const std::function<void(plist_t record, plist_t key)> &edit)
{
    // The manifest's key: ManifestKey unwrapped with the device's class key.
    BackupFolderReader reader(folder);
    QString error;
    if (reader.open(DevicePassword, &error) != BackupFolderReader::Status::Ok)
        return false;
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
    const QByteArray manifestKeyBlob(wrapped, int(wrappedLength));
    free(wrapped);
    plist_free(manifestPlist);
    const QJsonObject device =
        fixture::readDeviceJson(QFileInfo(folder).absolutePath() + QLatin1String("/../image"));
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
    return userdb::encryptFile(plain, folder + QLatin1String("/Manifest.db"), manifestKey, &error);
}

} // namespace

// Decrypts a whole simulated backup and compares each file with the device image at the same path.
// It also checks that the stored bytes differ from the plain ones, which a backup left unencrypted
// would not pass.
void tst_BackupFolder::simulatedBackupDecryptsToTheImage()
{
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    const QString dir = m_work.filePath(QStringLiteral("simulated"));
    SampleDevice *made = nullptr;
    const QString folder = makeEncryptedBackup(dir, QStringLiteral("enc-device"), &made);
    // Takes ownership before the next check can leave the function, so the device is deleted on
    // failure too.
    const std::unique_ptr<SampleDevice> device(made);
    QVERIFY2(!folder.isEmpty(), qPrintable(device->error()));

    BackupFolderReader reader(folder);
    QString error;
    QCOMPARE(reader.open(DevicePassword, &error), BackupFolderReader::Status::Ok);
    QVERIFY(reader.isEncrypted());
    // Counts the files that match the image. A stored file equal to its plain content sets it to
    // -10000, far below anything the tiny device's files could count back up.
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
    // Equal numbers mean that no file of the image was left out of the backup or came back
    // changed.
    QCOMPARE(compared, fixture::deviceFiles(device->imageDir(), QStringLiteral("/")).size());
    QCOMPARE(refused, quint64(0));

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
    // Listed before the extraction, which deletes files from this folder.
    const QStringList before = fixture::filesBelow(folder);

    const QString out = m_work.filePath(QStringLiteral("kept-out"));
    AllDBBackupCB receiver;
    receiver.setWantedFilesOnly(true);
    const std::atomic<bool> stop {false};
    QCOMPARE(userdb::extractBackupFolder(folder, QString::fromLatin1(DevicePassword), out,
                                         &receiver, stop, userdb::KeptFiles::Wanted),
             EX_SUCCESS);
    // An empty string means that no difference was found.
    QCOMPARE(fixture::compareOutputTree(device->rootPath(), out), QString());
    QStringList expected;
    // Stored files lie in two-digit subfolders, so a name without a slash, such as Manifest.db, is
    // one of the backup's records.
    for (const QString &name : before) {
        if (!name.contains(QLatin1Char('/')))
            expected << name; // the backup's records
    }
    for (const QString &file : fixture::filesBelow(device->rootPath())) {
        const QString devicePath = QLatin1Char('/') + file;
        // The receiver itself decides what is wanted: it gives an empty target for a path it does
        // not extract. The storage path is the name of the file inside the backup, subfolder
        // included.
        if (!receiver.targetPath(devicePath).isEmpty())
            expected << userdb::BackupFileName::forDevicePath(devicePath).storagePath();
    }
    expected.sort();
    QCOMPARE(fixture::filesBelow(folder), expected);
    // If the device held wanted files only, the comparison above would pass without anything
    // having been removed.
    QVERIFY(expected.size() < before.size());
}

// A plain backup whose Manifest.db keeps rows in its write-ahead log: they
// are read, from a private copy, and the folder gets no file.
void tst_BackupFolder::manifestRowsInTheLogAreRead()
{
    const QString dir = m_work.filePath(QStringLiteral("with-log"));
    SampleDevice *made = nullptr;
    const QString folder = makeEncryptedBackup(dir, QStringLiteral("log-device"), &made, false);
    const std::unique_ptr<SampleDevice> device(made);
    QVERIFY2(!folder.isEmpty(), qPrintable(device->error()));

    // One more file, named only by a row that stays in the log while the
    // writer keeps the database open.
    const QString relative = QStringLiteral("Library/Notes/late.txt");
    // The backup stores a file under an ID derived from domain and relative path, in a subfolder
    // named after the ID's first two digits.
    const QString id = fixture::fileId(QStringLiteral("HomeDomain"), relative);
    QVERIFY(fixture::writeFile(folder + QLatin1Char('/') + id.left(2) + QLatin1Char('/') + id,
                               "written late"));
    sqlite3 *writer = nullptr;
    QCOMPARE(sqlite3_open(QFile::encodeName(folder + QLatin1String("/Manifest.db")).constData(),
                          &writer),
             SQLITE_OK);
    // With automatic checkpoints off, the committed row stays in Manifest.db-wal and does not
    // reach Manifest.db. A reader that ignored the log would miss the file.
    const QByteArray insert = "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                              "INSERT INTO Files (fileID, domain, relativePath, flags) VALUES ('"
        + id.toLatin1() + "', 'HomeDomain', '" + relative.toLatin1() + "', 1);";
    QCOMPARE(sqlite3_exec(writer, insert.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Listed after the insert, so the log files made by the writer are part of the list and only
    // the reader could add to it.
    const QStringList before = fixture::filesBelow(folder);
    QVERIFY(before.contains(QStringLiteral("Manifest.db-wal")));

    BackupFolderReader reader(folder);
    QString error;
    QCOMPARE(reader.open(QByteArray(), &error), BackupFolderReader::Status::Ok);
    QStringList seen;
    quint64 refused = 0;
    QVERIFY(reader.forEachFile(
        [&](const BackupFolderReader::Entry &entry) {
            QBuffer content;
            content.open(QIODevice::WriteOnly);
            // The path is compared first, so no other file is read.
            if (entry.relativePath == relative && reader.readFile(entry, &content, &error))
                seen << QString::fromLatin1(content.data());
            return true;
        },
        &refused, &error));
    // Has to come before the writer is closed: closing the last connection moves the log into the
    // database and deletes it, which would change the list.
    QCOMPARE(fixture::filesBelow(folder), before);
    sqlite3_close(writer);
    QCOMPARE(seen, QStringList({QStringLiteral("written late")}));
}

void tst_BackupFolder::unusableFileKeys_data()
{
    // Names the branch of the edit callback below that makes the damage.
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("message");

    QTest::newRow("record without a key") << "drop"
                                          << "has no EncryptionKey";
    QTest::newRow("key of an unknown class") << "class 42"
                                             << "protection class 42 is not in";
    QTest::newRow("key cut short") << "short"
                                   << "43 bytes instead of 44";
    QTest::newRow("wrapped key damaged") << "flip"
                                         << "does not unwrap";
    QTest::newRow("size larger than the file") << "size"
                                               << "do not match the recorded size";
}

// Damages the record of sms.db inside the encrypted manifest, then reads the whole backup. Opening
// must still succeed, only sms.db may fail, and it has to fail with the row's message.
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
                               // The key has 44 bytes: 4 for the protection class, low byte first,
                               // and 40 for the wrapped key, which is 8 longer than the 32-byte
                               // key inside. So setting byte 0 to 42 names class 42, dropping one
                               // byte leaves 43, and byte 10 lies within the wrapped key, whose
                               // check then fails on a single changed bit.
                               QByteArray blob(bytes, int(length));
                               free(bytes);
                               // Removes only the record's reference to the key. The data node
                               // stays in the archive, so writing to it below is still valid.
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
                               // Done for each row; where the blob was not touched, it writes the
                               // same bytes back.
                               plist_set_data_val(key, blob.constData(), uint64_t(blob.size()));
                           }));

    BackupFolderReader reader(folder);
    QString error;
    QCOMPARE(reader.open(DevicePassword, &error), BackupFolderReader::Status::Ok);
    // Ends up true only if reading sms.db fails with the expected message; a failure for another
    // reason sets it back to false.
    bool failed = false;
    // Files read without an error. The expected number is one less than the image holds, sms.db
    // being the one.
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

namespace {

// Unwraps a key stored as class and wrapped key with the simulated device's
// class key, which its image records.
QByteArray unwrapWithDeviceClass(const QString &folder, const QByteArray &blob)
{
    const QJsonObject device =
        fixture::readDeviceJson(QFileInfo(folder).absolutePath() + QLatin1String("/../image"));
    const QString protectionClass = QString::number(qFromLittleEndian<quint32>(blob.constData()));
    const QByteArray classKey = QByteArray::fromHex(device.value(QStringLiteral("backupPassword"))
                                                        .toObject()
                                                        .value(QStringLiteral("classKeys"))
                                                        .toObject()
                                                        .value(protectionClass)
                                                        .toString()
                                                        .toLatin1());
    QByteArray key;
    userdb::backupcrypto::aesUnwrap(classKey, blob.mid(4), &key);
    return key;
}

// The stored form of plain, a whole number of blocks, without the padding
// block: the encryptor's output before it is finished.
QByteArray encryptUnpadded(const QByteArray &plain, const QByteArray &key)
{
    userdb::BackupFileEncryptor encryptor;
    QByteArray out;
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
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("message");

    const int ok = int(BackupFolderReader::Status::Ok);
    const int failed = int(BackupFolderReader::Status::Failed);
    QTest::newRow("Manifest.db without padding") << "Manifest.db"
                                                 << "" << ok << "";
    QTest::newRow("Manifest.db without padding, a block longer")
        << "Manifest.db"
        << "add block" << failed << "padding is wrong";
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
    QTest::newRow("file without padding") << "sms.db"
                                          << "" << ok << "";
    QTest::newRow("file without padding, a block short")
        << "sms.db"
        << "cut block" << ok << "do not match the recorded size";
    QTest::newRow("file without padding, a block longer")
        << "sms.db"
        << "add block" << ok << "padding is wrong";
}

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
                    return false;
                },
                &refused, &error));
            plain = fixture::readAll(device->rootPath() + sms);
        }
    }
    QVERIFY(!storedPath.isEmpty());
    QCOMPARE(key.size(), 32);
    QVERIFY(plain.size() > 0);
    QByteArray cipher = encryptUnpadded(plain, key);
    QVERIFY(!cipher.isEmpty());
    if (damage == QLatin1String("flip first"))
        cipher[3] = char(cipher[3] ^ 0x40);
    else if (damage == QLatin1String("cut block"))
        cipher.chop(16);
    else if (damage == QLatin1String("add block"))
        cipher += encryptUnpadded(QByteArray(16, '\0'), key);
    QVERIFY(fixture::writeFile(storedPath, cipher));

    const LogCapture log;
    BackupFolderReader reader(folder);
    QString error;
    const QByteArray password =
        damage == QLatin1String("wrong password") ? QByteArray("Sim-secret") : DevicePassword;
    QCOMPARE(int(reader.open(password, &error)), status);
    if (status != int(BackupFolderReader::Status::Ok)) {
        QVERIFY2(error.contains(message), qPrintable(error));
        return;
    }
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
    if (message.isEmpty()) {
        QCOMPARE(read.size(), all);
        const QString line = target == QLatin1String("Manifest.db")
            ? QStringLiteral("Manifest.db has no padding; its content is a whole database")
            : QStringLiteral("Library/SMS/sms.db has no padding; its stored size is the "
                             "recorded size");
        QVERIFY(log.contains(QStringLiteral("BAKSER"), 1, line));
    } else {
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
    QTest::newRow("recorded as empty") << 0 << 0;
}

// A plain backup's file whose manifest record gives another size than the
// stored file is refused, as an encrypted backup's is, by the same rule.
void tst_BackupFolder::plainRecordedSizeIsChecked()
{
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
    QCOMPARE(why,
             QStringLiteral("Library/SMS/sms.db: %1 stored bytes do not match the recorded size "
                            "of %2")
                 .arg(actual)
                 .arg(recorded));
    QCOMPARE(read, fixture::deviceFiles(device->imageDir(), QStringLiteral("/")).size() - 1);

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
    const int dpic = bag.indexOf("DPIC");
    QVERIFY(dpic >= 0);
    qToBigEndian<quint32>(userdb::BackupKeybag::MaxFirstStepRounds, bag.data() + dpic + 8);
    plist_dict_set_item(manifest, "BackupKeyBag",
                        plist_new_data(bag.constData(), uint64_t(bag.size())));
    char *bytes = nullptr;
    uint32_t size = 0;
    plist_to_bin(manifest, &bytes, &size);
    QVERIFY(fixture::writeFile(plistPath, QByteArray(bytes, int(size))));
    plist_to_bin_free(bytes);
    plist_free(manifest);

    const QString out = m_work.filePath(QStringLiteral("slow-bag-out"));
    AllDBBackupCB receiver;
    std::atomic<bool> stop {false};
    QSemaphore started;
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
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(fixture::filesBelow(m_tmp.path()), QStringList());
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc file is included below
// because the class with Q_OBJECT is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(tst_BackupFolder)
#include "tst_backup_folder.moc"
