#include "growing_wants_receiver.h"
#include "log_capture.h"
#include "platform/backup/backup_crypto_p.h"
#include "platform/backup/backup_encryption_p.h"
#include "platform/backup/backup_folder_p.h"
#include "platform/backup/backup_format_p.h"
#include "platform/backup/earlier_backup_p.h"
#include "platform/plist/plist_p.h"
#include "receiver/backup_receiver.h"
#include "sample_device_fixture.h"
#include "service/backup_folder_extraction_p.h"
#include "service/encrypted_backup_writer_p.h"

#include <QtCore/QBuffer>
#include <QtCore/QDateTime>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <plist/plist.h>
#include <sqlite3.h>

using fixture::RegisteredDevice;

namespace {

const QString Password = QStringLiteral("incremental pw");
const QString AddressBook = QStringLiteral("/var/mobile/Library/AddressBook/AddressBook.sqlitedb");

enum class Change { None, EditedDatabase, EditedSameSize, Added, Removed };
enum class Encryption { Plain, SwitchedOff, AsStored };

QString firstFileBelow(const QString &dir)
{
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    return it.hasNext() ? it.next() : QString();
}

bool applyChange(const QString &root, Change change)
{
    const QString attachments = root + QLatin1String("/var/mobile/Library/SMS/Attachments");
    switch (change) {
    case Change::None:
        return true;
    case Change::EditedDatabase: {
        sqlite3 *db = nullptr;
        const bool ok =
            sqlite3_open(QFile::encodeName(root + AddressBook).constData(), &db) == SQLITE_OK
            && sqlite3_exec(db,
                            "UPDATE ABPerson SET First = 'Changed since' WHERE ROWID = "
                            "(SELECT MIN(ROWID) FROM ABPerson)",
                            nullptr, nullptr, nullptr)
                == SQLITE_OK;
        sqlite3_close(db);
        return ok;
    }
    case Change::EditedSameSize: {
        QFile file(firstFileBelow(attachments));
        if (!file.open(QIODevice::ReadWrite))
            return false;
        QByteArray bytes = file.readAll();
        for (char &c : bytes)
            c = char(~c);
        return file.seek(0) && file.write(bytes) == bytes.size();
    }
    case Change::Added: {
        QFile file(root + QLatin1String("/var/mobile/Media/DCIM/100APPLE/IMG_9999.JPG"));
        return QDir().mkpath(QFileInfo(file).path()) && file.open(QIODevice::WriteOnly)
            && file.write(QByteArray(70000, 'n')) == 70000;
    }
    case Change::Removed:
        return QFile::remove(firstFileBelow(attachments));
    }
    return false;
}

struct Run
{
    bool ok = false;
    bool incremental = false;
    qint64 bytes = -1;
    QString log;
};

// Returns an empty string when the encrypted backup in folder holds every
// regular file of the image, each decrypting to its bytes, and no other;
// otherwise what differs.
QString checkEncryptedBackupHoldsEveryFile(const QString &image, const QString &folder)
{
    userdb::BackupFolderReader reader(folder);
    QString error;
    if (reader.open(Password.toUtf8(), &error) != userdb::BackupFolderReader::Status::Ok)
        return QStringLiteral("cannot open: ") + error;
    QMap<QString, QByteArray> expected = fixture::deviceFiles(image);
    QString differs;
    quint64 refused = 0;
    const bool walked = reader.forEachFile(
        [&](const userdb::BackupFolderReader::Entry &entry) {
            QBuffer bytes;
            bytes.open(QIODevice::WriteOnly);
            QString why;
            if (!reader.readFile(entry, &bytes, &why))
                differs += entry.devicePath + QLatin1String(": ") + why + QLatin1Char('\n');
            else if (expected.take(entry.devicePath) != bytes.data())
                differs += entry.devicePath + QLatin1String(": other bytes\n");
            return true;
        },
        &refused, &error);
    if (!walked)
        return QStringLiteral("cannot walk: ") + error;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        differs += it.key() + QLatin1String(": not in the backup\n");
    return differs;
}

Run extract(const RegisteredDevice &device, const QString &backupDir, const QString &out,
            Encryption encryption, bool wantedOnly, bool forceFull)
{
    LogCapture log;
    DeviceBackupService service;
    Run run;
    if (service.connect(device.utf8().constData(), false) != 0)
        return run;
    AllDBBackupCB receiver;
    receiver.setOutputDir(out);
    receiver.setWantedFilesOnly(wantedOnly);
    receiver.onBackupStart(fixture::tinyDevice().productVersion);
    service.setForceFullBackup(forceFull);
    int made = -1;
    if (encryption == Encryption::AsStored) {
        // As the host does: the backup is made as stored, then decrypted
        // into the output tree.
        userdb::EncryptedBackupWriter stored(wantedOnly ? &receiver : nullptr);
        made = service.startEncryptedBackup(backupDir, &stored);
        AllDBBackupCB decrypting;
        decrypting.setWantedFilesOnly(wantedOnly);
        const std::atomic<bool> stop {false};
        if (made == 0
            && userdb::extractBackupFolder(
                   backupDir + QLatin1Char('/') + device.udid(), Password, out, &decrypting, stop,
                   wantedOnly ? userdb::KeptFiles::Wanted : userdb::KeptFiles::All)
                != EX_SUCCESS)
            made = -2;
    } else if (encryption == Encryption::SwitchedOff) {
        made = service.changePassword(Password, QString());
        if (made == 0)
            made = service.startBackup(backupDir, &receiver);
        if (service.changePassword(QString(), Password) != 0)
            made = -1;
    } else {
        made = service.startBackup(backupDir, &receiver);
    }
    if (made == 0 && encryption != Encryption::AsStored)
        receiver.onBackupEnd();
    run.ok = made == 0;
    run.incremental = service.lastBackupWasIncremental();
    run.bytes = service.lastBackupBytesReceived();
    run.log = log.dump();
    return run;
}

} // namespace

Q_DECLARE_METATYPE(Change)
Q_DECLARE_METATYPE(Encryption)

// A simulated device builds on its earlier backup in the host's folder as a
// real device does: it sends only what changed, and the host ends up with
// what a full backup gives.
class tst_SimulatedIncremental : public QObject
{
    Q_OBJECT

private slots:
    void incrementalEqualsFull_data();
    void incrementalEqualsFull();
    void unusableEarlierBackupGivesFull_data();
    void unusableEarlierBackupGivesFull();
    void interruptedIncrementalLeavesNoBase();
    void fileWantedSinceTheEarlierBackup();
    void keptFileWhoseKeyDoesNotOpenIsSentAnew();
};

void tst_SimulatedIncremental::incrementalEqualsFull_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<Encryption>("encryption");
    QTest::addColumn<bool>("wantedOnly");
    const struct
    {
        const char *name;
        Change change;
    } changes[] = {{"unchanged", Change::None},
                   {"database edited", Change::EditedDatabase},
                   {"attachment edited, same size", Change::EditedSameSize},
                   {"file added", Change::Added},
                   {"attachment removed", Change::Removed}};
    const struct
    {
        const char *name;
        Encryption encryption;
    } encryptions[] = {{"plain", Encryption::Plain},
                       {"switched off", Encryption::SwitchedOff},
                       {"encrypted as stored", Encryption::AsStored}};
    for (const auto &c : changes) {
        for (const auto &e : encryptions) {
            for (const bool wantedOnly : {false, true}) {
                QTest::addRow("%s, %s%s", c.name, e.name, wantedOnly ? ", wanted only" : "")
                    << c.change << e.encryption << wantedOnly;
            }
        }
    }
}

void tst_SimulatedIncremental::incrementalEqualsFull()
{
    QFETCH(Change, change);
    QFETCH(Encryption, encryption);
    QFETCH(bool, wantedOnly);
    QTemporaryDir tmp;
    const QString image = fixture::makeImage(
        tmp.filePath(QStringLiteral("image")),
        fixture::tinyDevice(encryption == Encryption::Plain ? QString() : Password));
    const QString root = image + QLatin1String("/root");
    fixture::ageImage(root);
    const QString backup = tmp.filePath(QStringLiteral("backup"));
    const RegisteredDevice device(image);

    const Run first = extract(device, backup, tmp.filePath(QStringLiteral("out1")), encryption,
                              wantedOnly, false);
    QVERIFY2(first.ok, qPrintable(first.log));
    QVERIFY(!first.incremental);
    QVERIFY(first.log.contains(QStringLiteral("a full backup: there is no earlier backup")));

    QVERIFY(applyChange(root, change));
    const QString out2 = tmp.filePath(QStringLiteral("out2"));
    const Run second = extract(device, backup, out2, encryption, wantedOnly, false);
    QVERIFY2(second.ok, qPrintable(second.log));
    QVERIFY2(second.incremental, qPrintable(second.log));
    QVERIFY2(second.bytes < first.bytes, qPrintable(QString::number(second.bytes)));
    // Only changed files the host keeps cost bytes; a removal costs none,
    // and a new file the host drops unseen is never sent.
    const bool sends = change == Change::EditedDatabase || change == Change::EditedSameSize
        || (change == Change::Added && !wantedOnly);
    if (sends)
        QVERIFY(second.bytes > 0);
    else
        QCOMPARE(second.bytes, 0);

    // The reference: a full backup of the changed device into a fresh folder.
    const QString out3 = tmp.filePath(QStringLiteral("out3"));
    const Run full = extract(device, tmp.filePath(QStringLiteral("backup-full")), out3, encryption,
                             wantedOnly, true);
    QVERIFY2(full.ok, qPrintable(full.log));
    QVERIFY(!full.incremental);
    QCOMPARE(fixture::compareOutputTree(root, out3), QString());
    QCOMPARE(fixture::compareOutputTree(root, out2), QString());
    QCOMPARE(fixture::outputTreeOf(out2), fixture::outputTreeOf(out3));
    // An encrypted backup holds every file under a key its manifest gives,
    // the kept ones under the keys they were first sent with.
    if (!wantedOnly && encryption == Encryption::AsStored)
        QCOMPARE(
            checkEncryptedBackupHoldsEveryFile(image, backup + QLatin1Char('/') + device.udid()),
            QString());
    else if (!wantedOnly)
        QCOMPARE(fixture::checkBackupHoldsEveryFile(root, backup), QString());

    // A third run builds on the incremental one. Files changed within the
    // clock's step of the earlier backup may be sent again, nothing else.
    const Run third = extract(device, backup, tmp.filePath(QStringLiteral("out4")), encryption,
                              wantedOnly, false);
    QVERIFY2(third.ok && third.incremental, qPrintable(third.log));
    QVERIFY(third.bytes <= second.bytes);
    QCOMPARE(fixture::outputTreeOf(tmp.filePath(QStringLiteral("out4"))),
             fixture::outputTreeOf(out3));
}

void tst_SimulatedIncremental::unusableEarlierBackupGivesFull_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("line");
    QTest::addColumn<Encryption>("before");
    QTest::addColumn<Encryption>("after");
    const Encryption plain = Encryption::Plain;
    const Encryption stored = Encryption::AsStored;
    QTest::newRow("forced") << "force"
                            << "a full backup was asked for" << plain << plain;
    QTest::newRow("encrypted, forced") << "force"
                                       << "a full backup was asked for" << stored << stored;
    QTest::newRow("earlier plain, now encrypted as stored")
        << "set password"
        << "the earlier backup is not encrypted, this one is" << plain << stored;
    QTest::newRow("earlier encrypted, now with encryption switched off")
        << ""
        << "the earlier backup is encrypted, this one is not" << stored << Encryption::SwitchedOff;
    QTest::newRow("encrypted, password set again since")
        << "new password"
        << "the earlier backup's Manifest.db key does not open with the device's current backup "
           "keys"
        << stored << stored;
    QTest::newRow("encrypted manifest damaged, sealed again")
        << "Manifest.db sealed"
        << "the earlier backup's Manifest.db does not decrypt with the device's keys" << stored
        << stored;
    QTest::newRow("encrypted, never sealed")
        << "seal"
        << "was not sealed as complete by this library" << stored << stored;
    QTest::newRow("another device's records")
        << "Info.plist"
        << "the earlier backup's Info.plist names another device" << plain << plain;
    QTest::newRow("unfinished status")
        << "Status.plist"
        << "the earlier backup's Status.plist does not say it is finished" << plain << plain;
    QTest::newRow("damaged manifest")
        << "Manifest.db"
        << "the earlier backup's Manifest.db cannot be read" << plain << plain;
    QTest::newRow("manifest plist gone")
        << "Manifest.plist"
        << "the earlier backup's Manifest.plist is missing or damaged" << plain << plain;
    QTest::newRow("records rewritten by another program")
        << "touch"
        << "another program changed the earlier backup's records" << plain << plain;
    QTest::newRow("never sealed") << "seal"
                                  << "was not sealed as complete by this library" << plain << plain;
    QTest::newRow("stored file missing") << "file"
                                         << "the earlier backup lacks /var/" << plain << plain;
    QTest::newRow("stored file written since the seal")
        << "write"
        << "the earlier backup's copy of /var/" << plain << plain;
}

void tst_SimulatedIncremental::unusableEarlierBackupGivesFull()
{
    QFETCH(QString, damage);
    QFETCH(QString, line);
    QFETCH(Encryption, before);
    QFETCH(Encryption, after);
    QTemporaryDir tmp;
    const QString image =
        fixture::makeImage(tmp.filePath(QStringLiteral("image")),
                           fixture::tinyDevice(before == Encryption::Plain ? QString() : Password));
    const QString root = image + QLatin1String("/root");
    fixture::ageImage(root);
    const QString backup = tmp.filePath(QStringLiteral("backup"));
    const RegisteredDevice device(image);
    // A kept file written since is looked for where files share their bytes
    // with the output tree: with the wanted files only.
    const bool wantedOnly = damage == QLatin1String("write");
    const Run first =
        extract(device, backup, tmp.filePath(QStringLiteral("out1")), before, wantedOnly, false);
    QVERIFY2(first.ok, qPrintable(first.log));
    const QString udid = QDir(backup).entryList(QDir::Dirs | QDir::NoDotAndDotDot).value(0);
    const QString folder = backup + QLatin1Char('/') + udid;
    const auto rewrite = [&](const char *name, const QByteArray &bytes) {
        QFile file(folder + QLatin1Char('/') + QLatin1String(name));
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
            && file.write(bytes) == bytes.size();
    };
    const auto changePassword = [&](const QString &from, const QString &to) {
        DeviceBackupService service;
        return service.connect(device.utf8().constData(), false) == 0
            && service.changePassword(from, to) == 0;
    };
    QString sealError;
    const auto seal = [&] { return userdb::EarlierBackup(folder, udid).seal(&sealError); };
    if (damage == QLatin1String("Info.plist")) {
        QVERIFY(rewrite("Info.plist",
                        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>Target "
                        "Identifier</key><string>another</string></dict></plist>"));
    } else if (damage == QLatin1String("Status.plist")) {
        QVERIFY(rewrite("Status.plist",
                        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>SnapshotState"
                        "</key><string>uploading</string></dict></plist>"));
    } else if (damage == QLatin1String("Manifest.db")) {
        QVERIFY(rewrite("Manifest.db", QByteArray(4096, 'x')));
    } else if (damage == QLatin1String("Manifest.db sealed")) {
        // Sealed again, so only the device's own reading can tell. Not whole
        // cipher blocks: garbage of whole blocks would now and then pass the
        // padding check and fail later, with another line.
        QVERIFY(rewrite("Manifest.db", QByteArray(4100, 'x')));
        QVERIFY2(seal(), qPrintable(sealError));
    } else if (damage == QLatin1String("Manifest.plist")) {
        QVERIFY(QFile::remove(folder + QLatin1String("/Manifest.plist")));
    } else if (damage == QLatin1String("touch")) {
        QFile file(folder + QLatin1String("/Manifest.plist"));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-60),
                                 QFileDevice::FileModificationTime));
    } else if (damage == QLatin1String("seal")) {
        QVERIFY(QFile::remove(backup + QLatin1String("/.userdb-sealed-") + udid));
    } else if (damage == QLatin1String("file") || damage == QLatin1String("write")) {
        QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
        QString stored;
        while (stored.isEmpty() && it.hasNext()) {
            const QString path = it.next();
            if (it.fileInfo().dir().dirName().size() == 2)
                stored = path;
        }
        if (damage == QLatin1String("file")) {
            QVERIFY(QFile::remove(stored));
        } else {
            // Written in place, as through a second name in an output tree;
            // a minute on, as file times may be coarser than this test is
            // quick.
            QFile file(stored);
            QVERIFY(file.open(QIODevice::ReadWrite | QIODevice::Append));
            QVERIFY(file.write("edited") == 6 && file.flush());
            QVERIFY(file.setFileTime(QDateTime::currentDateTimeUtc().addSecs(60),
                                     QFileDevice::FileModificationTime));
        }
    } else if (damage == QLatin1String("set password")) {
        QVERIFY(changePassword(QString(), Password));
    } else if (damage == QLatin1String("new password")) {
        QVERIFY(changePassword(Password, Password));
    }
    const QString out = tmp.filePath(QStringLiteral("out2"));
    const Run second =
        extract(device, backup, out, after, wantedOnly, damage == QLatin1String("force"));
    QVERIFY2(second.ok, qPrintable(second.log));
    QVERIFY2(!second.incremental, qPrintable(second.log));
    QVERIFY2(second.log.contains(QStringLiteral("a full backup: ") + line)
                 || second.log.contains(line),
             qPrintable(second.log));
    QCOMPARE(second.bytes, first.bytes);
    QCOMPARE(fixture::compareOutputTree(root, out), QString());
}

// A backup that breaks off after taking the earlier one aside leaves no
// records behind: the next one is full and complete.
void tst_SimulatedIncremental::interruptedIncrementalLeavesNoBase()
{
    QTemporaryDir tmp;
    const QString image =
        fixture::makeImage(tmp.filePath(QStringLiteral("image")), fixture::tinyDevice());
    const QString root = image + QLatin1String("/root");
    fixture::ageImage(root);
    const QString backup = tmp.filePath(QStringLiteral("backup"));
    const RegisteredDevice device(image);
    QVERIFY(extract(device, backup, tmp.filePath(QStringLiteral("out1")), Encryption::Plain, false,
                    false)
                .ok);
    QVERIFY(applyChange(root, Change::EditedDatabase));
    QVERIFY(fixture::setFaults(image, QJsonObject {{QStringLiteral("failAfterFiles"), 3}}));
    const Run broken = extract(device, backup, tmp.filePath(QStringLiteral("out2")),
                               Encryption::Plain, false, false);
    QVERIFY(!broken.ok);
    QVERIFY(broken.log.contains(QStringLiteral("an incremental backup")));
    QVERIFY(fixture::setFaults(image, QJsonObject()));
    const QString out = tmp.filePath(QStringLiteral("out3"));
    const Run next = extract(device, backup, out, Encryption::Plain, false, false);
    QVERIFY2(next.ok, qPrintable(next.log));
    QVERIFY(!next.incremental);
    QVERIFY2(next.log.contains(QStringLiteral("a full backup: the earlier backup's Status.plist")),
             qPrintable(next.log));
    QCOMPARE(fixture::compareOutputTree(root, out), QString());
}

// The earlier backup kept the wanted files only and left an attachment out;
// the device's new sms.db makes the extraction want it. The simulated
// device, like devices that check the host's folder, sends a file the
// folder lacks: the incremental backup brings it, and no full one follows.
void tst_SimulatedIncremental::fileWantedSinceTheEarlierBackup()
{
    QTemporaryDir tmp;
    const QString image =
        fixture::makeImage(tmp.filePath(QStringLiteral("image")), fixture::tinyDevice());
    // sms.db goes before the attachments, as the receiver learns from it.
    fixture::patchDeviceJson(image, QJsonObject {{QStringLiteral("order"), "reverse"}});
    const QString root = image + QLatin1String("/root");
    fixture::ageImage(root);
    const QString attachment =
        firstFileBelow(root + QLatin1String("/var/mobile/Library/SMS/Attachments"));
    QVERIFY(!attachment.isEmpty());
    const QString later = attachment.mid(root.size());
    const QString backup = tmp.filePath(QStringLiteral("backup"));
    const RegisteredDevice device(image);
    const auto backUp = [&](GrowingWantsReceiver *receiver, bool *incremental) {
        DeviceBackupService service;
        if (service.connect(device.utf8().constData(), false) != 0)
            return -100;
        receiver->onBackupStart(fixture::tinyDevice().productVersion);
        const int made = service.startBackup(backup, receiver);
        *incremental = service.lastBackupWasIncremental();
        if (made == 0)
            receiver->onBackupEnd();
        return made;
    };
    bool incremental = true;
    {
        GrowingWantsReceiver receiver(tmp.filePath(QStringLiteral("out1")), {later}, false);
        QCOMPARE(backUp(&receiver, &incremental), 0);
        QVERIFY(!incremental);
        QVERIFY(!QFileInfo::exists(backup + QLatin1Char('/') + device.udid() + QLatin1Char('/')
                                   + userdb::BackupFileName::forDevicePath(later).storagePath()));
    }
    QVERIFY(editSmsDatabase(root));

    LogCapture log;
    const QString out = tmp.filePath(QStringLiteral("out2"));
    GrowingWantsReceiver receiver(out, {later}, true);
    QVERIFY2(backUp(&receiver, &incremental) == 0, qPrintable(log.dump()));
    QVERIFY2(incremental, qPrintable(log.dump()));
    QVERIFY(!log.dump().contains(QStringLiteral("making a full backup")));
    QVERIFY(receiver.isCategoryFinished(QStringLiteral("SMS")));
    QCOMPARE(fixture::compareOutputTree(root, out), QString());
}

namespace {

// The class key of protectionClass that the simulated device keeps.
QByteArray deviceClassKey(const QString &image, int protectionClass)
{
    return QByteArray::fromHex(fixture::readDeviceJson(image)
                                   .value(QStringLiteral("backupPassword"))
                                   .toObject()
                                   .value(QStringLiteral("classKeys"))
                                   .toObject()
                                   .value(QString::number(protectionClass))
                                   .toString()
                                   .toLatin1());
}

// Replaces the wrapped key in the manifest record of fileId, in the plain
// Manifest.db at path, with blob.
bool replaceRecordedKey(const QString &path, const QString &fileId, const QByteArray &blob)
{
    sqlite3 *db = nullptr;
    sqlite3_stmt *select = nullptr;
    sqlite3_stmt *update = nullptr;
    const QByteArray id = fileId.toUtf8();
    bool ok = sqlite3_open(QFile::encodeName(path).constData(), &db) == SQLITE_OK
        && sqlite3_prepare_v2(db, "SELECT file FROM Files WHERE fileID = ?", -1, &select, nullptr)
            == SQLITE_OK
        && sqlite3_bind_text(select, 1, id.constData(), id.size(), SQLITE_STATIC) == SQLITE_OK
        && sqlite3_step(select) == SQLITE_ROW;
    QByteArray record;
    if (ok)
        record = QByteArray(static_cast<const char *>(sqlite3_column_blob(select, 0)),
                            sqlite3_column_bytes(select, 0));
    sqlite3_finalize(select);
    const userdb::PlistPtr archive = userdb::parsePlist(record);
    plist_t objects = userdb::dictItem(archive.get(), "$objects");
    bool replaced = false;
    for (uint32_t i = 0; ok && i < userdb::arraySize(objects); ++i) {
        plist_t data = userdb::dictItem(userdb::arrayItem(objects, i), "NS.data");
        if (data) {
            plist_set_data_val(data, blob.constData(), uint64_t(blob.size()));
            replaced = true;
        }
    }
    const QByteArray changed = replaced ? userdb::toBinary(archive.get()) : QByteArray();
    ok = replaced
        && sqlite3_prepare_v2(db, "UPDATE Files SET file = ? WHERE fileID = ?", -1, &update,
                              nullptr)
            == SQLITE_OK
        && sqlite3_bind_blob(update, 1, changed.constData(), changed.size(), SQLITE_STATIC)
            == SQLITE_OK
        && sqlite3_bind_text(update, 2, id.constData(), id.size(), SQLITE_STATIC) == SQLITE_OK
        && sqlite3_step(update) == SQLITE_DONE && sqlite3_changes(db) == 1;
    sqlite3_finalize(update);
    sqlite3_close(db);
    return ok;
}

} // namespace

// A kept file whose recorded key the device's class key does not open (a
// record another program rewrote, sealed again) is sent again under a new
// key, not kept under one that would leave the host unable to read it.
void tst_SimulatedIncremental::keptFileWhoseKeyDoesNotOpenIsSentAnew()
{
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no cryptography: it was built without OpenSSL");
    QTemporaryDir tmp;
    const QString image =
        fixture::makeImage(tmp.filePath(QStringLiteral("image")), fixture::tinyDevice(Password));
    const QString root = image + QLatin1String("/root");
    fixture::ageImage(root);
    const QString backup = tmp.filePath(QStringLiteral("backup"));
    const RegisteredDevice device(image);
    const Run first = extract(device, backup, tmp.filePath(QStringLiteral("out1")),
                              Encryption::AsStored, false, false);
    QVERIFY2(first.ok, qPrintable(first.log));

    // The manifest opened with the device's own keys, one record's key
    // replaced by one of another class key, then encrypted and sealed again.
    const QString folder = backup + QLatin1Char('/') + device.udid();
    QFile plistFile(folder + QLatin1String("/Manifest.plist"));
    QVERIFY(plistFile.open(QIODevice::ReadOnly));
    const userdb::PlistPtr plist = userdb::parsePlist(plistFile.readAll());
    const QByteArray wrapped =
        userdb::dataValue(userdb::dictItem(plist.get(), "ManifestKey")).value_or(QByteArray());
    QByteArray manifestKey;
    QVERIFY(userdb::unwrapClassedKey(4, deviceClassKey(image, 4), wrapped, &manifestKey));
    const QString plain = tmp.filePath(QStringLiteral("Manifest-plain.db"));
    QString error;
    QVERIFY2(
        userdb::decryptFile(folder + QLatin1String("/Manifest.db"), plain, manifestKey, &error),
        qPrintable(error));
    const userdb::BackupFileName book = userdb::BackupFileName::forDevicePath(AddressBook);
    QByteArray otherClassKey, fileKey, foreign;
    QVERIFY(userdb::backupcrypto::randomBytes(32, &otherClassKey));
    QVERIFY(userdb::backupcrypto::randomBytes(32, &fileKey));
    QVERIFY(userdb::wrapClassedKey(3, otherClassKey, fileKey, &foreign));
    QVERIFY(replaceRecordedKey(plain, book.fileId, foreign));
    QVERIFY2(
        userdb::encryptFile(plain, folder + QLatin1String("/Manifest.db"), manifestKey, &error),
        qPrintable(error));
    QVERIFY2(userdb::EarlierBackup(folder, device.udid()).seal(&error), qPrintable(error));

    const Run second = extract(device, backup, tmp.filePath(QStringLiteral("out2")),
                               Encryption::AsStored, false, false);
    QVERIFY2(second.ok, qPrintable(second.log));
    QVERIFY(second.incremental);
    QCOMPARE(second.bytes, QFileInfo(root + AddressBook).size());
    QCOMPARE(checkEncryptedBackupHoldsEveryFile(image, folder), QString());
    QCOMPARE(fixture::compareOutputTree(root, tmp.filePath(QStringLiteral("out2"))), QString());
}

QTEST_GUILESS_MAIN(tst_SimulatedIncremental)
#include "tst_simulated_incremental.moc"
