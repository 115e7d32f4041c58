#include "jobs/userdb_helper.h"
#include "platform/backup/backup_crypto_p.h"
#include "queued_spy.h"
#include "sample_device_fixture.h"
#include "service/user_database_service.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonObject>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

const QString DevicePassword = QStringLiteral("j0b-Pa55word");
// The tests count this line in the captured log to learn how many jobs were started.
const QString InitLine = QStringLiteral("UserDbBackupThread init");
// 3,600,000 ms is far beyond the 60 seconds for which the tests using it wait, so such a backup
// cannot end by itself in the meantime.
const int Forever = 3600 * 1000; // a per-file pause only a cancel ends

} // namespace

class tst_UserDbHelper : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void instanceIsSharedUntilRelease();
    void concurrentFirstCallsMakeOneRegistry();
    void unknownDeviceLeavesResult();
    void finishedJobIsReplaced();
    void jobChoosesHowToDecrypt_data();
    void jobChoosesHowToDecrypt();
    void jobReportsMissingAttachments();
    void jobKeepsWantedFilesOnly_data();
    void jobKeepsWantedFilesOnly();
    void secondJobIsIncrementalUnlessFullIsAsked_data();
    void secondJobIsIncrementalUnlessFullIsAsked();
    void requestForRunningJobIsDropped();
    void releaseStopsEveryJobBeforeWaiting();
    void severalDevicesTakeTurns();
    void releaseWhileOtherThreadsUseTheRegistry();
    void failedRestoreIsReportedPerDevice();
    void cancelEndsOneDeviceOnly_data();
    void cancelEndsOneDeviceOnly();
    void signalsCarryTheDevice();

private:
    // Usable only between init() and cleanup(): Qt Test runs the _data methods before init(), when
    // m_tmp holds no folder.
    QString path(const QString &name) const { return m_tmp->filePath(name); }
    QScopedPointer<QTemporaryDir> m_tmp;
};

void tst_UserDbHelper::init()
{
    m_tmp.reset(new QTemporaryDir);
    QVERIFY(m_tmp->isValid());
}

void tst_UserDbHelper::cleanup()
{
    // Jobs of a failed test must not outlive its folders.
    UserDbHelper::release();
    // Deleting the QTemporaryDir also deletes the images, backups and output below it.
    m_tmp.reset();
}

void tst_UserDbHelper::instanceIsSharedUntilRelease()
{
    UserDbHelper *helper = UserDbHelper::instance();
    QVERIFY(helper);
    QCOMPARE(UserDbHelper::instance(), helper);
    QCOMPARE(helper->metaObject()->className(), "UserDbHelper");

    SampleDevice device(QStringLiteral("reused"), path(QStringLiteral("image")),
                        fixture::tinyDevice());
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    helper->backupDB(QStringLiteral("reused"), QString(), path(QStringLiteral("out")),
                     path(QStringLiteral("backup")), false);
    int result = -1;
    QTRY_VERIFY(helper->isFinished(QStringLiteral("reused"), QStringLiteral("SMS"), result));
    QCOMPARE(result, int(EX_SUCCESS));

    UserDbHelper::release();
    UserDbHelper::release(); // a second release has nothing to do
    result = -1;
    // The same UDID had a finished job a moment ago. The false answer and the unchanged -1 show
    // that release() dropped the job and that the device now counts as unknown.
    QVERIFY(!UserDbHelper::instance()->isFinished(QStringLiteral("reused"), QStringLiteral("SMS"),
                                                  result));
    QCOMPARE(result, -1);
}

void tst_UserDbHelper::concurrentFirstCallsMakeOneRegistry()
{
    // Starts from a released registry, so the calls of the threads compete to be the first ones
    // after it.
    UserDbHelper::release();
    const int count = 8;
    std::atomic<int> waiting {count};
    std::vector<UserDbHelper *> seen(count, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference, which holds because the threads are joined before these locals
        // end. Each thread writes only its own element of seen, so that needs no lock.
        threads.emplace_back([&, i] {
            // All threads ask at once.
            --waiting;
            // Each of the 8 threads takes one off the counter, so the last to arrive brings it to
            // 0 and lets them all go on together.
            while (waiting.load() > 0)
                std::this_thread::yield();
            seen[size_t(i)] = UserDbHelper::instance();
        });
    }
    // The joins come before the first QCOMPARE, which returns from the method on failure:
    // destroying a std::thread that is still joinable ends the process.
    for (std::thread &thread : threads)
        thread.join();
    for (UserDbHelper *helper : seen)
        QCOMPARE(helper, seen.front());
    QCOMPARE(UserDbHelper::instance(), seen.front());
}

void tst_UserDbHelper::unknownDeviceLeavesResult()
{
    // Any value that isFinished() would not store by itself will do; it has to survive the call.
    int result = 42;
    QVERIFY(!UserDbHelper::instance()->isFinished(QStringLiteral("no-job"),
                                                  QStringLiteral("AddressBook"), result));
    QCOMPARE(result, 42);
}

void tst_UserDbHelper::finishedJobIsReplaced()
{
    const QString udid = QStringLiteral("replaced-device");
    SampleDevice device(udid, path(QStringLiteral("image")), fixture::tinyDevice());
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    UserDbHelper *helper = UserDbHelper::instance();
    // This first job has to succeed, so that the failure seen later can only belong to the job
    // that took its place.
    helper->backupDB(udid, QString(), path(QStringLiteral("out")), path(QStringLiteral("backup")),
                     false);
    int result = -1;
    QTRY_VERIFY(helper->isFinished(udid, QStringLiteral("Notes"), result));
    QCOMPARE(result, int(EX_SUCCESS));

    // Forced past the earlier result, the new job has to reach the device,
    // which now refuses.
    QVERIFY(device.setFaults({{QStringLiteral("backupConnect"), true}}));
    helper->backupDB(udid, QString(), path(QStringLiteral("out")), path(QStringLiteral("backup")),
                     true);
    // Both conditions are polled together. The first job ended with EX_SUCCESS, so the wait is
    // over only when the registry gives the result of the second one.
    QTRY_VERIFY(helper->isFinished(udid, QStringLiteral("Notes"), result)
                && result == int(EX_FAILED));
}

void tst_UserDbHelper::jobChoosesHowToDecrypt_data()
{
    QTest::addColumn<bool>("onHost");
    QTest::addColumn<int>("changes"); // of the device's password state
    // One change takes the password off and one sets it back, which makes 2. Decrypting on the
    // host needs neither, hence 0 in the next row.
    QTest::newRow("switched off for the backup") << false << 2;
    QTest::newRow("decrypted on the host") << true << 0;
}

// A job runs its extraction in the way it was given: the device's password
// is switched off and back, or never touched.
void tst_UserDbHelper::jobChoosesHowToDecrypt()
{
    QFETCH(bool, onHost);
    QFETCH(int, changes);
    // Only the host row depends on the decryption code; the other row runs in every build.
    if (onHost && !userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    const QString udid = QStringLiteral("encrypted-job");
    SampleDevice device(udid, path(QStringLiteral("image")), fixture::tinyDevice(DevicePassword));
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    UserDbHelper *helper = UserDbHelper::instance();
    // The second call leaves the mode out. The 2 password changes expected for it pin down that
    // the default is to switch the encryption off on the device.
    if (onHost)
        helper->backupDB(udid, DevicePassword, path(QStringLiteral("out")),
                         path(QStringLiteral("backup")), false,
                         UserDatabaseService::EncryptedBackups::DecryptOnHost);
    else
        helper->backupDB(udid, DevicePassword, path(QStringLiteral("out")),
                         path(QStringLiteral("backup")), false);
    int result = -1;
    QTRY_VERIFY(helper->isFinished(udid, QStringLiteral("SMS"), result));
    QCOMPARE(result, int(EX_SUCCESS));
    // Holds for both rows: the password was either set back by the end of the job or never
    // removed.
    QVERIFY(device.hasBackupPassword(DevicePassword));
    QCOMPARE(device.deviceJson().value(QStringLiteral("backupPasswordChanges")).toInt(), changes);
    QVERIFY(QFileInfo(path(QStringLiteral("out/SMS/sms.db"))).isFile());
}

void tst_UserDbHelper::jobKeepsWantedFilesOnly_data()
{
    QTest::addColumn<bool>("wantedOnly");
    QTest::newRow("whole backup") << false;
    QTest::newRow("wanted files only") << true;
}

// A job keeps the files of the backup it was told to keep.
void tst_UserDbHelper::jobKeepsWantedFilesOnly()
{
    QFETCH(bool, wantedOnly);
    const QString udid = QStringLiteral("wanted-job");
    SampleDevice device(udid, path(QStringLiteral("image")), fixture::tinyDevice());
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    UserDbHelper *helper = UserDbHelper::instance();
    // The mode is the default one, spelled out only because wantedOnly comes after it in the
    // argument list.
    helper->backupDB(udid, QString(), path(QStringLiteral("out")), path(QStringLiteral("backup")),
                     false, UserDatabaseService::EncryptedBackups::SwitchEncryptionOff, wantedOnly);
    int result = -1;
    QTRY_VERIFY(helper->isFinished(udid, QStringLiteral("SMS"), result));
    QCOMPARE(result, int(EX_SUCCESS));
    QCOMPARE(UserDatabaseService::isWantedFilesOnlyBackup(path(QStringLiteral("backup")), udid),
             wantedOnly);
    // Looks at the backup folder itself, besides what the service says about it. The check returns
    // an empty text when no file is absent, so isEmpty() has to be true for the whole backup and
    // false for the reduced one.
    QCOMPARE(fixture::checkBackupHoldsEveryFile(device.rootPath(), path(QStringLiteral("backup")))
                 .isEmpty(),
             !wantedOnly);
}

void tst_UserDbHelper::secondJobIsIncrementalUnlessFullIsAsked_data()
{
    QTest::addColumn<bool>("wantedOnly");
    QTest::newRow("whole backup") << false;
    QTest::newRow("wanted files only") << true;
}

// A second job into the same backup folder asks the device only for what
// changed, and the registry's flag makes it a full one again; each gives
// the device's output tree.
void tst_UserDbHelper::secondJobIsIncrementalUnlessFullIsAsked()
{
    QFETCH(bool, wantedOnly);
    const QString udid = QStringLiteral("incremental-job");
    SampleDevice device(udid, path(QStringLiteral("image")), fixture::tinyDevice());
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    fixture::ageImage(device.rootPath());
    UserDbHelper *helper = UserDbHelper::instance();
    QVERIFY(!helper->forceFullBackup());
    const auto guard = qScopeGuard([helper] { helper->setForceFullBackup(false); });
    QCOMPARE(helper->lastBackupBytesReceived(udid), qint64(-1));

    struct Job
    {
        bool incremental = false;
        qint64 bytes = -1;
    };
    const auto runJob = [&](const QString &out, Job *job) {
        helper->backupDB(udid, QString(), path(out), path(QStringLiteral("backup")), true,
                         UserDatabaseService::EncryptedBackups::SwitchEncryptionOff, wantedOnly);
        int result = -1;
        QTRY_VERIFY(helper->isFinished(udid, QStringLiteral("SMS"), result));
        QCOMPARE(result, int(EX_SUCCESS));
        QCOMPARE(fixture::compareOutputTree(device.rootPath(), path(out)), QString());
        job->incremental = helper->lastBackupWasIncremental(udid);
        job->bytes = helper->lastBackupBytesReceived(udid);
    };
    Job first, second, forced;
    runJob(QStringLiteral("out1"), &first);
    QVERIFY(!first.incremental);
    QVERIFY(first.bytes > 0);
    runJob(QStringLiteral("out2"), &second);
    QVERIFY(second.incremental);
    QVERIFY2(second.bytes < first.bytes / 4, qPrintable(QString::number(second.bytes)));
    helper->setForceFullBackup(true);
    QVERIFY(helper->forceFullBackup());
    runJob(QStringLiteral("out3"), &forced);
    QVERIFY(!forced.incremental);
    QCOMPARE(forced.bytes, first.bytes);
}

// The registry hands over what the device's job found of the SMS
// attachments, the ones the backup did not hold included.
void tst_UserDbHelper::jobReportsMissingAttachments()
{
    userdb::SampleDeviceOptions options = SampleDevice::smallOptions();
    options.attachments = 6;
    // 34 percent of 6 attachments is 2.04, which comes out as the 2 missing ones expected below
    // and leaves 4 received.
    options.missingAttachmentsPercent = 34;
    const QString udid = QStringLiteral("00008020-00AA1B2C3D4E5F61");
    SampleDevice device(udid, path(QStringLiteral("image")), options);
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    UserDbHelper *helper = UserDbHelper::instance();
    // A device without a job reports nothing listed, so the 6 found later come from this job.
    QCOMPARE(helper->attachmentReport(udid).listed, 0);
    helper->backupDB(udid, QString(), path(QStringLiteral("out")), path(QStringLiteral("backup")),
                     false);
    int result = -1;
    QTRY_VERIFY(helper->isFinished(udid, QStringLiteral("SMS"), result));
    QCOMPARE(result, int(EX_SUCCESS));
    const AttachmentReport report = helper->attachmentReport(udid);
    QVERIFY(report.backupEnded);
    QCOMPARE(report.listed, 6);
    QCOMPARE(report.missing.size(), 2);
    QCOMPARE(report.received, 4);
}

void tst_UserDbHelper::requestForRunningJobIsDropped()
{
    const QString udid = QStringLiteral("slow-device");
    SampleDevice device(udid, path(QStringLiteral("image")), fixture::tinyDevice(DevicePassword));
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    // The pause keeps the first job running for as long as the test needs to make its second
    // request.
    QVERIFY(device.setFaults({{QStringLiteral("delayMsPerFile"), Forever}}));

    LogCapture log;
    UserDbHelper *helper = UserDbHelper::instance();
    helper->backupDB(udid, DevicePassword, path(QStringLiteral("out1")),
                     path(QStringLiteral("backup1")), false);
    // The device makes its folder when the backup begins.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(path(QStringLiteral("backup1/")) + udid), 60 * 1000);
    // The empty password shows that the job has already switched the encryption off, so the
    // release further down really has a password to set back.
    QVERIFY(device.hasBackupPassword(QString()));

    // Asks for other folders and forces the extraction. Even so the request must be dropped, and
    // if it were taken, out2 or backup2 could give it away.
    helper->backupDB(udid, DevicePassword, path(QStringLiteral("out2")),
                     path(QStringLiteral("backup2")), true);
    int result = -7;
    QVERIFY(!helper->isFinished(udid, QStringLiteral("SMS"), result));
    QCOMPARE(result, -7);

    // Cancels the backup, waits for the job and deletes it with its service.
    UserDbHelper::release();
    // Read after release() has waited for the job, so the log is complete; a single line means
    // that the second request started no job.
    QCOMPARE(log.count(InitLine), 1);
    QVERIFY(log.contains(QStringLiteral("UserDbBackupThread"), 1, InitLine));
    QVERIFY(log.contains(QStringLiteral("USERDB"), 1, QStringLiteral("finished")));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("out2"))));
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("backup2"))));
    QVERIFY2(device.hasBackupPassword(DevicePassword), qPrintable(log.dump()));
    // The job was given the password and used it, yet no captured log line may contain it.
    QVERIFY(!log.dump().contains(DevicePassword));
}

void tst_UserDbHelper::releaseStopsEveryJobBeforeWaiting()
{
    // The registry goes through its jobs in UDID order: the queued job comes
    // first, so waiting for it before stopping the running one would wait
    // for a backup that never ends.
    const QString running = QStringLiteral("zz-running");
    const QString queued = QStringLiteral("aa-queued");
    SampleDevice slow(running, path(QStringLiteral("image-running")),
                      fixture::tinyDevice(DevicePassword));
    SampleDevice waiting(queued, path(QStringLiteral("image-queued")),
                         fixture::tinyDevice(DevicePassword));
    QVERIFY2(slow.isValid(), qPrintable(slow.error()));
    QVERIFY2(waiting.isValid(), qPrintable(waiting.error()));
    // Only the first device is slowed down. It holds the backup turn, so the second job has to
    // queue behind it.
    QVERIFY(slow.setFaults({{QStringLiteral("delayMsPerFile"), Forever}}));

    LogCapture log;
    UserDbHelper *helper = UserDbHelper::instance();
    helper->backupDB(running, DevicePassword, path(QStringLiteral("out-running")),
                     path(QStringLiteral("backup-running")), false);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(path(QStringLiteral("backup-running/")) + running),
                             60 * 1000);
    helper->backupDB(queued, DevicePassword, path(QStringLiteral("out-queued")),
                     path(QStringLiteral("backup-queued")), false);
    // Two lines mean that the second job has started too and is not merely requested. Releasing
    // before that would not test a job that waits for its turn.
    QTRY_COMPARE(log.count(InitLine), 2);

    UserDbHelper::release();
    QVERIFY2(slow.hasBackupPassword(DevicePassword), qPrintable(log.dump()));
    // The queued job ended at its turn without asking its device.
    QVERIFY(waiting.hasBackupPassword(DevicePassword));
    // The device makes this folder when a backup begins, so its absence shows that the queued job
    // never got that far.
    QVERIFY(!QFileInfo::exists(path(QStringLiteral("backup-queued/")) + queued));
    // Both texts have to be there once per job as soon as release() returns, which shows that it
    // waited for the queued job as well as for the running one.
    QCOMPARE(log.count(QStringLiteral("des-construct")), 2);
    QCOMPARE(log.count(QStringLiteral("finished")), 2);
}

// Queues five jobs with different outcomes at once, polls them from two threads, and then checks
// that each device got its own result and that the backups did not overlap.
void tst_UserDbHelper::severalDevicesTakeTurns()
{
    // devicePassword is what the image is made with and given is what the job is told. They differ
    // only for "locked-no-password", which therefore has to end with EX_NEED_PASSWORD.
    struct Device
    {
        QString udid;
        QString devicePassword;
        QString given;
        QJsonObject faults;
        int expected;
        std::unique_ptr<SampleDevice> image;
    };
    // Two milliseconds per file stretch the backups a little, so that runs which failed to take
    // turns would be likely to overlap in the log.
    const QJsonObject slowish {{QStringLiteral("delayMsPerFile"), 2}};
    QJsonObject refusing = slowish;
    refusing.insert(QStringLiteral("backupConnect"), true);
    std::vector<Device> devices;
    devices.push_back({QStringLiteral("plain-1"), {}, {}, slowish, EX_SUCCESS, {}});
    devices.push_back({QStringLiteral("plain-2"), {}, {}, slowish, EX_SUCCESS, {}});
    devices.push_back(
        {QStringLiteral("locked"), DevicePassword, DevicePassword, slowish, EX_SUCCESS, {}});
    devices.push_back(
        {QStringLiteral("locked-no-password"), DevicePassword, {}, slowish, EX_NEED_PASSWORD, {}});
    devices.push_back({QStringLiteral("refusing"), {}, {}, refusing, EX_FAILED, {}});
    const int count = int(devices.size());
    for (int i = 0; i < count; ++i) {
        Device &d = devices[size_t(i)];
        userdb::SampleDeviceOptions options = fixture::tinyDevice(d.devicePassword);
        options.seed = quint64(i + 1);
        d.image.reset(new SampleDevice(d.udid, path(d.udid + QLatin1String("/image")), options));
        QVERIFY2(d.image->isValid(), qPrintable(d.image->error()));
        QVERIFY(d.image->setFaults(d.faults));
    }

    LogCapture log;
    UserDbHelper *helper = UserDbHelper::instance();
    for (const Device &d : devices)
        helper->backupDB(d.udid, d.given, path(d.udid + QLatin1String("/out")),
                         path(d.udid + QLatin1String("/backup")), false);

    // Hosts poll from threads of their own while the jobs run.
    std::atomic<bool> stop {false};
    const int pollers = 2;
    // One row per poller and one column per device, with -1 for a job never seen finished. Each
    // thread writes only its own row, and the rows are read after the joins, so no lock is needed.
    std::vector<std::vector<int>> seen(pollers, std::vector<int>(size_t(count), -1));
    std::vector<std::thread> threads;
    for (int p = 0; p < pollers; ++p) {
        threads.emplace_back([&, p] {
            // The pollers ask for different categories and allFinished() passes an empty one. Each
            // of them has to see the jobs end.
            const QString category = p ? QStringLiteral("SMS") : QStringLiteral("AddressBook");
            bool last = false;
            while (!last) {
                // The flag is read before the round over the devices, so a poller makes one more
                // full round after stop is set. On the normal path that happens when all jobs have
                // ended, so this last round finds every result, even if the thread had been held
                // up until then.
                last = stop.load();
                for (int i = 0; i < count; ++i) {
                    int result = -1;
                    if (helper->isFinished(devices[size_t(i)].udid, category, result))
                        seen[size_t(p)][size_t(i)] = result;
                }
            }
        });
    }
    // A failed check below returns from the method. Without this guard the running threads would
    // then be destroyed unjoined, which ends the process.
    auto joinPollers = qScopeGuard([&] {
        stop = true;
        for (std::thread &thread : threads)
            thread.join();
    });
    const auto allFinished = [&] {
        for (const Device &d : devices) {
            int result = -1;
            if (!helper->isFinished(d.udid, QString(), result))
                return false;
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allFinished(), 120 * 1000);
    // From here the threads are joined by hand, because seen may be read only once they have
    // stopped. The guard must not run as well: joining a thread a second time throws.
    joinPollers.dismiss();
    stop = true;
    for (std::thread &thread : threads)
        thread.join();

    for (int i = 0; i < count; ++i) {
        const Device &d = devices[size_t(i)];
        for (int p = 0; p < pollers; ++p)
            QCOMPARE(seen[size_t(p)][size_t(i)], d.expected);
        QVERIFY(d.image->hasBackupPassword(d.devicePassword));
        // Only a successful job leaves a full output tree. The comparison returns a text that is
        // empty when the trees agree.
        if (d.expected == EX_SUCCESS)
            QCOMPARE(fixture::compareOutputTree(d.image->rootPath(),
                                                path(d.udid + QLatin1String("/out"))),
                     QString());
    }
    QCOMPARE(log.count(InitLine), count);
    // The three backups that ran did so one after another.
    QSet<Qt::HANDLE> backupThreads;
    // The three are plain-1, plain-2 and locked. The job without its password and the refused one
    // both end before a backup runs.
    QCOMPARE(fixture::backupRuns(log.lines(), &backupThreads), 3);
    // Three runs on three different threads: each job did its backup in a thread of its own.
    QCOMPARE(backupThreads.size(), 3);
}

// Pollers keep the pointer instance() gave them, as hosts do, and go on
// starting and polling jobs while another thread releases the registry.
void tst_UserDbHelper::releaseWhileOtherThreadsUseTheRegistry()
{
    const int userCount = 3;
    std::atomic<bool> done {false};
    std::atomic<int> started {0};
    std::atomic<int> seenEnded {0};
    std::atomic<int> wrongResults {0};
    std::vector<std::thread> users;
    for (int i = 0; i < userCount; ++i) {
        users.emplace_back([&, i] {
            UserDbHelper *helper = UserDbHelper::instance();
            // Counted only after instance() has returned, so the releasing loop below can rely on
            // every user holding its pointer.
            ++started;
            const QString udid = QStringLiteral("device-%1").arg(i);
            while (!done.load()) {
                // No folders: the job fails at once without asking a device.
                helper->backupDB(udid, QString(), QString(), QString(), false);
                int result = -1;
                // A false answer is no error here: another thread may have released the registry
                // since backupDB(), or the job may still be running. A true one must come with
                // EX_FAILED, since a job without folders can end in no other way.
                if (helper->isFinished(udid, QStringLiteral("SMS"), result))
                    ++(result == EX_FAILED ? seenEnded : wrongResults);
                helper->isPasswordRestored(udid);
            }
        });
    }
    // Every user holds its pointer before the first release.
    QTRY_COMPARE(started.load(), userCount);
    // Fifty releases, one millisecond apart, so that they fall into different places of the users'
    // loops.
    for (int i = 0; i < 50; ++i) {
        UserDbHelper::release();
        QTest::qSleep(1);
    }
    // At least one job has to be seen ended, or the check for wrong results would pass without
    // having tested anything.
    QTRY_VERIFY(seenEnded.load() > 0);
    done = true;
    for (std::thread &user : users)
        user.join();
    QCOMPARE(wrongResults.load(), 0);
}

void tst_UserDbHelper::failedRestoreIsReportedPerDevice()
{
    const QString udid = QStringLiteral("unrestored");
    const QString other = QStringLiteral("fine");
    SampleDevice device(udid, path(QStringLiteral("image")),
                        SampleDevice::smallOptions(DevicePassword));
    SampleDevice fine(other, path(QStringLiteral("image-fine")),
                      SampleDevice::smallOptions(DevicePassword));
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    QVERIFY2(fine.isValid(), qPrintable(fine.error()));
    // Switching the encryption off works, setting the password back fails.
    QVERIFY(device.setFaults({{QStringLiteral("setPassword"), -5}}));

    UserDbHelper *helper = UserDbHelper::instance();
    helper->backupDB(udid, DevicePassword, path(QStringLiteral("out")),
                     path(QStringLiteral("backup")), false);
    helper->backupDB(other, DevicePassword, path(QStringLiteral("out-fine")),
                     path(QStringLiteral("backup-fine")), false);
    int result = -1;
    QTRY_VERIFY_WITH_TIMEOUT(helper->isFinished(udid, QStringLiteral("SMS"), result), 60 * 1000);
    QCOMPARE(result, int(EX_SUCCESS)); // the databases are there
    QVERIFY(!helper->isPasswordRestored(udid));
    QVERIFY(helper->passwordNotice(udid).contains(QLatin1String("could not be set back")));
    QVERIFY(device.hasBackupPassword(QString()));
    QTRY_VERIFY_WITH_TIMEOUT(helper->isFinished(other, QStringLiteral("SMS"), result), 60 * 1000);
    QVERIFY(helper->isPasswordRestored(other));
    QCOMPARE(helper->passwordNotice(other), QString());

    // Without the password, the next job only says how to set it back.
    QVERIFY(device.setFaults(QJsonObject()));
    helper->backupDB(udid, QString(), path(QStringLiteral("out")), path(QStringLiteral("backup")),
                     false);
    QTRY_VERIFY_WITH_TIMEOUT(helper->isFinished(udid, QStringLiteral("SMS"), result), 60 * 1000);
    QCOMPARE(result, int(EX_NEED_PASSWORD));
    QVERIFY(!helper->isPasswordRestored(udid));
    QVERIFY(helper->passwordNotice(udid).contains(QLatin1String("interrupted extraction")));

    // With a typo, nothing is set, and the notice says it was not the one.
    helper->backupDB(udid, DevicePassword + QLatin1Char('x'), path(QStringLiteral("out")),
                     path(QStringLiteral("backup")), false);
    QTRY_VERIFY_WITH_TIMEOUT(helper->isFinished(udid, QStringLiteral("SMS"), result), 60 * 1000);
    QCOMPARE(result, int(EX_NEED_PASSWORD));
    QVERIFY(!helper->isPasswordRestored(udid));
    QVERIFY(helper->passwordNotice(udid).contains(
        QLatin1String("not the backup password that was switched off")));
    QVERIFY(device.hasBackupPassword(QString()));

    // A registry that forgot the job still knows, from the record.
    UserDbHelper::release();
    QVERIFY(helper->isPasswordRestored(udid));
    QVERIFY(helper->passwordNotice(udid).contains(QLatin1String("interrupted extraction")));

    helper->backupDB(udid, DevicePassword, path(QStringLiteral("out")),
                     path(QStringLiteral("backup")), false);
    QTRY_VERIFY_WITH_TIMEOUT(helper->isFinished(udid, QStringLiteral("SMS"), result), 60 * 1000);
    QCOMPARE(result, int(EX_SUCCESS));
    QVERIFY(helper->isPasswordRestored(udid));
    QCOMPARE(helper->passwordNotice(udid), QString());
    QVERIFY(device.hasBackupPassword(DevicePassword));
}

void tst_UserDbHelper::cancelEndsOneDeviceOnly_data()
{
    QTest::addColumn<bool>("cancelRunning");
    QTest::newRow("the running job; the queued one runs next") << true;
    QTest::newRow("the queued job; the running one goes on") << false;
}

// One extraction runs at a time: the other device's job waits its turn.
void tst_UserDbHelper::cancelEndsOneDeviceOnly()
{
    QFETCH(bool, cancelRunning);
    const QString running = QStringLiteral("first");
    const QString queued = QStringLiteral("second");
    SampleDevice first(running, path(QStringLiteral("image-first")), fixture::tinyDevice());
    SampleDevice second(queued, path(QStringLiteral("image-second")), fixture::tinyDevice());
    QVERIFY2(first.isValid(), qPrintable(first.error()));
    QVERIFY2(second.isValid(), qPrintable(second.error()));
    QVERIFY(first.setFaults({{QStringLiteral("delayMsPerFile"), Forever}}));

    LogCapture log;
    UserDbHelper *helper = UserDbHelper::instance();
    QueuedSpy<const QString &, int> finished(helper, &UserDbHelper::finished);
    QVERIFY(!helper->cancel(running));
    helper->backupDB(running, QString(), path(QStringLiteral("out-first")),
                     path(QStringLiteral("backup-first")), false);
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(path(QStringLiteral("backup-first/")) + running),
                             60 * 1000);
    helper->backupDB(queued, QString(), path(QStringLiteral("out-second")),
                     path(QStringLiteral("backup-second")), false);
    QTRY_COMPARE(log.count(InitLine), 2);
    QTRY_VERIFY([&] {
        ExtractionProgress progress;
        return helper->extractionProgress(queued, &progress)
            && progress.phase == ExtractionProgress::Phase::Waiting;
    }());

    const QString canceled = cancelRunning ? running : queued;
    const QString other = cancelRunning ? queued : running;
    QVERIFY(helper->cancel(canceled));
    int result = -1;
    QTRY_VERIFY_WITH_TIMEOUT(helper->isFinished(canceled, QString(), result), 30 * 1000);
    QCOMPARE(result, int(EX_CANCELED));
    // The other job may have ended meanwhile too, but after this one.
    QTRY_VERIFY(finished.count() >= 1);
    QCOMPARE(finished.at<0>(0), canceled);
    QCOMPARE(finished.at<1>(0), int(EX_CANCELED));
    // An ended job keeps its result.
    QVERIFY(!helper->cancel(canceled));

    if (cancelRunning) {
        QTRY_VERIFY_WITH_TIMEOUT(helper->isFinished(other, QString(), result), 60 * 1000);
        QCOMPARE(result, int(EX_SUCCESS));
        QCOMPARE(fixture::compareOutputTree(second.rootPath(), path(QStringLiteral("out-second"))),
                 QString());
    } else {
        // The queued device was never asked; the running one still runs.
        QVERIFY(!QFileInfo::exists(path(QStringLiteral("backup-second/")) + queued));
        QVERIFY(!helper->isFinished(other, QString(), result));
        ExtractionProgress progress;
        QVERIFY(helper->extractionProgress(other, &progress));
        QVERIFY(progress.running);
        QCOMPARE(progress.phase, ExtractionProgress::Phase::Backup);
        QVERIFY(helper->cancel(other));
        QTRY_VERIFY_WITH_TIMEOUT(helper->isFinished(other, QString(), result), 30 * 1000);
        QCOMPARE(result, int(EX_CANCELED));
    }
    QTRY_COMPARE(finished.count(), 2);
    QCOMPARE(finished.at<0>(1), other);
}

void tst_UserDbHelper::signalsCarryTheDevice()
{
    const QString udid = QStringLiteral("signalling");
    SampleDevice device(udid, path(QStringLiteral("image")), fixture::tinyDevice());
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    QVERIFY(device.setFaults({{QStringLiteral("delayMsPerFile"), 5}}));

    UserDbHelper *helper = UserDbHelper::instance();
    QueuedSpy<const QString &, const ExtractionProgress &> progress(helper,
                                                                    &UserDbHelper::progressChanged);
    QueuedSpy<const QString &, const QString &> complete(helper, &UserDbHelper::categoryComplete);
    QueuedSpy<const QString &, int> finished(helper, &UserDbHelper::finished);
    // Every slot runs here, in the receiver's thread, after isFinished() is
    // true for the job that said it has finished.
    bool inReceiverThread = true;
    bool finishedWhenTold = false;
    connect(helper, &UserDbHelper::finished, this, [&](const QString &who, int result) {
        int polled = -1;
        inReceiverThread = inReceiverThread && QThread::currentThread() == thread();
        finishedWhenTold = helper->isFinished(who, QString(), polled) && polled == result;
    });
    connect(helper, &UserDbHelper::progressChanged, this,
            [&] { inReceiverThread = inReceiverThread && QThread::currentThread() == thread(); });
    helper->backupDB(udid, QString(), path(QStringLiteral("out")), path(QStringLiteral("backup")),
                     false);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60 * 1000);
    QCOMPARE(finished.at<0>(0), udid);
    QCOMPARE(finished.at<1>(0), int(EX_SUCCESS));
    // The spy hears it directly, the slot queued, later.
    QTRY_VERIFY(finishedWhenTold);
    QVERIFY(inReceiverThread);
    QCOMPARE(complete.count(), 3);
    for (const auto &call : complete.calls)
        QCOMPARE(std::get<0>(call), udid);
    QVERIFY(progress.count() > 0);
    const ExtractionProgress last = progress.at<1>(progress.count() - 1);
    QCOMPARE(progress.at<0>(progress.count() - 1), udid);
    QVERIFY(!last.running);
    QCOMPARE(last.completeCategories.size(), 3);
}

// Makes a main() with a QCoreApplication, so the test needs no display. The include after it
// brings in the moc code, needed because the class is declared in a .cpp file.
QTEST_GUILESS_MAIN(tst_UserDbHelper)
#include "tst_userdb_helper.moc"
