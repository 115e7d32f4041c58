#include "sample_device_fixture.h"
#include "scratch_mount.h"
#include "test_files.h"

#include "platform/backup/backup_crypto_p.h"
#include "service/user_database_service.h"

#include <QtCore/QDirIterator>
#include <QtCore/QJsonArray>
#include <QtCore/QProcess>
#include <QtCore/QRandomGenerator>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#if defined(Q_OS_UNIX)
#include <signal.h>
#endif

namespace {

const char kPassword[] = "s3cret-Backup-pw";

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
    QByteArray log;
};

// The password hash a simulated image keeps, checked against a password.
bool imagePasswordIs(const QString &image, const QString &password)
{
    const QJsonObject state =
        fixture::readDeviceJson(image).value(QStringLiteral("backupPassword")).toObject();
    const QByteArray salt =
        QByteArray::fromHex(state.value(QStringLiteral("salt")).toString().toLatin1());
    const QByteArray expected = state.value(QStringLiteral("sha256")).toString().toLatin1();
    return !salt.isEmpty()
        && QCryptographicHash::hash(salt + password.toUtf8(), QCryptographicHash::Sha256).toHex()
        == expected;
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString realSamples()
{
    return fixture::realSample(QStringLiteral("encrypted-backup"));
}

} // namespace

class tst_UserdbExtract : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void extractsWithSummaryAndJson();
    void keepsThePerDeviceBackupCache();
    void secondRunAsksOnlyForWhatChanged();
    void incrementalAfterTheDeviceChanged();
    void encryptedDeviceIncrementalThroughTheCache_data();
    void encryptedDeviceIncrementalThroughTheCache();
    void encryptedIncrementalBrokenOffThenNormalRun_data();
    void encryptedIncrementalBrokenOffThenNormalRun();
    void missingAttachmentsInSummaryAndJson();
    void categoriesTheDeviceHolds_data();
    void categoriesTheDeviceHolds();
    void usageAndDeviceErrors_data();
    void usageAndDeviceErrors();
    void encryptedDevice_data();
    void encryptedDevice();
    void unstoredFilesAreNamed_data();
    void unstoredFilesAreNamed();
    void encryptedDeviceDecryptedHere();
    void fileRelayGivesTheSameDatabases();
    void fileRelayDamagedDatabaseFails();
    void interruptCancelsAndSetsPasswordBack_data();
    void interruptCancelsAndSetsPasswordBack();
    void oneRunPerOutputFolder_data();
    void oneRunPerOutputFolder();
    void killedRunsBackupFolderIsRemovedNextTime();
    void absentFilesAreCountedAndFewNamed_data();
    void absentFilesAreCountedAndFewNamed();
    void errorSaysWhyTheRunFailed_data();
    void errorSaysWhyTheRunFailed();
    void failuresInPlainWords_data();
    void failuresInPlainWords();
    void fromBackupFolder_data();
    void fromBackupFolder();
    void fromBackupFolderOfThisProgram();
    void backupFolderFaultsAreNamed_data();
    void backupFolderFaultsAreNamed();
    void killedWhileEncryptionIsOff_data();
    void killedWhileEncryptionIsOff();
    void secondExtractionOfTheDeviceStops();
    void passwordThatCannotBeSetBack();
    void leftOffRecordWithoutCheck_data();
    void leftOffRecordWithoutCheck();
    void exportAfterExtractionAndOnItsOwn();
    void wantedOnlyKeepsTheWantedFiles();

private:
    // An image in the devices folder under udid; returns its folder.
    QString addDevice(const QString &udid,
                      const userdb::SampleDeviceOptions &options = fixture::smallDevice());
    QProcess *start(const QStringList &arguments, const QByteArray &passwordEnv = QByteArray());
    Run finish(QProcess *process, const QByteArray &input = QByteArray());
    Run run(const QStringList &arguments, const QByteArray &input = QByteArray());

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_devices;
    QString m_logFile;
    QString m_stateDir;
};

void tst_UserdbExtract::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_devices = m_dir->filePath(QStringLiteral("devices"));
    QVERIFY(QDir().mkpath(m_devices));
    m_logFile = m_dir->filePath(QStringLiteral("userdb.log"));
    m_stateDir = m_dir->filePath(QStringLiteral("state"));
}

QString tst_UserdbExtract::addDevice(const QString &udid,
                                     const userdb::SampleDeviceOptions &options)
{
    return fixture::makeImage(QDir(m_devices).filePath(udid), options);
}

QProcess *tst_UserdbExtract::start(const QStringList &arguments, const QByteArray &passwordEnv)
{
    auto *process = new QProcess(this);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("USERDB_SIMULATED_DEVICES"), m_devices);
    env.insert(QStringLiteral("USERDB_LOG"), m_logFile);
    env.insert(QStringLiteral("USERDB_LOG_LEVEL"), QStringLiteral("0"));
    env.insert(QStringLiteral("USERDB_STATE_DIR"), m_stateDir);
    env.insert(QStringLiteral("USERDB_CACHE_DIR"), m_stateDir + QStringLiteral("-cache"));
    env.remove(QStringLiteral("USERDB_BACKUP_PASSWORD"));
    if (!passwordEnv.isEmpty())
        env.insert(QStringLiteral("USERDB_BACKUP_PASSWORD"), QString::fromUtf8(passwordEnv));
    process->setProcessEnvironment(env);
    process->start(QStringLiteral(USERDB_EXTRACT_PROGRAM), arguments);
    return process;
}

Run tst_UserdbExtract::finish(QProcess *process, const QByteArray &input)
{
    Run result;
    if (!process->waitForStarted(30000))
        return result;
    if (!input.isEmpty())
        process->write(input);
    process->closeWriteChannel();
    if (!process->waitForFinished(300000))
        process->kill();
    result.exitCode = process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1;
    // A Windows console program ends its text lines in CRLF.
    result.out = process->readAllStandardOutput().replace("\r\n", "\n");
    result.err = process->readAllStandardError().replace("\r\n", "\n");
    result.log = fileBytes(m_logFile);
    delete process;
    return result;
}

Run tst_UserdbExtract::run(const QStringList &arguments, const QByteArray &input)
{
    return finish(start(arguments), input);
}

// The device backup stays in the user's cache, the wanted files only and
// private to the user; each run asks the device again unless told to reuse;
// --forget removes it; --no-cache leaves nothing there.
void tst_UserdbExtract::keepsThePerDeviceBackupCache()
{
    addDevice(QStringLiteral("dev-one"));
    const QString out = m_dir->filePath(QStringLiteral("out"));
    const QString cache = m_stateDir + QStringLiteral("-cache");
    const QString cached = cache + QStringLiteral("/dev-one");

    const Run first = run({QStringLiteral("--out"), out, QStringLiteral("--json")});
    QVERIFY2(first.exitCode == 0, first.err.constData());
    const QJsonObject summary = QJsonDocument::fromJson(first.out).object();
    QVERIFY(summary.value(QStringLiteral("backupCached")).toBool());
    QCOMPARE(summary.value(QStringLiteral("backupDir")).toString(), cache);
    QVERIFY(summary.value(QStringLiteral("backupWantedFilesOnly")).toBool());
    QVERIFY(QFileInfo(cached + QStringLiteral("/Manifest.db")).isFile());
    QVERIFY(UserDatabaseService::isWantedFilesOnlyBackup(cache, QStringLiteral("dev-one")));
#if defined(Q_OS_UNIX)
    QCOMPARE(QFileInfo(cache).permissions()
                 & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
#endif
    // Nothing of the backup beside the output.
    QCOMPARE(QDir(m_dir->path()).entryList({QStringLiteral("out-backup*")}, QDir::AllEntries),
             QStringList());

    // Each run asks the device again; --reuse takes the earlier results.
    const Run again = run({QStringLiteral("--out"), out});
    QVERIFY2(again.exitCode == 0, again.err.constData());
    QVERIFY2(!again.out.contains("reused"), again.out.constData());
    QVERIFY2(again.out.contains("cached in " + cached.toUtf8()), again.out.constData());
    const Run reused = run({QStringLiteral("--out"), out, QStringLiteral("--reuse")});
    QVERIFY2(reused.exitCode == 0, reused.err.constData());
    QVERIFY2(reused.out.contains("reused"), reused.out.constData());
    QCOMPARE(
        run({QStringLiteral("--out"), out, QStringLiteral("--reuse"), QStringLiteral("--force")})
            .exitCode,
        64);

    // Forgotten, the device's folder goes, and only it.
    const QString other = cache + QStringLiteral("/another-device");
    QVERIFY(QDir().mkpath(other));
    const Run forgot = run({QStringLiteral("--forget"), QStringLiteral("dev-one")});
    QVERIFY2(forgot.exitCode == 0, forgot.err.constData());
    QVERIFY(!QFileInfo::exists(cached));
    QVERIFY(QFileInfo(other).isDir());
    const Run climbing = run({QStringLiteral("--forget"), QStringLiteral("../state")});
    QCOMPARE(climbing.exitCode, 1);
    QVERIFY(QFileInfo(m_stateDir).isDir());

    // Without the cache, a temporary folder beside the output, gone again.
    const Run uncached =
        run({QStringLiteral("--out"), out, QStringLiteral("--no-cache"), QStringLiteral("--json")});
    QVERIFY2(uncached.exitCode == 0, uncached.err.constData());
    const QJsonObject plain = QJsonDocument::fromJson(uncached.out).object();
    QVERIFY(!plain.value(QStringLiteral("backupCached")).toBool());
    QVERIFY(plain.value(QStringLiteral("backupDir")).isNull());
    QVERIFY(!QFileInfo::exists(cached));
}

// With the device's previous backup in the cache, the next run's device
// sends only what changed; --full asks for everything again. The summary and
// the JSON document say which backup was made, and every output tree is the
// device's.
void tst_UserdbExtract::secondRunAsksOnlyForWhatChanged()
{
    const Run help = run({QStringLiteral("--help")});
    QVERIFY2(help.out.simplified().contains("only for what changed"), help.out.constData());
    const QString image = addDevice(QStringLiteral("dev-one"), fixture::tinyDevice());
    const QString root = image + QStringLiteral("/root");
    fixture::ageImage(root);

    struct Made
    {
        QString kind;
        qint64 bytes = -1;
        QMap<QString, QByteArray> tree;
    };
    const auto extract = [&](const QString &name, const QStringList &extra, Made *made) {
        const QString out = m_dir->filePath(name);
        const Run ran =
            run(QStringList {QStringLiteral("--out"), out, QStringLiteral("--json")} + extra);
        QVERIFY2(ran.exitCode == 0, ran.err.constData());
        const QJsonObject summary = QJsonDocument::fromJson(ran.out).object();
        QVERIFY(summary.value(QStringLiteral("backupCached")).toBool());
        made->kind = summary.value(QStringLiteral("backupKind")).toString();
        made->bytes = qint64(summary.value(QStringLiteral("bytesFromDevice")).toDouble(-1));
        QCOMPARE(fixture::compareOutputTree(root, out), QString());
        made->tree = fixture::outputTreeOf(out);
    };
    Made first, second, forced;
    extract(QStringLiteral("out1"), {}, &first);
    QCOMPARE(first.kind, QStringLiteral("full"));
    QVERIFY(first.bytes > 0);
    extract(QStringLiteral("out2"), {}, &second);
    QCOMPARE(second.kind, QStringLiteral("incremental"));
    QVERIFY2(second.bytes >= 0 && second.bytes < first.bytes / 10,
             qPrintable(QString::number(second.bytes)));
    extract(QStringLiteral("out3"), {QStringLiteral("--full")}, &forced);
    QCOMPARE(forced.kind, QStringLiteral("full"));
    QCOMPARE(forced.bytes, first.bytes);
    QCOMPARE(second.tree, first.tree);
    QCOMPARE(forced.tree, first.tree);

    // For people: the kind and its bytes in a line of the summary.
    const QString out = m_dir->filePath(QStringLiteral("out4"));
    const Run incremental = run({QStringLiteral("--out"), out});
    QVERIFY2(incremental.exitCode == 0, incremental.err.constData());
    QVERIFY2(incremental.out.contains("incremental backup: "), incremental.out.constData());
    QVERIFY2(incremental.out.contains(" from the device"), incremental.out.constData());
    const Run full = run({QStringLiteral("--out"), out, QStringLiteral("--full")});
    QVERIFY2(full.exitCode == 0, full.err.constData());
    QVERIFY2(full.out.contains("full backup: "), full.out.constData());
    QVERIFY2(!full.out.contains("incremental"), full.out.constData());

    // A run that asks the device nothing makes no backup and claims none.
    const Run reused =
        run({QStringLiteral("--out"), out, QStringLiteral("--reuse"), QStringLiteral("--json")});
    QVERIFY2(reused.exitCode == 0, reused.err.constData());
    const QJsonObject none = QJsonDocument::fromJson(reused.out).object();
    QVERIFY2(none.value(QStringLiteral("reused")).toBool(),
             qPrintable(reused.err + reused.out + reused.log.right(4000)));
    QVERIFY(!none.contains(QStringLiteral("backupKind")));
    QVERIFY(!none.contains(QStringLiteral("bytesFromDevice")));
}

// After a phone's use (new messages and attachments, an edited contact, a
// note gone), the incremental run's output is the changed device's and the
// same as a full run's, and its device sent about what was added.
void tst_UserdbExtract::incrementalAfterTheDeviceChanged()
{
    const QString image = addDevice(QStringLiteral("dev-one"), fixture::tinyDevice());
    const QString root = image + QStringLiteral("/root");
    fixture::ageImage(root);
    const QString before = m_dir->filePath(QStringLiteral("before"));
    QCOMPARE(run({QStringLiteral("--out"), before}).exitCode, 0);

    userdb::SampleChangeOptions change;
    change.attachmentBytes = 200 * 1024;
    QString error;
    QVERIFY2(userdb::changeSampleDevice(image, change, &error), qPrintable(error));
    const QString incremental = m_dir->filePath(QStringLiteral("incremental"));
    const Run ran = run({QStringLiteral("--out"), incremental, QStringLiteral("--json")});
    QVERIFY2(ran.exitCode == 0, ran.err.constData());
    const QJsonObject summary = QJsonDocument::fromJson(ran.out).object();
    QCOMPARE(summary.value(QStringLiteral("backupKind")).toString(), QStringLiteral("incremental"));
    const qint64 bytes = qint64(summary.value(QStringLiteral("bytesFromDevice")).toDouble());
    const qint64 added = qint64(change.attachments) * change.attachmentBytes;
    QVERIFY2(bytes >= added && bytes < added + 1024 * 1024, qPrintable(QString::number(bytes)));
    QCOMPARE(fixture::compareOutputTree(root, incremental), QString());
    QVERIFY(fixture::outputTreeOf(incremental) != fixture::outputTreeOf(before));

    const QString full = m_dir->filePath(QStringLiteral("full"));
    QCOMPARE(run({QStringLiteral("--out"), full, QStringLiteral("--full")}).exitCode, 0);
    QCOMPARE(fixture::outputTreeOf(incremental), fixture::outputTreeOf(full));
}

void tst_UserdbExtract::encryptedDeviceIncrementalThroughTheCache_data()
{
    QTest::addColumn<int>("attachments");
    QTest::addColumn<bool>("editContact");
    QTest::addColumn<bool>("removeNote");
    QTest::newRow("unchanged") << -1 << false << false;
    QTest::newRow("messages and attachments added") << 3 << false << false;
    QTest::newRow("contact edited") << 0 << true << false;
    QTest::newRow("note removed") << 0 << false << true;
    QTest::newRow("all at once") << 4 << true << true;
}

// An encrypted device, left as it is and decrypted here, keeps its backup
// encrypted in the private cache, the wanted files only; the next run's
// device sends what changed, and the output is a full run's.
void tst_UserdbExtract::encryptedDeviceIncrementalThroughTheCache()
{
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    QFETCH(int, attachments);
    QFETCH(bool, editContact);
    QFETCH(bool, removeNote);
    const QString image =
        addDevice(QStringLiteral("locked"), fixture::tinyDevice(QString::fromLatin1(kPassword)));
    const QString root = image + QStringLiteral("/root");
    fixture::ageImage(root);
    const QString cache = m_stateDir + QStringLiteral("-cache");
    const QString cached = cache + QStringLiteral("/locked");
    struct Made
    {
        QString kind;
        qint64 bytes = -1;
    };
    const auto extract = [&](const QString &out, const QStringList &extra, Made *made) {
        const Run ran =
            finish(start(QStringList {QStringLiteral("--udid"), QStringLiteral("locked"),
                                      QStringLiteral("--out"), out, QStringLiteral("--json")}
                             + extra,
                         kPassword));
        QVERIFY2(ran.exitCode == 0, ran.err.constData());
        const QJsonObject summary = QJsonDocument::fromJson(ran.out).object();
        QVERIFY(summary.value(QStringLiteral("backupCached")).toBool());
        QVERIFY(summary.value(QStringLiteral("backupWantedFilesOnly")).toBool());
        made->kind = summary.value(QStringLiteral("backupKind")).toString();
        made->bytes = qint64(summary.value(QStringLiteral("bytesFromDevice")).toDouble(-1));
        QCOMPARE(fixture::compareOutputTree(root, out), QString());
        QVERIFY(!ran.log.contains(kPassword) && !ran.err.contains(kPassword));
    };
    Made first, second, full;
    extract(m_dir->filePath(QStringLiteral("out1")), {}, &first);
    QCOMPARE(first.kind, QStringLiteral("full"));
    QVERIFY(first.bytes > 0);
    // Kept as the device made it, where only this user reads it.
    QVERIFY(!fileBytes(cached + QStringLiteral("/Manifest.db")).startsWith("SQLite format 3"));
#if defined(Q_OS_UNIX)
    QCOMPARE(QFileInfo(cache).permissions()
                 & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
             QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
#endif

    qint64 added = 0;
    if (attachments >= 0) {
        userdb::SampleChangeOptions change;
        change.attachments = attachments;
        change.messages = attachments > 0 ? 6 : 0;
        change.attachmentBytes = 40 * 1024;
        change.editContact = editContact;
        change.removeNote = removeNote;
        QString error;
        QVERIFY2(userdb::changeSampleDevice(image, change, &error), qPrintable(error));
        added = qint64(attachments) * change.attachmentBytes;
    }
    const QString out = m_dir->filePath(QStringLiteral("out2"));
    extract(out, {}, &second);
    QCOMPARE(second.kind, QStringLiteral("incremental"));
    QVERIFY2(second.bytes >= added && second.bytes < first.bytes,
             qPrintable(QStringLiteral("%1 of %2").arg(second.bytes).arg(first.bytes)));
    if (attachments < 0)
        QCOMPARE(second.bytes, 0);
    QVERIFY(!fileBytes(cached + QStringLiteral("/Manifest.db")).startsWith("SQLite format 3"));

    const QString fullOut = m_dir->filePath(QStringLiteral("out3"));
    extract(fullOut, {QStringLiteral("--full")}, &full);
    QCOMPARE(full.kind, QStringLiteral("full"));
    QCOMPARE(fixture::outputTreeOf(out), fixture::outputTreeOf(fullOut));
}

void tst_UserdbExtract::encryptedIncrementalBrokenOffThenNormalRun_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("killed") << "kill";
    QTest::newRow("wrong password") << "wrong password";
}

// An encrypted incremental run that is killed half way, or whose password
// is wrong, never leaves a backup that a later run presents as fresh: after
// a kill the next run is full; after a wrong password the right one decrypts
// the backup that run made and claims no backup of its own.
void tst_UserdbExtract::encryptedIncrementalBrokenOffThenNormalRun()
{
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    QFETCH(QString, how);
#if !defined(Q_OS_UNIX)
    if (how == QLatin1String("kill"))
        QSKIP("sends SIGKILL");
#endif
    userdb::SampleDeviceOptions options = fixture::smallDevice();
    options.password = QString::fromLatin1(kPassword);
    const QString image = addDevice(QStringLiteral("locked"), options);
    const QString root = image + QStringLiteral("/root");
    fixture::ageImage(root);
    const QString cache = m_stateDir + QStringLiteral("-cache");
    const QString cached = cache + QStringLiteral("/locked");
    const auto arguments = [&](const QString &out) {
        return QStringList {QStringLiteral("--udid"), QStringLiteral("locked"),
                            QStringLiteral("--out"), out, QStringLiteral("--json")};
    };
    const QString out = m_dir->filePath(QStringLiteral("out"));
    const Run first = finish(start(arguments(out), kPassword));
    QVERIFY2(first.exitCode == 0, first.err.constData());
    userdb::SampleChangeOptions change;
    change.attachmentBytes = 32 * 1024;
    QString error;
    QVERIFY2(userdb::changeSampleDevice(image, change, &error), qPrintable(error));

    QString expectedKind;
    if (how == QLatin1String("kill")) {
#if defined(Q_OS_UNIX)
        QVERIFY(fixture::setFaults(image, {{QStringLiteral("delayMsPerFile"), 50}}));
        QProcess *process = start(arguments(out), kPassword);
        QVERIFY(process->waitForStarted(30000));
        // Killed once the device has taken the earlier backup aside and
        // begun the incremental backup.
        const QString staged = cache + QStringLiteral("/.userdb-staging-locked");
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(staged).isDir()
                                     && fileBytes(m_logFile).contains("an incremental backup"),
                                 60000);
        ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
        QVERIFY(process->waitForFinished(30000));
        delete process;
        QVERIFY(!QFileInfo::exists(cached + QStringLiteral("/Manifest.db")));
        QVERIFY(!UserDatabaseService::holdsBackupAwaitingPassword(cache, QStringLiteral("locked")));
        QVERIFY(fixture::setFaults(image, QJsonObject()));
        expectedKind = QStringLiteral("full");
#endif
    } else {
        const Run wrong = finish(start(arguments(out), "not-the-password"));
        QCOMPARE(wrong.exitCode, 3);
        const QJsonObject summary = QJsonDocument::fromJson(wrong.out).object();
        // The run made an incremental backup, and says so, then could not
        // open it.
        QCOMPARE(summary.value(QStringLiteral("backupKind")).toString(),
                 QStringLiteral("incremental"));
        QVERIFY(UserDatabaseService::holdsBackupAwaitingPassword(cache, QStringLiteral("locked")));
        QVERIFY(fixture::compareOutputTree(root, out) != QString());
    }
    const Run next = finish(start(arguments(out), kPassword));
    QVERIFY2(next.exitCode == 0, next.err.constData());
    const QJsonObject summary = QJsonDocument::fromJson(next.out).object();
    if (expectedKind.isEmpty()) {
        // The backup decrypted is the one the wrong password's run made:
        // this run made none and claims none.
        QVERIFY(!summary.contains(QStringLiteral("backupKind")));
        QVERIFY(!summary.contains(QStringLiteral("bytesFromDevice")));
    } else {
        QCOMPARE(summary.value(QStringLiteral("backupKind")).toString(), expectedKind);
    }
    QCOMPARE(fixture::compareOutputTree(root, out), QString());

    // Whatever came before, the next run builds on this one.
    const QString again = m_dir->filePath(QStringLiteral("again"));
    const Run last = finish(start(arguments(again), kPassword));
    QVERIFY2(last.exitCode == 0, last.err.constData());
    QCOMPARE(
        QJsonDocument::fromJson(last.out).object().value(QStringLiteral("backupKind")).toString(),
        QStringLiteral("incremental"));
    QCOMPARE(fixture::outputTreeOf(again), fixture::outputTreeOf(out));
    for (const Run &r : {first, next, last})
        QVERIFY(!r.log.contains(kPassword) && !r.err.contains(kPassword));
}

void tst_UserdbExtract::extractsWithSummaryAndJson()
{
    const QString image = addDevice(QStringLiteral("dev-one"));
    const QString out = m_dir->filePath(QStringLiteral("out"));

    const Run plain = run({QStringLiteral("--out"), out});
    QVERIFY2(plain.exitCode == 0, plain.err.constData());
    QVERIFY2(plain.out.contains("succeeded"), plain.out.constData());
    // The JSON names are for programs; people read words.
    QVERIFY2(!plain.out.contains("EX_"), plain.out.constData());
    for (const char *category : {"AddressBook", "SMS", "Notes"})
        QVERIFY2(plain.out.contains(category), plain.out.constData());
    QCOMPARE(fileBytes(out + QStringLiteral("/SMS//sms.db")),
             fileBytes(image + QStringLiteral("/root/var/mobile/Library/SMS/sms.db")));

    // The backup, an unencrypted copy of the device, went with the success.
    const QStringList left =
        QDir(m_dir->path()).entryList({QStringLiteral("out-backup*")}, QDir::AllEntries);
    QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
    QVERIFY2(!plain.out.contains("backup kept"), plain.out.constData());

    // A backup folder of the user's own stays, and a second run asked to
    // reuse it does.
    const QString backup = m_dir->filePath(QStringLiteral("mine"));
    const QStringList keeping {QStringLiteral("--out"), out, QStringLiteral("--backup-dir"),
                               backup};
    const Run kept = run(keeping + QStringList {QStringLiteral("--force")});
    QCOMPARE(kept.exitCode, 0);
    QVERIFY2(kept.out.contains("backup kept in " + backup.toUtf8()), kept.out.constData());
    const Run reused = run(keeping + QStringList {QStringLiteral("--reuse")});
    QCOMPARE(reused.exitCode, 0);
    QVERIFY2(reused.out.contains("reused"), reused.out.constData());

    // --force extracts again, here as JSON, keeping the temporary backup.
    const Run json = run({QStringLiteral("--out"), out, QStringLiteral("--force"),
                          QStringLiteral("--keep-backup"), QStringLiteral("--json")});
    QCOMPARE(json.exitCode, 0);
    QJsonParseError error;
    const QJsonObject summary = QJsonDocument::fromJson(json.out, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, json.out.constData());
    QCOMPARE(summary.value(QStringLiteral("result")).toString(), QStringLiteral("EX_SUCCESS"));
    QCOMPARE(summary.value(QStringLiteral("udid")).toString(), QStringLiteral("dev-one"));
    const QString backupDir = summary.value(QStringLiteral("backupDir")).toString();
    QVERIFY2(backupDir.startsWith(out + QStringLiteral("-backup-")), qPrintable(backupDir));
    QVERIFY(QFileInfo(backupDir + QStringLiteral("/dev-one")).isDir());
    const QJsonObject categories = summary.value(QStringLiteral("categories")).toObject();
    const QMap<QString, QString> deviceFolder = {
        {QStringLiteral("AddressBook"), QStringLiteral("/var/mobile/Library/AddressBook")},
        {QStringLiteral("SMS"), QStringLiteral("/var/mobile/Library/SMS/")},
        {QStringLiteral("Notes"), QStringLiteral("/var/mobile/Library/Notes/")},
    };
    for (auto it = deviceFolder.begin(); it != deviceFolder.end(); ++it) {
        const QJsonObject entry = categories.value(it.key()).toObject();
        QMap<QString, QByteArray> expected = fixture::deviceFiles(image, it.value());
        // The modern notes store joins the legacy one in the notes folder.
        if (it.key() == QLatin1String("Notes"))
            expected.insert(
                fixture::deviceFiles(image,
                                     QStringLiteral("/var/mobile/Containers/Shared/AppGroup/"
                                                    "group.com.apple.notes/NoteStore.sqlite")));
        qint64 bytes = 0;
        for (const QByteArray &content : expected)
            bytes += content.size();
        QCOMPARE(entry.value(QStringLiteral("files")).toInt(), expected.size());
        QCOMPARE(qint64(entry.value(QStringLiteral("bytes")).toDouble()), bytes);
        QVERIFY(entry.value(QStringLiteral("complete")).toBool());
    }
}

void tst_UserdbExtract::unstoredFilesAreNamed_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("a folder where a database goes") << "folder";
    QTest::newRow("output on a full disk") << "full";
}

// Exit 1, and the files that are not in the output folder named on stderr
// and in the JSON summary.
void tst_UserdbExtract::unstoredFilesAreNamed()
{
    QFETCH(QString, fault);
    const QString image = addDevice(QStringLiteral("dev-one"));
    const QString out = m_dir->filePath(QStringLiteral("out"));
    QString unstored = QStringLiteral("/var/mobile/Library/SMS/sms.db");
    std::unique_ptr<ScratchMount> mount;
    if (fault == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(out + QStringLiteral("/SMS/sms.db")));
    } else {
        const QMap<QString, QByteArray> attachments =
            fixture::deviceFiles(image, QStringLiteral("/var/mobile/Library/SMS/Attachments/"));
        QVERIFY(!attachments.isEmpty());
        unstored = attachments.firstKey();
        QFile big(image + QStringLiteral("/root") + unstored);
        QVERIFY(big.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QVERIFY(big.write(QByteArray(4 * 1024 * 1024, 'v')) > 0);
        big.close();
        mount = std::make_unique<ScratchMount>(out, 2048);
        if (!mount->isMounted())
            QSKIP(qPrintable("needs a small tmpfs for the output: " + mount->why()));
    }

    const Run plain = run({QStringLiteral("--out"), out, QStringLiteral("--backup-dir"),
                           m_dir->filePath(QStringLiteral("backup"))});
    QCOMPARE(plain.exitCode, 1);
    QVERIFY2(plain.out.contains("failed"), plain.out.constData());
    QVERIFY2(plain.err.contains("1 device file could not be stored in the output folder"),
             plain.err.constData());
    QVERIFY2(plain.err.contains("  " + unstored.toUtf8() + "\n"), plain.err.constData());

    const Run json = run({QStringLiteral("--out"), out, QStringLiteral("--backup-dir"),
                          m_dir->filePath(QStringLiteral("backup")), QStringLiteral("--force"),
                          QStringLiteral("--json")});
    QCOMPARE(json.exitCode, 1);
    const QJsonObject summary = QJsonDocument::fromJson(json.out).object();
    QCOMPARE(summary.value(QStringLiteral("result")).toString(), QStringLiteral("EX_FAILED"));
    QCOMPARE(summary.value(QStringLiteral("unstoredFiles")).toArray(),
             QJsonArray {QJsonValue(unstored)});
    const QJsonObject categories = summary.value(QStringLiteral("categories")).toObject();
    QVERIFY(!categories.value(QStringLiteral("SMS"))
                 .toObject()
                 .value(QStringLiteral("complete"))
                 .toBool());
    QVERIFY(categories.value(QStringLiteral("Notes"))
                .toObject()
                .value(QStringLiteral("complete"))
                .toBool());
}

// Attachments that sms.db lists and the backup does not hold: the run
// succeeds, SMS is not complete, and the summary, the JSON and the log say
// how many and which.
void tst_UserdbExtract::missingAttachmentsInSummaryAndJson()
{
    userdb::SampleDeviceOptions options = fixture::smallDevice();
    options.attachments = 10;
    options.missingAttachmentsPercent = 30;
    addDevice(QStringLiteral("dev-cloud"), options);
    const QString out = m_dir->filePath(QStringLiteral("out"));

    const Run plain = run({QStringLiteral("--out"), out});
    QVERIFY2(plain.exitCode == 0, plain.err.constData());
    QVERIFY2(plain.out.contains("SMS: 7 of 10 attachments; 3 not in the backup (for example kept "
                                "in iCloud)\n  /var/mobile/Library/SMS/"),
             plain.out.constData());
    QVERIFY2(!plain.out.contains(QByteArray("complete  ") + out.toUtf8() + "/SMS"),
             plain.out.constData());
    QFile log(m_logFile);
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY(log.readAll().contains("3 of 10 attachments listed in sms.db are not in the backup"));

    const Run json =
        run({QStringLiteral("--out"), out, QStringLiteral("--force"), QStringLiteral("--json")});
    QCOMPARE(json.exitCode, 0);
    const QJsonObject sms = QJsonDocument::fromJson(json.out)
                                .object()
                                .value(QStringLiteral("categories"))
                                .toObject()
                                .value(QStringLiteral("SMS"))
                                .toObject();
    QVERIFY2(!sms.value(QStringLiteral("complete")).toBool(), json.out.constData());
    const QJsonObject attachments = sms.value(QStringLiteral("attachments")).toObject();
    QCOMPARE(attachments.value(QStringLiteral("listed")).toInt(), 10);
    QCOMPARE(attachments.value(QStringLiteral("received")).toInt(), 7);
    QCOMPARE(attachments.value(QStringLiteral("notInBackup")).toInt(), 3);
    const QJsonArray files = attachments.value(QStringLiteral("notInBackupFiles")).toArray();
    QCOMPARE(files.size(), 3);
    for (const QJsonValue &file : files)
        QVERIFY(file.toString().startsWith(QLatin1String("/var/mobile/Library/SMS/")));
}

void tst_UserdbExtract::categoriesTheDeviceHolds_data()
{
    QTest::addColumn<int>("notesStores"); // a SampleDeviceOptions::NotesStores
    QTest::addColumn<bool>("notesComplete"); // otherwise not on the device
    QTest::newRow("iOS 9.3 with the legacy notes store alone")
        << int(userdb::SampleDeviceOptions::NotesStores::LegacyOnly) << true;
    QTest::newRow("no notes at all")
        << int(userdb::SampleDeviceOptions::NotesStores::None) << false;
}

// The summary and the document tell a category the device does not have
// from one that did not arrive.
void tst_UserdbExtract::categoriesTheDeviceHolds()
{
    QFETCH(int, notesStores);
    QFETCH(bool, notesComplete);
    userdb::SampleDeviceOptions options = fixture::tinyDevice();
    options.productVersion = QStringLiteral("9.3.5");
    options.notesStores = userdb::SampleDeviceOptions::NotesStores(notesStores);
    addDevice(QStringLiteral("dev-held"), options);
    const QString out = m_dir->filePath(QStringLiteral("out"));

    const Run plain = run({QStringLiteral("--out"), out});
    QVERIFY2(plain.exitCode == 0, plain.err.constData());
    const QByteArray sentence =
        "Notes: not on the device (its backup holds no NoteStore.sqlite or notes.sqlite), so "
        "there is nothing to extract";
    QVERIFY2(plain.out.contains(sentence) == !notesComplete, plain.out.constData());
    QVERIFY2(plain.err.contains("Notes is complete") == notesComplete, plain.err.constData());

    const Run json =
        run({QStringLiteral("--out"), out, QStringLiteral("--force"), QStringLiteral("--json")});
    QCOMPARE(json.exitCode, 0);
    const QJsonObject categories =
        QJsonDocument::fromJson(json.out).object().value(QStringLiteral("categories")).toObject();
    for (const char *name : {"AddressBook", "SMS", "Notes"}) {
        const QJsonObject entry = categories.value(QLatin1String(name)).toObject();
        const bool isNotes = QByteArray(name) == "Notes";
        QVERIFY2(entry.value(QStringLiteral("onDevice")).isBool(), json.out.constData());
        QCOMPARE(entry.value(QStringLiteral("onDevice")).toBool(), !isNotes || notesComplete);
        QCOMPARE(entry.value(QStringLiteral("complete")).toBool(), !isNotes || notesComplete);
    }
}

void tst_UserdbExtract::usageAndDeviceErrors_data()
{
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("named");

    QTest::newRow("no device") << QStringList() << QStringList() << 5
                               << QStringList {QStringLiteral("No device")};
    QTest::newRow("two devices without --udid")
        << QStringList {QStringLiteral("dev-a"), QStringLiteral("dev-b")} << QStringList() << 64
        << QStringList {QStringLiteral("dev-a"), QStringLiteral("dev-b")};
    QTest::newRow("unknown --udid")
        << QStringList {QStringLiteral("dev-a")}
        << QStringList {QStringLiteral("--udid"), QStringLiteral("dev-z")} << 5
        << QStringList {QStringLiteral("dev-z"), QStringLiteral("dev-a")};
    QTest::newRow("bad --via") << QStringList {QStringLiteral("dev-a")}
                               << QStringList {QStringLiteral("--via"), QStringLiteral("usb")} << 64
                               << QStringList {QStringLiteral("--via")};
    QTest::newRow("password as an argument")
        << QStringList {QStringLiteral("dev-a")} << QStringList {QStringLiteral("hunter2")} << 64
        << QStringList {QStringLiteral("never taken from an argument")};
    QTest::newRow("output below a regular file")
        << QStringList {QStringLiteral("dev-a")}
        << QStringList {QStringLiteral("--out"), QStringLiteral("@FILE@/out")} << 1
        << QStringList {QStringLiteral("not writable")};
    QTest::newRow("--export-only without --export")
        << QStringList {QStringLiteral("dev-a")} << QStringList {QStringLiteral("--export-only")}
        << 64 << QStringList {QStringLiteral("--export-only needs")};
    QTest::newRow("--since not a date")
        << QStringList {QStringLiteral("dev-a")}
        << QStringList {QStringLiteral("--export"), QStringLiteral("@FILE@-export"),
                        QStringLiteral("--since"), QStringLiteral("last week")}
        << 64 << QStringList {QStringLiteral("--since takes a date as YYYY-MM-DD")};
    QTest::newRow("--since after --until")
        << QStringList {QStringLiteral("dev-a")}
        << QStringList {QStringLiteral("--export"), QStringLiteral("@FILE@-export"),
                        QStringLiteral("--since"),  QStringLiteral("2020-02-01"),
                        QStringLiteral("--until"),  QStringLiteral("2020-01-31")}
        << 64 << QStringList {QStringLiteral("--since is after --until")};
    QTest::newRow("--export-links without --export")
        << QStringList {QStringLiteral("dev-a")} << QStringList {QStringLiteral("--export-links")}
        << 64 << QStringList {QStringLiteral("apply to an export")};
    QTest::newRow("--wanted-only without a device backup")
        << QStringList {QStringLiteral("dev-a")}
        << QStringList {QStringLiteral("--wanted-only"), QStringLiteral("--via"),
                        QStringLiteral("file-relay")}
        << 64 << QStringList {QStringLiteral("--wanted-only applies to a device backup")};
    QTest::newRow("--full with --reuse")
        << QStringList {QStringLiteral("dev-a")}
        << QStringList {QStringLiteral("--full"), QStringLiteral("--reuse")} << 64
        << QStringList {QStringLiteral("--full applies to a device backup")};
    QTest::newRow("--full without a device backup")
        << QStringList {QStringLiteral("dev-a")}
        << QStringList {QStringLiteral("--full"), QStringLiteral("--via"),
                        QStringLiteral("file-relay")}
        << 64 << QStringList {QStringLiteral("--full applies to a device backup")};
}

void tst_UserdbExtract::usageAndDeviceErrors()
{
    QFETCH(QStringList, devices);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QStringList, named);

    userdb::SampleDeviceOptions tiny = fixture::smallDevice();
    tiny.fillerFiles = 0;
    tiny.fillerBytes = 0;
    tiny.bigFileBytes = 0;
    for (const QString &udid : devices)
        addDevice(udid, tiny);
    const QString aFile = m_dir->filePath(QStringLiteral("plain-file"));
    QVERIFY(QFile(aFile).open(QIODevice::WriteOnly));
    arguments.replaceInStrings(QStringLiteral("@FILE@"), aFile);
    if (!arguments.contains(QStringLiteral("--out")))
        arguments << QStringLiteral("--out") << m_dir->filePath(QStringLiteral("out"));

    const Run result = run(arguments);
    QCOMPARE(result.exitCode, exitCode);
    for (const QString &text : named)
        QVERIFY2(result.err.contains(text.toUtf8()), result.err.constData());
}

void tst_UserdbExtract::encryptedDevice_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QByteArray>("given");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("switchOff");

    for (const bool switchOff : {false, true}) {
        const char *const way = switchOff ? ", switching encryption off" : "";
        QTest::addRow("right password on stdin%s", way)
            << "stdin" << QByteArray(kPassword) << 0 << switchOff;
        QTest::addRow("right password in the environment%s", way)
            << "env" << QByteArray(kPassword) << 0 << switchOff;
        QTest::addRow("wrong password%s", way)
            << "stdin" << QByteArray("not-the-password") << 3 << switchOff;
        QTest::addRow("no password and no terminal%s", way)
            << "none" << QByteArray() << 3 << switchOff;
    }
}

void tst_UserdbExtract::encryptedDevice()
{
    QFETCH(QString, how);
    QFETCH(QByteArray, given);
    QFETCH(int, exitCode);
    QFETCH(bool, switchOff);
    if (!switchOff && !userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");

    userdb::SampleDeviceOptions options = fixture::smallDevice();
    options.password = QString::fromLatin1(kPassword);
    const QString image = addDevice(QStringLiteral("locked"), options);
    const QString out = m_dir->filePath(QStringLiteral("out"));

    QStringList arguments {QStringLiteral("--out"), out};
    if (switchOff)
        arguments << QStringLiteral("--switch-off-encryption");
    QByteArray input;
    if (how == QLatin1String("stdin")) {
        arguments << QStringLiteral("--password-stdin");
        input = given + '\n';
    }
    const Run result =
        finish(start(arguments, how == QLatin1String("env") ? given : QByteArray()), input);

    QVERIFY2(result.exitCode == exitCode, result.err.constData());
    // Whatever happened, the device keeps its password, and no output or
    // log line shows what was given.
    QVERIFY(imagePasswordIs(image, QString::fromLatin1(kPassword)));
    if (!given.isEmpty()) {
        QVERIFY(!result.out.contains(given));
        QVERIFY(!result.err.contains(given));
        QVERIFY(!result.log.contains(given));
    }
    if (exitCode == 0)
        QVERIFY(QFileInfo(out + QStringLiteral("/SMS//sms.db")).isFile());
    else
        QVERIFY2(result.err.contains("password"), result.err.constData());
    // Only the switch-off flow ever touches the device's password: off and
    // back on.
    const int changes =
        fixture::readDeviceJson(image).value(QStringLiteral("backupPasswordChanges")).toInt();
    QCOMPARE(changes, switchOff && exitCode == 0 ? 2 : 0);
}

void tst_UserdbExtract::encryptedDeviceDecryptedHere()
{
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    userdb::SampleDeviceOptions options = fixture::smallDevice();
    const QString plainImage = addDevice(QStringLiteral("open"), options);
    options.password = QString::fromLatin1(kPassword);
    const QString image = addDevice(QStringLiteral("locked"), options);
    const QString out = m_dir->filePath(QStringLiteral("out"));
    const QString backups = m_dir->filePath(QStringLiteral("backups"));
    const QStringList arguments {QStringLiteral("--udid"),          QStringLiteral("locked"),
                                 QStringLiteral("--out"),           out,
                                 QStringLiteral("--backup-dir"),    backups,
                                 QStringLiteral("--password-stdin")};

    const Run wrong = run(arguments, "not-the-password\n");
    QVERIFY2(wrong.exitCode == 3, wrong.err.constData());
    QVERIFY2(wrong.err.contains("--backup-dir " + backups.toUtf8()), wrong.err.constData());
    const QString mark = backups + QStringLiteral("/locked/.userdb-awaiting-password");
    QVERIFY(QFileInfo(mark).isFile());
    // A new backup would fail now: the right password must use the one kept.
    fixture::setFaults(image, {{QStringLiteral("failAfterFiles"), 0}});
    const Run right = run(arguments, QByteArray(kPassword) + '\n');
    QVERIFY2(right.exitCode == 0, right.err.constData());
    // Kept only for its password: a later run makes a new backup.
    QVERIFY(!QFileInfo::exists(mark));

    const QString plainOut = m_dir->filePath(QStringLiteral("plain-out"));
    const Run plain =
        run({QStringLiteral("--udid"), QStringLiteral("open"), QStringLiteral("--out"), plainOut,
             QStringLiteral("--backup-dir"), m_dir->filePath(QStringLiteral("plain-backups"))});
    QVERIFY2(plain.exitCode == 0, plain.err.constData());
    QCOMPARE(fixture::outputTreeOf(out), fixture::outputTreeOf(plainOut));
    for (const char *category : {"AddressBook is complete", "SMS is complete", "Notes is complete"})
        QVERIFY2(right.err.contains(category), right.err.constData());

    // The device was never changed, and its backup on disk stays encrypted.
    QVERIFY(imagePasswordIs(image, QString::fromLatin1(kPassword)));
    QCOMPARE(fixture::readDeviceJson(image).value(QStringLiteral("backupPasswordChanges")).toInt(),
             0);
    const QString kept = backups + QStringLiteral("/locked");
    QVERIFY(!fileBytes(kept + QStringLiteral("/Manifest.db")).startsWith("SQLite format 3"));
    const QByteArray smsDb =
        fileBytes(plainImage + QStringLiteral("/root/var/mobile/Library/SMS/sms.db"));
    const QByteArray stored =
        fileBytes(kept + QStringLiteral("/3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28"));
    QVERIFY(!stored.isEmpty());
    QVERIFY(stored != smsDb && !stored.contains(smsDb.left(64)));
    for (const Run &r : {wrong, right}) {
        QVERIFY(!r.log.contains(kPassword));
        QVERIFY(!r.err.contains(kPassword));
    }
}

// The archive's databases are the result as they come: one that SQLite
// cannot read whole fails the run by name, as it does the backup way.
void tst_UserdbExtract::fileRelayDamagedDatabaseFails()
{
    const QString image = addDevice(QStringLiteral("relay"));
    const QString sms = image + QStringLiteral("/root/var/mobile/Library/SMS/sms.db");
    QVERIFY(QFile::remove(sms + QStringLiteral("-wal")));
    QFile::remove(sms + QStringLiteral("-shm"));
    {
        // The header stays, the pages after the first are garbage.
        QFile file(sms);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(4096));
        QVERIFY(file.write(QByteArray(8192, '\x5a')) == 8192);
    }
    const QString out = m_dir->filePath(QStringLiteral("out"));
    const Run relay =
        run({QStringLiteral("--out"), out, QStringLiteral("--via"), QStringLiteral("file-relay")});
    QCOMPARE(relay.exitCode, 1);
    QVERIFY2(relay.err.contains("a database from the device is damaged: SMS/sms.db: "),
             relay.err.constData());
    QVERIFY2(!relay.err.contains("AddressBook/"), relay.err.constData());
}

void tst_UserdbExtract::fileRelayGivesTheSameDatabases()
{
    const QString image = addDevice(QStringLiteral("relay"));
    const QString viaBackup = m_dir->filePath(QStringLiteral("via-backup"));
    const QString viaRelay = m_dir->filePath(QStringLiteral("via-relay"));
    if (QSysInfo::productType() == QLatin1String("windows"))
        QSKIP("Windows file names cannot hold control characters, so no image there can hold "
              "this device file");
    // A device name with control characters, in a folder and a file name.
    const QString rawFolder = QStringLiteral("/var/mobile/Library/SMS/Attachments/c\x01"
                                             "d");
    QVERIFY(QDir().mkpath(image + QStringLiteral("/root") + rawFolder));
    {
        QFile raw(image + QStringLiteral("/root") + rawFolder + QStringLiteral("/IMG\x1b[2J.JPG"));
        QVERIFY(raw.open(QIODevice::WriteOnly));
        QVERIFY(raw.write("control") == 7);
    }

    QCOMPARE(run({QStringLiteral("--out"), viaBackup}).exitCode, 0);
    const Run relay = run(
        {QStringLiteral("--out"), viaRelay, QStringLiteral("--via"), QStringLiteral("file-relay")});
    QVERIFY2(relay.exitCode == 0, relay.err.constData());

    const QStringList databases = {
        QStringLiteral("AddressBook/AddressBook.sqlitedb"),
        QStringLiteral("AddressBook/AddressBookImages.sqlitedb"),
        QStringLiteral("SMS/sms.db"),
        QStringLiteral("Notes/notes.sqlite"),
    };
    for (const QString &database : databases) {
        const QByteArray relayed = fileBytes(viaRelay + QLatin1Char('/') + database);
        QVERIFY2(!relayed.isEmpty(), qPrintable(database));
        QCOMPARE(relayed, fileBytes(QDir::cleanPath(viaBackup + QLatin1Char('/') + database)));
    }
    // Every attachment arrives the same way too.
    const QMap<QString, QByteArray> attachments =
        fixture::deviceFiles(image, QStringLiteral("/var/mobile/Library/SMS/Attachments/"));
    QVERIFY(!attachments.isEmpty());
    for (auto it = attachments.begin(); it != attachments.end(); ++it) {
        if (it.key().startsWith(rawFolder))
            continue;
        const QString below = it.key().mid(QStringLiteral("/var/mobile/Library/SMS/").size());
        QCOMPARE(fileBytes(viaRelay + QStringLiteral("/SMS/") + below), it.value());
    }
    // The archive's name arrives with '_' for each control character (the
    // simulated backup does not send such a name; the receiver's own tests
    // cover the backup way), and no name in either output tree holds one.
    QCOMPARE(fileBytes(viaRelay + QStringLiteral("/SMS/Attachments/c_d/IMG_[2J.JPG")),
             QByteArray("control"));
    for (const QString &out : {viaBackup, viaRelay}) {
        QDirIterator it(out, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString name = QFileInfo(it.next()).fileName();
            QVERIFY2(!name.contains(QRegularExpression(QStringLiteral("[\\x00-\\x1f\\x7f]"))),
                     qPrintable(it.filePath()));
        }
    }
}

void tst_UserdbExtract::interruptCancelsAndSetsPasswordBack_data()
{
    // The signal, how often it is sent, and the cancel's words for it. A
    // terminal that closes is in tst_host_program, on a pseudo-terminal.
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("times");
    QTest::addColumn<QString>("named");
#if defined(Q_OS_UNIX)
    QTest::newRow("Ctrl-C twice") << int(SIGINT) << 2 << "Ctrl-C";
    QTest::newRow("SIGTERM") << int(SIGTERM) << 1 << "SIGTERM";
    QTest::newRow("SIGHUP") << int(SIGHUP) << 1 << "SIGHUP";
    QTest::newRow("SIGQUIT") << int(SIGQUIT) << 1 << "SIGQUIT";
#endif
}

// Every way a user or the system asks the program to end while the
// encryption is switched off: it cancels, sets the password back, and
// leaves no copy of the device behind.
void tst_UserdbExtract::interruptCancelsAndSetsPasswordBack()
{
#if !defined(Q_OS_UNIX)
    QSKIP("sends signals");
#else
    QFETCH(int, signal);
    QFETCH(int, times);
    QFETCH(QString, named);
    userdb::SampleDeviceOptions options = fixture::smallDevice();
    options.password = QString::fromLatin1(kPassword);
    const QString image = addDevice(QStringLiteral("slow"), options);
    fixture::setFaults(image, {{QStringLiteral("delayMsPerFile"), 50}});

    QProcess *process =
        start({QStringLiteral("--out"), m_dir->filePath(QStringLiteral("out")),
               QStringLiteral("--password-stdin"), QStringLiteral("--switch-off-encryption"),
               QStringLiteral("--json")});
    QVERIFY(process->waitForStarted(30000));
    process->write(QByteArray(kPassword) + '\n');
    process->closeWriteChannel();
    // Interrupt once the backup is under way, with the password switched off.
    QTRY_VERIFY_WITH_TIMEOUT(fileBytes(m_logFile).contains("Check file:"), 60000);
    QVERIFY(!imagePasswordIs(image, QString::fromLatin1(kPassword)));
    for (int i = 0; i < times; ++i)
        ::kill(static_cast<pid_t>(process->processId()), signal);
    const Run result = finish(process);

    QVERIFY2(result.exitCode == 2, result.err.constData());
    QVERIFY(imagePasswordIs(image, QString::fromLatin1(kPassword)));
    QVERIFY(!result.log.contains(kPassword));
    QCOMPARE(QDir(m_dir->path()).entryList({QStringLiteral("out-backup*")}, QDir::AllEntries),
             QStringList());
    QVERIFY2(result.err.contains("Canceled"), result.err.constData());
    QVERIFY2(result.err.contains(named.toUtf8()), result.err.constData());
    // A cancel is said as one, not as an error.
    const QJsonObject summary = QJsonDocument::fromJson(result.out).object();
    QCOMPARE(summary.value(QStringLiteral("result")).toString(), QStringLiteral("EX_CANCELED"));
    QVERIFY2(summary.value(QStringLiteral("error")).isNull(), result.out.constData());
    QVERIFY(summary.value(QStringLiteral("canceledBy")).toString().startsWith(named));
#endif
}

void tst_UserdbExtract::oneRunPerOutputFolder_data()
{
    QTest::addColumn<QString>("second");
    QTest::newRow("a device run") << "device";
    QTest::newRow("a backup folder run") << "backup-folder";
    QTest::newRow("an export") << "export-only";
}

// While one run writes an output folder, a second one into it stops at once
// whatever its source, says why, and the first goes on undisturbed.
void tst_UserdbExtract::oneRunPerOutputFolder()
{
    QFETCH(QString, second);
    addDevice(QStringLiteral("quick"), fixture::tinyDevice());
    const QString backups = m_dir->filePath(QStringLiteral("backups"));
    const Run made = run({QStringLiteral("--udid"), QStringLiteral("quick"),
                          QStringLiteral("--out"), m_dir->filePath(QStringLiteral("first-out")),
                          QStringLiteral("--backup-dir"), backups});
    QVERIFY2(made.exitCode == 0, made.err.constData());
    QVERIFY(QFile::remove(m_logFile));
    const QString image = addDevice(QStringLiteral("busy"), fixture::smallDevice());
    fixture::setFaults(image, {{QStringLiteral("delayMsPerFile"), 20}});
    const QString out = m_dir->filePath(QStringLiteral("out"));
    QProcess *first =
        start({QStringLiteral("--udid"), QStringLiteral("busy"), QStringLiteral("--out"), out});
    QVERIFY(first->waitForStarted(30000));
    QTRY_VERIFY_WITH_TIMEOUT(fileBytes(m_logFile).count("Check file: ") >= 1, 60000);

    QStringList arguments {QStringLiteral("--out"), out, QStringLiteral("--json")};
    if (second == QLatin1String("device"))
        arguments << QStringLiteral("--udid") << QStringLiteral("quick");
    else if (second == QLatin1String("backup-folder"))
        arguments << QStringLiteral("--from-backup") << backups + QStringLiteral("/quick");
    else
        arguments << QStringLiteral("--export-only") << QStringLiteral("--export")
                  << m_dir->filePath(QStringLiteral("readable"));
    const Run refused = run(arguments);
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains("Another run is using the output folder " + out.toUtf8()),
             refused.err.constData());
    const QJsonObject summary = QJsonDocument::fromJson(refused.out).object();
    QVERIFY(summary.value(QStringLiteral("error"))
                .toString()
                .startsWith(QLatin1String("Another run is using the output folder")));
    QVERIFY(!QFileInfo::exists(m_dir->filePath(QStringLiteral("readable"))));

    const Run done = finish(first);
    QVERIFY2(done.exitCode == 0, done.err.constData());
    // The lock went with the run.
    const Run after = run(arguments);
    QVERIFY2(after.exitCode == 0, after.err.constData());
}

// A temporary backup folder that a killed run left is removed by the next
// run of the same output; one that is not provably such a folder stays.
void tst_UserdbExtract::killedRunsBackupFolderIsRemovedNextTime()
{
#if !defined(Q_OS_UNIX)
    QSKIP("sends SIGKILL");
#else
    const QString image = addDevice(QStringLiteral("dev-one"));
    fixture::setFaults(image, {{QStringLiteral("delayMsPerFile"), 20}});
    const QString out = m_dir->filePath(QStringLiteral("out"));
    const auto leftBeside = [&] {
        return QDir(m_dir->path()).entryList({QStringLiteral("out-backup*")}, QDir::AllEntries);
    };
    QProcess *process = start({QStringLiteral("--out"), out, QStringLiteral("--no-cache")});
    QVERIFY(process->waitForStarted(30000));
    QTRY_VERIFY_WITH_TIMEOUT(fileBytes(m_logFile).count("Check file: ") >= 2, 60000);
    ::kill(static_cast<pid_t>(process->processId()), SIGKILL);
    QVERIFY(process->waitForFinished(30000));
    delete process;
    const QStringList killed = leftBeside();
    QCOMPARE(killed.size(), 1);

    // Named like one, but without the run's lock file: not ours to remove.
    const QString foreign = m_dir->filePath(QStringLiteral("out-backup-Abc123"));
    QVERIFY(QDir().mkpath(foreign));
    QVERIFY(QFile(foreign + QStringLiteral("/keep.txt")).open(QIODevice::WriteOnly));
    // Another output's folder of a killed run is that output's business.
    const QString other = m_dir->filePath(QStringLiteral("out2-backup-Xyz789"));
    const QString marker = QStringLiteral("/.userdb-extract-run.lock");
    QVERIFY(QFileInfo(m_dir->filePath(killed.first()) + marker).isFile());
    QVERIFY(QDir().mkpath(other));
    QVERIFY(QFile::copy(m_dir->filePath(killed.first()) + marker, other + marker));

    fixture::setFaults(image, QJsonObject());
    const Run next = run({QStringLiteral("--out"), out});
    QVERIFY2(next.exitCode == 0, next.err.constData());
    QVERIFY2(next.err.contains("Removed the device backup an interrupted run left in "
                               + m_dir->filePath(killed.first()).toUtf8()),
             next.err.constData());
    QCOMPARE(leftBeside(), QStringList {QStringLiteral("out-backup-Abc123")});
    QVERIFY(QFileInfo(foreign + QStringLiteral("/keep.txt")).isFile());
    QVERIFY(QFileInfo(other).isDir());
#endif
}

void tst_UserdbExtract::absentFilesAreCountedAndFewNamed_data()
{
    QTest::addColumn<QString>("verbosity");
    QTest::newRow("normal") << QString();
    QTest::newRow("quiet") << QStringLiteral("-q");
    QTest::newRow("json") << QStringLiteral("--json");
}

// Files a backup folder's Manifest.db lists but the folder lacks: the count
// always, a few names, and none with -q.
void tst_UserdbExtract::absentFilesAreCountedAndFewNamed()
{
    QFETCH(QString, verbosity);
    userdb::SampleDeviceOptions options = fixture::tinyDevice();
    options.attachments = 30;
    addDevice(QStringLiteral("dev-one"), options);
    const QString backups = m_dir->filePath(QStringLiteral("backups"));
    const Run made = run({QStringLiteral("--out"), m_dir->filePath(QStringLiteral("first")),
                          QStringLiteral("--backup-dir"), backups});
    QVERIFY2(made.exitCode == 0, made.err.constData());
    const int expected = fixture::outputTreeOf(m_dir->filePath(QStringLiteral("first"))).size();
    QVERIFY(expected > 30);
    // Every stored file goes; the records stay.
    const QString folder = backups + QStringLiteral("/dev-one");
    for (const QString &bucket : QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        QVERIFY(QDir(folder + QLatin1Char('/') + bucket).removeRecursively());

    QStringList arguments {QStringLiteral("--from-backup"), folder, QStringLiteral("--out"),
                           m_dir->filePath(QStringLiteral("out"))};
    if (!verbosity.isEmpty())
        arguments << verbosity;
    const Run result = run(arguments);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(QByteArray::number(expected)
                                 + " device files that the backup folder's Manifest.db lists are "
                                   "absent from the backup folder"),
             result.err.constData());
    const int named = result.err.count("\n  /var/mobile/");
    if (verbosity == QLatin1String("-q")) {
        QCOMPARE(named, 0);
        return;
    }
    QCOMPARE(named, 20);
    QVERIFY2(result.err.contains("  and " + QByteArray::number(expected - 20) + " more"),
             result.err.constData());
    if (verbosity == QLatin1String("--json")) {
        const QJsonObject summary = QJsonDocument::fromJson(result.out).object();
        QCOMPARE(summary.value(QStringLiteral("unstoredCount")).toInt(), expected);
        QCOMPARE(summary.value(QStringLiteral("unstoredFiles")).toArray().size(), expected);
    }
}

void tst_UserdbExtract::errorSaysWhyTheRunFailed_data()
{
    // The device's faults, the options, and how the document's error and
    // standard error begin.
    QTest::addColumn<QJsonObject>("faults");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("alsoSaid");

    const QJsonObject none;
    const QJsonObject sick {{QStringLiteral("failAfterFiles"), 5}};
    QTest::newRow("export after a failed extraction")
        << sick << QStringList {QStringLiteral("--export"), QStringLiteral("@DIR@/readable")}
        << "The extraction failed"
        << "Not exported: the extraction did not succeed.";
    QTest::newRow("an export that fails")
        << none << QStringList {QStringLiteral("--export"), QStringLiteral("@FILE@/readable")}
        << "The export failed: " << QString();
    QTest::newRow("an export-only that fails")
        << none
        << QStringList {QStringLiteral("--export"), QStringLiteral("@DIR@/readable"),
                        QStringLiteral("--export-only"), QStringLiteral("--out"),
                        QStringLiteral("@DIR@/empty")}
        << "The export failed: " << QString();
}

void tst_UserdbExtract::errorSaysWhyTheRunFailed()
{
    QFETCH(QJsonObject, faults);
    QFETCH(QStringList, arguments);
    QFETCH(QString, error);
    QFETCH(QString, alsoSaid);
    const QString image = addDevice(QStringLiteral("dev-one"), fixture::tinyDevice());
    if (!faults.isEmpty())
        fixture::setFaults(image, faults);
    const QString aFile = m_dir->filePath(QStringLiteral("plain-file"));
    QVERIFY(QFile(aFile).open(QIODevice::WriteOnly));
    QVERIFY(QDir().mkpath(m_dir->filePath(QStringLiteral("empty"))));
    arguments.replaceInStrings(QStringLiteral("@FILE@"), aFile);
    arguments.replaceInStrings(QStringLiteral("@DIR@"), m_dir->path());
    if (!arguments.contains(QStringLiteral("--out")))
        arguments << QStringLiteral("--out") << m_dir->filePath(QStringLiteral("out"));

    for (const bool json : {false, true}) {
        const Run result = run(arguments
                               + (json ? QStringList {QStringLiteral("--json")}
                                       : QStringList {QStringLiteral("--force")}));
        QCOMPARE(result.exitCode, 1);
        // Every error on standard error, none on standard output.
        QVERIFY2(result.err.contains(error.toUtf8()), result.err.constData());
        if (!alsoSaid.isEmpty())
            QVERIFY2(result.err.contains(alsoSaid.toUtf8()), result.err.constData());
        if (!json) {
            QVERIFY2(!result.out.contains(error.toUtf8()), result.out.constData());
            continue;
        }
        const QJsonObject summary = QJsonDocument::fromJson(result.out).object();
        const QString said = summary.value(QStringLiteral("error")).toString();
        QVERIFY2(said.startsWith(error), qPrintable(said));
        QVERIFY(result.err.contains(said.toUtf8()));
    }
}

void tst_UserdbExtract::failuresInPlainWords_data()
{
    QTest::addColumn<bool>("encrypted");
    QTest::addColumn<QJsonObject>("faults");
    // What the error says after "The extraction failed: ".
    QTest::addColumn<QString>("sentence");

    const QJsonObject gone {{QStringLiteral("failAfterFiles"), 5}};
    QTest::newRow("device disconnected during the backup")
        << false << gone
        << "The device was disconnected during the backup: connect it again and run the "
           "extraction again";
    QTest::newRow("encrypted device disconnected during the backup")
        << true << gone
        << "The encrypted backup failed: the device was disconnected during "
           "the backup";
    QTest::newRow("encrypted backup that fails on the device")
        << true << QJsonObject {{QStringLiteral("backupResult"), -7}}
        << "The encrypted backup failed: the connection to the device failed";
}

// Each failure a user can meet is told as a sentence, with no code number.
void tst_UserdbExtract::failuresInPlainWords()
{
    QFETCH(bool, encrypted);
    QFETCH(QJsonObject, faults);
    QFETCH(QString, sentence);
    if (encrypted && !userdb::backupcrypto::isAvailable())
        QSKIP("this build cannot decrypt backups");
    const QString image = addDevice(QStringLiteral("dev-one"),
                                    fixture::tinyDevice(encrypted ? kPassword : QString()));
    fixture::setFaults(image, faults);
    const Run result = finish(start(
        {QStringLiteral("--out"), m_dir->filePath(QStringLiteral("out")), QStringLiteral("--json")},
        encrypted ? QByteArray(kPassword) : QByteArray()));
    QCOMPARE(result.exitCode, 1);
    const QString said =
        QJsonDocument::fromJson(result.out).object().value(QStringLiteral("error")).toString();
    QCOMPARE(said,
             QStringLiteral("The extraction failed: %1. Run with -v for details.").arg(sentence));
    QVERIFY2(result.err.contains(said.toUtf8()), result.err.constData());
    // A code is for a bug report (the log), not for the user.
    const QRegularExpression number(QStringLiteral("(^|[\\s(:])-\\d"));
    QVERIFY2(!number.match(QString::fromLocal8Bit(result.err)).hasMatch(), result.err.constData());
}

void tst_UserdbExtract::fromBackupFolder_data()
{
    QTest::addColumn<QString>("folder"); // below the real samples, or @EMPTY@ / @MBDB@
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    const QString plain = QStringLiteral("ios-mini-backup/00008030-001C195E0A88802E");
    const QString encrypted = QStringLiteral("ios-mini-encrypted-backup/00008030-001C195E0A88805E");
    QTest::newRow("plain") << plain << QByteArray() << 0 << QString();
    QTest::newRow("encrypted") << encrypted << QByteArray("G0lemine-M5!\n") << 0 << QString();
    QTest::newRow("encrypted, wrong password")
        << encrypted << QByteArray("G0lemine-M5?\n") << 3 << "The backup password is wrong.";
    QTest::newRow("encrypted, no password")
        << encrypted << QByteArray("\n") << 3 << "its password is needed";
    QTest::newRow("the folder of all devices")
        << QStringLiteral("ios-mini-backup") << QByteArray() << 1 << "give one of its folders";
    QTest::newRow("not a backup") << QStringLiteral("@EMPTY@") << QByteArray() << 1
                                  << "is not the backup folder of a device";
    QTest::newRow("iOS 9 backup") << QStringLiteral("@MBDB@") << QByteArray() << 1
                                  << "iOS 9 or older (Manifest.mbdb)";
}

void tst_UserdbExtract::fromBackupFolder()
{
    QFETCH(QString, folder);
    QFETCH(QByteArray, password);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    if (QByteArray(QTest::currentDataTag()).startsWith("encrypted")
        && !userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    if (folder.startsWith(QLatin1Char('@'))) {
        const QString made = m_dir->filePath(QStringLiteral("not-a-backup"));
        QVERIFY(QDir().mkpath(made));
        if (folder == QLatin1String("@MBDB@")) {
            QFile mbdb(made + QStringLiteral("/Manifest.mbdb"));
            QVERIFY(mbdb.open(QIODevice::WriteOnly) && mbdb.write("mbdb\5\0") > 0);
        }
        folder = made;
    } else if (!QFileInfo(realSamples()).isDir()) {
        QSKIP("the shared real samples are not here");
    } else {
        folder = realSamples() + QLatin1Char('/') + folder;
    }
    const QString out = m_dir->filePath(QStringLiteral("out"));
    QStringList arguments {QStringLiteral("--from-backup"), folder, QStringLiteral("--out"), out};
    if (!password.isEmpty())
        arguments << QStringLiteral("--password-stdin");
    const Run result = run(arguments, password);
    QVERIFY2(result.exitCode == exitCode, result.err.constData());
    QVERIFY2(result.err.contains(message.toUtf8()), result.err.constData());
    QVERIFY2(!result.log.contains("G0lemine"), "the password reached the log");
    if (exitCode != 0) {
        QCOMPARE(fixture::outputTreeOf(out), (QMap<QString, QByteArray>()));
        return;
    }
    // Both samples hold the same six files, so both give the same tree.
    const QMap<QString, QByteArray> tree = fixture::outputTreeOf(out);
    QCOMPARE(tree.keys(),
             QStringList({QStringLiteral("AddressBook/AddressBook.sqlitedb"),
                          QStringLiteral("AddressBook/AddressBook.sqlitedb-wal"),
                          QStringLiteral("AddressBook/AddressBookImages.sqlitedb"),
                          QStringLiteral("SMS/Attachments/7b/42/ORE-MAP-0001/ore-map.png"),
                          QStringLiteral("SMS/sms.db"), QStringLiteral("SMS/sms.db-wal")}));
    const QString twin =
        realSamples() + QStringLiteral("/ios-mini-backup/00008030-001C195E0A88802E");
    QCOMPARE(tree.value(QStringLiteral("SMS/sms.db")),
             fileBytes(twin + QStringLiteral("/3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28")));
    for (const char *category : {"AddressBook is complete", "SMS is complete"})
        QVERIFY2(result.err.contains(category), result.err.constData());
}

void tst_UserdbExtract::fromBackupFolderOfThisProgram()
{
    // The backup folder an extraction leaves is itself a source: the same
    // tree comes out of it, with no device present.
    const QString image = addDevice(QStringLiteral("dev-kept"));
    const QString out = m_dir->filePath(QStringLiteral("out"));
    const QString backups = m_dir->filePath(QStringLiteral("backups"));
    const Run made = run({QStringLiteral("--out"), out, QStringLiteral("--backup-dir"), backups});
    QVERIFY2(made.exitCode == 0, made.err.constData());
    QVERIFY(QDir(image).removeRecursively());

    const QString again = m_dir->filePath(QStringLiteral("again"));
    const Run result = run({QStringLiteral("--from-backup"), backups + QStringLiteral("/dev-kept"),
                            QStringLiteral("--out"), again, QStringLiteral("--json")});
    QVERIFY2(result.exitCode == 0, result.err.constData());
    QCOMPARE(fixture::outputTreeOf(again), fixture::outputTreeOf(out));
    const QJsonObject summary = QJsonDocument::fromJson(result.out).object();
    QCOMPARE(summary.value(QStringLiteral("via")).toString(), QStringLiteral("backup-folder"));
    const QJsonObject categories = summary.value(QStringLiteral("categories")).toObject();
    for (const QString &category : categories.keys())
        QVERIFY2(categories.value(category).toObject().value(QStringLiteral("complete")).toBool(),
                 qPrintable(category));
}

void tst_UserdbExtract::backupFolderFaultsAreNamed_data()
{
    QTest::addColumn<bool>("encrypted");
    // "remove", "flip last byte", "repeat" or "random bytes" (of the same size)
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("cause"); // the JSON name
    QTest::addColumn<QString>("heading"); // the summary's line above the file

    const QString absent = QStringLiteral("1 device file that the backup folder's Manifest.db "
                                          "lists is absent from the backup folder:");
    QTest::newRow("absent from a plain backup folder") << false << "remove"
                                                       << "absentFromBackup" << absent;
    QTest::newRow("absent from an encrypted backup folder") << true << "remove"
                                                            << "absentFromBackup" << absent;
    QTest::newRow("does not decrypt") << true << "flip last byte"
                                      << "notDecrypted"
                                      << "1 device file could not be decrypted:";
    QTest::newRow("ten times its recorded size")
        << false << "repeat"
        << "damagedInBackup"
        << "1 device file is damaged in the backup folder:";
    QTest::newRow("not a database") << false << "random bytes"
                                    << "damagedDatabase"
                                    << "1 database is damaged, not a readable database (kept in "
                                       "the output folder as it came):";
}

// A fault of the backup folder is told as such, file by file, on stderr and
// in the JSON, never as a fault of the output folder.
void tst_UserdbExtract::backupFolderFaultsAreNamed()
{
    QFETCH(bool, encrypted);
    QFETCH(QString, fault);
    QFETCH(QString, cause);
    QFETCH(QString, heading);
    if (!QFileInfo(realSamples()).isDir())
        QSKIP("the shared real samples are not here");
    if (encrypted && !userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    const QString sample = realSamples()
        + (encrypted ? QStringLiteral("/ios-mini-encrypted-backup/00008030-001C195E0A88805E")
                     : QStringLiteral("/ios-mini-backup/00008030-001C195E0A88802E"));
    const QString folder = m_dir->filePath(QStringLiteral("backup"));
    QVERIFY(fixture::copyTree(sample, folder));
    const QString stored = folder + QStringLiteral("/3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28");
    QByteArray bytes = fileBytes(stored);
    QVERIFY(!bytes.isEmpty());
    QVERIFY(QFile::remove(stored));
    if (fault == QLatin1String("flip last byte")) {
        bytes[bytes.size() - 1] = char(bytes[bytes.size() - 1] ^ 0x40);
        QVERIFY(fixture::writeFile(stored, bytes));
    } else if (fault == QLatin1String("repeat")) {
        QVERIFY(fixture::writeFile(stored, bytes.repeated(10)));
    } else if (fault == QLatin1String("random bytes")) {
        QRandomGenerator generator(25);
        for (char &c : bytes)
            c = char(generator.bounded(256));
        QVERIFY(fixture::writeFile(stored, bytes));
    }
    const QString sms = QStringLiteral("/var/mobile/Library/SMS/sms.db");

    const QString out = m_dir->filePath(QStringLiteral("out"));
    QStringList arguments {QStringLiteral("--from-backup"), folder, QStringLiteral("--out"), out};
    const QByteArray password = encrypted ? QByteArray("G0lemine-M5!\n") : QByteArray();
    if (encrypted)
        arguments << QStringLiteral("--password-stdin");
    const Run result = run(arguments, password);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.contains(heading.toUtf8() + "\n  " + sms.toUtf8()), result.err.constData());
    QVERIFY2(!result.err.contains("could not be stored in the output folder"),
             result.err.constData());

    const Run json = run(arguments + QStringList {QStringLiteral("--json")}, password);
    QCOMPARE(json.exitCode, 1);
    const QJsonObject summary = QJsonDocument::fromJson(json.out).object();
    QCOMPARE(summary.value(QStringLiteral("unstoredFiles")).toArray(),
             QJsonArray {QJsonValue(sms)});
    const QJsonArray causes = summary.value(QStringLiteral("unstoredFileCauses")).toArray();
    QCOMPARE(causes.size(), 1);
    const QJsonObject entry = causes.first().toObject();
    QCOMPARE(entry.value(QStringLiteral("devicePath")).toString(), sms);
    QCOMPARE(entry.value(QStringLiteral("cause")).toString(), cause);
    QVERIFY(!entry.value(QStringLiteral("reason")).toString().isEmpty());
    QVERIFY(!json.log.contains("G0lemine"));
}

void tst_UserdbExtract::killedWhileEncryptionIsOff_data()
{
    // The log line (or, for the first row, the record file) at which the
    // program is killed, how many of them to wait for, and whether the kill
    // leaves the device's backups unencrypted.
    QTest::addColumn<QByteArray>("moment");
    QTest::addColumn<int>("count");
    QTest::addColumn<bool>("leftOff");

    // Password changes take the device a moment: the kill lands inside one.
    QTest::newRow("before the switch-off") << QByteArray() << 1 << false;
    QTest::newRow("after the switch-off")
        << QByteArray("Backup encryption switched off for the backup") << 1 << true;
    QTest::newRow("mid-backup") << QByteArray("Check file: ") << 3 << true;
    QTest::newRow("during the restore")
        << QByteArray("Setting the backup password back") << 1 << true;
}

// A host killed at any moment leaves enough behind for the next run to set
// the device's backup password back.
void tst_UserdbExtract::killedWhileEncryptionIsOff()
{
#if !defined(Q_OS_UNIX)
    QSKIP("sends SIGKILL");
#else
    QFETCH(QByteArray, moment);
    QFETCH(int, count);
    QFETCH(bool, leftOff);

    userdb::SampleDeviceOptions options = fixture::smallDevice();
    options.password = QString::fromLatin1(kPassword);
    const QString image = addDevice(QStringLiteral("killed"), options);
    fixture::setFaults(image,
                       {{QStringLiteral("delayMsPerFile"), 20},
                        {QStringLiteral("delayMsPerPasswordChange"), 400}});
    const QStringList arguments {QStringLiteral("--out"), m_dir->filePath(QStringLiteral("out")),
                                 QStringLiteral("--switch-off-encryption")};
    const auto records = [&] {
        return QDir(m_stateDir).entryList(QDir::Files | QDir::NoDotAndDotDot);
    };

    QProcess *process = start(arguments, kPassword);
    QVERIFY(process->waitForStarted(30000));
    const pid_t pid = static_cast<pid_t>(process->processId());
    if (moment.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(records().size() == 1, 60000);
    else
        QTRY_VERIFY_WITH_TIMEOUT(fileBytes(m_logFile).count(moment) >= count, 60000);
    // The password the program was started with is gone from what the
    // system shows of its environment.
    const QByteArray environ = fileBytes(QStringLiteral("/proc/%1/environ").arg(pid));
    QVERIFY(!environ.isEmpty());
    QVERIFY(!environ.contains(kPassword));
    ::kill(pid, SIGKILL);
    QVERIFY(process->waitForFinished(30000));
    delete process;

    QCOMPARE(imagePasswordIs(image, QString::fromLatin1(kPassword)), !leftOff);
    QCOMPARE(records().size(), 1);

    fixture::setFaults(image, QJsonObject());
    const Run without = run(arguments);
    QVERIFY2(without.exitCode == 3, without.err.constData());
    const QByteArray line = "DBSER L2 An interrupted extraction left the backup encryption of "
                            "this device switched off; give the backup password to set it back";
    QVERIFY2(without.log.contains(line) == leftOff, without.log.constData());
    QVERIFY2(without.err.contains("interrupted extraction") == leftOff, without.err.constData());
    QCOMPARE(imagePasswordIs(image, QString::fromLatin1(kPassword)), !leftOff);

    // A typo is not set on the device: the record checks what is given.
    const QJsonValue changes =
        fixture::readDeviceJson(image).value(QStringLiteral("backupPasswordChanges"));
    const Run typo = finish(start(arguments, "s3cret-Backup-pW"));
    QVERIFY2(typo.exitCode == 3, typo.err.constData());
    const QByteArray notThatOne = "DBSER L2 The password given is not the backup password that "
                                  "was switched off";
    QVERIFY2(typo.log.contains(notThatOne) == leftOff, typo.log.constData());
    QVERIFY2(typo.err.contains("not the backup password that was switched off") == leftOff,
             typo.err.constData());
    QCOMPARE(imagePasswordIs(image, QString::fromLatin1(kPassword)), !leftOff);
    if (leftOff) {
        QCOMPARE(fixture::readDeviceJson(image).value(QStringLiteral("backupPasswordChanges")),
                 changes);
        QVERIFY(fixture::hasBackupPassword(image, QString()));
    }
    QVERIFY(!typo.log.contains("s3cret-Backup-pW"));

    const Run with = finish(start(arguments, kPassword));
    QVERIFY2(with.exitCode == 0, with.err.constData());
    QVERIFY(imagePasswordIs(image, QString::fromLatin1(kPassword)));
    QCOMPARE(records(), QStringList());
    QVERIFY(QFileInfo(m_dir->filePath(QStringLiteral("out/SMS/sms.db"))).isFile());
    QVERIFY(!with.log.contains(kPassword));
#endif
}

// While one program extracts a device, a second one for the same device
// stops at once and says why, and the first goes on undisturbed.
void tst_UserdbExtract::secondExtractionOfTheDeviceStops()
{
    const QString image = addDevice(QStringLiteral("busy"), fixture::smallDevice());
    fixture::setFaults(image, {{QStringLiteral("delayMsPerFile"), 20}});
    const QString out = m_dir->filePath(QStringLiteral("out"));
    const QString other = m_dir->filePath(QStringLiteral("other"));
    QProcess *first = start({QStringLiteral("--out"), out});
    QVERIFY(first->waitForStarted(30000));
    QTRY_VERIFY_WITH_TIMEOUT(fileBytes(m_logFile).count("Check file: ") >= 1, 60000);
    const Run second = run({QStringLiteral("--out"), other});
    QCOMPARE(second.exitCode, 1);
    QVERIFY2(second.log.contains("DBSER L2 Another extraction of this device is running"),
             second.log.constData());
    QVERIFY2(second.err.contains("Another extraction of this device is running"),
             second.err.constData());
    const Run done = finish(first);
    QVERIFY2(done.exitCode == 0, done.err.constData());
    QCOMPARE(run({QStringLiteral("--out"), other}).exitCode, 0);
}

void tst_UserdbExtract::passwordThatCannotBeSetBack()
{
    userdb::SampleDeviceOptions options = fixture::smallDevice();
    options.password = QString::fromLatin1(kPassword);
    const QString image = addDevice(QStringLiteral("unrestored"), options);
    // Switching off works, setting back does not.
    fixture::setFaults(image, {{QStringLiteral("setPassword"), -5}});
    const QStringList arguments {QStringLiteral("--out"), m_dir->filePath(QStringLiteral("out")),
                                 QStringLiteral("--json"),
                                 QStringLiteral("--switch-off-encryption")};

    const Run failed = finish(start(arguments, kPassword));
    QVERIFY2(failed.exitCode == 4, failed.err.constData());
    QVERIFY2(failed.err.contains("could not be set back"), failed.err.constData());
    QJsonObject summary = QJsonDocument::fromJson(failed.out).object();
    QCOMPARE(summary.value(QStringLiteral("result")).toString(), QStringLiteral("EX_SUCCESS"));
    QCOMPARE(summary.value(QStringLiteral("exitCode")).toInt(), 4);
    QCOMPARE(summary.value(QStringLiteral("passwordRestored")), QJsonValue(false));
    QVERIFY(imagePasswordIs(image, QString()) == false);
    QVERIFY(QFileInfo(m_dir->filePath(QStringLiteral("out/SMS/sms.db"))).isFile());

    // The next run tries again, and with the device working again succeeds.
    fixture::setFaults(image, QJsonObject());
    const Run retried = finish(start(arguments, kPassword));
    QVERIFY2(retried.exitCode == 0, retried.err.constData());
    summary = QJsonDocument::fromJson(retried.out).object();
    QCOMPARE(summary.value(QStringLiteral("passwordRestored")), QJsonValue(true));
    QVERIFY(imagePasswordIs(image, QString::fromLatin1(kPassword)));
}

void tst_UserdbExtract::leftOffRecordWithoutCheck_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("no terminal") << QStringList();
    QTest::newRow("--json") << QStringList {QStringLiteral("--json")};
    QTest::newRow("--password-stdin") << QStringList {QStringLiteral("--password-stdin")};
}

// A record written by an earlier version cannot check a password: without a
// terminal to confirm it on, none is set, and the run says why.
void tst_UserdbExtract::leftOffRecordWithoutCheck()
{
    QFETCH(QStringList, options);
    userdb::SampleDeviceOptions deviceOptions = fixture::smallDevice();
    deviceOptions.password = QString::fromLatin1(kPassword);
    const QString image = addDevice(QStringLiteral("old-record"), deviceOptions);
    fixture::setFaults(image, {{QStringLiteral("setPassword"), -5}});
    const QStringList arguments {QStringLiteral("--out"), m_dir->filePath(QStringLiteral("out")),
                                 QStringLiteral("--switch-off-encryption")};
    QCOMPARE(finish(start(arguments, kPassword)).exitCode, 4);
    fixture::setFaults(image, QJsonObject());
    const QStringList records = QDir(m_stateDir).entryList(QDir::Files);
    QCOMPARE(records.size(), 1);
    {
        QFile record(QDir(m_stateDir).filePath(records.first()));
        QVERIFY(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
        record.write("{\"udid\": \"old-record\", \"removedAt\": \"2020-01-01T00:00:00Z\"}\n");
    }
    const QJsonValue changes =
        fixture::readDeviceJson(image).value(QStringLiteral("backupPasswordChanges"));

    const bool fromStdin = options.contains(QStringLiteral("--password-stdin"));
    const Run refused = finish(start(arguments + options, fromStdin ? QByteArray() : kPassword),
                               fromStdin ? QByteArray(kPassword) + '\n' : QByteArray());
    QVERIFY2(refused.exitCode == 3, refused.err.constData());
    QVERIFY2(refused.err.contains("its record cannot check a password"), refused.err.constData());
    QVERIFY2(refused.log.contains("DBSER L2 The record of the switched off backup encryption "
                                  "cannot check a password"),
             refused.log.constData());
    if (options.contains(QStringLiteral("--json"))) {
        const QJsonObject summary = QJsonDocument::fromJson(refused.out).object();
        QVERIFY(summary.value(QStringLiteral("error"))
                    .toString()
                    .contains(QStringLiteral("cannot check a password")));
        QCOMPARE(summary.value(QStringLiteral("exitCode")).toInt(), 3);
    }
    QVERIFY(fixture::hasBackupPassword(image, QString()));
    QCOMPARE(fixture::readDeviceJson(image).value(QStringLiteral("backupPasswordChanges")),
             changes);
    QCOMPARE(QDir(m_stateDir).entryList(QDir::Files), records);
    QVERIFY(!refused.log.contains(kPassword) && !refused.err.contains(kPassword));
}

void tst_UserdbExtract::exportAfterExtractionAndOnItsOwn()
{
    const userdb::SampleDeviceOptions options = fixture::smallDevice();
    addDevice(QStringLiteral("dev-export"), options);
    const QString out = m_dir->filePath(QStringLiteral("out"));
    const QString exported = m_dir->filePath(QStringLiteral("readable"));

    const Run json = run({QStringLiteral("--out"), out, QStringLiteral("--export"), exported,
                          QStringLiteral("--json")});
    QVERIFY2(json.exitCode == 0, json.err.constData());
    QJsonParseError error;
    const QJsonObject summary = QJsonDocument::fromJson(json.out, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, json.out.constData());
    const QJsonObject step = summary.value(QStringLiteral("export")).toObject();
    QVERIFY(step.value(QStringLiteral("ok")).toBool());
    QCOMPARE(step.value(QStringLiteral("messages")).toInt(), options.messages);
    QCOMPARE(step.value(QStringLiteral("attachments")).toInt(), options.attachments);
    QCOMPARE(step.value(QStringLiteral("contacts")).toInt(), options.contacts);
    QVERIFY(step.value(QStringLiteral("notes")).toInt() >= options.notes);
    for (const char *file : {"index.html", "messages/index.html", "messages/messages.json",
                             "contacts/contacts.vcf", "contacts/contacts.csv", "notes/index.html"})
        QVERIFY2(QFileInfo(QDir(exported).filePath(QLatin1String(file))).isFile(), file);

    // On an existing output folder, without a device.
    const QString again = m_dir->filePath(QStringLiteral("again"));
    QVERIFY(QDir(m_devices).removeRecursively());
    const Run only = run({QStringLiteral("--out"), out, QStringLiteral("--export"), again,
                          QStringLiteral("--export-only")});
    QVERIFY2(only.exitCode == 0, only.err.constData());
    QVERIFY2(only.out.contains("Exported"), only.out.constData());
    QCOMPARE(fileBytes(again + QStringLiteral("/contacts/contacts.vcf")),
             fileBytes(exported + QStringLiteral("/contacts/contacts.vcf")));

    // Links into the output folder and a range of days: fewer messages, and
    // the summary says the export is not portable.
    const QString ranged = m_dir->filePath(QStringLiteral("ranged"));
    const Run range =
        run({QStringLiteral("--out"), out, QStringLiteral("--export"), ranged,
             QStringLiteral("--export-only"), QStringLiteral("--export-links"),
             QStringLiteral("--since"), QStringLiteral("2016-01-01"), QStringLiteral("--until"),
             QStringLiteral("2016-12-31"), QStringLiteral("--json")});
    QVERIFY2(range.exitCode == 0, range.err.constData());
    const QJsonObject rangeStep =
        QJsonDocument::fromJson(range.out).object().value(QStringLiteral("export")).toObject();
    QCOMPARE(rangeStep.value(QStringLiteral("portable")), QJsonValue(false));
    QCOMPARE(rangeStep.value(QStringLiteral("attachmentsInExport")).toInt(), 0);
    QVERIFY(rangeStep.value(QStringLiteral("messages")).toInt() < options.messages);
    // Only the pictures made from HEIC files are the export's own.
    for (const QString &name :
         QDir(ranged + QStringLiteral("/messages/attachments")).entryList(QDir::Files))
        QVERIFY2(name.endsWith(QLatin1String("-view.jpg")), qPrintable(name));
    QCOMPARE(step.value(QStringLiteral("portable")), QJsonValue(true));

    const QString empty = m_dir->filePath(QStringLiteral("empty"));
    QVERIFY(QDir().mkpath(empty));
    const Run nothing = run({QStringLiteral("--out"), empty, QStringLiteral("--export"), again,
                             QStringLiteral("--export-only")});
    QCOMPARE(nothing.exitCode, 1);
    QVERIFY2(nothing.out.contains("The export failed"), nothing.out.constData());
}

void tst_UserdbExtract::wantedOnlyKeepsTheWantedFiles()
{
    const Run help = run({QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    for (const char *said : {"--wanted-only", "disk space", "cannot serve as a whole backup"})
        QVERIFY2(help.out.simplified().contains(said), help.out.constData());

    const QString image = addDevice(QStringLiteral("dev-one"), fixture::tinyDevice());
    const QString out = m_dir->filePath(QStringLiteral("out"));
    const QString backup = m_dir->filePath(QStringLiteral("mine"));
    const QStringList arguments {QStringLiteral("--out"), out, QStringLiteral("--backup-dir"),
                                 backup, QStringLiteral("--json")};
    const Run wanted = run(arguments + QStringList {QStringLiteral("--wanted-only")});
    QVERIFY2(wanted.exitCode == 0, wanted.err.constData());
    const QJsonObject summary = QJsonDocument::fromJson(wanted.out).object();
    QCOMPARE(summary.value(QStringLiteral("result")).toString(), QStringLiteral("EX_SUCCESS"));
    QCOMPARE(summary.value(QStringLiteral("backupWantedFilesOnly")), QJsonValue(true));
    QCOMPARE(fixture::compareOutputTree(image + QStringLiteral("/root"), out), QString());
    // One stored file for each file of the output tree, beside the records.
    int stored = 0;
    for (const QString &name : fixture::filesBelow(backup + QStringLiteral("/dev-one")))
        stored += name.contains(QLatin1Char('/')) ? 1 : 0;
    QCOMPARE(stored, fixture::outputTreeOf(out).size());

    // A whole backup into the same folder is a whole backup again.
    const Run whole = run(arguments + QStringList {QStringLiteral("--force")});
    QVERIFY2(whole.exitCode == 0, whole.err.constData());
    QCOMPARE(
        QJsonDocument::fromJson(whole.out).object().value(QStringLiteral("backupWantedFilesOnly")),
        QJsonValue(false));
    QCOMPARE(fixture::checkBackupHoldsEveryFile(image + QStringLiteral("/root"), backup),
             QString());
}

QTEST_GUILESS_MAIN(tst_UserdbExtract)
#include "tst_userdb_extract.moc"
