// The service's signals during simulated backups: what comes, how often,
// and in which thread a receiver hears it.

#include "queued_spy.h"
#include "sample_device_fixture.h"

#include "platform/backup/backup_crypto_p.h"
#include "platform/log_p.h"
#include "service/user_database_service.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace {

const int Forever = 3600 * 1000; // a per-file pause only a cancel ends

// Hears every change, as the signals' source does before throttling.
class Counter : public ExtractionObserver
{
public:
    void progressChanged(const ExtractionProgress &progress) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;
        if (phases.empty() || phases.back() != progress.phase)
            phases.push_back(progress.phase);
    }
    std::mutex mutex;
    int calls = 0;
    std::vector<ExtractionProgress::Phase> phases; // each change once
};

// Runs one extraction of service on a thread of its own.
class Worker
{
public:
    template<typename Call>
    explicit Worker(Call call) : m_thread(QThread::create([this, call] { m_result = call(); }))
    {
        m_thread->start();
    }
    ~Worker() { m_thread->wait(); }
    bool wait(int ms) { return m_thread->wait(ms); }
    int result() const { return m_result.load(); }

private:
    std::atomic<int> m_result {-1}; // atomic: TSan does not see QThread::wait() order
    std::unique_ptr<QThread> m_thread;
};

using StringSpy = QueuedSpy<const QString &>;
using ResultSpy = QueuedSpy<int>;

QStringList strings(const StringSpy &spy)
{
    QStringList values;
    for (const StringSpy::Call &call : spy.calls)
        values.append(std::get<0>(call));
    return values;
}

} // namespace

class tst_ExtractionSignals : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void signalsReachTheReceiversThread();
    void absentCategoryIsTold();
    void userActionAndStallAreTold();
    void openingWithThePasswordIsAPhase_data();
    void openingWithThePasswordIsAPhase();

private:
    QString path(const QString &name) const { return m_dir->filePath(name); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_ExtractionSignals::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void tst_ExtractionSignals::cleanup()
{
    m_dir.reset();
}

void tst_ExtractionSignals::signalsReachTheReceiversThread()
{
    const QString image = fixture::makeImage(path(QStringLiteral("image")), fixture::tinyDevice());
    fixture::setFaults(image, {{QStringLiteral("delayMsPerFile"), 15}});
    const fixture::RegisteredDevice device(image);
    UserDatabaseService service(device.udid());
    Counter counter;
    service.setProgressObserver(&counter);

    QueuedSpy<const ExtractionProgress &> progress(&service, &UserDatabaseService::progressChanged);
    StringSpy complete(&service, &UserDatabaseService::categoryComplete);
    StringSpy absent(&service, &UserDatabaseService::categoryNotOnDevice);
    ResultSpy finished(&service, &UserDatabaseService::finished);
    std::vector<QThread *> threads;
    ExtractionProgress last;
    connect(&service, &UserDatabaseService::progressChanged, this,
            [&](const ExtractionProgress &p) {
                threads.push_back(QThread::currentThread());
                last = p;
            });

    Worker worker([&] {
        return service.extractAllDb(QString(), path(QStringLiteral("out")),
                                    path(QStringLiteral("backup")), false);
    });
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 60 * 1000);
    QVERIFY(worker.wait(60 * 1000));
    service.setProgressObserver(nullptr);
    QCOMPARE(worker.result(), int(EX_SUCCESS));
    QCOMPARE(finished.at<0>(0), int(EX_SUCCESS));

    // Every category once, in the receiver's (this) thread, queued.
    QStringList categories = strings(complete);
    categories.sort();
    QCOMPARE(categories,
             (QStringList {QStringLiteral("AddressBook"), QStringLiteral("Notes"),
                           QStringLiteral("SMS")}));
    QCOMPARE(absent.count(), 0);
    QVERIFY(!threads.empty());
    for (QThread *thread : threads)
        QCOMPARE(thread, QThread::currentThread());

    // Throttled: fewer signals than changes, and the last tells the end.
    QVERIFY2(
        progress.count() < counter.calls,
        qPrintable(
            QStringLiteral("%1 signals for %2 changes").arg(progress.count()).arg(counter.calls)));
    QVERIFY(!last.running);
    QCOMPARE(last.phase, ExtractionProgress::Phase::Idle);
    QCOMPARE(last.completeCategories.size(), 3);
    QCOMPARE(last.files, qint64(fixture::deviceFiles(image).size()));
    QVERIFY(
        std::find(counter.phases.begin(), counter.phases.end(), ExtractionProgress::Phase::Backup)
        != counter.phases.end());
}

void tst_ExtractionSignals::absentCategoryIsTold()
{
    const QString image = fixture::makeImage(path(QStringLiteral("image")), fixture::tinyDevice());
    // A device that never used the notes app.
    for (const QString &folder :
         {QStringLiteral("/root/var/mobile/Library/Notes"),
          QStringLiteral("/root/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes")})
        QDir(image + folder).removeRecursively();
    const fixture::RegisteredDevice device(image);
    UserDatabaseService service(device.udid());
    StringSpy complete(&service, &UserDatabaseService::categoryComplete);
    StringSpy absent(&service, &UserDatabaseService::categoryNotOnDevice);

    const EX_RET result = service.extractAllDb(QString(), path(QStringLiteral("out")),
                                               path(QStringLiteral("backup")), false);
    QCOMPARE(result, EX_SUCCESS);
    QCOMPARE(strings(absent), QStringList {QStringLiteral("Notes")});
    QVERIFY(!strings(complete).contains(QStringLiteral("Notes")));
    QCOMPARE(complete.count(), 2);
    QCOMPARE(service.extractionProgress().categoriesNotOnDevice, QStringList {QStringLiteral("Notes")});
    QVERIFY(!service.checkFinished(QStringLiteral("Notes")));
}

void tst_ExtractionSignals::userActionAndStallAreTold()
{
    const QString image = fixture::makeImage(path(QStringLiteral("image")), fixture::tinyDevice());
    fixture::setFaults(image, {{QStringLiteral("delayMsPerFile"), Forever}});
    const fixture::RegisteredDevice device(image);
    UserDatabaseService service(device.udid());
    StringSpy asked(&service, &UserDatabaseService::userActionRequested);
    ResultSpy finished(&service, &UserDatabaseService::finished);
    ExtractionProgress last;
    connect(&service, &UserDatabaseService::progressChanged, this,
            [&](const ExtractionProgress &p) { last = p; });

    Worker worker([&] {
        return service.extractAllDb(QString(), path(QStringLiteral("out")),
                                    path(QStringLiteral("backup")), false);
    });
    QTRY_COMPARE_WITH_TIMEOUT(last.phase, ExtractionProgress::Phase::Backup, 60 * 1000);

    // Nothing comes while the device waits before its first file, yet the
    // signals go on and tell how long it has been quiet.
    QTRY_VERIFY_WITH_TIMEOUT(last.msSinceDeviceSent >= 1500, 30 * 1000);
    QVERIFY(last.running);

    // A device's notification comes on a thread of its own, as this one.
    userdb::logUserAction("TEST", 2, "Unlock the device");
    QTRY_COMPARE(asked.count(), 1);
    QCOMPARE(asked.at<0>(0), QStringLiteral("Unlock the device"));
    QTRY_COMPARE(last.userAction, QStringLiteral("Unlock the device"));
    QVERIFY(last.msSinceDeviceSent < 1500);

    QVERIFY(service.shutdownService());
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 30 * 1000);
    QCOMPARE(finished.at<0>(0), int(EX_CANCELED));
    QVERIFY(worker.wait(30 * 1000));
    QCOMPARE(worker.result(), int(EX_CANCELED));
    QCOMPARE(asked.count(), 1);
}

void tst_ExtractionSignals::openingWithThePasswordIsAPhase_data()
{
    QTest::addColumn<QString>("password");
    QTest::newRow("encrypted: the password is checked") << QStringLiteral("phase-pw");
    QTest::newRow("unencrypted: no password to check") << QString();
}

void tst_ExtractionSignals::openingWithThePasswordIsAPhase()
{
    QFETCH(QString, password);
    if (!password.isEmpty() && !userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    const QString image =
        fixture::makeImage(path(QStringLiteral("image")), fixture::tinyDevice(password));
    const fixture::RegisteredDevice device(image);
    const QString backup = path(QStringLiteral("backup"));
    {
        UserDatabaseService maker(device.udid());
        maker.setEncryptedBackups(UserDatabaseService::EncryptedBackups::DecryptOnHost);
        QCOMPARE(maker.extractAllDb(password, path(QStringLiteral("out")), backup, false),
                 EX_SUCCESS);
    }
    UserDatabaseService reader(device.udid());
    Counter counter;
    reader.setProgressObserver(&counter);
    QCOMPARE(reader.extractFromBackup(password, backup + QLatin1Char('/') + device.udid(),
                                      path(QStringLiteral("again"))),
             EX_SUCCESS);
    reader.setProgressObserver(nullptr);
    using Phase = ExtractionProgress::Phase;
    const std::vector<Phase> expected = password.isEmpty()
        ? std::vector<Phase> {Phase::ReadingBackup, Phase::Idle}
        : std::vector<Phase> {Phase::CheckingPassword, Phase::ReadingBackup, Phase::Idle};
    QVERIFY(counter.phases == expected);
}

QTEST_GUILESS_MAIN(tst_ExtractionSignals)

#include "tst_extraction_signals.moc"
