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

const QString DevicePassword = QStringLiteral("c0rrect-h0rse");
const QString CategoryNames[] = {QStringLiteral("AddressBook"), QStringLiteral("SMS"),
                                 QStringLiteral("Notes")};

} // namespace

class tst_ServiceThreads : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void shutdownFromAnotherThreadCancels();
    void extractionsOfSeveralDevicesTakeTurns();
    void stopFromAnotherThreadEndsAsCanceled_data();
    void stopFromAnotherThreadEndsAsCanceled();

private:
    QScopedPointer<QTemporaryDir> m_tmp;
};

void tst_ServiceThreads::init()
{
    m_tmp.reset(new QTemporaryDir);
    QVERIFY(m_tmp->isValid());
}

void tst_ServiceThreads::shutdownFromAnotherThreadCancels()
{
    const QString udid = QStringLiteral("slow-device");
    SampleDevice device(udid, m_tmp->filePath(QStringLiteral("image")),
                        fixture::tinyDevice(DevicePassword));
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    // Far longer than any test may take: only a cancel ends this backup.
    QVERIFY(device.setFaults({{QStringLiteral("delayMsPerFile"), 3600 * 1000}}));

    UserDatabaseService service(udid);
    QVERIFY(service.startService());
    const QString backup = m_tmp->filePath(QStringLiteral("backup"));
    LogCapture log;
    std::atomic<int> result {-1};
    std::thread job([&] {
        result = service.extractAllDb(DevicePassword, m_tmp->filePath(QStringLiteral("out")),
                                      backup, false);
    });
    // Stops and joins the job also when a check below fails.
    auto stop = qScopeGuard([&] {
        service.shutdownService();
        job.join();
    });
    // The backup has begun once the device has made its folder.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(backup + QLatin1Char('/') + udid), 60 * 1000);
    QVERIFY(device.hasBackupPassword(QString())); // switched off for the backup
    for (const QString &category : CategoryNames)
        QVERIFY(!service.checkFinished(category));
    QVERIFY(service.shutdownService());
    job.join();
    stop.dismiss();

    QCOMPARE(result.load(), int(EX_CANCELED));
    QCOMPARE(service.progress(0), 2);
    QVERIFY2(device.hasBackupPassword(DevicePassword), qPrintable(log.dump()));
}

void tst_ServiceThreads::extractionsOfSeveralDevicesTakeTurns()
{
    struct Job
    {
        std::unique_ptr<SampleDevice> device;
        std::unique_ptr<UserDatabaseService> service;
        QString password;
        QString dst;
        QString backup;
        std::atomic<int> first {-1};
        std::atomic<int> second {-1};
    };
    const int count = 4;
    std::vector<Job> jobs(count);
    for (int i = 0; i < count; ++i) {
        Job &job = jobs[size_t(i)];
        const QString udid = QStringLiteral("device-%1").arg(i);
        const QString folder = m_tmp->filePath(udid);
        job.password = i % 2 ? DevicePassword : QString();
        userdb::SampleDeviceOptions options = fixture::tinyDevice(job.password);
        options.seed = quint64(i + 1);
        job.device.reset(new SampleDevice(udid, folder + QLatin1String("/image"), options));
        QVERIFY2(job.device->isValid(), qPrintable(job.device->error()));
        // A short pause per file leaves room for another backup to slip in.
        QVERIFY(job.device->setFaults({{QStringLiteral("delayMsPerFile"), 2}}));
        job.service.reset(new UserDatabaseService(udid));
        QVERIFY(job.service->startService());
        job.dst = folder + QLatin1String("/out");
        job.backup = folder + QLatin1String("/backup");
    }

    LogCapture log;
    std::atomic<bool> done {false};
    // Readiness is asked all the time, also while each service replaces its
    // receiver for the second run.
    std::thread poller([&] {
        while (!done.load()) {
            for (const Job &job : jobs) {
                for (const QString &category : CategoryNames)
                    job.service->checkFinished(category);
                job.service->progress(0);
            }
        }
    });
    std::vector<std::thread> threads;
    for (Job &job : jobs) {
        threads.emplace_back([&job] {
            job.first = job.service->extractAllDb(job.password, job.dst, job.backup, false);
            // Reuses the backup folder: no backup, but a fresh receiver.
            job.second = job.service->extractAllDb(job.password, job.dst, job.backup, false);
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    done = true;
    poller.join();

    for (Job &job : jobs) {
        QCOMPARE(job.first.load(), int(EX_SUCCESS));
        QCOMPARE(job.second.load(), int(EX_SUCCESS));
        QCOMPARE(fixture::compareOutputTree(job.device->rootPath(), job.dst), QString());
        for (const QString &category : CategoryNames)
            QVERIFY(!job.service->checkFinished(category));
        QVERIFY(job.device->hasBackupPassword(job.password));
    }
    // One unbroken run of file lines per backup: no two backups overlapped.
    QSet<Qt::HANDLE> backupThreads;
    QCOMPARE(fixture::backupRuns(log.lines(), &backupThreads), count);
    QCOMPARE(backupThreads.size(), count);
    QCOMPARE(log.count(QStringLiteral("udid dir exist, so use it")), count);
}

void tst_ServiceThreads::stopFromAnotherThreadEndsAsCanceled_data()
{
    // destroy: the host deletes the service while its extraction runs, so
    // nothing of the service may be touched once the destructor's wait ends.
    // restart: startService() cancels the extraction and then clears the
    // stop flag, which must not turn the cancel into a failure.
    QTest::addColumn<bool>("destroy");
    QTest::newRow("service destroyed") << true;
    QTest::newRow("service restarted") << false;
}

void tst_ServiceThreads::stopFromAnotherThreadEndsAsCanceled()
{
    QFETCH(bool, destroy);
    const QString udid = QStringLiteral("stopped-device");
    SampleDevice device(udid, m_tmp->filePath(QStringLiteral("image")),
                        fixture::tinyDevice(DevicePassword));
    QVERIFY2(device.isValid(), qPrintable(device.error()));
    QVERIFY(device.setFaults({{QStringLiteral("delayMsPerFile"), 3600 * 1000}}));

    LogCapture log;
    // The window between the extraction's end and its answer is short, so a
    // few rounds give a wrong order several chances to show.
    for (int round = 0; round < 5; ++round) {
        auto service = std::make_unique<UserDatabaseService>(udid);
        QVERIFY(service->startService());
        const QString backup = m_tmp->filePath(QStringLiteral("backup%1").arg(round));
        std::atomic<int> result {-1};
        std::thread job([&, round] {
            result = service->extractAllDb(
                DevicePassword, m_tmp->filePath(QStringLiteral("out%1").arg(round)), backup, true);
        });
        auto stop = qScopeGuard([&] {
            if (service)
                service->shutdownService();
            job.join();
        });
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(backup + QLatin1Char('/') + udid), 60 * 1000);
        if (destroy)
            service.reset();
        else
            QVERIFY(service->startService());
        job.join();
        stop.dismiss();
        QCOMPARE(result.load(), int(EX_CANCELED));
        QVERIFY2(device.hasBackupPassword(DevicePassword), qPrintable(log.dump()));
    }
}

QTEST_GUILESS_MAIN(tst_ServiceThreads)
#include "tst_service_threads.moc"
