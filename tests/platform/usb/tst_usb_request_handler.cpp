// What the host answers to each request a device makes during a backup,
// and what that does on disk: every request gets a reply, hostile paths
// change nothing, uploads stay in step with the stream.

#include "fake_backup_agent.h"
#include "peer_socket.h"

#include "log_capture.h"
#include "test_files.h"

#include "platform/backup/backup_format_p.h"
#include "platform/device_service.h"
#include "platform/usb/backup_request_handler_p.h"
#include "platform/usb/device_result_p.h"
#include "platform/usb/manifest_delivery_p.h"

#include <QtTest/QtTest>

using namespace userdb;
using namespace userdb::usb;

// QTest::addColumn and QFETCH carry values through Qt's meta-type system, so int64_t has to be
// known to it before the data tables below can hold reply codes.
Q_DECLARE_METATYPE(int64_t)

namespace {

// Names the device's folder under the root; U is the same text as bytes, the form in which paths
// travel in requests. U is built from Udid at start-up, so Udid has to stay defined first.
const QString Udid = QStringLiteral("00008030-001A2B3C4D5E6F70");
const QByteArray U = Udid.toUtf8();

using Outcome = BackupRequestHandler::Outcome;

using fixture::readAll;
using fixture::writeFile;

// Lists everything below dir, folders and links included, as paths that keep their leading slash:
// for root "/t/root" the entry "/t/root/a/b" comes out as "/a/b". So dir + entry gives the full
// path back. The list is sorted, because the iterator promises no order and the tests compare
// whole lists.
QStringList allFiles(const QString &dir)
{
    QStringList out;
    // Hidden and System bring in dot files and dangling links, so a stray file cannot escape a
    // check by its kind. FollowSymlinks is left out: a link is listed but not entered, which keeps
    // the contents of the outside folder out of a listing of the root.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next().mid(dir.size());
    out.sort();
    return out;
}

// A handler over a real socket pair, with the device's folder in a fresh
// temporary directory and a file outside it that must stay untouched.
struct Fixture
{
    // Members are destroyed from the last to the first. The handler holds raw pointers to link,
    // safeRoot and canceled, and link and channel each point at the one before, so the handler has
    // to stay last and the temporary directory first.
    QTemporaryDir base;
    QString root;
    QString outside;
    PeerSocket peer;
    std::unique_ptr<Transport> transport;
    std::unique_ptr<MessageChannel> channel;
    std::unique_ptr<DeviceLink> link;
    std::unique_ptr<SafeRoot> safeRoot;
    // The handler gets the address of this flag, not a copy, so a test can cancel a session in the
    // middle by setting it.
    std::atomic<bool> canceled {false};
    std::unique_ptr<BackupRequestHandler> handler;

    // With withRoot false the handler gets a null SafeRoot, while the folder, the outside file and
    // the link still exist on disk.
    explicit Fixture(bool withRoot = true)
    {
        root = base.filePath(QStringLiteral("root"));
        outside = base.filePath(QStringLiteral("outside"));
        QDir().mkpath(root + QLatin1Char('/') + Udid);
        // The outside folder lies next to root inside the same temporary directory, so a path that
        // climbs out of root by ".." can really reach it.
        writeFile(outside + QStringLiteral("/secret.txt"), "secret");
        // A link inside the device's folder that leads to the outside folder. A path through it
        // has no ".." and starts with the right UDID, so looking at the text of the path alone
        // would not reveal where it ends.
        QFile::link(outside, root + QLatin1Char('/') + Udid + QStringLiteral("/evil"));
        transport = peer.takeHostTransport();
        channel = std::make_unique<MessageChannel>(transport.get(),
                                                   MessageChannel::DefaultMaxMessage, 2000);
        link = std::make_unique<DeviceLink>(channel.get());
        if (withRoot)
            safeRoot = std::make_unique<SafeRoot>(root, Udid);
        handler = std::make_unique<BackupRequestHandler>(link.get(), safeRoot.get(), &canceled);
    }
    QString inRoot(const QString &rel) const { return root + QLatin1Char('/') + rel; }

    // Runs one request on the calling thread and frees the message afterwards. Bytes the request
    // reads from the stream, such as the files of an upload, have to be sent by the peer before
    // this call, since nothing sends them while it runs.
    Outcome handle(plist_t message)
    {
        PlistPtr owned(message);
        DeviceResult ignored;
        // The command name is taken from the message itself, so the two cannot disagree. The
        // result is dropped here; endOfSession calls the handler directly because it needs it.
        return handler->handle(dlCommand(message), message, &ignored);
    }
    // The code of the reply the device got, and the reply itself.
    int64_t status(PlistPtr *reply = nullptr)
    {
        // Stands for "no reply could be read". It is positive, so it fails checks for 0 and checks
        // for a negative code alike, and a missing reply cannot pass as a refusal.
        int64_t code = 12345;
        if (!readStatus(peer, &code, reply))
            return 12345;
        return code;
    }
    // The stream is still in step: a message sent now is read as one.
    bool inStep()
    {
        if (!peer.sendPlist(dl("DLMessageProbe", {})))
            return false;
        PlistPtr message;
        QString command;
        return link->receive(&message, &command, Wait {2000, 0, {}})
            && command == QLatin1String("DLMessageProbe");
    }
};

// A callback that takes placed files, keeping what each held when it was
// handed over.
struct PlacedFiles : DeviceBackupService::BackupCallback
{
    // Both maps are keyed by device path, so a second hand-over of the same file replaces the
    // first: their size counts distinct files, not calls.
    QMap<QString, QString> localPaths; // device path -> local path
    QMap<QString, QByteArray> contents;
    int onFileBegin(const QString &, const QString &) override { return 1; }
    int onFileData(const char *, int) override { return 0; }
    int onFileEnd() override { return 0; }
    // Asks for files by local path through onFilePlaced. The streaming methods above record
    // nothing, so a file delivered through them would be absent from both maps and fail the tests.
    bool takesPlacedFiles() const override { return true; }
    int onFilePlaced(const QString &devicePath, const QString &localPath) override
    {
        localPaths.insert(devicePath, localPath);
        // Read at once, so the check sees the bytes as they were at the hand-over, whatever
        // happens to the file later.
        contents.insert(devicePath, readAll(localPath));
        return FileAccepted;
    }
};

} // namespace

// Qt Test runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name. Tests that need a folder or a socket build their own Fixture, so no state
// passes from one test or row to the next.
class tst_UsbRequestHandler : public QObject
{
    Q_OBJECT

private slots:
    void uploadStoresOnlyWholeFiles();
    void hostileUploadIsRefusedAndDrained_data();
    void hostileUploadIsRefusedAndDrained();
    void uploadThatCannotBeStoredIsReportedAndDrained();
    void malformedUploadEndsTheSession();
    void downloadSendsFilesOfTheBackupOnly_data();
    void downloadSendsFilesOfTheBackupOnly();
    void fileRequests();
    void everyMoveOfALargeBackupIsDone();
    void movedFilesAreHandedOverWhereTheyLie();
    void brokenUploadsNeverPassForWhole_data();
    void brokenUploadsNeverPassForWhole();
    void aFolderWhereAStagedFileWasIsNeverPlaced();
    void everyOtherRequestGetsAReply_data();
    void everyOtherRequestGetsAReply();
    void withoutAFolderEveryFileRequestIsRefused();
    void endOfSession();
    void resultMapping_data();
    void resultMapping();
};

// One batch mixes a large whole file, a file the device breaks off with an error, and a small
// whole file after it. The last one shows that the broken file does not throw off the reading of
// what follows.
void tst_UsbRequestHandler::uploadStoresOnlyWholeFiles()
{
    Fixture fx;
    // 102400 bytes, far more than the two small files of the batch, and compared in full below.
    const QByteArray big(100 * 1024, 'B');
    QVERIFY(fx.peer.sendRaw(
        uploadStream({{"/.ba/mobile/Library/SMS/sms.db", U + "/Snapshot/3d/one", big, false},
                      {"/var/tmp/x", U + "/Snapshot/ab/two", "half of it", true},
                      {"/var/tmp/y", U + "/Status.plist", "status", false}},
                     1000)));
    QCOMPARE(
        fx.handle(dl("DLMessageUploadFiles", {plist_new_dict(), plist_new_real(10), plUint(0)})),
        Outcome::Continue);
    // The reply is 0 although the second file failed: that failure was the device's own, and the
    // host stored all it was given whole. It shows up only in the filesFailedOnDevice count.
    QCOMPARE(fx.status(), int64_t(0));
    QCOMPARE(readAll(fx.inRoot(Udid + QStringLiteral("/Snapshot/3d/one"))), big);
    QCOMPARE(readAll(fx.inRoot(Udid + QStringLiteral("/Status.plist"))), QByteArray("status"));
    QVERIFY(!QFileInfo::exists(fx.inRoot(Udid + QStringLiteral("/Snapshot/ab/two"))));
    // An unfinished file must leave neither its final name nor a temporary one, so the whole root
    // is searched for the suffix.
    for (const QString &f : allFiles(fx.root))
        QVERIFY2(!f.endsWith(QLatin1String(SafeRoot::TempSuffix)), qPrintable(f));
    // Of the three files sent, two count as received and the one that ended in an error counts as
    // failed.
    QCOMPARE(fx.handler->filesReceived(), quint64(2));
    QCOMPARE(fx.handler->filesFailedOnDevice(), quint64(1));
    QVERIFY(fx.inStep());
}

// Each row breaks the path rule in a different way, so that a check that catches one form only
// does not pass for all of them.
void tst_UsbRequestHandler::hostileUploadIsRefusedAndDrained_data()
{
    QTest::addColumn<QByteArray>("hostName");
    // From root/UDID two steps up lead to the temporary directory, so this names exactly the
    // outside file whose content is checked afterwards.
    QTest::newRow("parent") << QByteArray(U + "/../../outside/secret.txt");
    QTest::newRow("absolute") << QByteArray("/tmp/userdb-upload-test");
    QTest::newRow("through a link") << QByteArray(U + "/evil/secret.txt");
    // A plain relative path with nothing odd in its form; what is wrong is that its first part is
    // not this session's UDID.
    QTest::newRow("other device") << QByteArray("0000000000000000000000000000000000000000/x");
    // Starts with the UDID's characters, but a backslash follows where a slash should, so the
    // first part is not the UDID alone. Where backslashes separate folders, it would also climb
    // out.
    QTest::newRow("backslashes") << QByteArray(U + "\\..\\..\\x");
}

// The refused file comes first and a good one second in the same batch. The handler has to read
// the refused file's bytes off the stream without storing them, or it would never find the second.
void tst_UsbRequestHandler::hostileUploadIsRefusedAndDrained()
{
    QFETCH(QByteArray, hostName);
    Fixture fx;
    // Has to exist before the request is handled, since it can only catch messages logged during
    // its lifetime.
    LogCapture log;
    const QStringList outsideBefore = allFiles(fx.outside);
    QVERIFY(fx.peer.sendRaw(uploadStream(
        {{"/x", hostName, "overwritten!", false}, {"/y", U + "/Snapshot/ok", "fine", false}})));
    QCOMPARE(
        fx.handle(dl("DLMessageUploadFiles", {plist_new_dict(), plist_new_real(10), plUint(0)})),
        Outcome::Continue);
    // One refused file makes the reply for the whole batch negative, even though the other file
    // was stored.
    QVERIFY(fx.status() < 0);
    QCOMPARE(readAll(fx.outside + QStringLiteral("/secret.txt")), QByteArray("secret"));
    // Comparing the listing as well as the content also catches a new file or a leftover temporary
    // one beside the secret.
    QCOMPARE(allFiles(fx.outside), outsideBefore);
    QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/userdb-upload-test")));
    // The good file of the batch still arrives, and the stream stays usable.
    QCOMPARE(readAll(fx.inRoot(Udid + QStringLiteral("/Snapshot/ok"))), QByteArray("fine"));
    QVERIFY(fx.inStep());
    QVERIFY2(log.dump().contains(QLatin1String("Refused a path from the device")),
             qPrintable(log.dump()));
}

void tst_UsbRequestHandler::uploadThatCannotBeStoredIsReportedAndDrained()
{
    Fixture fx;
    // A folder where the file should go fails even for root.
    QVERIFY(QDir().mkpath(fx.inRoot(Udid + QStringLiteral("/Snapshot/3d/taken"))));
    QVERIFY(fx.peer.sendRaw(
        uploadStream({{"/x", U + "/Snapshot/3d/taken", QByteArray(9000, 'x'), false}})));
    QCOMPARE(
        fx.handle(dl("DLMessageUploadFiles", {plist_new_dict(), plist_new_real(10), plUint(0)})),
        Outcome::Continue);
    // The code names the actual obstacle and is not just a general failure.
    QCOMPARE(fx.status(), int64_t(LinkFileIsDirectory));
    // Passes only if all 9000 bytes were read off the stream although there was nowhere to put
    // them.
    QVERIFY(fx.inStep());
}

void tst_UsbRequestHandler::malformedUploadEndsTheSession()
{
    Fixture fx;
    // Device name, host name, then a block of length 1 whose single byte is the code 0x42, which
    // is none of the codes these streams use. Without a known code the handler cannot tell what
    // follows, so the outcome is Failed and not a refusal with the session going on.
    QVERIFY(fx.peer.sendRaw(be32(4) + "/x/y" + be32(5) + U.left(5) + be32(1) + char(0x42)));
    QCOMPARE(
        fx.handle(dl("DLMessageUploadFiles", {plist_new_dict(), plist_new_real(10), plUint(0)})),
        Outcome::Failed);
    // A stream that stops inside a block ends when the stall deadline passes.
    Fixture stalled;
    // The block announces 100 bytes, its code byte included, but only 4 arrive: the code and
    // "abc". The peer stays open, so the handler waits for 96 bytes that never come instead of
    // seeing the end of the stream.
    QVERIFY(stalled.peer.sendRaw(be32(2) + "/x" + be32(5) + U.left(5) + be32(100) + char(0x0c)
                                 + "abc"));
    QCOMPARE(stalled.handle(
                 dl("DLMessageUploadFiles", {plist_new_dict(), plist_new_real(10), plUint(0)})),
             Outcome::Failed);
}

// fileCode is the code expected for the single file. Only the first row expects content; the
// others tell apart a path that is missing, one that is refused and one that is a folder.
void tst_UsbRequestHandler::downloadSendsFilesOfTheBackupOnly_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("content"); // empty: refused
    QTest::addColumn<int64_t>("fileCode");
    QTest::newRow("a file of the backup")
        << (U + "/Status.plist") << QByteArray("status!") << int64_t(0);
    QTest::newRow("missing") << (U + "/Manifest.db") << QByteArray() << int64_t(LinkFileMissing);
    QTest::newRow("through a link")
        << (U + "/evil/secret.txt") << QByteArray() << int64_t(LinkFileFailed);
    // This leads to root/outside, where nothing exists. The expected code is still LinkFileFailed
    // and not LinkFileMissing: the path is refused for what it is, not looked up and found absent.
    QTest::newRow("parent") << (U + "/../outside/secret.txt") << QByteArray()
                            << int64_t(LinkFileFailed);
    QTest::newRow("absolute") << QByteArray("/etc/passwd") << QByteArray()
                              << int64_t(LinkFileFailed);
    QTest::newRow("a folder") << U << QByteArray() << int64_t(LinkFileIsDirectory);
}

// Plays the device's side of a download by hand: the path is echoed, blocks follow until one has a
// code other than 0x0c, a zero length ends the list, and only then comes the status reply. The
// order of the reads has to match this exactly.
void tst_UsbRequestHandler::downloadSendsFilesOfTheBackupOnly()
{
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, content);
    QFETCH(int64_t, fileCode);
    Fixture fx;
    QVERIFY(writeFile(fx.inRoot(Udid + QStringLiteral("/Status.plist")), "status!"));
    QCOMPARE(fx.handle(dl("DLMessageDownloadFiles",
                          {plArray({newString(path)}), plist_new_dict(), plist_new_real(0)})),
             Outcome::Continue);
    // The answer names the file first, as a 4-byte big-endian length and the path just as
    // requested, also when the file is refused.
    QByteArray b;
    QVERIFY(fx.peer.recvExact(&b, 4 + path.size()));
    QCOMPARE(b, be32(uint32_t(path.size())) + path);
    QByteArray data;
    char code = 0;
    for (;;) {
        QVERIFY(fx.peer.recvExact(&b, 4));
        // The length counts the code byte too: the 7 bytes of "status!" in one block would be
        // announced as 8.
        const int n = int(qFromBigEndian<quint32>(reinterpret_cast<const uchar *>(b.constData())));
        // A length of 0 would leave no code byte to read at b.at(0), and here it would mean that
        // the list ended without a closing block for the file.
        QVERIFY(n > 0);
        QVERIFY(fx.peer.recvExact(&b, n));
        code = b.at(0);
        // Leaves before the append, so the text that comes with an error code is not mixed into
        // data, which stays empty for a refused file.
        if (code != 0x0c)
            break;
        data += b.mid(1);
    }
    // One path was asked for, so the end of the list has to follow right after its closing block.
    QVERIFY(fx.peer.recvExact(&b, 4));
    QCOMPARE(b, be32(0));
    PlistPtr reply;
    const int64_t status = fx.status(&reply);
    QCOMPARE(data, content);
    QVERIFY(!data.contains("secret"));
    if (fileCode == 0) {
        QCOMPARE(code, char(0x00));
        QCOMPARE(status, int64_t(0));
    } else {
        // A refused file is reported twice: by its closing block in the stream, and in the reply,
        // whose overall code is only LinkFileMultiStatus. The file's own code is in the dictionary
        // at index 3, under the path as requested.
        QCOMPARE(code, char(0x06));
        QCOMPARE(status, int64_t(LinkFileMultiStatus));
        plist_t entry = dictItem(arrayItem(reply.get(), 3), path.constData());
        // A missing entry gives 0, which cannot equal the expected code in this branch. The cast
        // turns a negative code that was read as unsigned back into its signed value.
        QCOMPARE(int64_t(uintValue(dictItem(entry, "DLFileErrorCode")).value_or(0)), fileCode);
    }
}

// The steps share one Fixture and build on each other: the folder "a" created first shows up in
// the listing, and the file "f" is listed, then moved, then copied, then removed. Changing their
// order changes what the later ones find.
void tst_UsbRequestHandler::fileRequests()
{
    Fixture fx;
    // Create, also where it exists.
    QCOMPARE(fx.handle(dl("DLMessageCreateDirectory", {newString(U + "/Snapshot/a")})),
             Outcome::Continue);
    QCOMPARE(fx.status(), int64_t(0));
    // Snapshot already exists, as the parent made along with "a" above; creating it again has to
    // succeed.
    QCOMPARE(fx.handle(dl("DLMessageCreateDirectory", {newString(U + "/Snapshot")})),
             Outcome::Continue);
    QCOMPARE(fx.status(), int64_t(0));
    QVERIFY(QFileInfo(fx.inRoot(Udid + QStringLiteral("/Snapshot/a"))).isDir());

    // List: a missing folder is empty, a present one shows its entries.
    PlistPtr reply;
    QCOMPARE(fx.handle(dl("DLContentsOfDirectory", {newString(U + "/missing")})),
             Outcome::Continue);
    QCOMPARE(fx.status(&reply), int64_t(0));
    QCOMPARE(plist_dict_get_size(arrayItem(reply.get(), 3)), 0u);
    QVERIFY(writeFile(fx.inRoot(Udid + QStringLiteral("/Snapshot/f")), "12345"));
    QCOMPARE(fx.handle(dl("DLContentsOfDirectory", {newString(U + "/Snapshot")})),
             Outcome::Continue);
    QCOMPARE(fx.status(&reply), int64_t(0));
    // Points into the reply and is not a copy, so it may be used only until the next
    // status(&reply) replaces that reply.
    plist_t listing = arrayItem(reply.get(), 3);
    QCOMPARE(stringValue(dictItem(dictItem(listing, "a"), "DLFileType")).value_or(QString()),
             QStringLiteral("DLFileTypeDirectory"));
    QCOMPARE(stringValue(dictItem(dictItem(listing, "f"), "DLFileType")).value_or(QString()),
             QStringLiteral("DLFileTypeRegular"));
    // The size of "12345", written just above.
    QCOMPARE(uintValue(dictItem(dictItem(listing, "f"), "DLFileSize")).value_or(0), uint64_t(5));

    // Move onto an existing target replaces it.
    QVERIFY(writeFile(fx.inRoot(Udid + QStringLiteral("/3d/f")), "old"));
    QCOMPARE(fx.handle(dl("DLMessageMoveItems",
                          {plDict({{(U + "/Snapshot/f").constData(), newString(U + "/3d/f")}}),
                           plist_new_dict(), plist_new_real(50)})),
             Outcome::Continue);
    QCOMPARE(fx.status(), int64_t(0));
    QCOMPARE(readAll(fx.inRoot(Udid + QStringLiteral("/3d/f"))), QByteArray("12345"));

    // Copy, then remove: a missing path is fine.
    QCOMPARE(fx.handle(dl("DLMessageCopyItem", {newString(U + "/3d/f"), newString(U + "/3d/g")})),
             Outcome::Continue);
    QCOMPARE(fx.status(), int64_t(0));
    QCOMPARE(readAll(fx.inRoot(Udid + QStringLiteral("/3d/g"))), QByteArray("12345"));
    // "/3d" still holds f and g, so this also shows that a folder is removed with its contents.
    QCOMPARE(fx.handle(dl("DLMessageRemoveItems",
                          {plArray({newString(U + "/3d"), newString(U + "/nothing")}),
                           plist_new_dict(), plist_new_real(90)})),
             Outcome::Continue);
    QCOMPARE(fx.status(), int64_t(0));
    QVERIFY(!QFileInfo::exists(fx.inRoot(Udid + QStringLiteral("/3d"))));

    // Hostile paths in every one of them: refused, the outside intact.
    QCOMPARE(
        fx.handle(dl("DLMessageRemoveItems",
                     {plArray({newString(U + "/evil")}), plist_new_dict(), plist_new_real(90)})),
        Outcome::Continue);
    QVERIFY(fx.status() < 0);
    QCOMPARE(
        fx.handle(dl("DLMessageMoveItems",
                     {plDict({{(U + "/evil/secret.txt").constData(), newString(U + "/stolen")}}),
                      plist_new_dict(), plist_new_real(50)})),
        Outcome::Continue);
    QVERIFY(fx.status() < 0);
    QCOMPARE(fx.handle(dl("DLMessageCopyItem",
                          {newString(U + "/../outside/secret.txt"), newString(U + "/stolen")})),
             Outcome::Continue);
    QVERIFY(fx.status() < 0);
    QCOMPARE(fx.handle(dl("DLMessageCreateDirectory", {newString(U + "/evil/inside")})),
             Outcome::Continue);
    QVERIFY(fx.status() < 0);
    QCOMPARE(fx.handle(dl("DLContentsOfDirectory", {newString(U + "/evil")})), Outcome::Continue);
    // The dictionary is empty as for a missing folder, but the code differs: missing gives 0, a
    // path out of the folder gives LinkFileFailed.
    QCOMPARE(fx.status(&reply), int64_t(LinkFileFailed));
    QCOMPARE(plist_dict_get_size(arrayItem(reply.get(), 3)), 0u);
    // An exact listing, so a folder "inside" made through the link would show up as a second
    // entry.
    QCOMPARE(allFiles(fx.outside), QStringList {"/secret.txt"});
    QCOMPARE(readAll(fx.outside + QStringLiteral("/secret.txt")), QByteArray("secret"));
    // The move and the copy both aimed here. Both were refused, so not even an empty target may
    // exist.
    QVERIFY(!QFileInfo::exists(fx.inRoot(Udid + QStringLiteral("/stolen"))));
}

// A device with more files than any fixed cap sends one move for each,
// its records last: the ones at the end are done like the first.
void tst_UsbRequestHandler::everyMoveOfALargeBackupIsDone()
{
    Fixture fx;
    QVERIFY(writeFile(fx.inRoot(Udid + QStringLiteral("/Snapshot/first")), "first"));
    QVERIFY(writeFile(fx.inRoot(Udid + QStringLiteral("/Snapshot/Status.plist")), "status"));
    // Ownership passes on at each step: the dictionary takes the strings set in it, dl() takes the
    // dictionary, and handle() frees the whole message.
    plist_t moves = plist_new_dict();
    plist_dict_set_item(moves, (U + "/Snapshot/first").constData(), newString(U + "/first"));
    // Sources the device never sent: each answered as missing, none fatal.
    for (int i = 0; i < 100000; ++i) {
        const QByteArray name = QByteArray::number(i);
        plist_dict_set_item(moves, (U + "/Snapshot/gone" + name).constData(),
                            newString(U + "/gone" + name));
    }
    // libplist keeps new items in the order they are added, so this is the last of 100002 moves:
    // one real file, 100000 missing ones, then this.
    plist_dict_set_item(moves, (U + "/Snapshot/Status.plist").constData(),
                        newString(U + "/Status.plist"));
    QCOMPARE(fx.handle(dl("DLMessageMoveItems", {moves, plist_new_dict(), plist_new_real(95)})),
             Outcome::Continue);
    // The reply reports the missing sources, yet both real files have moved: a failed move does
    // not stop or undo the others.
    QCOMPARE(fx.status(), int64_t(LinkFileMissing));
    QCOMPARE(readAll(fx.inRoot(Udid + QStringLiteral("/first"))), QByteArray("first"));
    QCOMPARE(readAll(fx.inRoot(Udid + QStringLiteral("/Status.plist"))), QByteArray("status"));
    QVERIFY(!QFileInfo::exists(fx.inRoot(Udid + QStringLiteral("/Snapshot/Status.plist"))));
}

// The device's final move of each file it sent takes the file straight to
// its place in the backup folder; the final pass hands it over there, a
// file sent again after its move as its later copy, and a file the
// manifest does not list is not left behind.
void tst_UsbRequestHandler::movedFilesAreHandedOverWhereTheyLie()
{
    Fixture fx;
    const QString backupDir = fx.base.filePath(QStringLiteral("backup"));
    QVERIFY(QDir().mkpath(backupDir));
    DeviceImage image;
    image.udid = Udid;
    image.files.insert(QStringLiteral("/var/mobile/Library/Test/one"), "one");
    image.files.insert(QStringLiteral("/var/mobile/Library/Test/two"), "two");
    image.files.insert(QStringLiteral("/var/mobile/Library/Test/three"), "three");
    QList<BackupEntry> entries = backupEntries(image);
    QCOMPARE(entries.size(), 3);
    // Takes one file out of entries, so it is uploaded and moved like the others but missing from
    // the manifest. Which of the three it is does not matter, as the checks below compare each
    // file with its own entry.
    const BackupEntry unlisted = entries.takeLast();
    // The path a file is uploaded to, as the device writes it in its requests.
    const auto snapshot = [](const BackupEntry &e) {
        return U + "/Snapshot/" + BackupFormat::storagePath(e.fileId).toLatin1();
    };
    // The local path the file should have in the end, in the backup folder and not in staging.
    const auto placed = [&](const BackupEntry &e) {
        return backupDir + QLatin1Char('/') + Udid + QLatin1Char('/')
            + BackupFormat::storagePath(e.fileId);
    };
    PlacedFiles callback;
    ManifestDelivery delivery(fx.safeRoot.get(), backupDir, Udid, &callback, &fx.canceled);
    // Set before the first upload, so the delivery is in place for every request of the session.
    fx.handler->setDelivery(&delivery);

    QList<UploadItem> uploads;
    for (const BackupEntry &e : entries + QList<BackupEntry> {unlisted})
        uploads.append({"/var/tmp/" + e.fileId.toLatin1(), snapshot(e), e.content, false});
    QVERIFY(fx.peer.sendRaw(uploadStream(uploads)));
    QCOMPARE(
        fx.handle(dl("DLMessageUploadFiles", {plist_new_dict(), plist_new_real(10), plUint(0)})),
        Outcome::Continue);
    QCOMPARE(fx.status(), int64_t(0));
    // Written straight into staging in place of an upload. It lists the two remaining entries only
    // and has to be there before delivery.run().
    QVERIFY(writeFile(fx.inRoot(Udid + QStringLiteral("/Manifest.db")), manifestDatabase(entries)));

    plist_t moves = plist_new_dict();
    // Each move drops the "Snapshot" part: UDID/Snapshot/<storage path> becomes UDID/<storage
    // path>.
    for (const BackupEntry &e : entries + QList<BackupEntry> {unlisted})
        plist_dict_set_item(moves, snapshot(e).constData(),
                            newString(U + '/' + BackupFormat::storagePath(e.fileId).toLatin1()));
    QCOMPARE(fx.handle(dl("DLMessageMoveItems", {moves, plist_new_dict(), plist_new_real(95)})),
             Outcome::Continue);
    QCOMPARE(fx.status(), int64_t(0));
    for (const BackupEntry &e : entries + QList<BackupEntry> {unlisted})
        QCOMPARE(readAll(placed(e)), e.content);
    // Nothing of them is left to move again in the staging folder.
    for (const BackupEntry &e : entries + QList<BackupEntry> {unlisted}) {
        // Checks both the old staging name and the move's target in staging, since the file should
        // now exist in backupDir alone.
        QVERIFY(!QFileInfo::exists(fx.inRoot(QString::fromLatin1(snapshot(e)))));
        QVERIFY(!QFileInfo::exists(
            fx.inRoot(Udid + QLatin1Char('/') + BackupFormat::storagePath(e.fileId))));
    }

    // The first one again, after its move: the later copy is the one.
    QVERIFY(fx.peer.sendRaw(
        uploadStream({{"/var/tmp/again", snapshot(entries.first()), "one, later", false}})));
    QCOMPARE(
        fx.handle(dl("DLMessageUploadFiles", {plist_new_dict(), plist_new_real(96), plUint(0)})),
        Outcome::Continue);
    QCOMPARE(fx.status(), int64_t(0));

    // Runs after the second upload on purpose: at this point the backup folder still has to take
    // in the newer copy waiting in staging.
    QCOMPARE(delivery.run(), 0);
    const QString first =
        BackupFormat::devicePath(entries.first().domain, entries.first().relativePath);
    const QString second =
        BackupFormat::devicePath(entries.last().domain, entries.last().relativePath);
    QCOMPARE(callback.contents.value(first), QByteArray("one, later"));
    QCOMPARE(callback.contents.value(second), entries.last().content);
    // The two listed files and nothing else: the unlisted one is not handed over.
    QCOMPARE(callback.localPaths.size(), 2);
    for (const BackupEntry &e : entries)
        QCOMPARE(callback.localPaths.value(BackupFormat::devicePath(e.domain, e.relativePath)),
                 placed(e));
    // The later copy is also what lies on disk at the final place, not just what the callback saw.
    QCOMPARE(readAll(placed(entries.first())), QByteArray("one, later"));
    // This file was in the backup folder after the moves, so its absence now shows that the final
    // pass removed it.
    QVERIFY(!QFileInfo::exists(placed(unlisted)));
    // The file that was sent twice counts once.
    QCOMPARE(delivery.delivered(), quint64(2));
}

// The flag goes to SafeRoot::setDiscardable. The test body does not branch on it, so both settings
// have to give the same result.
void tst_UsbRequestHandler::brokenUploadsNeverPassForWhole_data()
{
    QTest::addColumn<bool>("discardable");
    QTest::newRow("partial names") << false;
    QTest::newRow("folder thrown away whole") << true;
}

// A file the device ends with its error code while the backup goes on, and
// files sent again that end so or stop inside the batch, never stand in
// for a whole copy: what is handed over is each file's last whole copy.
void tst_UsbRequestHandler::brokenUploadsNeverPassForWhole()
{
    QFETCH(bool, discardable);
    Fixture fx;
    fx.safeRoot->setDiscardable(discardable);
    const QString backupDir = fx.base.filePath(QStringLiteral("backup"));
    QVERIFY(QDir().mkpath(backupDir));
    DeviceImage image;
    image.udid = Udid;
    // Each name tells the file's fate: whole and then sent again with an error, never whole at
    // all, whole and then cut short when sent again.
    image.files.insert(QStringLiteral("/var/mobile/Library/Test/again-failed"), "first a");
    image.files.insert(QStringLiteral("/var/mobile/Library/Test/failed"), "never whole");
    image.files.insert(QStringLiteral("/var/mobile/Library/Test/again-cut"), "first c");
    const QList<BackupEntry> entries = backupEntries(image);
    QCOMPARE(entries.size(), 3);
    // Looks entries up by the last part of their path, so the test does not rely on the order in
    // which backupEntries returns them.
    QMap<QString, BackupEntry> byName;
    for (const BackupEntry &e : entries)
        byName.insert(e.relativePath.section(QLatin1Char('/'), -1), e);
    const BackupEntry a = byName.value(QStringLiteral("again-failed"));
    const BackupEntry b = byName.value(QStringLiteral("failed"));
    const BackupEntry c = byName.value(QStringLiteral("again-cut"));
    const auto snapshot = [](const BackupEntry &e) {
        return U + "/Snapshot/" + BackupFormat::storagePath(e.fileId).toLatin1();
    };
    PlacedFiles callback;
    ManifestDelivery delivery(fx.safeRoot.get(), backupDir, Udid, &callback, &fx.canceled);
    fx.handler->setDelivery(&delivery);

    QVERIFY(fx.peer.sendRaw(uploadStream({{"/var/tmp/a", snapshot(a), a.content, false},
                                          {"/var/tmp/b", snapshot(b), b.content, true},
                                          {"/var/tmp/c", snapshot(c), c.content, false}},
                                         3)));
    QCOMPARE(
        fx.handle(dl("DLMessageUploadFiles", {plist_new_dict(), plist_new_real(10), plUint(0)})),
        Outcome::Continue);
    // As in uploadStoresOnlyWholeFiles, the device's own failure on b does not make the reply an
    // error, but b may not appear under its name.
    QCOMPARE(fx.status(), int64_t(0));
    QVERIFY(!QFileInfo::exists(fx.inRoot(QString::fromLatin1(snapshot(b)))));

    // Both sent again with other bytes: one ends with the device's error
    // code, the other stops inside the batch, its file unfinished.
    QByteArray again = uploadStream({{"/var/tmp/a", snapshot(a), "later a, broken", true},
                                     {"/var/tmp/c", snapshot(c), "later c, cut", false}},
                                    5);
    // Cuts 9 bytes: the 4-byte zero that ends the batch, and before it c's closing block of a
    // 4-byte length and one code byte.
    again.chop(4 + 5); // the end of the batch and c's success block
    // The zero put back now stands where c's next block should start, so the batch ends inside the
    // file. The framing stays intact, which is why the session goes on here, unlike with a stream
    // that just stops.
    QVERIFY(fx.peer.sendRaw(again + be32(0)));
    QCOMPARE(
        fx.handle(dl("DLMessageUploadFiles", {plist_new_dict(), plist_new_real(50), plUint(0)})),
        Outcome::Continue);
    QCOMPARE(fx.status(), int64_t(0));
    // The broken second copies must not have touched the first ones, neither by replacing them nor
    // by writing into them.
    QCOMPARE(readAll(fx.inRoot(QString::fromLatin1(snapshot(a)))), a.content);
    QCOMPARE(readAll(fx.inRoot(QString::fromLatin1(snapshot(c)))), c.content);
    QVERIFY(fx.inStep());

    // The device's Manifest.db leaves out what it could not send; its final
    // move still names every file.
    QVERIFY(writeFile(fx.inRoot(Udid + QStringLiteral("/Manifest.db")), manifestDatabase({a, c})));
    plist_t moves = plist_new_dict();
    for (const BackupEntry &e : entries)
        plist_dict_set_item(moves, snapshot(e).constData(),
                            newString(U + '/' + BackupFormat::storagePath(e.fileId).toLatin1()));
    QCOMPARE(fx.handle(dl("DLMessageMoveItems", {moves, plist_new_dict(), plist_new_real(95)})),
             Outcome::Continue);
    // The move of b has no source, which sets the reply's code; a and c are moved all the same.
    // The manifest does not list b, so delivery.run() still returns 0.
    QCOMPARE(fx.status(), int64_t(LinkFileMissing));
    QCOMPARE(delivery.run(), 0);
    QCOMPARE(callback.contents.size(), 2);
    QCOMPARE(callback.contents.value(BackupFormat::devicePath(a.domain, a.relativePath)),
             a.content);
    QCOMPARE(callback.contents.value(BackupFormat::devicePath(c.domain, c.relativePath)),
             c.content);
    // Looks through staging and backup folder alike, as a broken copy could be left in either.
    for (const QString &dir : {fx.root, backupDir}) {
        for (const QString &f : allFiles(dir)) {
            QVERIFY2(!f.endsWith(QLatin1String(SafeRoot::TempSuffix)), qPrintable(f));
            QVERIFY2(!f.endsWith(QString::fromLatin1(b.fileId.toLatin1())), qPrintable(f));
            // The listing also holds folders and the link, which have no content to read. Both
            // broken copies begin with "later" and no whole one does, so this finds their bytes
            // under whatever name they have.
            if (QFileInfo(dir + f).isFile())
                QVERIFY2(!readAll(dir + f).startsWith("later"), qPrintable(f));
        }
    }
    QVERIFY(!fx.safeRoot->leftBrokenFile());
}

// The device's final move of a file it sent takes it to the backup folder
// without a look at it, unless the staging folder may have changed shape
// since: a folder the device put in the file's place is never placed as the
// file.
void tst_UsbRequestHandler::aFolderWhereAStagedFileWasIsNeverPlaced()
{
    Fixture fx;
    fx.safeRoot->setDiscardable(true);
    const QString backupDir = fx.base.filePath(QStringLiteral("backup"));
    QVERIFY(QDir().mkpath(backupDir));
    DeviceImage image;
    image.udid = Udid;
    image.files.insert(QStringLiteral("/var/mobile/Library/Test/one"), "one");
    const QList<BackupEntry> entries = backupEntries(image);
    QCOMPARE(entries.size(), 1);
    const BackupEntry e = entries.first();
    const QByteArray staged = U + "/Snapshot/" + BackupFormat::storagePath(e.fileId).toLatin1();
    const QByteArray place = U + '/' + BackupFormat::storagePath(e.fileId).toLatin1();
    PlacedFiles callback;
    ManifestDelivery delivery(fx.safeRoot.get(), backupDir, Udid, &callback, &fx.canceled);
    fx.handler->setDelivery(&delivery);
    QVERIFY(fx.peer.sendRaw(uploadStream({{"/var/tmp/one", staged, e.content, false}})));
    QCOMPARE(
        fx.handle(dl("DLMessageUploadFiles", {plist_new_dict(), plist_new_real(10), plUint(0)})),
        Outcome::Continue);
    QCOMPARE(fx.status(), int64_t(0));
    QCOMPARE(fx.handle(dl("DLMessageRemoveItems",
                          {plArray({newString(staged)}), plist_new_dict(), plist_new_real(20)})),
             Outcome::Continue);
    QCOMPARE(fx.status(), int64_t(0));
    QCOMPARE(fx.handle(dl("DLMessageCreateDirectory", {newString(staged)})), Outcome::Continue);
    QCOMPARE(fx.status(), int64_t(0));
    // Makes the folder non-empty, so there would be content to carry along if it were moved as the
    // file.
    QVERIFY(writeFile(fx.inRoot(QString::fromLatin1(staged) + QStringLiteral("/inside")), "x"));

    plist_t moves = plist_new_dict();
    plist_dict_set_item(moves, staged.constData(), newString(place));
    QCOMPARE(fx.handle(dl("DLMessageMoveItems", {moves, plist_new_dict(), plist_new_real(95)})),
             Outcome::Continue);
    // Reads the reply off the socket without fixing its code: what matters is what lies on disk,
    // not how the move is answered.
    fx.status();
    const QString placed = backupDir + QLatin1Char('/') + QString::fromLatin1(place);
    // exists() is true for folders as well, so this rules out both a file and a folder at the
    // final place.
    QVERIFY(!QFileInfo::exists(placed));
    // delivery.run() is not called here, so this covers the requests alone.
    QVERIFY(callback.localPaths.isEmpty());
}

// Every command is sent without arguments. For the last three that means a known request without
// what it needs, which has to be answered with -1 and not end the session.
void tst_UsbRequestHandler::everyOtherRequestGetsAReply_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<int64_t>("code");
    QTest::newRow("free space") << QByteArray("DLMessageGetFreeDiskSpace") << int64_t(0);
    QTest::newRow("purge disk space") << QByteArray("DLMessagePurgeDiskSpace") << int64_t(-1);
    QTest::newRow("unknown request") << QByteArray("DLMessageSomethingNew") << int64_t(-1);
    QTest::newRow("create without a path") << QByteArray("DLMessageCreateDirectory") << int64_t(-1);
    QTest::newRow("remove without a list") << QByteArray("DLMessageRemoveItems") << int64_t(-1);
    QTest::newRow("move without a dictionary") << QByteArray("DLMessageMoveFiles") << int64_t(-1);
}

void tst_UsbRequestHandler::everyOtherRequestGetsAReply()
{
    QFETCH(QByteArray, command);
    QFETCH(int64_t, code);
    Fixture fx;
    QCOMPARE(fx.handle(dl(command.constData(), {})), Outcome::Continue);
    PlistPtr reply;
    QCOMPARE(fx.status(&reply), code);
    // Only this request carries a value, at index 3. An absent one reads as 0 and fails the check.
    if (command == "DLMessageGetFreeDiskSpace")
        QVERIFY(uintValue(arrayItem(reply.get(), 3)).value_or(0) > 0);
}

// The UDID folder exists on disk, but the handler has no SafeRoot, so it has nothing to resolve a
// path against.
void tst_UsbRequestHandler::withoutAFolderEveryFileRequestIsRefused()
{
    Fixture fx(false);
    QCOMPARE(fx.handle(dl("DLMessageCreateDirectory", {newString(U + "/x")})), Outcome::Continue);
    QCOMPARE(fx.status(), int64_t(-1));
    QVERIFY(fx.peer.sendRaw(uploadStream({{"/x", U + "/x", "data", false}})));
    QCOMPARE(
        fx.handle(dl("DLMessageUploadFiles", {plist_new_dict(), plist_new_real(10), plUint(0)})),
        Outcome::Continue);
    QCOMPARE(fx.status(), int64_t(-1));
    // The upload's bytes were read off the stream even though no file of it could be stored.
    QVERIFY(fx.inStep());
    // Just what the Fixture set up: the device's folder and the link in it. The file behind the
    // link is not listed, as allFiles does not follow links.
    QCOMPARE(allFiles(fx.root), (QStringList {"/" + Udid, "/" + Udid + "/evil"}));
}

// Covers the three ways a session ends: the device's final result, its disconnect, and a cancel
// from the host.
void tst_UsbRequestHandler::endOfSession()
{
    Fixture fx;
    DeviceResult result;
    PlistPtr msg(
        dl("DLMessageProcessMessage",
           {plDict({{"MessageName", plString("Response")},
                    {"ErrorCode", plUint(105)},
                    {"ErrorDescription", plString("Insufficient free disk space\x1b[2J")}})}));
    // Calls the handler directly, because fx.handle() throws the DeviceResult away. The message
    // stays owned by msg.
    QCOMPARE(fx.handler->handle(QStringLiteral("DLMessageProcessMessage"), msg.get(), &result),
             Outcome::Finished);
    QVERIFY(result.valid);
    QCOMPARE(result.errorCode, uint64_t(105));
    QCOMPARE(fx.handle(dl("DLMessageDisconnect", {plString("bye")})), Outcome::Disconnected);
    // Stays set from here on, so this has to be the last step. The same request is answered with 0
    // in everyOtherRequestGetsAReply, so the different outcome comes from the flag alone.
    fx.canceled = true;
    QCOMPARE(fx.handle(dl("DLMessageGetFreeDiskSpace", {})), Outcome::Canceled);
}

// One device code can mean different things for the two operations: 207 is a wrong password only
// when changing the password and a plain refusal for a backup, while 105 is a full disk only for a
// backup.
void tst_UsbRequestHandler::resultMapping_data()
{
    QTest::addColumn<int>("errorCode"); // -1: none, -2: a string instead of a number
    QTest::addColumn<int>("backup");
    QTest::addColumn<int>("password");
    QTest::newRow("0 success") << 0 << int(DeviceOk) << int(DeviceOk);
    QTest::newRow("207 wrong password") << 207 << int(DeviceRefused) << int(DeviceWrongPassword);
    QTest::newRow("208 device locked") << 208 << int(DeviceLocked) << int(DeviceLocked);
    QTest::newRow("105 disk space") << 105 << int(DeviceDiskFull) << int(DeviceRefused);
    QTest::newRow("104 upload errors") << 104 << int(DeviceRefused) << int(DeviceRefused);
    // A result without a code must not pass for success, although no error was named either.
    QTest::newRow("no error code") << -1 << int(DeviceProtocolError) << int(DeviceProtocolError);
    QTest::newRow("error code of the wrong type")
        << -2 << int(DeviceProtocolError) << int(DeviceProtocolError);
}

void tst_UsbRequestHandler::resultMapping()
{
    QFETCH(int, errorCode);
    QFETCH(int, backup);
    QFETCH(int, password);
    LogCapture log;
    plist_t dict = plDict({{"MessageName", plString("Response")},
                           {"ErrorDescription", plString("Reason\nwith a\x07 control")}});
    // For -1 neither branch runs and the key stays absent. For -2 the value is the string "0",
    // which would look like success if it were converted to a number; it has to count as a
    // protocol error.
    if (errorCode >= 0)
        plist_dict_set_item(dict, "ErrorCode", plUint(uint64_t(errorCode)));
    else if (errorCode == -2)
        plist_dict_set_item(dict, "ErrorCode", plString("0"));
    PlistPtr msg(dl("DLMessageProcessMessage", {dict}));
    // One parsed result answers for both operations, so a row checks the two mappings against the
    // same input.
    const DeviceResult result = DeviceResult::fromMessage(msg.get());
    QCOMPARE(result.backupCode(), backup);
    QCOMPARE(result.passwordCode(), password);
    if (errorCode > 0) {
        // The device's code and text are logged, stripped of control characters.
        const QString dump = log.dump();
        // 207 is let off the check for the logged text, but not the one below that no bell
        // character reaches the log.
        QVERIFY2(dump.contains(QStringLiteral("error %1 \"Reason?with a? control\"").arg(errorCode))
                     || errorCode == 207,
                 qPrintable(dump));
        QVERIFY(!dump.contains(QLatin1Char('\x07')));
    }
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_UsbRequestHandler)
#include "tst_usb_request_handler.moc"
