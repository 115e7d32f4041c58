// The progress API during a slow simulated backup: polled from another
// thread, heard through an observer, and through the job registry.

#include "sample_device_fixture.h"

#include "jobs/userdb_helper.h"
#include "platform/backup/backup_crypto_p.h"
#include "service/user_database_service.h"

#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtTest/QtTest>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

// Keeps every figure it hears, with the thread it heard it on.
class Recorder : public ExtractionObserver
{
public:
    void progressChanged(const ExtractionProgress &progress) override
    {
        // Calls come on the extraction's thread while the test reads from its own, so both sides
        // take this mutex for seen and threads.
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(progress);
        threads.insert(QThread::currentThreadId());
    }
    std::mutex mutex;
    std::vector<ExtractionProgress> seen;
    QSet<Qt::HANDLE> threads;
};

// Empty when every figure of later is at least that of earlier.
QString grows(const ExtractionProgress &earlier, const ExtractionProgress &later)
{
    // Equal figures pass, since two polls may fall within one file; just a drop is reported, and
    // the first one found is the answer.
    if (later.files < earlier.files || later.bytes < earlier.bytes)
        return QStringLiteral("files or bytes went back: %1/%2 after %3/%4")
            .arg(later.files)
            .arg(later.bytes)
            .arg(earlier.files)
            .arg(earlier.bytes);
    if (later.devicePercent < earlier.devicePercent)
        return QStringLiteral("the device's figure went back");
    if (later.attachments.received < earlier.attachments.received)
        return QStringLiteral("received attachments went back");
    return QString();
}

// The bytes of every file of a tree.
qint64 totalBytes(const QMap<QString, QByteArray> &files)
{
    qint64 bytes = 0;
    for (const QByteArray &content : files)
        bytes += content.size();
    return bytes;
}

} // namespace

class tst_ExtractionProgress : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void growsDuringASlowBackupAndEndsAtTheImage();
    void countsTheFilesOfEveryWay_data();
    void countsTheFilesOfEveryWay();
    void registryAnswersWhileTheJobRuns();

private:
    QString slowImage(const QString &name);
    // Shared by all the tests and data rows, so each picks its own names below it, such as
    // direct-out and job-out, to keep out of the others' folders.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_ExtractionProgress::initTestCase()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

QString tst_ExtractionProgress::slowImage(const QString &name)
{
    const QString image = fixture::makeImage(m_dir->filePath(name), fixture::tinyDevice());
    // At 15 ms per file and 5 ms between polls, about three polls fall on each file, enough to
    // catch the backup while it runs.
    fixture::setFaults(image, {{QStringLiteral("delayMsPerFile"), 15}});
    return image;
}

void tst_ExtractionProgress::growsDuringASlowBackupAndEndsAtTheImage()
{
    const QString image = slowImage(QStringLiteral("direct"));
    const fixture::RegisteredDevice device(image);
    UserDatabaseService service(device.udid());
    QVERIFY(service.startService());
    Recorder observer;
    service.setProgressObserver(&observer);
    QCOMPARE(service.extractionProgress().running, false);

    // Atomic: ThreadSanitizer does not see QThread::wait() order the threads.
    std::atomic<int> result {EX_FAILED};
    // The lambda borrows result and service, so the thread must have ended before this function's
    // locals go away; the wait loop below sees to that.
    std::unique_ptr<QThread> worker(QThread::create([&] {
        result = service.extractAllDb(QString(), m_dir->filePath(QStringLiteral("direct-out")),
                                      m_dir->filePath(QStringLiteral("direct-backup")), false);
    }));
    worker->start();
    std::vector<ExtractionProgress> polled;
    // wait(5) answers false on a timeout, so it is both the pause between polls and the test for
    // the thread's end.
    while (!worker->wait(5))
        polled.push_back(service.extractionProgress());
    // The observer is declared after the service and so is destroyed before it. Taking it out
    // here, with the worker already ended, leaves the service no pointer to a dead object.
    service.setProgressObserver(nullptr);
    QCOMPARE(result.load(), int(EX_SUCCESS));
    // The loop's last poll may predate the end of the extraction, so the final state is read once
    // more and joins the growth check.
    const ExtractionProgress last = service.extractionProgress();
    polled.push_back(last);

    // Seen running, then ended; figures never go back, in either channel.
    QVERIFY(std::any_of(polled.begin(), polled.end(), [](const ExtractionProgress &p) {
        return p.running && p.files > 0 && !p.currentFile.isEmpty();
    }));
    QVERIFY(!last.running);
    for (size_t i = 1; i < polled.size(); ++i)
        QVERIFY2(grows(polled[i - 1], polled[i]).isEmpty(),
                 qPrintable(grows(polled[i - 1], polled[i])));
    {
        std::lock_guard<std::mutex> lock(observer.mutex);
        // At least one call per file is required; more are fine, because grows() accepts calls
        // that move no figure.
        QVERIFY(observer.seen.size() >= size_t(last.files));
        for (size_t i = 1; i < observer.seen.size(); ++i)
            QVERIFY2(grows(observer.seen[i - 1], observer.seen[i]).isEmpty(),
                     qPrintable(grows(observer.seen[i - 1], observer.seen[i])));
        // Told on the extraction's thread, not the caller's.
        QVERIFY(!observer.threads.contains(QThread::currentThreadId()));
    }

    // The end matches the image: every file and byte, every attachment.
    const QMap<QString, QByteArray> files = fixture::deviceFiles(image);
    const qint64 bytes = totalBytes(files);
    QCOMPARE(last.files, qint64(files.size()));
    QCOMPARE(last.bytes, bytes);
    QCOMPARE(last.devicePercent, 100);
    QCOMPARE(last.attachments.listed, fixture::tinyDevice().attachments);
    QCOMPARE(last.attachments.received, last.attachments.listed);
    // Lists compare element by element, so the order of the categories is checked as well as their
    // names.
    QCOMPARE(last.completeCategories,
             (QStringList {QStringLiteral("AddressBook"), QStringLiteral("SMS"),
                           QStringLiteral("Notes")}));
    QVERIFY(last.lastFailure.isEmpty());
    QVERIFY(!last.reused);
}

void tst_ExtractionProgress::countsTheFilesOfEveryWay_data()
{
    QTest::addColumn<QString>("way");
    QTest::newRow("encrypted, decrypted on the host") << "on host";
    QTest::newRow("from a backup folder") << "folder";
}

// The other ways to the output tree count their files too: an encrypted
// backup kept as sent counts what the device sent (its bytes are the stored
// ones), a backup folder the files taken from it.
void tst_ExtractionProgress::countsTheFilesOfEveryWay()
{
    QFETCH(QString, way);
    const bool onHost = way == QLatin1String("on host");
    // Just the encrypted row depends on OpenSSL; the folder row runs in a build without it.
    if (onHost && !userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
    const QString password = onHost ? QStringLiteral("counted") : QString();
    // The way is part of each folder name, which keeps the rows apart: the second one gets
    // folder-image, folder-out and folder-backup.
    const QString image = fixture::makeImage(m_dir->filePath(way + QStringLiteral("-image")),
                                             fixture::tinyDevice(password));
    const fixture::RegisteredDevice device(image);
    const QString out = m_dir->filePath(way + QStringLiteral("-out"));
    const QString backup = m_dir->filePath(way + QStringLiteral("-backup"));
    UserDatabaseService service(device.udid());
    service.setEncryptedBackups(UserDatabaseService::EncryptedBackups::DecryptOnHost);
    // For the folder row this run merely makes the backup that the reader extracts from below; its
    // own figures are replaced there.
    QCOMPARE(service.extractAllDb(password, out, backup, false), EX_SUCCESS);
    ExtractionProgress last = service.extractionProgress();
    const QMap<QString, QByteArray> files = fixture::deviceFiles(image);
    const qint64 bytes = totalBytes(files);
    if (onHost) {
        QCOMPARE(last.files, qint64(files.size()));
        // The bytes counted are those of the stored form, which may be larger than the plain
        // files, so the image's total is a lower bound.
        QVERIFY2(last.bytes >= bytes, qPrintable(QString::number(last.bytes)));
        QCOMPARE(last.devicePercent, 100);
    } else {
        // A second service starts with no figures from the first extraction, so what it reports
        // comes from the folder alone.
        UserDatabaseService reader(device.udid());
        const QString again = m_dir->filePath(way + QStringLiteral("-again"));
        // The backup lies in a subfolder named after the device, hence the udid added to the path.
        QCOMPARE(
            reader.extractFromBackup(QString(), backup + QLatin1Char('/') + device.udid(), again),
            EX_SUCCESS);
        last = reader.extractionProgress();
        // The measure here is the output tree, not the image, as the files taken from the backup
        // are what counts. The folder is new, so it holds nothing but this run's output.
        const QMap<QString, QByteArray> tree = fixture::outputTreeOf(again);
        QCOMPARE(last.files, qint64(tree.size()));
        QCOMPARE(last.bytes, totalBytes(tree));
        // No device sends anything in this run, so its percentage is -1 rather than 0 or 100.
        QCOMPARE(last.devicePercent, -1);
    }
    QCOMPARE(last.completeCategories.size(), 3);
    QVERIFY(!last.running);
}

void tst_ExtractionProgress::registryAnswersWhileTheJobRuns()
{
    const QString image = slowImage(QStringLiteral("job"));
    const fixture::RegisteredDevice device(image);
    ExtractionProgress progress;
    // The other tests use the service directly, so the registry has had no job for this device and
    // must answer false.
    QVERIFY(!UserDbHelper::instance()->extractionProgress(device.udid(), &progress));

    // The call returns while the job is still running, which is what lets the loop below watch it.
    UserDbHelper::instance()->backupDB(device.udid(), QString(),
                                       m_dir->filePath(QStringLiteral("job-out")),
                                       m_dir->filePath(QStringLiteral("job-backup")), false);
    int result = -1;
    bool seenRunning = false;
    // Starts with default figures, so the first poll is measured against those.
    ExtractionProgress previous;
    while (!UserDbHelper::instance()->isFinished(device.udid(), QStringLiteral("SMS"), result)) {
        // The registry must know the job's progress from the first poll on, even before a file has
        // arrived.
        QVERIFY(UserDbHelper::instance()->extractionProgress(device.udid(), &progress));
        QVERIFY2(grows(previous, progress).isEmpty(), qPrintable(grows(previous, progress)));
        // Once true it stays true. Asking for a file as well rules out a job that has started but
        // received nothing yet.
        seenRunning = seenRunning || (progress.running && progress.files > 0);
        previous = progress;
        QThread::msleep(5);
    }
    QCOMPARE(result, int(EX_SUCCESS));
    QVERIFY(seenRunning);
    QVERIFY(UserDbHelper::instance()->extractionProgress(device.udid(), &progress));
    // isFinished() has already answered true, so the progress must show the end too; a job
    // reported finished but still running would fail here.
    QVERIFY(!progress.running);
    QCOMPARE(progress.files, qint64(fixture::deviceFiles(image).size()));
    // The registry is shared by the whole process, so it is released after the last question to
    // it.
    UserDbHelper::release();
}

QTEST_GUILESS_MAIN(tst_ExtractionProgress)

#include "tst_extraction_progress.moc"
