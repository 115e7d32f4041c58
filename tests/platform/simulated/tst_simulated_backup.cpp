/*
 * Runs backups of simulated devices and checks what reaches the host. A typical test makes a
 * device image in a temporary folder, adjusts its device.json, registers it, connects a
 * DeviceBackupService and starts a backup that reports to a RecordingCallback. The results are
 * then compared with the image: the files the callback saw, the files on disk and the rows of
 * Manifest.db. A result of 0 means success and 1 means that a password is needed, so tests of
 * other failures require a result that is neither.
 */
#include "log_capture.h"
#include "sample_device_fixture.h"

#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <plist/plist.h>
#include <sqlite3.h>

#include <cstdlib>
#include <future>
#include <thread>

using fixture::RecordingCallback;
using fixture::RegisteredDevice;

class tst_SimulatedBackup : public QObject
{
    Q_OBJECT

private slots:
    void deliversEveryFileAtItsHashedPath();
    void orderChangesSequenceNotContent_data();
    void orderChangesSequenceNotContent();
    void refusedFileGetsNoDataNorEnd();
    void encryptedDeviceNeedsPassword();
    void faultKnobs_data();
    void faultKnobs();
    void malformedDeviceJsonRefusesConnect_data();
    void malformedDeviceJsonRefusesConnect();
    void cancelFromAnotherThreadDuringDelayedBackup();
    void cancelStopsWithinOneChunk();
    void linksAndSpecialFilesAreNotSent();
    void unwritableBackupFolderFails();

private:
    // What readManifest collects. If the database cannot be opened the maps stay empty, so the row
    // counts compared by the tests do not match.
    struct Manifest
    {
        QMap<QString, QPair<QString, QString>> rows; // fileID -> (domain, relativePath)
        // fileID -> (RelativePath, Size) as the row's archived MBFile record holds them
        QMap<QString, QPair<QString, qint64>> records;
        QStringList indexes;
        // Starts true and stays true for an empty table, so it means something only together with
        // a check of the row count.
        bool flagsAllOne = true;
    };
    static QPair<QString, qint64> decodeRecord(const QByteArray &archive);
    static Manifest readManifest(const QString &path);
};

// Reads the Files table and the names of its indexes. Rows are keyed by fileID, so a repeated ID
// would replace the earlier row and show up as a count that is too low.
tst_SimulatedBackup::Manifest tst_SimulatedBackup::readManifest(const QString &path)
{
    Manifest manifest;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr)
        != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and that handle still has to
        // be closed.
        sqlite3_close(db);
        return manifest;
    }
    sqlite3_stmt *st = nullptr;
    sqlite3_prepare_v2(db, "SELECT fileID, domain, relativePath, flags, file FROM Files", -1, &st,
                       nullptr);
    // Captures st by reference, so the same helper serves the second statement once st has been
    // set anew.
    const auto text = [&](int c) {
        return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, c)));
    };
    // st is null when the statement could not be prepared, for example because the table is
    // missing; the loop is then skipped, and finalizing null does nothing.
    while (st && sqlite3_step(st) == SQLITE_ROW) {
        manifest.rows.insert(text(0), {text(1), text(2)});
        manifest.flagsAllOne = manifest.flagsAllOne && sqlite3_column_int(st, 3) == 1;
        // The blob pointer is valid only until the next step, so the bytes are copied into the
        // array here.
        const QByteArray archive(static_cast<const char *>(sqlite3_column_blob(st, 4)),
                                 sqlite3_column_bytes(st, 4));
        manifest.records.insert(text(0), decodeRecord(archive));
    }
    sqlite3_finalize(st);
    // Indexes that SQLite makes by itself for a key or a unique column have no SQL text and are
    // left out. Sorting by name gives the caller a fixed order to compare with.
    sqlite3_prepare_v2(db,
                       "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'Files'"
                       " AND sql IS NOT NULL ORDER BY name",
                       -1, &st, nullptr);
    while (st && sqlite3_step(st) == SQLITE_ROW)
        manifest.indexes.append(text(0));
    sqlite3_finalize(st);
    sqlite3_close(db);
    return manifest;
}

// The RelativePath and Size of an NSKeyedArchiver MBFile record; an empty
// path when the archive is not one.
QPair<QString, qint64> tst_SimulatedBackup::decodeRecord(const QByteArray &archive)
{
    plist_t top = nullptr;
    plist_from_bin(archive.constData(), uint32_t(archive.size()), &top);
    // The size starts at -1 because 0 is the true size of an empty file and must not stand for a
    // missing record.
    QPair<QString, qint64> result {QString(), -1};
    // An archive keeps its objects in one array and links them by index. Entry 0 is the null
    // placeholder and entry 1 is taken as the file record. Its Size is stored in place, but its
    // RelativePath is a UID: a UID of 2, say, means that the path is the string at entry 2.
    plist_t objects = top ? plist_dict_get_item(top, "$objects") : nullptr;
    plist_t file = objects ? plist_array_get_item(objects, 1) : nullptr;
    plist_t pathUid = file ? plist_dict_get_item(file, "RelativePath") : nullptr;
    plist_t size = file ? plist_dict_get_item(file, "Size") : nullptr;
    uint64_t index = 0;
    if (pathUid && plist_get_node_type(pathUid) == PLIST_UID)
        plist_get_uid_val(pathUid, &index);
    // Index 0 covers both a missing UID and a link to the null placeholder; neither leads to a
    // path.
    plist_t path = index > 0 ? plist_array_get_item(objects, uint32_t(index)) : nullptr;
    if (path && plist_get_node_type(path) == PLIST_STRING) {
        char *value = nullptr;
        // libplist returns a copy of the string, which is freed here, while the nodes themselves
        // belong to top and go with it.
        plist_get_string_val(path, &value);
        result.first = QString::fromUtf8(value);
        std::free(value);
    }
    if (size && plist_get_node_type(size) == PLIST_UINT) {
        uint64_t value = 0;
        plist_get_uint_val(size, &value);
        result.second = qint64(value);
    }
    plist_free(top);
    return result;
}

// Follows a whole backup from callback to disk to manifest. localByDevice ties them together: it
// is filled from the callback's records while the file contents are compared, and its local file
// names then serve as the IDs to look up in the manifest.
void tst_SimulatedBackup::deliversEveryFileAtItsHashedPath()
{
    QTemporaryDir tmp;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")));
    const QString backupDir = tmp.filePath(QStringLiteral("backup"));
    RegisteredDevice device(image);

    DeviceBackupService service;
    QCOMPARE(service.connect(device.utf8().constData(), false), 0);
    // Going from no password to no password must succeed on a device that has none.
    QCOMPARE(service.changePassword(QString(), QString()), 0);
    RecordingCallback callback;
    QCOMPARE(service.startBackup(backupDir, &callback), 0);

    const QMap<QString, QByteArray> expected = fixture::deviceFiles(image);
    const std::vector<RecordingCallback::File> files = callback.files();
    QCOMPARE(int(files.size()), expected.size());
    QStringList sorted = callback.devicePaths();
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(callback.devicePaths(), sorted); // sorted is the default order
    // QMap returns its keys in ascending order, by the same comparison as the sort above, so the
    // two lists can be compared directly.
    QCOMPARE(sorted, expected.keys());

    const QString deviceDir = backupDir + QLatin1Char('/') + device.udid();
    QMap<QString, QString> localByDevice;
    for (const RecordingCallback::File &f : files) {
        // The end must have been reported, no chunk may exceed 64 KiB, and the file on disk must
        // match the image byte for byte.
        QVERIFY(f.ended);
        QVERIFY2(f.largestChunk <= 64 * 1024, qPrintable(f.devicePath));
        QFile local(f.localPath);
        QVERIFY2(local.open(QIODevice::ReadOnly), qPrintable(f.localPath));
        QVERIFY2(local.readAll() == expected.value(f.devicePath), qPrintable(f.devicePath));
        localByDevice.insert(f.devicePath, f.localPath);
    }
    // Known names of real backups, and one of each domain rule.
    QCOMPARE(localByDevice.value(QStringLiteral("/var/mobile/Library/SMS/sms.db")),
             deviceDir + QStringLiteral("/3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28"));
    QCOMPARE(
        localByDevice.value(QStringLiteral("/var/mobile/Library/AddressBook/AddressBook.sqlitedb")),
        deviceDir + QStringLiteral("/31/31bb7ba8914766d4ba40d6dfb6113c8b614be442"));
    QCOMPARE(localByDevice.value(QStringLiteral("/var/mobile/Library/Notes/notes.sqlite")),
             deviceDir + QStringLiteral("/ca/ca3bc056d4da0bbf88b5fb3be254f3b7147e639c"));
    const QString movie = QStringLiteral("/var/mobile/Media/DCIM/100APPLE/IMG_9999.MOV");
    const QString movieId = fixture::fileId(QStringLiteral("CameraRollDomain"),
                                            QStringLiteral("Media/DCIM/100APPLE/IMG_9999.MOV"));
    // Files are spread over subfolders named after the first two characters of their ID, so the
    // expected path is put together from the ID itself.
    QCOMPARE(localByDevice.value(movie),
             deviceDir + QLatin1Char('/') + movieId.left(2) + QLatin1Char('/') + movieId);
    QVERIFY(files.size() > 3);
    // The result can be used without a test for end(): had the movie been missing, its path would
    // have been empty and the comparison above would have left the test already.
    const auto big =
        std::find_if(files.begin(), files.end(),
                     [&](const RecordingCallback::File &f) { return f.devicePath == movie; });
    QVERIFY(big->chunks >= 4); // 200 KiB in chunks of at most 64 KiB

    const Manifest manifest = readManifest(deviceDir + QStringLiteral("/Manifest.db"));
    QCOMPARE(manifest.rows.size(), expected.size());
    QVERIFY(manifest.flagsAllOne);
    QCOMPARE(manifest.indexes,
             QStringList({QStringLiteral("FilesDomainIdx"), QStringLiteral("FilesFlagsIdx"),
                          QStringLiteral("FilesRelativePathIdx")}));
    // The row counts match, so finding each local file's ID in the manifest leaves no row without
    // a file. Computing the ID again from the row's domain and path shows that the row belongs to
    // that file and not merely to some file.
    for (auto it = localByDevice.cbegin(); it != localByDevice.cend(); ++it) {
        const QString id = QFileInfo(it.value()).fileName();
        QVERIFY2(manifest.rows.contains(id), qPrintable(it.key()));
        const auto row = manifest.rows.value(id);
        QCOMPARE(fixture::fileId(row.first, row.second), id);
        // Every row's record describes its own file.
        const auto record = manifest.records.value(id);
        QCOMPARE(record.first, row.second);
        QCOMPARE(record.second, qint64(expected.value(it.key()).size()));
    }
    const auto smsRow =
        manifest.rows.value(QStringLiteral("3d0d7e5fb2ce288813306e4d4636395e047a3d28"));
    QCOMPARE(smsRow.first, QStringLiteral("HomeDomain"));
    QCOMPARE(smsRow.second, QStringLiteral("Library/SMS/sms.db"));
    QVERIFY(QFileInfo(deviceDir + QStringLiteral("/Info.plist")).size() > 0);
    QVERIFY(QFileInfo(deviceDir + QStringLiteral("/Status.plist")).size() > 0);
    // The .part name must be gone once the backup has succeeded, leaving only the finished
    // manifest.
    QVERIFY(!QFileInfo::exists(deviceDir + QStringLiteral("/Manifest.db.part")));
}

void tst_SimulatedBackup::orderChangesSequenceNotContent_data()
{
    QTest::addColumn<QString>("order");
    QTest::newRow("reverse") << "reverse";
    QTest::newRow("shuffle") << "shuffle:7";
}

// Backs up the same device twice in the order its device.json asks for. Both runs must agree with
// each other, and sorting the paths must give the full list of files, so that the order neither
// drops nor repeats one.
void tst_SimulatedBackup::orderChangesSequenceNotContent()
{
    QFETCH(QString, order);
    QTemporaryDir tmp;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")));
    fixture::patchDeviceJson(image, {{QStringLiteral("order"), order}});
    RegisteredDevice device(image);

    // The paths go out through a pointer because QCOMPARE and QVERIFY leave with a plain return,
    // so the lambda cannot return a value. Each run has its own service and its own folder, so
    // nothing is carried over in those.
    const auto runBackup = [&](const QString &name, QStringList *paths) {
        DeviceBackupService service;
        QCOMPARE(service.connect(device.utf8().constData(), false), 0);
        RecordingCallback callback;
        QCOMPARE(service.startBackup(tmp.filePath(name), &callback), 0);
        for (const RecordingCallback::File &f : callback.files()) {
            QFile local(f.localPath);
            QVERIFY(local.open(QIODevice::ReadOnly));
            QVERIFY(local.readAll() == fixture::deviceFiles(image).value(f.devicePath));
        }
        *paths = callback.devicePaths();
    };
    QStringList first, second;
    runBackup(QStringLiteral("one"), &first);
    runBackup(QStringLiteral("two"), &second);
    QCOMPARE(first, second); // the same seed, the same order

    QStringList sorted = first;
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(sorted, fixture::deviceFiles(image).keys());
    if (order == QLatin1String("reverse")) {
        QStringList descending = sorted;
        std::reverse(descending.begin(), descending.end());
        QCOMPARE(first, descending);
    } else {
        // A shuffle may by chance give the sorted order, so this relies on seed 7 moving at least
        // one file of the fixture image.
        QVERIFY(first != sorted);
    }
}

// The host may turn down a single file without failing the backup. The callback still records that
// file's begin, which is why it appears in files(), but no data and no end may follow.
void tst_SimulatedBackup::refusedFileGetsNoDataNorEnd()
{
    QTemporaryDir tmp;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")));
    RegisteredDevice device(image);
    DeviceBackupService service;
    QCOMPARE(service.connect(device.utf8().constData(), false), 0);
    RecordingCallback callback;
    const QString refused = QStringLiteral("/var/mobile/Library/SMS/sms.db");
    // 0 accepts a file; the answer 2 refuses this one.
    callback.beginAnswer = [&](const QString &path) { return path == refused ? 2 : 0; };
    const QString backupDir = tmp.filePath(QStringLiteral("backup"));
    QCOMPARE(service.startBackup(backupDir, &callback), 0);

    int seen = 0;
    for (const RecordingCallback::File &f : callback.files()) {
        if (f.devicePath != refused) {
            QVERIFY(f.ended);
            continue;
        }
        ++seen;
        QCOMPARE(f.chunks, 0);
        QVERIFY(!f.ended);
    }
    // Guards the loop above, which would check nothing about a refusal if the path never came up.
    QCOMPARE(seen, 1);
    const Manifest manifest =
        readManifest(backupDir + QLatin1Char('/') + device.udid() + QStringLiteral("/Manifest.db"));
    // As a real device's, the manifest lists what the device backed up,
    // whatever the host kept of it; the refused file is not in the folder.
    QCOMPARE(manifest.rows.size(), int(callback.files().size()));
    QVERIFY(manifest.rows.contains(QStringLiteral("3d0d7e5fb2ce288813306e4d4636395e047a3d28")));
    QVERIFY(!QFileInfo::exists(backupDir + QLatin1Char('/') + device.udid()
                               + QStringLiteral("/3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28")));
}

// The device accepts the connection, and only the backup is turned down. That happens before the
// first file is announced and without a manifest being written.
void tst_SimulatedBackup::encryptedDeviceNeedsPassword()
{
    QTemporaryDir tmp;
    userdb::SampleDeviceOptions options = fixture::smallDevice();
    options.password = QStringLiteral("hunter2");
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")), options);
    RegisteredDevice device(image);
    DeviceBackupService service;
    QCOMPARE(service.connect(device.utf8().constData(), false), 0);
    RecordingCallback callback;
    const QString backupDir = tmp.filePath(QStringLiteral("backup"));
    QCOMPARE(service.startBackup(backupDir, &callback), 1);
    QCOMPARE(callback.begins.load(), 0);
    QVERIFY(!QFileInfo::exists(backupDir + QLatin1Char('/') + device.udid()
                               + QStringLiteral("/Manifest.db")));
}

void tst_SimulatedBackup::faultKnobs_data()
{
    QTest::addColumn<QJsonObject>("faults");
    QTest::addColumn<bool>("connects");
    QTest::addColumn<int>("expectedResult"); // 99: any failure other than 1
    QTest::addColumn<int>("expectedBegins"); // -1: every file
    QTest::addColumn<bool>("manifestWritten");
    QTest::addColumn<QString>("logged");

    // The columns after the second are not used in this row apart from the log text, since the
    // test ends once the connection is refused.
    QTest::newRow("backupConnect refuses the connection")
        << QJsonObject {{"backupConnect", true}} << false << 0 << 0 << false
        << "backup service refused (backupConnect fault)";
    QTest::newRow("fileRelayConnect leaves backups alone")
        << QJsonObject {{"fileRelayConnect", true}} << true << 0 << -1 << true << "";
    // Only the answer is changed: the files are still sent and the manifest is still written, so a
    // caller can see a failure with a complete folder.
    QTest::newRow("backupResult forces the final answer")
        << QJsonObject {{"backupResult", -42}} << true << -42 << -1 << true
        << "backup answers -42 (backupResult fault)";
    // Three files begin and then the connection is lost, so the result is a failure and no
    // manifest is written.
    QTest::newRow("failAfterFiles stops like an unplugged device")
        << QJsonObject {{"failAfterFiles", 3}} << true << 99 << 3 << false
        << "connection lost after 3 files (failAfterFiles)";
    // 0 must count as a limit that is set, not as a knob that is absent; otherwise the whole
    // device would be sent.
    QTest::newRow("failAfterFiles 0 sends nothing")
        << QJsonObject {{"failAfterFiles", 0}} << true << 99 << 0 << false
        << "connection lost after 0 files (failAfterFiles)";
    // An unknown name has no effect, whereas a known knob with a value of the wrong type refuses
    // the connection, as the malformed rows below show.
    QTest::newRow("an unknown knob is ignored")
        << QJsonObject {{"noSuchKnob", 1}} << true << 0 << -1 << true << "";
}

void tst_SimulatedBackup::faultKnobs()
{
    QFETCH(QJsonObject, faults);
    QFETCH(bool, connects);
    QFETCH(int, expectedResult);
    QFETCH(int, expectedBegins);
    QFETCH(bool, manifestWritten);
    QFETCH(QString, logged);

    QTemporaryDir tmp;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")));
    fixture::setFaults(image, faults);
    RegisteredDevice device(image);
    // Must exist before connect(), because the backupConnect fault is logged during that call.
    LogCapture log;
    DeviceBackupService service;
    const int connectResult = service.connect(device.utf8().constData(), false);
    if (!connects) {
        // A refused connection must show in the result, in the state of the service and in the
        // log.
        QVERIFY(connectResult != 0);
        QVERIFY(!service.isConnected());
        QVERIFY2(log.dump().contains(logged), qPrintable(log.dump()));
        return;
    }
    QCOMPARE(connectResult, 0);
    RecordingCallback callback;
    const QString backupDir = tmp.filePath(QStringLiteral("backup"));
    const int result = service.startBackup(backupDir, &callback);
    // 99 is a marker in the table and not a result to compare with: the exact code is left open,
    // but it must not look like success or a missing password.
    if (expectedResult == 99)
        QVERIFY(result != 0 && result != 1);
    else
        QCOMPARE(result, expectedResult);
    const int all = fixture::deviceFiles(image).size();
    // A row with -1 expects each file of the image to begin; otherwise the number is exact, such
    // as 3 for failAfterFiles 3.
    QCOMPARE(callback.begins.load(), expectedBegins < 0 ? all : expectedBegins);
    QCOMPARE(QFileInfo::exists(backupDir + QLatin1Char('/') + device.udid()
                               + QStringLiteral("/Manifest.db")),
             manifestWritten);
    if (!logged.isEmpty())
        QVERIFY2(log.dump().contains(logged), qPrintable(log.dump()));
}

// Each row pairs a device.json with a part of the message it must cause. Where the text stops at
// "must be", the rest of the wording is free to change.
void tst_SimulatedBackup::malformedDeviceJsonRefusesConnect_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("reason");
    QTest::newRow("not JSON") << QByteArray("{\"name\": ") << "device.json is not JSON";
    QTest::newRow("not an object") << QByteArray("[1, 2]") << "not a JSON object";
    QTest::newRow("name not a string")
        << QByteArray("{\"name\": 5}") << "\"name\" must be a string";
    QTest::newRow("unknown order") << QByteArray("{\"order\": \"random\"}") << "\"order\" must be";
    // The prefix alone is not enough: with nothing after the colon there is no seed to shuffle by.
    QTest::newRow("shuffle without seed")
        << QByteArray("{\"order\": \"shuffle:\"}") << "\"order\" must be";
    QTest::newRow("faults not an object")
        << QByteArray("{\"faults\": true}") << "\"faults\" must be an object";
    QTest::newRow("negative failAfterFiles")
        << QByteArray("{\"faults\": {\"failAfterFiles\": -1}}") << "\"failAfterFiles\" must be";
    // A delay of 1.5 must be refused, not rounded to a whole number of milliseconds.
    QTest::newRow("fractional delay")
        << QByteArray("{\"faults\": {\"delayMsPerFile\": 1.5}}") << "\"delayMsPerFile\" must be";
    QTest::newRow("knob of the wrong type")
        << QByteArray("{\"faults\": {\"backupConnect\": \"yes\"}}") << "\"backupConnect\" must be";
    // The sha256 here is too short as well, yet the salt is the one to be named, so the salt has
    // to be checked first.
    QTest::newRow("password hash not hex")
        << QByteArray("{\"backupPassword\": {\"salt\": \"zz\", \"sha256\": \"00\"}}")
        << "\"salt\" is not hex";
    // The salt is valid hex this time, so the check gets as far as the hash, which has 2 digits
    // instead of 64.
    QTest::newRow("password hash too short")
        << QByteArray("{\"backupPassword\": {\"salt\": \"00ff\", \"sha256\": \"00\"}}")
        << "\"sha256\" is not 64 hex digits";
}

// A bad device.json must stop both services from connecting, the backup and the file relay, and
// the log must say why.
void tst_SimulatedBackup::malformedDeviceJsonRefusesConnect()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, reason);
    QTemporaryDir tmp;
    const QString image = tmp.filePath(QStringLiteral("image"));
    // The image has its root folder, so what is wrong with it is the text of device.json and not a
    // missing folder.
    QVERIFY(QDir().mkpath(image + QStringLiteral("/root")));
    fixture::writeDeviceJsonText(image, json);
    RegisteredDevice device(image);
    LogCapture log;
    DeviceBackupService backup;
    QVERIFY(backup.connect(device.utf8().constData(), false) != 0);
    DeviceFileRelayService relay;
    QVERIFY(relay.connect(device.utf8().constData(), false) != 0);
    QVERIFY2(log.dump().contains(QStringLiteral("cannot connect: ")), qPrintable(log.dump()));
    QVERIFY2(log.dump().contains(reason), qPrintable(log.dump()));
}

// Cancels from the test's thread while startBackup runs on another. The backup has to end early
// with a failure and leave neither a manifest nor its .part file behind.
void tst_SimulatedBackup::cancelFromAnotherThreadDuringDelayedBackup()
{
    QTemporaryDir tmp;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")));
    // At 50 ms a file, the backup is slow enough for the cancel to arrive before the last file.
    fixture::setFaults(image, {{"delayMsPerFile", 50}});
    RegisteredDevice device(image);
    DeviceBackupService service;
    QCOMPARE(service.connect(device.utf8().constData(), false), 0);
    RecordingCallback callback;
    const QString backupDir = tmp.filePath(QStringLiteral("backup"));
    std::atomic<int> result {12345};
    std::thread backup([&] { result.store(service.startBackup(backupDir, &callback)); });
    // Polls until the second file has begun, so the cancel hits a backup that is under way. The
    // counter is atomic because the backup thread is writing it at the same time.
    QTRY_VERIFY(callback.begins.load() >= 2);
    service.cancel();
    // The result and the folder are looked at only after the join, when the backup thread can no
    // longer change them.
    backup.join();

    QVERIFY(result.load() != 0 && result.load() != 1);
    QVERIFY(callback.begins.load() < fixture::deviceFiles(image).size());
    QVERIFY(!QFileInfo::exists(backupDir + QLatin1Char('/') + device.udid()
                               + QStringLiteral("/Manifest.db")));
    QVERIFY(!QFileInfo::exists(backupDir + QLatin1Char('/') + device.udid()
                               + QStringLiteral("/Manifest.db.part")));
    // Later backups on the canceled object fail at once.
    RecordingCallback later;
    // Canceling sticks to the service: a new callback does not revive it, and no file begins.
    QVERIFY(service.startBackup(backupDir, &later) != 0);
    QCOMPARE(later.begins.load(), 0);
}

// Pins the moment of the cancel with two promises instead of a delay. The backup thread reports
// the movie's first chunk through inChunk and waits; the main thread cancels and then releases it
// through canceled. Whatever is sent after that point was sent in spite of the cancel.
void tst_SimulatedBackup::cancelStopsWithinOneChunk()
{
    QTemporaryDir tmp;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")));
    RegisteredDevice device(image);
    DeviceBackupService service;
    QCOMPARE(service.connect(device.utf8().constData(), false), 0);

    // The backup thread holds on the big file's first chunk until the main
    // thread has canceled.
    const QString movie = QStringLiteral("/var/mobile/Media/DCIM/100APPLE/IMG_9999.MOV");
    std::promise<void> inChunk, canceled;
    std::future<void> canceledFuture = canceled.get_future();
    // Only the backup thread touches this flag, so it needs no lock. It keeps set_value() from
    // being called again on a later chunk, which would throw.
    bool signalled = false;
    RecordingCallback callback;
    callback.onData = [&](const RecordingCallback::File &f) {
        if (f.devicePath == movie && !signalled) {
            signalled = true;
            inChunk.set_value();
            canceledFuture.wait();
        }
    };
    std::atomic<int> result {12345};
    std::thread backup(
        [&] { result.store(service.startBackup(tmp.filePath(QStringLiteral("b")), &callback)); });
    // There is no time limit on this wait, so the fixture image must contain the movie.
    inChunk.get_future().wait();
    // cancel() has to return while the backup thread is still inside the callback. If it waited
    // for the backup to end, the two threads would block each other, since the release comes only
    // afterwards.
    service.cancel();
    canceled.set_value();
    backup.join();

    QVERIFY(result.load() != 0 && result.load() != 1);
    const std::vector<RecordingCallback::File> files = callback.files();
    QCOMPARE(files.back().devicePath, movie);
    // The movie needs at least 4 chunks, so stopping at 1 shows that the cancel is noticed between
    // chunks and not just between files.
    QCOMPARE(files.back().chunks, 1);
    QVERIFY(!files.back().ended); // a file cut short is never reported whole
}

// Plants links that lead out of the image, to a file, to a folder and to nothing, along with a
// named pipe. The backup must succeed as if none of them were there, and no host content may turn
// up in it.
void tst_SimulatedBackup::linksAndSpecialFilesAreNotSent()
{
    QTemporaryDir tmp;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")));
    const QString outside = tmp.filePath(QStringLiteral("host"));
    QVERIFY(QDir().mkpath(outside + QStringLiteral("/folder")));
    const QByteArray secret("host secret that must stay on the host");
    for (const QString &name :
         {QStringLiteral("/secret.txt"), QStringLiteral("/folder/inner.txt")}) {
        // The file is closed, and so flushed, at the end of each pass, which puts the secret on
        // disk before the backup could read it.
        QFile f(outside + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(secret);
    }
    const QString root = image + QStringLiteral("/root");
    QVERIFY(QFile::link(outside + QStringLiteral("/secret.txt"),
                        root + QStringLiteral("/var/mobile/Library/SMS/leak.db")));
    // A linked folder is a case of its own: the walk must not go down into it, or inner.txt would
    // be sent as an ordinary file.
    QVERIFY(QFile::link(outside + QStringLiteral("/folder"),
                        root + QStringLiteral("/var/mobile/Library/Linked")));
    QVERIFY(QFile::link(outside + QStringLiteral("/missing"),
                        root + QStringLiteral("/var/mobile/dangling")));
#ifdef Q_OS_UNIX
    // Opening a pipe for reading waits for a writer, and there is none here, so a backup that
    // tried to read it would hang.
    QCOMPARE(
        QProcess::execute(QStringLiteral("mkfifo"), {root + QStringLiteral("/var/mobile/pipe")}),
        0);
#endif
    RegisteredDevice device(image);
    DeviceBackupService service;
    QCOMPARE(service.connect(device.utf8().constData(), false), 0);
    RecordingCallback callback;
    QCOMPARE(service.startBackup(tmp.filePath(QStringLiteral("backup")), &callback), 0);
    // The list is taken after the links were added, so this holds only if deviceFiles() leaves
    // them out too.
    QCOMPARE(callback.devicePaths(), fixture::deviceFiles(image).keys());
    for (const RecordingCallback::File &f : callback.files()) {
        QFile local(f.localPath);
        QVERIFY(local.open(QIODevice::ReadOnly));
        // A second check, on content: it would catch the secret even if it arrived under the name
        // of a regular file.
        QVERIFY2(!local.readAll().contains(secret), qPrintable(f.devicePath));
    }
}

// The service has to notice that it has nowhere to write before it announces a file, and say so in
// the log. Taking away write permission would not do as a setup, because permission bits do not
// hold back root, whereas no folder can be made beneath a regular file.
void tst_SimulatedBackup::unwritableBackupFolderFails()
{
    QTemporaryDir tmp;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")));
    RegisteredDevice device(image);
    // A regular file where the backup folder should be: fails for root too.
    const QString blocker = tmp.filePath(QStringLiteral("backup"));
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    LogCapture log;
    DeviceBackupService service;
    QCOMPARE(service.connect(device.utf8().constData(), false), 0);
    RecordingCallback callback;
    const int result = service.startBackup(blocker, &callback);
    QVERIFY(result != 0 && result != 1);
    QCOMPARE(callback.begins.load(), 0);
    QVERIFY2(log.dump().contains(QStringLiteral("cannot create the backup folder")),
             qPrintable(log.dump()));
}

QTEST_GUILESS_MAIN(tst_SimulatedBackup)
#include "tst_simulated_backup.moc"
