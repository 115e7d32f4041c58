// Backups and password changes against a scripted device: the handshakes,
// the exact ChangePassword options, a whole backup delivered file by file
// from its manifest, device failures, and cancelling from either side.

#include "binary_plist.h"
#include "fake_backup_agent.h"
#include "recording_callback.h"
#include "scripted_control.h"
#include "test_files.h"

#include "log_capture.h"

#include "platform/backup/backup_format_p.h"
#include "platform/backup/earlier_backup_p.h"
#include "platform/device_service.h"
#include "platform/usb/backup_session_p.h"
#include "platform/usb/manifest_delivery_p.h"

#include <QtTest/QtTest>

#include <cmath>
#include <limits>
#include <thread>
#include <utility>

using namespace userdb;
using namespace userdb::usb;

namespace {

// Waits are long enough that a slow machine does not fail a test, and short enough that a hang
// still ends one. The passcode hint is the exception: passwordChangeWaitsForThePasscode holds the
// device's answer back until the hint is logged, so it must come long before passwordMs runs out.
// Fields not set here keep their defaults.
BackupTimeouts testTimeouts()
{
    BackupTimeouts t;
    t.handshakeMs = 10000;
    t.firstMessageMs = 10000;
    t.messageMs = 10000;
    t.passwordMs = 10000;
    t.stallMs = 10000;
    t.passcodeHintMs = 50;
    return t;
}

// Five files keyed by device path: four databases and one attachment, which is the only one held
// back when a backup fails. Tests lean on the count and the split: one log line is compared with
// the literal "Kept 5 files", and deviceFailureDeliversNothing lists the four databases by name.
DeviceImage sampleImage(const QString &udid)
{
    DeviceImage image;
    image.udid = udid;
    image.files.insert(QStringLiteral("/var/mobile/Library/SMS/sms.db"), QByteArray(150000, 's'));
    image.files.insert(QStringLiteral("/var/mobile/Library/SMS/Attachments/0a/10/ABC/IMG_1.JPG"),
                       "jpeg");
    image.files.insert(QStringLiteral("/var/mobile/Library/AddressBook/AddressBook.sqlitedb"),
                       "ab");
    // Empty on purpose: a file without any data must still be begun and ended, or the comparison
    // of ended files with image.files.size() comes out one short.
    image.files.insert(QStringLiteral("/var/mobile/Library/AddressBook/AddressBookImages.sqlitedb"),
                       "");
    image.files.insert(
        QStringLiteral(
            "/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes/NoteStore.sqlite"),
        "notes");
    return image;
}

// A connection served by the fake agent.
ScriptedPeer::Script agentScript(std::shared_ptr<FakeBackupAgent> agent)
{
    // The script holds its own reference to the agent. A failed QCOMPARE returns from the test at
    // once, and locals go in reverse order, so the test's agent pointer is gone before the Fixture
    // declared above it has joined the peers. Failures are handed to the peer, where tests read
    // them through peerFailures().
    return [agent](ScriptedPeer &peer) {
        QStringList failures;
        agent->serve(peer.io(), &failures);
        for (const QString &f : failures)
            peer.fail(f);
    };
}

// One session over a scripted control, with a temporary folder to back up into. The control state
// is shared between the session and the test, so its counters can still be read, and a second
// session can be put on top of it, after the first one is gone.
struct Fixture
{
    // Must stay above backupDir: members are initialized in the order they are declared, and
    // backupDir is built from this folder's path. It is also destroyed last of the members, so the
    // folder outlives the session.
    QTemporaryDir dir;
    QString backupDir;
    std::shared_ptr<ControlState> state = std::make_shared<ControlState>();
    std::unique_ptr<BackupSession> session;

    explicit Fixture(BackupTimeouts timeouts = testTimeouts())
        : backupDir(dir.filePath(QStringLiteral("backup")))
    {
        // The backup folder itself is not created here; a test that plants something in it
        // beforehand makes the path first.
        session =
            std::make_unique<BackupSession>(std::make_unique<ScriptedControl>(state), timeouts);
    }
    ~Fixture()
    {
        // The session goes first so that its ends of the connections are closed before the wait. A
        // script may still be reading or sitting in atEnd, and joining it while the session lives
        // could hold the test up until the script's own timeout.
        session.reset();
        state->joinPeers();
    }
    QString udid() const { return state->udid; }
    // A hidden folder beside the kept one, named after the device: for the udid U,
    // backup/.userdb-staging-U beside backup/U. What arrives goes below a further folder named by
    // the udid, as cancelInsideAFileBlock shows, and the tests expect the whole staging folder to
    // be gone once a backup returns.
    QString staging() const { return backupDir + QStringLiteral("/.userdb-staging-") + udid(); }
};

} // namespace

// Qt Test finds the tests by their slots: a slot whose name ends in _data fills a table, and the
// test of the same name then runs once per row, each time with a Fixture of its own. Renaming one
// of such a pair without the other leaves QFETCH without its data.
class tst_UsbBackupSession : public QObject
{
    Q_OBJECT

private slots:
    void linkVersionExchange_data();
    void linkVersionExchange();
    void greeting_data();
    void greeting();
    void passwordProbeFollowsTheSetting();
    void settingIsAskedOnceUntilAPasswordChange_data();
    void settingIsAskedOnceUntilAPasswordChange();
    void passwordChangeSendsExactlyTheNeededOptions_data();
    void passwordChangeSendsExactlyTheNeededOptions();
    void passwordChangeWaitsForThePasscode();
    void wholeBackupIsDeliveredFromTheManifest_data();
    void wholeBackupIsDeliveredFromTheManifest();
    void syncLockEndsBesideTheFinalPass();
    void encryptedBackupNeedsThePassword();
    void encryptedBackupIsKeptAsSent_data();
    void encryptedBackupIsKeptAsSent();
    void encryptedIncrementalDeliversWhatTheFolderHolds();
    void incrementalBackupIsPutBackWhole_data();
    void incrementalBackupIsPutBackWhole();
    void stopRightAfterThePutBack_data();
    void stopRightAfterThePutBack();
    void deviceFailureDeliversNothing_data();
    void deviceFailureDeliversNothing();
    void hostileMessages_data();
    void hostileMessages();
    void callbackRefusalsGetNoDataAndNoEnd();
    void hostileManifestEntriesAreNotDelivered();
    void unreadableManifestFailsTheBackup();
    void cancelWhileWaitingForTheDevice_data();
    void cancelWhileWaitingForTheDevice();
    void cancelInsideAFileBlock();
    void settingThePasswordBackIsNotInterrupted();
    void devicePaths_data();
    void devicePaths();
    void recordsWaitGrowsWithTheManifest_data();
    void recordsWaitGrowsWithTheManifest();
};

// The host accepts the device's version up to 400 and caps anything newer at it, so 401 is
// answered with 400. In the last row the device names no version: nothing is answered, which the
// test sees as the initial 0, and the preparation ends as a protocol error.
void tst_UsbBackupSession::linkVersionExchange_data()
{
    QTest::addColumn<int>("deviceVersion"); // 0: none sent
    QTest::addColumn<int>("answered");
    QTest::addColumn<int>("result");
    QTest::newRow("300") << 300 << 300 << int(DeviceOk);
    QTest::newRow("400") << 400 << 400 << int(DeviceOk);
    QTest::newRow("401 is answered with 400") << 401 << 400 << int(DeviceOk);
    QTest::newRow("no version") << 0 << 0 << int(DeviceProtocolError);
}

void tst_UsbBackupSession::linkVersionExchange()
{
    QFETCH(int, deviceVersion);
    QFETCH(int, answered);
    QFETCH(int, result);
    Fixture fx;
    // Written on the peer's thread and read by the test, hence atomic. It is shared rather than a
    // plain local because a failed check returns before the Fixture has joined the peer, which may
    // still store into it.
    auto seen = std::make_shared<std::atomic<int>>(0);
    fx.state->addConnection([deviceVersion, seen](ScriptedPeer &peer) {
        if (deviceVersion == 0) {
            // The command comes without its version numbers and the script ends there, so
            // prepare() has to fail on the message itself and not on something later in the
            // handshake.
            peer.io().sendPlist(dl("DLMessageVersionExchange", {}));
            return;
        }
        peer.io().sendPlist(
            dl("DLMessageVersionExchange", {plUint(uint64_t(deviceVersion)), plUint(0)}));
        // Item 0 of a link message is its command, and item 2 of this reply is the version the
        // host settled on. A missing or mistyped item is stored as 0, which matches neither 300
        // nor 400 and so fails the comparison.
        PlistPtr reply = peer.io().recvPlist();
        *seen = int(uintValue(arrayItem(reply.get(), 2)).value_or(0));
        peer.io().sendPlist(dl("DLMessageDeviceReady", {}));
        // The host's Hello is read only to keep the exchange in step; greeting() checks what it
        // says. The response that follows, error code 0 and a protocol version, is what lets
        // prepare() return DeviceOk.
        peer.io().recvPlist();
        peer.io().sendPlist(dl("DLMessageProcessMessage",
                               {plDict({{"MessageName", plString("Response")},
                                        {"ErrorCode", plUint(0)},
                                        {"ProtocolVersion", plist_new_real(2.1)}})}));
    });
    QCOMPARE(fx.session->prepare(), result);
    // Joined before seen is read, so the script has finished with it.
    fx.state->joinPeers();
    QCOMPARE(seen->load(), answered);
}

// Error code 1 is told apart from other refusals because it means the two sides share no version;
// 5 stands in for any other code. The last row shows that a code of 0 is not enough: a response
// that names no protocol version is a protocol error.
void tst_UsbBackupSession::greeting_data()
{
    QTest::addColumn<int>("errorCode");
    QTest::addColumn<bool>("withVersion");
    QTest::addColumn<int>("result");
    QTest::newRow("accepted") << 0 << true << int(DeviceOk);
    QTest::newRow("no common version") << 1 << true << int(DeviceUnsupported);
    QTest::newRow("other refusal") << 5 << true << int(DeviceRefused);
    QTest::newRow("no protocol version") << 0 << false << int(DeviceProtocolError);
}

void tst_UsbBackupSession::greeting()
{
    QFETCH(int, errorCode);
    QFETCH(bool, withVersion);
    QFETCH(int, result);
    Fixture fx;
    fx.state->addConnection([=](ScriptedPeer &peer) {
        peer.io().sendPlist(dl("DLMessageVersionExchange", {plUint(400), plUint(0)}));
        peer.io().recvPlist();
        peer.io().sendPlist(dl("DLMessageDeviceReady", {}));
        // The Hello dictionary is item 1, after the command. It must list exactly two versions,
        // 2.0 and then 2.1; a value that is missing or no real number reads as 0 and fails the
        // check. The mismatch is noted on the peer and the script goes on, so the host still gets
        // its answer.
        PlistPtr hello = peer.io().recvPlist();
        plist_t versions = dictItem(arrayItem(hello.get(), 1), "SupportedProtocolVersions");
        if (arraySize(versions) != 2 || realValue(arrayItem(versions, 0)).value_or(0) != 2.0
            || realValue(arrayItem(versions, 1)).value_or(0) != 2.1)
            peer.fail(QStringLiteral("Hello without the versions 2.0 and 2.1"));
        plist_t dict = plDict(
            {{"MessageName", plString("Response")}, {"ErrorCode", plUint(uint64_t(errorCode))}});
        // libplist makes the dictionary the owner of the added node. It is added before the
        // dictionary is put into the message, and left out entirely for the row without a version.
        if (withVersion)
            plist_dict_set_item(dict, "ProtocolVersion", plist_new_real(2.1));
        peer.io().sendPlist(dl("DLMessageProcessMessage", {dict}));
    });
    QCOMPARE(fx.session->prepare(), result);
    fx.state->joinPeers();
    QCOMPARE(fx.state->peerFailures(), QStringList());
}

// With both passwords empty, changePassword() changes nothing and asks whether encryption is on:
// DeviceOk when it is off, DeviceWrongPassword when it is on, DeviceIoError when the setting
// cannot be read. The three answers come from one session, which is why remembered settings are
// switched off first.
void tst_UsbBackupSession::passwordProbeFollowsTheSetting()
{
    BackupTimeouts timeouts = testTimeouts();
    timeouts.settingFreshMs = 0; // each question reaches the device
    Fixture fx(timeouts);
    fx.state->encrypted = false;
    QCOMPARE(fx.session->changePassword(QString(), QString()), int(DeviceOk));
    fx.state->encrypted = true;
    QCOMPARE(fx.session->changePassword(QString(), QString()), int(DeviceWrongPassword));
    fx.state->encryptionReadable = false;
    QCOMPARE(fx.session->changePassword(QString(), QString()), int(DeviceIoError));
    // A question about the setting never touches the backup service.
    QCOMPARE(fx.state->transportsOpened.load(), 0);
}

// In the first row the setting arrives with the facts read at connect, so the session starts out
// knowing it. In the second it has to ask once.
void tst_UsbBackupSession::settingIsAskedOnceUntilAPasswordChange_data()
{
    QTest::addColumn<bool>("readAtConnect");
    QTest::newRow("read with the device's facts") << true;
    QTest::newRow("asked for") << false;
}

// Every question costs the device a lockdown session, and a backup asks two
// or three in a row; but once a password change was tried, only the device
// knows the answer.
void tst_UsbBackupSession::settingIsAskedOnceUntilAPasswordChange()
{
    QFETCH(bool, readAtConnect);
    Fixture fx;
    // Before the session exists, as a connect reads it.
    fx.state->encrypted = true;
    fx.state->encryptionInFacts = readAtConnect;
    // The Fixture has already built a session over the state as it was before the lines above. A
    // new one is made so that the changed state is there from the start, as it would be for a
    // fresh connection.
    fx.session = std::make_unique<BackupSession>(std::make_unique<ScriptedControl>(fx.state),
                                                 testTimeouts());
    QCOMPARE(fx.session->changePassword(QString(), QString()), int(DeviceWrongPassword));
    // The encrypted device makes this return 1 before any file could be handed over, so a null
    // callback will do. It counts here as one of the three questions about the setting.
    QCOMPARE(fx.session->startBackup(fx.backupDir, nullptr), 1);
    QCOMPARE(fx.session->changePassword(QString(), QString()), int(DeviceWrongPassword));
    // Three questions so far, from the probe, the backup and the second probe. They cost no read
    // when the setting came with the facts and a single one otherwise.
    QCOMPARE(fx.state->encryptionReads.load(), readAtConnect ? 0 : 1);

    auto agent = std::make_shared<FakeBackupAgent>(sampleImage(fx.udid()));
    fx.state->addConnection(agentScript(agent));
    // A change that was tried makes the remembered setting worthless, whichever way it was
    // learned. The two probes below then cost one read between them: 0 + 1 = 1 when it was read at
    // connect, 1 + 1 = 2 when it was asked for.
    QCOMPARE(fx.session->changePassword(QStringLiteral("secret"), QString()), int(DeviceOk));
    fx.state->encrypted = false; // as the device now says
    QCOMPARE(fx.session->changePassword(QString(), QString()), int(DeviceOk));
    QCOMPARE(fx.session->changePassword(QString(), QString()), int(DeviceOk));
    QCOMPARE(fx.state->encryptionReads.load(), readAtConnect ? 1 : 2);
    fx.state->joinPeers();
    QCOMPARE(fx.state->peerFailures(), QStringList());
}

// An empty password stands for one that is not sent: only a new one switches encryption on, only
// an old one switches it off, both change it. Device code 207 becomes DeviceWrongPassword, 208
// DeviceLocked, and 17 stands for a code without a meaning of its own. Each password contains
// "pw", which the log check at the end of the test searches for, so a new row must keep that.
void tst_UsbBackupSession::passwordChangeSendsExactlyTheNeededOptions_data()
{
    QTest::addColumn<QString>("oldPassword");
    QTest::addColumn<QString>("newPassword");
    QTest::addColumn<int>("deviceCode");
    QTest::addColumn<int>("result");
    QTest::newRow("switch on") << QString() << QStringLiteral("new pw") << 0 << int(DeviceOk);
    QTest::newRow("switch off") << QStringLiteral("old pw") << QString() << 0 << int(DeviceOk);
    QTest::newRow("change") << QStringLiteral("old pw") << QStringLiteral("new pw") << 0
                            << int(DeviceOk);
    QTest::newRow("wrong password")
        << QStringLiteral("old pw") << QString() << 207 << int(DeviceWrongPassword);
    QTest::newRow("passcode never entered")
        << QStringLiteral("old pw") << QString() << 208 << int(DeviceLocked);
    QTest::newRow("other failure")
        << QStringLiteral("old pw") << QString() << 17 << int(DeviceRefused);
}

void tst_UsbBackupSession::passwordChangeSendsExactlyTheNeededOptions()
{
    QFETCH(QString, oldPassword);
    QFETCH(QString, newPassword);
    QFETCH(int, deviceCode);
    QFETCH(int, result);
    Fixture fx;
    // Set up before the change starts, so that anything logged during it is seen by the password
    // check at the end.
    LogCapture log;
    auto agent = std::make_shared<FakeBackupAgent>(sampleImage(fx.udid()));
    // Set before the connection is added, since the agent reads it on the peer's thread once it
    // serves.
    agent->passwordErrorCode = uint64_t(deviceCode);
    fx.state->addConnection(agentScript(agent));
    QCOMPARE(fx.session->changePassword(oldPassword, newPassword), result);
    fx.state->joinPeers();
    QCOMPARE(fx.state->peerFailures(), QStringList());
    QCOMPARE(agent->requests().size(), 1);
    PlistPtr request =
        parsePlist(agent->requests().first().constData(), size_t(agent->requests().first().size()));
    QCOMPARE(stringValue(dictItem(request.get(), "MessageName")).value_or(QString()),
             QStringLiteral("ChangePassword"));
    QCOMPARE(stringValue(dictItem(request.get(), "TargetIdentifier")).value_or(QString()),
             fx.udid());
    // An empty password must be absent from the request, not sent as an empty string. The
    // optionals keep the two apart: a missing key reads as no value, which differs from an empty
    // QString.
    QCOMPARE(stringValue(dictItem(request.get(), "OldPassword")),
             oldPassword.isEmpty() ? std::optional<QString>() : oldPassword);
    QCOMPARE(stringValue(dictItem(request.get(), "NewPassword")),
             newPassword.isEmpty() ? std::optional<QString>() : newPassword);
    // Counts the keys so that an extra one is noticed even though its name is not known here.
    // MessageName and TargetIdentifier are the two fixed ones; "switch on" gives 2 + 0 + 1 = 3 and
    // "change" gives 2 + 1 + 1 = 4. The 2u keeps the sum unsigned, like the size it is compared
    // with.
    QCOMPARE(plist_dict_get_size(request.get()),
             2u + !oldPassword.isEmpty() + !newPassword.isEmpty());
    // The password never reaches the log.
    QVERIFY(!log.dump().contains(QLatin1String("pw")));
}

// The device keeps its answer back until the hint is in the log, so the hint has to be written
// while the session waits. One logged only after the answer would never be seen by the script.
void tst_UsbBackupSession::passwordChangeWaitsForThePasscode()
{
    Fixture fx;
    LogWatcher log;
    fx.state->addConnection([&log](ScriptedPeer &peer) {
        if (!deviceHandshake(peer))
            return;
        peer.io().recvPlist();
        // A device with a passcode answers only once the user typed it.
        if (!log.waitFor(QStringLiteral("Waiting for the device to answer")))
            peer.fail(QStringLiteral("no waiting hint in the log"));
        // Sent even when the hint did not come. The change then still ends with a result, and the
        // missing hint shows up in peerFailures() rather than as a timeout on the host.
        sendResult(peer.io(), 0);
    });
    QCOMPARE(fx.session->changePassword(QStringLiteral("secret"), QString()), int(DeviceOk));
    fx.state->joinPeers();
    QCOMPARE(fx.state->peerFailures(), QStringList());
}

// Each row changes one thing about an otherwise equal backup: where the device leaves the files,
// whether prepare() has already made the connection, and whether the manifest's rows sit in its
// write-ahead log, in which case reading Manifest.db alone would miss them.
void tst_UsbBackupSession::wholeBackupIsDeliveredFromTheManifest_data()
{
    QTest::addColumn<bool>("leftInSnapshot");
    QTest::addColumn<bool>("prepared");
    QTest::addColumn<bool>("manifestRowsInWal");
    QTest::newRow("moved to their final place") << false << true << false;
    QTest::newRow("left in Snapshot by the device") << true << true << false;
    QTest::newRow("on a connection of its own") << false << false << false;
    QTest::newRow("manifest rows in its -wal") << false << true << true;
}

void tst_UsbBackupSession::wholeBackupIsDeliveredFromTheManifest()
{
    QFETCH(bool, leftInSnapshot);
    QFETCH(bool, prepared);
    QFETCH(bool, manifestRowsInWal);
    Fixture fx;
    const DeviceImage image = sampleImage(fx.udid());
    auto agent = std::make_shared<FakeBackupAgent>(image);
    agent->leaveFilesInSnapshot = leftInSnapshot;
    agent->manifestRowsInWal = manifestRowsInWal;
    // A log of an earlier backup must not be read into this one's manifest.
    const QString kept = fx.backupDir + QLatin1Char('/') + fx.udid() + QLatin1Char('/');
    QVERIFY(QDir().mkpath(kept));
    // Five bytes from an imaginary earlier run. Left beside the new manifest, SQLite would take
    // the file for that database's own log. The checks on the -wal file further down tell by its
    // presence and size whether these bytes survived.
    QFile stale(kept + QLatin1String("Manifest.db-wal"));
    QVERIFY(stale.open(QIODevice::WriteOnly) && stale.write("stale") == 5);
    stale.close();
    // Only one connection is scripted for every row. When prepare() was called first, the backup
    // therefore has to continue on that connection; otherwise startBackup() makes it and does the
    // handshake itself.
    fx.state->addConnection(agentScript(agent));
    if (prepared)
        QCOMPARE(fx.session->prepare(), int(DeviceOk));
    fixture::RecordingCallback callback;
    callback.writeToDisk = false;
    QCOMPARE(fx.session->startBackup(fx.backupDir, &callback), int(DeviceOk));
    fx.state->joinPeers();
    QCOMPARE(fx.state->peerFailures(), QStringList());
    QCOMPARE(callback.violations(), QStringList());

    // A begin line is the device path, a space and the local path, the latter sorted into a folder
    // named by the first two characters of the file ID: 3d0d7e... goes to
    // <backupDir>/<udid>/3d/3d0d7e.... Both lists are sorted, since databases may be handed over
    // while others are still arriving, and the order is not part of the promise.
    QStringList expectedBegins;
    for (const BackupEntry &e : backupEntries(image))
        expectedBegins << BackupFormat::devicePath(e.domain, e.relativePath) + QLatin1Char(' ')
                + fx.backupDir + QLatin1Char('/') + fx.udid() + QLatin1Char('/') + e.fileId.left(2)
                + QLatin1Char('/') + e.fileId;
    expectedBegins.sort();
    QStringList begins = callback.beginLines();
    begins.sort();
    QCOMPARE(begins, expectedBegins);
    // The image's own paths are the keys here, which checks the path mapping independently of the
    // begin lines, built with BackupFormat. A missing path reads as an empty array, so for the
    // empty AddressBookImages database it is the begin lines that prove delivery.
    for (auto it = image.files.cbegin(); it != image.files.cend(); ++it)
        QCOMPARE(callback.contents().value(it.key()), it.value());
    QCOMPARE(callback.ended().size(), image.files.size());
    QVERIFY(callback.contents().contains(QStringLiteral(
        "/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes/NoteStore.sqlite")));

    // The staging folder is gone; the backup's records are kept beside its files.
    QVERIFY(!QFileInfo::exists(fx.staging()));
    for (const char *name : {"Manifest.db", "Status.plist", "Manifest.plist", "Info.plist"})
        QVERIFY2(QFileInfo(kept + QLatin1String(name)).isFile(), name);
    // The manifest's log is kept with it when the device sent one.
    QCOMPARE(QFileInfo(kept + QLatin1String("Manifest.db-wal")).isFile(), manifestRowsInWal);
    // More than five bytes means this is the log the device sent and not the stale one planted
    // above.
    if (manifestRowsInWal)
        QVERIFY(QFileInfo(kept + QLatin1String("Manifest.db-wal")).size() > 5);
    QCOMPARE(fx.state->locksTaken.load(), 1);
    QCOMPARE(fx.state->locksReleased.load(), 1);
    PlistPtr request =
        parsePlist(agent->requests().first().constData(), size_t(agent->requests().first().size()));
    QCOMPARE(stringValue(dictItem(request.get(), "MessageName")).value_or(QString()),
             QStringLiteral("Backup"));
    // The folder held nothing but a stray log, so there was no earlier backup to build on and a
    // full one has to be asked for.
    QCOMPARE(boolValue(dictItem(dictItem(request.get(), "Options"), "ForceFullBackup")),
             std::optional<bool>(true));
}

// Proves that releasing the sync lock and handing over files overlap, by making each wait for the
// other. The release signals that it has begun and waits for a file; the first file after the
// device's result waits for that signal and then answers it. Were the two done one after the
// other, in either order, the first to run would wait out its ten seconds and sawDelivery would
// stay false.
void tst_UsbBackupSession::syncLockEndsBesideTheFinalPass()
{
    Fixture fx;
    const DeviceImage image = sampleImage(fx.udid());
    auto agent = std::make_shared<FakeBackupAgent>(image);
    fx.state->addConnection(agentScript(agent));
    // The device's result is in once the received files are counted in the
    // log; from then on the final pass hands over the files.
    std::atomic<bool> resultIn {false};
    LogCapture log([&resultIn](const LogCapture::Line &line) {
        if (line.text.startsWith(QLatin1String("Received ")))
            resultIn.store(true);
    });
    // Both semaphores start empty, so each side can pass only after the other has signalled. The
    // waits have limits, which turns a missing overlap into a failed check instead of a deadlock.
    QSemaphore releaseBegun;
    QSemaphore handedOver;
    std::atomic<bool> sawDelivery {false};
    {
        // The hook belongs to the state shared with the session's control and the peers, so it is
        // set under the state's mutex and before the backup starts.
        std::lock_guard<std::mutex> lock(fx.state->mutex);
        fx.state->onLockRelease = [&] {
            releaseBegun.release();
            sawDelivery.store(handedOver.tryAcquire(1, 10 * 1000));
        };
    }
    fixture::RecordingCallback callback;
    callback.writeToDisk = false;
    std::atomic<bool> waited {false};
    // Data also arrives here during the transfer, from databases delivered as they come in. That
    // must not count, so calls are passed over until the result is in, and the exchange lets just
    // one later call take part.
    callback.onData = [&](const fixture::RecordingCallback::File &) {
        if (!resultIn.load() || waited.exchange(true))
            return;
        // The first file of the final pass: the lock is ending meanwhile.
        if (releaseBegun.tryAcquire(1, 10 * 1000))
            handedOver.release();
    };
    QCOMPARE(fx.session->startBackup(fx.backupDir, &callback), int(DeviceOk));
    // Ended before the backup returned, while files were handed over.
    QCOMPARE(fx.state->locksReleased.load(), 1);
    // Shows that the data callback was reached after the result at all. Without it, a backup that
    // delivered everything early would fail below with no hint as to why.
    QVERIFY(waited.load());
    QVERIFY(sawDelivery.load());
    fx.state->joinPeers();
    QCOMPARE(fx.state->peerFailures(), QStringList());
    QCOMPARE(callback.violations(), QStringList());
    QCOMPARE(callback.ended().size(), image.files.size());
}

// The refusal has to come before anything is opened: no connection to the backup service, no sync
// lock, no file begun. The caller gets 1, which lets it ask for the password without having
// disturbed the device.
void tst_UsbBackupSession::encryptedBackupNeedsThePassword()
{
    Fixture fx;
    fx.state->encrypted = true;
    fixture::RecordingCallback callback;
    callback.writeToDisk = false;
    QCOMPARE(fx.session->startBackup(fx.backupDir, &callback), 1);
    QCOMPARE(fx.state->transportsOpened.load(), 0);
    QCOMPARE(fx.state->locksTaken.load(), 0);
    QVERIFY(callback.beginLines().isEmpty());
}

void tst_UsbBackupSession::encryptedBackupIsKeptAsSent_data()
{
    QTest::addColumn<bool>("libraryOnly");
    QTest::newRow("every file") << false;
    // The callback has no use for anything outside the mobile Library: those
    // files, named by the device as real devices do, are left unwritten.
    QTest::newRow("what the callback wants") << true;
}

// Asked for as it is, an encrypted backup is run without any question
// about the password, and its files are kept by file ID as the device sent
// them, with the backup's records beside them; no manifest is read.
void tst_UsbBackupSession::encryptedBackupIsKeptAsSent()
{
    QFETCH(bool, libraryOnly);
    Fixture fx;
    fx.state->encrypted = true;
    DeviceImage image = sampleImage(fx.udid());
    // Two files outside the mobile Library, and the only two the second row drops. The attachment
    // stays, since its device path lies below the Library too, and so does the notes database,
    // which is outside but is written whatever the callback says.
    image.files.insert(QStringLiteral("/var/mobile/Media/DCIM/100APPLE/IMG_0001.JPG"), "photo");
    image.files.insert(QStringLiteral("/var/mobile/Containers/Data/Application/com.x/Documents/a"),
                       "app data");
    auto agent = std::make_shared<FakeBackupAgent>(image);
    fx.state->addConnection(agentScript(agent));
    fixture::RecordingCallback callback;
    const QLatin1String library("/var/mobile/Library/");
    // A true answer means the callback has no use for the path. It is set for one row only; in the
    // other, no answer is given and each file is written.
    if (libraryOnly)
        callback.dropsUnseenAnswer = [&](const QString &path) { return !path.startsWith(library); };
    QCOMPARE(fx.session->startEncryptedBackup(fx.backupDir, &callback), int(DeviceOk));
    fx.state->joinPeers();
    QCOMPARE(fx.state->peerFailures(), QStringList());
    QCOMPARE(callback.violations(), QStringList());

    const QString kept = fx.backupDir + QLatin1Char('/') + fx.udid() + QLatin1Char('/');
    QStringList expectedBegins;
    int dropped = 0;
    for (const BackupEntry &e : backupEntries(image)) {
        const QString local = kept + BackupFormat::storagePath(e.fileId);
        const QString devicePath = BackupFormat::devicePath(e.domain, e.relativePath);
        // The category databases are written whatever the callback says.
        const bool database = e.relativePath.startsWith(QLatin1String("NoteStore.sqlite"));
        if (libraryOnly && !devicePath.startsWith(library) && !database) {
            QVERIFY2(!QFileInfo::exists(local), qPrintable(devicePath));
            ++dropped;
            continue;
        }
        // The device path of a file kept as sent is not told to the callback, so the line begins
        // with the separating space: an empty path, then the local one.
        expectedBegins << QLatin1Char(' ') + local;
        // The agent was not told to encrypt its files here, so what it sent, and what must lie on
        // disk byte for byte, is the image's plain content.
        QCOMPARE(fixture::readAll(local), image.files.value(devicePath));
    }
    // Guards the loop above against proving nothing: the row that wants only the Library must
    // really have dropped something, and the other row nothing.
    QCOMPARE(dropped > 0, libraryOnly);
    expectedBegins.sort();
    QStringList begins = callback.beginLines();
    begins.sort();
    QCOMPARE(begins, expectedBegins);
    for (const char *name : {"Manifest.db", "Status.plist", "Manifest.plist", "Info.plist"})
        QVERIFY2(QFileInfo(kept + QLatin1String(name)).isFile(), name);
    QVERIFY(!QFileInfo::exists(fx.staging()));
    // Nothing asked the device to change its encryption.
    for (const QByteArray &request : agent->requests()) {
        PlistPtr message = parsePlist(request.constData(), size_t(request.size()));
        QVERIFY(stringValue(dictItem(message.get(), "MessageName")).value_or(QString())
                != QLatin1String("ChangePassword"));
    }
}

// An encrypted backup taken as it is builds on the earlier one: what the
// device left in place and what it sent are delivered, what it removed is
// not, and nothing else the folder holds counts (names that are no file ID
// in their bucket, links, which are never followed).
void tst_UsbBackupSession::encryptedIncrementalDeliversWhatTheFolderHolds()
{
    Fixture fx;
    fx.state->encrypted = true;
    DeviceImage image = sampleImage(fx.udid());
    const QString photo = QStringLiteral("/var/mobile/Media/DCIM/100APPLE/IMG_0001.JPG");
    image.files.insert(photo, "photo");
    auto agent = std::make_shared<FakeBackupAgent>(image);
    agent->encryptBackups(QStringLiteral("pw"));
    fx.state->addConnection(agentScript(agent));
    {
        // In a block of its own, so that the recording of the full backup does not mix with that
        // of the incremental one checked below.
        fixture::RecordingCallback callback;
        QCOMPARE(fx.session->startEncryptedBackup(fx.backupDir, &callback), int(DeviceOk));
        QVERIFY(!fx.session->lastWasIncremental());
    }
    const QString kept = fx.backupDir + QLatin1Char('/') + fx.udid() + QLatin1Char('/');
    // The mark of a completed backup lies beside the folder, not in it. The next run builds on the
    // folder only with this seal, as stopRightAfterThePutBack shows.
    QVERIFY(QFileInfo::exists(fx.backupDir + QStringLiteral("/.userdb-sealed-") + fx.udid()));

    // What another program may have left in the folder, beside the records.
    const QString outside = fx.dir.filePath(QStringLiteral("outside"));
    // Two characters and 38 more make the 40 of a real file ID, so the name alone cannot give
    // these files away. What must keep them out is that they are reached through links: idA is
    // itself one, and idE lies behind a linked bucket.
    const QString idA = QStringLiteral("aa") + QString(38, QLatin1Char('1'));
    const QString idE = QStringLiteral("ef") + QString(38, QLatin1Char('2'));
    QVERIFY(QDir().mkpath(outside + QStringLiteral("/ef")));
    QVERIFY(fixture::writeFile(outside + QStringLiteral("/secret"), "secret"));
    QVERIFY(fixture::writeFile(outside + QStringLiteral("/ef/") + idE, "secret"));
    QVERIFY(QDir().mkpath(kept + QStringLiteral("aa")));
    // Where the system makes links at all.
    QFile::link(outside + QStringLiteral("/secret"), kept + QStringLiteral("aa/") + idA);
    QFile::link(outside + QStringLiteral("/ef"), kept + QStringLiteral("ef"));
    QVERIFY(QDir().mkpath(kept + QStringLiteral("ab")));
    QVERIFY(fixture::writeFile(kept + QStringLiteral("ab/notes.txt"), "not a file ID"));
    // A well-formed file ID in the wrong places. It belongs in the folder "ab"; here it lies in
    // "abc" and directly in the backup folder, and neither copy may be delivered.
    const QString idB = QStringLiteral("ab") + QString(38, QLatin1Char('3'));
    QVERIFY(QDir().mkpath(kept + QStringLiteral("abc")));
    QVERIFY(fixture::writeFile(kept + QStringLiteral("abc/") + idB, "not in its bucket"));
    QVERIFY(fixture::writeFile(kept + idB, "not in a bucket"));

    // The device changed: one file edited, one gone.
    image.files.insert(QStringLiteral("/var/mobile/Library/AddressBook/AddressBook.sqlitedb"),
                       "ab, edited");
    image.files.remove(photo);
    // The earlier backup has returned by now, so the agent can be given the changed image; its
    // next connection compares against what the host kept.
    agent->setImage(image);
    fx.state->addConnection(agentScript(agent));
    fixture::RecordingCallback callback;
    LogWatcher log;
    QCOMPARE(fx.session->startEncryptedBackup(fx.backupDir, &callback), int(DeviceOk));
    fx.state->joinPeers();
    QCOMPARE(fx.state->peerFailures(), QStringList());
    QVERIFY(fx.session->lastWasIncremental());
    QVERIFY(agent->lastWasIncremental());
    // Only the edited address book is sent. The other four files are in place from the first
    // backup and must be delivered all the same.
    QCOMPARE(agent->lastUploaded(), 1);
    QCOMPARE(callback.violations(), QStringList());
    QStringList expected;
    for (const BackupEntry &e : backupEntries(image))
        expected << QLatin1Char(' ') + kept + BackupFormat::storagePath(e.fileId);
    expected.sort();
    QStringList begins = callback.beginLines();
    begins.sort();
    QCOMPARE(begins, expected);
    // The five files of the sample image: the photo made it six in the first backup and was then
    // removed. One of the five, the edited address book, was sent this time.
    QVERIFY(log.dump().contains(QLatin1String("Kept 5 files of the encrypted backup as the device "
                                              "stores them, 1 of them sent in this backup")));
    QVERIFY(!QFileInfo::exists(
        kept + BackupFormat::storagePath(BackupFileName::forDevicePath(photo).fileId)));
    // The targets of the links still hold their content, so nothing was written or removed through
    // them.
    QCOMPARE(fixture::readAll(outside + QStringLiteral("/secret")), QByteArray("secret"));
    QCOMPARE(fixture::readAll(outside + QStringLiteral("/ef/") + idE), QByteArray("secret"));
}

namespace {

// Every file below folder (links too), by path relative to it, sorted.
QStringList filesBelow(const QString &folder)
{
    QStringList files;
    const QDir root(folder);
    // Hidden and System are part of the filter so that dot files and dangling links are listed as
    // well. Folders are not listed, so an empty one left behind goes unnoticed, and linked folders
    // are not entered. Sorting makes the lists comparable.
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files << root.relativeFilePath(it.next());
    files.sort();
    return files;
}

} // namespace

// The columns say whether the backup is taken encrypted, whether the callback turns one file down,
// and where the device leaves the edited file. No row combines the first two, and the expectations
// in the test are written with that in mind.
void tst_UsbBackupSession::incrementalBackupIsPutBackWhole_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<bool>("wantedOnly");
    QTest::addColumn<bool>("leftInSnapshot");
    QTest::newRow("plain") << false << false << false;
    QTest::newRow("plain, the edit left in Snapshot by the device") << false << false << true;
    QTest::newRow("plain, keeping the wanted files only") << false << true << false;
    QTest::newRow("encrypted, kept as stored") << true << false << false;
}

// A backup that builds on the earlier one, for a callback that takes placed
// files: each file is handed over in its place in the backup folder, and
// the folder then holds the records and those files alone, whatever else
// the earlier one held; the next backup builds on it.
void tst_UsbBackupSession::incrementalBackupIsPutBackWhole()
{
    QFETCH(bool, encrypted);
    QFETCH(bool, wantedOnly);
    QFETCH(bool, leftInSnapshot);
    Fixture fx;
    fx.state->encrypted = encrypted;
    DeviceImage image = sampleImage(fx.udid());
    const QString photo = QStringLiteral("/var/mobile/Media/DCIM/100APPLE/IMG_0001.JPG");
    const QString clip = QStringLiteral("/var/mobile/Media/DCIM/100APPLE/IMG_0002.MOV");
    const QString book = QStringLiteral("/var/mobile/Library/AddressBook/AddressBook.sqlitedb");
    image.files.insert(photo, "photo");
    image.files.insert(clip, "clip");
    auto agent = std::make_shared<FakeBackupAgent>(image);
    if (encrypted)
        agent->encryptBackups(QStringLiteral("pw"));
    // Every call scripts one more connection, so it must be made exactly once per backup. The
    // callback is prepared here too, which keeps the first backup and the later ones under the
    // same conditions: it takes placed files and, in the row for wanted files, turns down the
    // photo alone.
    const auto backup = [&](fixture::RecordingCallback *callback) {
        fx.state->addConnection(agentScript(agent));
        callback->takesPlaced = true;
        if (wantedOnly)
            callback->dropsUnseenAnswer = [photo](const QString &path) { return path == photo; };
        return encrypted ? fx.session->startEncryptedBackup(fx.backupDir, callback)
                         : fx.session->startBackup(fx.backupDir, callback);
    };
    {
        fixture::RecordingCallback first;
        QCOMPARE(backup(&first), int(DeviceOk));
        QVERIFY(!fx.session->lastWasIncremental());
    }
    const QString kept = fx.backupDir + QLatin1Char('/') + fx.udid() + QLatin1Char('/');
    const QString outside = fx.dir.filePath(QStringLiteral("outside"));
    QVERIFY(fixture::writeFile(outside + QStringLiteral("/secret"), "secret"));
    // What the earlier folder may hold beside the backup.
    const QString unlisted = QStringLiteral("aa") + QString(38, QLatin1Char('1'));
    QVERIFY(fixture::writeFile(kept + QStringLiteral("aa/") + unlisted, "unlisted"));
    QVERIFY(fixture::writeFile(kept + QStringLiteral("ab/notes.txt"), "not a file ID"));
    QVERIFY(fixture::writeFile(kept + QStringLiteral("leftover.txt"), "left over"));
    const QString snapshotted = QStringLiteral("cd") + QString(38, QLatin1Char('2'));
    QVERIFY(fixture::writeFile(kept + QStringLiteral("Snapshot/cd/") + snapshotted, "snapshot"));
    // Where the system makes links at all.
    QFile::link(outside + QStringLiteral("/secret"),
                kept + QStringLiteral("ab/ab") + QString(38, QLatin1Char('3')));
    QFile::link(outside, kept + QStringLiteral("ef"));

    // The device changed: one file edited, one gone.
    image.files.insert(book, "ab, edited");
    image.files.remove(clip);
    agent->setImage(image);
    agent->leaveFilesInSnapshot = leftInSnapshot;
    const QString bookPlace =
        kept + BackupFormat::storagePath(BackupFileName::forDevicePath(book).fileId);
    // Read before the next run replaces it. Encrypted rows cannot compare the stored file with the
    // image's content, but they can see that it changed.
    const QByteArray earlierBook = fixture::readAll(bookPlace);
    // With the clip removed, six files remain of the seven first backed up. Together with the four
    // records that makes 10 files in the folder for a plain backup, 9 when the photo is turned
    // down, and 11 for an encrypted one, which keeps the unlisted file as well.
    QStringList expectedBegins;
    QStringList expectedFiles;
    for (const BackupEntry &e : backupEntries(image)) {
        const QString path = BackupFormat::devicePath(e.domain, e.relativePath);
        if (wantedOnly && path == photo)
            continue;
        expectedBegins << (encrypted ? QString() : path) + QLatin1Char(' ') + kept
                + BackupFormat::storagePath(e.fileId);
        expectedFiles << BackupFormat::storagePath(e.fileId);
    }
    // Without a manifest to read, a file by a file ID is taken for one the
    // device kept.
    if (encrypted) {
        expectedBegins << QLatin1Char(' ') + kept + BackupFormat::storagePath(unlisted);
        expectedFiles << BackupFormat::storagePath(unlisted);
    }
    expectedBegins.sort();
    for (const char *record : {"Info.plist", "Manifest.db", "Manifest.plist", "Status.plist"})
        expectedFiles << QLatin1String(record);
    expectedFiles.sort();
    // The second run is the real test of the put-back folder. The device sends the edit in the
    // first run and nothing in the second, yet both must hand over the same files and leave the
    // same folder, so the first run's outcome has to be a complete base in itself.
    for (int run = 0; run < 2; ++run) {
        fixture::RecordingCallback callback;
        QCOMPARE(backup(&callback), int(DeviceOk));
        // Both sides are asked: the session must believe it built on the earlier backup, and the
        // agent must have been asked for one that does.
        QVERIFY(fx.session->lastWasIncremental());
        QVERIFY(agent->lastWasIncremental());
        // The edited file, then nothing.
        QCOMPARE(agent->lastUploaded(), run == 0 ? 1 : 0);
        QCOMPARE(callback.violations(), QStringList());
        QStringList begins = callback.beginLines();
        begins.sort();
        QCOMPARE(begins, expectedBegins);
        // An encrypted backup names no device paths to the callback, so there is nothing to look
        // its contents up by.
        if (!encrypted) {
            for (auto it = image.files.cbegin(); it != image.files.cend(); ++it) {
                if (!(wantedOnly && it.key() == photo))
                    QCOMPARE(callback.contents().value(it.key()), it.value());
            }
        }
        // An exact comparison, not a search: the leftovers, the Snapshot folder's file and the
        // links planted above fail it as surely as a missing file would.
        QCOMPARE(filesBelow(kept), expectedFiles);
        // The device's copy of the edited file, wherever it left it.
        QVERIFY(fixture::readAll(bookPlace) != earlierBook);
        QVERIFY(!QFileInfo::exists(fx.staging()));
        QVERIFY(QFileInfo::exists(fx.backupDir + QStringLiteral("/.userdb-sealed-") + fx.udid()));
        QCOMPARE(fixture::readAll(outside + QStringLiteral("/secret")), QByteArray("secret"));
    }
    fx.state->joinPeers();
    QCOMPARE(fx.state->peerFailures(), QStringList());
}

void tst_UsbBackupSession::stopRightAfterThePutBack_data()
{
    QTest::addColumn<bool>("cancel"); // otherwise the process is taken to be killed there
    QTest::newRow("killed there") << false;
    QTest::newRow("cancelled there") << true;
}

// The earlier backup is back in its place before the first file is handed
// over, and from then on until the end its folder reads as no backup to
// build on: a run killed or cancelled there makes the next one a full one.
void tst_UsbBackupSession::stopRightAfterThePutBack()
{
    QFETCH(bool, cancel);
    Fixture fx;
    const DeviceImage image = sampleImage(fx.udid());
    auto agent = std::make_shared<FakeBackupAgent>(image);
    const QString kept = fx.backupDir + QLatin1Char('/') + fx.udid();
    {
        // A complete, sealed backup to build on. The run under test then has nothing to receive,
        // so no file is handed over before the device is done.
        fx.state->addConnection(agentScript(agent));
        fixture::RecordingCallback first;
        first.takesPlaced = true;
        QCOMPARE(fx.session->startBackup(fx.backupDir, &first), int(DeviceOk));
    }
    bool stopped = false;
    bool backInPlace = false;
    bool usable = true;
    QString why;
    fixture::RecordingCallback callback;
    callback.takesPlaced = true;
    // Nothing changed: every file is handed over once the device is done.
    callback.onPlaced = [&](const fixture::RecordingCallback::File &) {
        if (std::exchange(stopped, true))
            return;
        // Both halves matter: the manifest is in the kept folder again, and the earlier backup's
        // folder is no longer in staging. Otherwise a stop at this point could leave the backup
        // split between the two.
        backInPlace = QFileInfo(kept + QStringLiteral("/Manifest.db")).isFile()
            && !QFileInfo::exists(fx.staging() + QLatin1Char('/') + fx.udid());
        // What a kill leaves here is what the next run checks.
        usable = EarlierBackup(kept, fx.udid()).isUsable(false, {}, &why);
        if (cancel)
            fx.session->cancel();
    };
    fx.state->addConnection(agentScript(agent));
    QCOMPARE(fx.session->startBackup(fx.backupDir, &callback),
             int(cancel ? DeviceCanceled : DeviceOk));
    QVERIFY(fx.session->lastWasIncremental() || cancel);
    QVERIFY(agent->lastWasIncremental());
    // If no file had been handed over, the three recorded values would still be the ones they were
    // given at the start, so this is checked before them.
    QVERIFY(stopped);
    QVERIFY(backInPlace);
    QVERIFY(!usable);
    // The reason is compared as well, because a folder can be unusable on other grounds. Here it
    // must be the missing seal and nothing else.
    QVERIFY2(why.contains(QLatin1String("not sealed as complete")), qPrintable(why));
    if (cancel) {
        // Nothing of that backup is left to pass for one.
        QVERIFY(!QFileInfo::exists(kept));
        QVERIFY(!QFileInfo::exists(fx.staging()));
        // Cancelling a session is final: later backups on it fail at once. The next backup needs a
        // new session on the same state.
        fx.session = std::make_unique<BackupSession>(std::make_unique<ScriptedControl>(fx.state),
                                                     testTimeouts());
    }
    fx.state->addConnection(agentScript(agent));
    fixture::RecordingCallback next;
    next.takesPlaced = true;
    QCOMPARE(fx.session->startBackup(fx.backupDir, &next), int(DeviceOk));
    // The run that went on to its end sealed the folder again, so the next one builds on it and
    // receives nothing. After the cancel there is no folder left, and all five files are sent
    // anew. Either way all five are delivered.
    QCOMPARE(fx.session->lastWasIncremental(), !cancel);
    QCOMPARE(agent->lastUploaded(), cancel ? image.files.size() : 0);
    QCOMPARE(next.ended().size(), image.files.size());
    QCOMPARE(next.violations(), QStringList());
    fx.state->joinPeers();
    QCOMPARE(fx.state->peerFailures(), QStringList());
}

// Positive values go through the fake agent, which sends its files and then reports the code; 105
// and 208 have results of their own, and 104 is a plain refusal. The negative ones are played by a
// short script that breaks off before any file was sent.
void tst_UsbBackupSession::deviceFailureDeliversNothing_data()
{
    QTest::addColumn<int>(
        "how"); // > 0: the device's error code; -1: disconnect; -2: the link drops
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("logged");
    QTest::newRow("105 disk space") << 105 << int(DeviceDiskFull) << QStringLiteral("error 105");
    QTest::newRow("208 device locked")
        << 208 << int(DeviceLocked) << QStringLiteral("enter the passcode on the device");
    QTest::newRow("104 upload errors") << 104 << int(DeviceRefused) << QStringLiteral("error 104");
    QTest::newRow("disconnect before a result")
        << -1 << int(DeviceIoError) << QStringLiteral("before it reported a result");
    QTest::newRow("link drops") << -2 << int(DeviceIoError) << QStringLiteral("closed");
}

void tst_UsbBackupSession::deviceFailureDeliversNothing()
{
    QFETCH(int, how);
    QFETCH(int, result);
    QFETCH(QString, logged);
    Fixture fx;
    LogCapture log;
    auto agent = std::make_shared<FakeBackupAgent>(sampleImage(fx.udid()));
    if (how > 0) {
        agent->finalErrorCode = uint64_t(how);
        // Carries the code in its text as well, for 105 "failed (MBErrorDomain/105)".
        agent->finalDescription = "failed (MBErrorDomain/" + QByteArray::number(how) + ")";
        fx.state->addConnection(agentScript(agent));
    } else {
        fx.state->addConnection([how](ScriptedPeer &peer) {
            if (!deviceHandshake(peer))
                return;
            peer.io().recvPlist();
            peer.io().sendPlist(dl("DLMessageCreateDirectory", {plString("x")}));
            int64_t code;
            // Waits for the host's answer to the folder request before breaking off. The host is
            // then back to waiting for the next message, so the failure meets it there and not
            // halfway through a reply.
            readStatus(peer.io(), &code);
            if (how == -1)
                peer.io().sendPlist(
                    dl("DLMessageDisconnect", {plString("___EmptyParameterString___")}));
            peer.io().close();
        });
    }
    fixture::RecordingCallback callback;
    callback.writeToDisk = false;
    QCOMPARE(fx.session->startBackup(fx.backupDir, &callback), result);
    QVERIFY2(log.dump().contains(logged), qPrintable(log.dump()));
    // Only the category databases, delivered as they arrived, reached the
    // callback; the rest waits for a success that never came.
    QStringList begun = callback.devicePaths();
    begun.sort();
    // Written in sorted order, to match the sorted list it is compared with. The attachment is
    // missing on purpose, as it is no database and has to wait for a success.
    const QStringList databases = {
        "/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes/NoteStore.sqlite",
        "/var/mobile/Library/AddressBook/AddressBook.sqlitedb",
        "/var/mobile/Library/AddressBook/AddressBookImages.sqlitedb",
        "/var/mobile/Library/SMS/sms.db"};
    QCOMPARE(begun, how > 0 ? databases : QStringList());
    QVERIFY(!QFileInfo::exists(fx.staging()));
    // A failed first backup leaves no folder at all, so nothing can later be taken for an earlier
    // backup.
    QVERIFY(!QFileInfo::exists(fx.backupDir + QLatin1Char('/') + fx.udid()));
    // Compared with each other and not with a fixed number: what counts is that no failure leaves
    // a lock behind.
    QCOMPARE(fx.state->locksReleased.load(), fx.state->locksTaken.load());
}

// The messages are put together object by object, since a property list library would not produce
// most of them. document() takes the objects with the root first, and the numbers in array() and
// dict() point into that list: in array({1, 2}) the root holds the second and third objects.
void tst_UsbBackupSession::hostileMessages_data()
{
    QTest::addColumn<QByteArray>("message"); // the frame's body, sent during a backup
    // Whether the host answers it (and the device then disconnects) or
    // ends the backup at once as a protocol error.
    QTest::addColumn<bool>("answered");
    QTest::addColumn<QString>("logged");

    using namespace bplist;
    const QByteArray download = ascii("DLMessageDownloadFiles");
    const QString notAList = QStringLiteral("not a property list");
    const QString noCommand = QStringLiteral("without a link command");
    // The length is given because the literal holds zero bytes and would otherwise end at the
    // first one. Read as text it is "DL", U+0000 and "X", which a reader working with C strings
    // would cut to "DL".
    const QByteArray nul("\0D\0L\0\0\0X", 8);
    QTest::newRow("command with U+0000") << document({array({1}), utf16(nul)}) << false << notAList;
    QTest::newRow("path with U+0000 in a download request") << document(
        {array({1, 2, 3}), download, array({4}), dict({}), utf16(QByteArray("\0a\0\0", 4))})
                                                            << false << notAList;
    QTest::newRow("key with U+0000 in a result")
        << document({array({1, 2}), ascii("DLMessageProcessMessage"), dict({{3, 4}}),
                     utf16(QByteArray("\0E\0\0", 4)), integer(0)})
        << false << notAList;
    QTest::newRow("command of the wrong type")
        << document({array({1}), integer(5)}) << false << noCommand;
    QTest::newRow("no array") << document({dict({})}) << false << noCommand;
    QTest::newRow("empty array") << document({array({})}) << false << noCommand;
    QTest::newRow("not a property list")
        << QByteArray("bplist00 and then nothing") << false << notAList;

    // The progress a download request carries is read, or left alone.
    auto withProgress = [&](const QByteArray &progress) {
        // A complete download request for no files, whose item after the command, the paths and
        // the options is the progress. Only that value differs between the rows, so whatever goes
        // wrong is due to it.
        return document({array({1, 2, 3, 4}), download, array({}), dict({}), progress});
    };
    QTest::newRow("progress 50") << withProgress(real(50.0)) << true << "Backup at 50%";
    QTest::newRow("NaN progress") << withProgress(real(std::nan(""))) << true << QString();
    QTest::newRow("infinite progress")
        << withProgress(real(std::numeric_limits<double>::infinity())) << true << QString();
    QTest::newRow("negative infinite progress")
        << withProgress(real(-std::numeric_limits<double>::infinity())) << true << QString();
    QTest::newRow("progress past any int") << withProgress(real(1e300)) << true << QString();
    QTest::newRow("largest integer progress")
        << withProgress(QByteArray("\x13\xff\xff\xff\xff\xff\xff\xff\xff", 9)) << true << QString();
    QTest::newRow("progress as text") << withProgress(ascii("50")) << true << QString();
    // A number stands where the list of paths should be. The request is still answered, as one
    // that asks for no files.
    QTest::newRow("paths of the wrong type")
        << document({array({1, 2, 3, 4}), download, real(std::nan("")), dict({}), integer(7)})
        << true << QString();
}

// Whatever a device sends is read totally: a message that is not well
// formed ends the backup as a protocol error with a log line, and odd values
// in a well-formed one (a NaN progress, a wrong type) are passed over.
void tst_UsbBackupSession::hostileMessages()
{
    QFETCH(QByteArray, message);
    QFETCH(bool, answered);
    QFETCH(QString, logged);
    Fixture fx;
    LogCapture log;
    fx.state->addConnection([message, answered](ScriptedPeer &peer) {
        if (!deviceHandshake(peer))
            return;
        peer.io().recvPlist();
        // Sent as a raw frame, because these bodies must reach the host exactly as they were
        // written down, malformed parts included.
        if (!peer.io().sendFrame(message))
            return peer.fail(QStringLiteral("could not send the message"));
        if (!answered)
            return;
        QByteArray end;
        int64_t code = -1;
        // Four zero bytes end the list of files, which is empty here, and a status with code 0
        // follows. Getting both proves that the host took the request as well formed and stayed in
        // step with the device.
        if (!peer.io().recvExact(&end, 4) || end != QByteArray(4, '\0')
            || !readStatus(peer.io(), &code) || code != 0)
            return peer.fail(QStringLiteral("the download request got no proper answer"));
        peer.io().sendPlist(dl("DLMessageDisconnect", {plString("___EmptyParameterString___")}));
    });
    fixture::RecordingCallback callback;
    callback.writeToDisk = false;
    // An answered message does no harm, so the backup ends only because the device then
    // disconnects without a result, an I/O error. The other messages end it themselves, as a
    // protocol error.
    QCOMPARE(fx.session->startBackup(fx.backupDir, &callback),
             answered ? int(DeviceIoError) : int(DeviceProtocolError));
    const QString dump = log.dump();
    if (answered) {
        QVERIFY2(dump.contains(QStringLiteral("before it reported a result")), qPrintable(dump));
        // Among the answered rows only the progress of 50 has a log text. For the rest no progress
        // line may appear at all, which shows that NaN, infinities and values past an int were
        // dropped and not converted.
        QCOMPARE(dump.contains(QStringLiteral("Backup at ")), !logged.isEmpty());
    }
    if (!logged.isEmpty())
        QVERIFY2(dump.contains(logged), qPrintable(dump));
    QVERIFY(callback.beginLines().isEmpty());
    QCOMPARE(fx.state->locksReleased.load(), fx.state->locksTaken.load());
}

// Refusing single files does not fail the backup. All five are begun; the messages database is
// answered with 1 and the two address book databases with 2, so only the attachment and the notes
// database get data and an end, which makes two.
void tst_UsbBackupSession::callbackRefusalsGetNoDataAndNoEnd()
{
    Fixture fx;
    const DeviceImage image = sampleImage(fx.udid());
    fx.state->addConnection(agentScript(std::make_shared<FakeBackupAgent>(image)));
    fixture::RecordingCallback callback;
    callback.writeToDisk = false;
    callback.beginAnswer = [](const QString &path) {
        if (path.endsWith(QLatin1String("sms.db")))
            return 1; // cannot open the local file
        return path.contains(QLatin1String("AddressBook")) ? 2 : 0; // skipped
    };
    QCOMPARE(fx.session->startBackup(fx.backupDir, &callback), int(DeviceOk));
    QCOMPARE(callback.violations(), QStringList());
    QCOMPARE(callback.beginLines().size(), image.files.size());
    QCOMPARE(callback.ended().size(), 2);
    QVERIFY(!callback.contents().contains(QStringLiteral("/var/mobile/Library/SMS/sms.db")));
    QVERIFY(!QFileInfo::exists(fx.staging()));
}

void tst_UsbBackupSession::hostileManifestEntriesAreNotDelivered()
{
    Fixture fx;
    LogCapture log;
    const QByteArray u = fx.udid().toUtf8();
    // Manifest rows that would put a device path outside its root, or a
    // file ID that is no file ID; beside one good row.
    QList<BackupEntry> rows;
    // The content names the path it was made for, so a file delivered under a wrong name could be
    // told by what is in it.
    auto row = [&rows](const QString &domain, const QString &rel, const QString &id) {
        rows.append({domain, rel, id, QByteArray("content of ") + rel.toUtf8()});
    };
    row(QStringLiteral("HomeDomain"), QStringLiteral("Library/SMS/sms.db"),
        fixture::fileId(QStringLiteral("HomeDomain"), QStringLiteral("Library/SMS/sms.db")));
    // The bad paths come with file IDs of a proper 40 characters, so only the check on the name
    // can turn them down. The last row is the opposite: a harmless path with an ID that climbs out
    // of the folder.
    row(QStringLiteral("HomeDomain"), QStringLiteral("Library/SMS/../../../../etc/x"),
        QString(40, QLatin1Char('a')));
    row(QStringLiteral("HomeDomain"), QStringLiteral("/etc/passwd"), QString(40, QLatin1Char('b')));
    row(QStringLiteral("HomeDomain"), QStringLiteral("Library\\..\\x"),
        QString(40, QLatin1Char('c')));
    row(QStringLiteral("AppDomain-../../x"), QStringLiteral("Library/y"),
        QString(40, QLatin1Char('d')));
    row(QStringLiteral("HomeDomain"), QStringLiteral("Library/z"),
        QStringLiteral("../../../outside"));
    const QByteArray manifest = manifestDatabase(rows);
    fx.state->addConnection([u, rows, manifest](ScriptedPeer &peer) {
        if (!deviceHandshake(peer))
            return;
        peer.io().recvPlist();
        QList<UploadItem> items;
        for (const BackupEntry &e : rows) {
            // The climbing ID has 16 characters and is left out of the upload, so it occurs in the
            // manifest alone. The other five are sent, which means their files really exist on the
            // host and are held back only because of their names.
            if (e.fileId.size() == 40)
                items.append({"/x",
                              u + '/' + e.fileId.left(2).toLatin1() + '/' + e.fileId.toLatin1(),
                              e.content, false});
        }
        items.append({"/m", u + "/Manifest.db", manifest, false});
        items.append(finishedStatus(u));
        peer.io().sendPlist(
            dl("DLMessageUploadFiles", {plist_new_dict(), plist_new_real(50), plUint(0)}));
        peer.io().sendRaw(uploadStream(items));
        int64_t code;
        readStatus(peer.io(), &code);
        sendResult(peer.io(), 0);
    });
    fixture::RecordingCallback callback;
    callback.writeToDisk = false;
    QCOMPARE(fx.session->startBackup(fx.backupDir, &callback), int(DeviceOk));
    // The five bad rows are passed over one by one; they neither fail the backup nor keep the good
    // row from being delivered.
    QCOMPARE(callback.beginLines().size(), 1);
    QVERIFY(callback.beginLines().first().startsWith(
        QStringLiteral("/var/mobile/Library/SMS/sms.db ")));
    QVERIFY2(log.dump().contains(QLatin1String("malformed name")), qPrintable(log.dump()));
    // Where the climbing ID would lead from the staging folder: three steps up from
    // backup/<staging>/<udid> is the temporary folder itself.
    QVERIFY(!QFileInfo::exists(fx.dir.filePath(QStringLiteral("outside"))));
}

// The device reports success and sends a finished status, so the manifest is the only thing wrong.
// Without it the host cannot tell which file is which, and it must fail with nothing delivered and
// nothing kept, whatever the device said.
void tst_UsbBackupSession::unreadableManifestFailsTheBackup()
{
    Fixture fx;
    const QByteArray u = fx.udid().toUtf8();
    fx.state->addConnection([u](ScriptedPeer &peer) {
        if (!deviceHandshake(peer))
            return;
        peer.io().recvPlist();
        // What an encrypted backup's manifest looks like: not SQLite.
        peer.io().sendPlist(
            dl("DLMessageUploadFiles", {plist_new_dict(), plist_new_real(50), plUint(0)}));
        peer.io().sendRaw(uploadStream(
            {{"/m", u + "/Manifest.db", QByteArray(8192, '\x5a'), false}, finishedStatus(u)}));
        int64_t code;
        readStatus(peer.io(), &code);
        sendResult(peer.io(), 0);
    });
    fixture::RecordingCallback callback;
    callback.writeToDisk = false;
    QCOMPARE(fx.session->startBackup(fx.backupDir, &callback), int(DeviceProtocolError));
    QVERIFY(callback.beginLines().isEmpty());
    QVERIFY(!QFileInfo::exists(fx.backupDir + QLatin1Char('/') + fx.udid()));
    QVERIFY(!QFileInfo::exists(fx.staging()));
}

void tst_UsbBackupSession::cancelWhileWaitingForTheDevice_data()
{
    QTest::addColumn<bool>("onDevice");
    QTest::newRow("host cancels") << false;
    QTest::newRow("user cancels on the device") << true;
}

// The backup runs on a thread of its own because it blocks until it is cancelled. The host has
// sent its request and the device says nothing more, so the cancel must wake a wait on the
// connection and not merely be noticed between two messages.
void tst_UsbBackupSession::cancelWhileWaitingForTheDevice()
{
    QFETCH(bool, onDevice);
    Fixture fx;
    LogCapture log;
    auto requested = std::make_shared<std::atomic<bool>>(false);
    fx.state->addConnection([requested](ScriptedPeer &peer) {
        if (!deviceHandshake(peer))
            return;
        peer.io().recvPlist();
        *requested = true;
        // Silent from here on, like a device preparing a large backup.
        peer.io().atEnd(20000);
    });
    fixture::RecordingCallback callback;
    callback.writeToDisk = false;
    int result = 0;
    std::atomic<bool> done {false};
    std::thread host([&] {
        result = fx.session->startBackup(fx.backupDir, &callback);
        done = true;
    });
    // Cancelling before the request has reached the device would test an earlier stage, so the
    // test waits for the script's word first.
    QTRY_VERIFY_WITH_TIMEOUT(requested->load(), 10000);
    if (onDevice)
        fx.state->cancelOnDevice();
    else
        fx.session->cancel();
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 10000);
    // result is a plain int written by the thread; joining before it is read makes that sound.
    host.join();
    QCOMPARE(result, int(DeviceCanceled));
    // The lock had been taken when the cancel came, and it must be given back on this way out too.
    QCOMPARE(fx.state->locksTaken.load(), 1);
    QCOMPARE(fx.state->locksReleased.load(), 1);
    QVERIFY(!QFileInfo::exists(fx.staging()));
    QVERIFY(callback.beginLines().isEmpty());
    if (onDevice)
        QVERIFY(log.dump().contains(QLatin1String("cancelled on the device")));
    // Every later backup on this session fails at once.
    QCOMPARE(fx.session->startBackup(fx.backupDir, &callback), int(DeviceCanceled));
}

void tst_UsbBackupSession::cancelInsideAFileBlock()
{
    Fixture fx;
    const QByteArray u = fx.udid().toUtf8();
    // A new name in the staging folder, which goes whole, is written in
    // place.
    const QString partial = fx.staging() + QLatin1Char('/') + fx.udid()
        + QStringLiteral("/Snapshot/3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28");
    fx.state->addConnection([u](ScriptedPeer &peer) {
        if (!deviceHandshake(peer))
            return;
        peer.io().recvPlist();
        peer.io().sendPlist(
            dl("DLMessageUploadFiles", {plist_new_dict(), plist_new_real(5), plUint(0)}));
        // Each name goes out behind its length, so "/db" is preceded by 3. The block length
        // 1000001 covers one type byte and 1000000 bytes of data, of which 500000 are sent: the
        // host knows that more is due and is left waiting for it.
        const QByteArray host = u + "/Snapshot/3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28";
        // Half a block of a large file, then nothing.
        peer.io().sendRaw(be32(3) + "/db" + be32(uint32_t(host.size())) + host + be32(1000001)
                          + char(0x0c) + QByteArray(500000, 'p'));
        peer.io().atEnd(20000);
    });
    fixture::RecordingCallback callback;
    callback.writeToDisk = false;
    int result = 0;
    std::atomic<bool> done {false};
    std::thread host([&] {
        result = fx.session->startBackup(fx.backupDir, &callback);
        done = true;
    });
    // Data on disk shows that the host is writing the block as it arrives and is now inside it. A
    // new QFileInfo is made for each look, so no remembered size is used.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(partial).size() > 0, 10000);
    fx.session->cancel();
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 10000);
    host.join();
    QCOMPARE(result, int(DeviceCanceled));
    QVERIFY(!QFileInfo::exists(partial));
    QVERIFY(!QFileInfo::exists(fx.staging()));
    QCOMPARE(fx.state->locksReleased.load(), 1);
}

// Switching encryption back on is the one change a cancel must not stop, or the device would be
// left without the password it had. The script answers only once the cancel was made, so the
// change is certainly under way when it comes.
void tst_UsbBackupSession::settingThePasswordBackIsNotInterrupted()
{
    Fixture fx;
    auto requested = std::make_shared<std::atomic<bool>>(false);
    auto proceed = std::make_shared<std::atomic<bool>>(false);
    fx.state->addConnection([requested, proceed](ScriptedPeer &peer) {
        if (!deviceHandshake(peer))
            return;
        peer.io().recvPlist();
        *requested = true;
        // Has a limit, so that a test which fails before setting proceed does not keep this
        // script, and the join on it, waiting for good.
        QDeadlineTimer deadline(10000);
        while (!proceed->load() && !deadline.hasExpired())
            QThread::msleep(5);
        sendResult(peer.io(), 0);
    });
    // Starts at a value that is not DeviceOk, so a call that never stored its result cannot pass
    // for a success.
    int result = -99;
    std::thread host([&] { result = fx.session->changePassword(QString(), QStringLiteral("pw")); });
    QTRY_VERIFY_WITH_TIMEOUT(requested->load(), 10000);
    fx.session->cancel();
    *proceed = true;
    host.join();
    QCOMPARE(result, int(DeviceOk));

    // Switching encryption off is interrupted like a backup.
    Fixture off;
    // Cancelled before the call, and with no connection scripted: the change must be turned down
    // on the strength of the cancel alone.
    off.session->cancel();
    QCOMPARE(off.session->changePassword(QStringLiteral("pw"), QString()), int(DeviceCanceled));
}

// A domain stands for a root folder on the device, and container domains carry an identifier after
// the first hyphen that becomes a folder below theirs. An empty expected path means that the pair
// is refused, either because the domain is unknown or because the path or identifier could lead
// out of its root.
void tst_UsbBackupSession::devicePaths_data()
{
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<QString>("devicePath");
    QTest::newRow("home") << "HomeDomain"
                          << "Library/SMS/sms.db"
                          << "/var/mobile/Library/SMS/sms.db";
    QTest::newRow("media") << "MediaDomain"
                           << "Library/SMS/Attachments/ab/11/X/IMG_1.HEIC"
                           << "/var/mobile/Library/SMS/Attachments/ab/11/X/IMG_1.HEIC";
    QTest::newRow("root") << "RootDomain"
                          << "Library/Caches/x"
                          << "/var/root/Library/Caches/x";
    QTest::newRow("managed preferences") << "ManagedPreferencesDomain"
                                         << "mobile/a.plist"
                                         << "/var/Managed Preferences/mobile/a.plist";
    QTest::newRow("app group")
        << "AppDomainGroup-group.com.apple.notes"
        << "NoteStore.sqlite"
        << "/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes/NoteStore.sqlite";
    QTest::newRow("app") << "AppDomain-com.example.app"
                         << "Documents/a"
                         << "/var/mobile/Containers/Data/Application/com.example.app/Documents/a";
    QTest::newRow("system container") << "SysContainerDomain-com.apple.x"
                                      << "Library/b"
                                      << "/var/containers/Data/System/com.apple.x/Library/b";
    QTest::newRow("unknown domain") << "FancyNewDomain"
                                    << "Library/c"
                                    << "";
    QTest::newRow("parent in the path") << "HomeDomain"
                                        << "Library/../../etc/x"
                                        << "";
    QTest::newRow("absolute path") << "HomeDomain"
                                   << "/etc/x"
                                   << "";
    QTest::newRow("container id with a slash") << "AppDomain-a/../../b"
                                               << "c"
                                               << "";
    QTest::newRow("container id that is a parent") << "AppDomain-.."
                                                   << "c"
                                                   << "";
    // The literal is split because a hexadecimal escape takes in all hex digits that follow:
    // written in one piece, the "b" would become part of the escape.
    QTest::newRow("control character") << "HomeDomain"
                                       << "Library/a\x1b"
                                          "b"
                                       << "";
}

void tst_UsbBackupSession::devicePaths()
{
    QFETCH(QString, domain);
    QFETCH(QString, relativePath);
    QFETCH(QString, devicePath);
    QCOMPARE(BackupFormat::devicePath(domain, relativePath), devicePath);
}

// The wait is a floor plus a share for each MiB of the manifest, a begun MiB counting whole. One
// byte over a MiB counts as two: 100 + 2 * 10 = 120.
void tst_UsbBackupSession::recordsWaitGrowsWithTheManifest_data()
{
    QTest::addColumn<int>("floorMs");
    QTest::addColumn<int>("perMiBMs");
    QTest::addColumn<qint64>("manifestBytes");
    QTest::addColumn<int>("waitMs");
    // Being a qint64, it keeps products such as 4096 * MiB, which is 2 to the power of 32, from
    // overflowing an int.
    constexpr qint64 MiB = 1024 * 1024;
    const BackupTimeouts defaults;
    QTest::newRow("default, empty manifest")
        << defaults.recordsFloorMs << defaults.recordsMsPerMiB << qint64(0) << 10 * 60 * 1000;
    // Spelled out in numbers rather than computed from the defaults, so a changed default is
    // noticed: ten minutes and one second for each of 512 MiB, 1112000 ms together.
    QTest::newRow("default, at the manifest bound")
        << defaults.recordsFloorMs << defaults.recordsMsPerMiB << 512 * MiB
        << 10 * 60 * 1000 + 512 * 1000;
    QTest::newRow("a MiB begun counts whole") << 100 << 10 << MiB + 1 << 120;
    QTest::newRow("exactly one MiB") << 100 << 10 << MiB << 110;
    QTest::newRow("no share per MiB") << 2500 << 0 << 900 * MiB << 2500;
    // The sum is capped at the largest int. Were it to wrap round, the longest wait would turn
    // into a negative one.
    QTest::newRow("beyond an int")
        << std::numeric_limits<int>::max() << 1000 << 4096 * MiB << std::numeric_limits<int>::max();
    // Each negative setting is taken as 0 by itself, so the result is 0 and not -5 + 3 * -5 = -20.
    QTest::newRow("negative settings count as none") << -5 << -5 << 3 * MiB << 0;
}

void tst_UsbBackupSession::recordsWaitGrowsWithTheManifest()
{
    QFETCH(int, floorMs);
    QFETCH(int, perMiBMs);
    QFETCH(qint64, manifestBytes);
    QFETCH(int, waitMs);
    BackupTimeouts timeouts;
    timeouts.recordsFloorMs = floorMs;
    timeouts.recordsMsPerMiB = perMiBMs;
    QCOMPARE(timeouts.recordsWaitMs(manifestBytes), waitMs);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output has to be
// included after it because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(tst_UsbBackupSession)
#include "tst_usb_backup_session.moc"
