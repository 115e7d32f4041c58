#include "receiver/backup_receiver.h"
#include "receiver_fixture.h"
#include "sql_fixture.h"

#include <QtTest/QtTest>

#include <atomic>
#include <thread>
#include <vector>

// Readiness asked from other threads while the backup thread books files.
class tst_ReceiverThreads : public QObject
{
    Q_OBJECT

private slots:
    void readinessWhileDelivering();
};

void tst_ReceiverThreads::readinessWhileDelivering()
{
    BackupFolders folders;
    QVERIFY(folders.isValid());
    const int attachments = 1500;
    QStringList rows;
    for (int i = 0; i < attachments; ++i)
        rows.append(QString("~/Library/SMS/Attachments/%1/IMG_%2.JPG").arg(i % 100).arg(i));
    const QString scratch = folders.root() + "/fixture-sms.db";
    QVERIFY(makeSmsDatabase(scratch, rows));
    const QByteArray smsDb = readAll(scratch);

    AllDBBackupCB receiver;
    receiver.setOutputDir(folders.outDir());

    // Each poller checks that a category, once reported, stays reported.
    const QStringList asked {"SMS", "notes", "ADDRESSBOOK"};
    std::atomic<bool> delivering {true};
    std::atomic<int> regressions {0};
    std::vector<std::thread> pollers;
    std::vector<std::vector<char>> seen(4, std::vector<char>(asked.size(), 0));
    for (int t = 0; t < 4; ++t) {
        pollers.emplace_back([&, t] {
            int received = 0;
            do {
                for (int c = 0; c < asked.size(); ++c) {
                    const bool finished = receiver.isCategoryFinished(asked.at(c));
                    if (seen[t][c] && !finished)
                        regressions.fetch_add(1);
                    seen[t][c] = seen[t][c] || finished;
                }
                // The attachment report is asked while the list changes.
                const AttachmentReport report = receiver.attachmentReport();
                if (report.received < received || report.received > report.listed)
                    regressions.fetch_add(1);
                received = report.received;
            } while (delivering.load());
        });
    }

    const QString sms = "/var/mobile/Library/SMS/";
    QCOMPARE(deliver(receiver, sms + "sms.db", folders.nextLocalPath(), smsDb), 0);
    for (int i = 0; i < attachments; ++i) {
        if (i == attachments / 3) {
            deliver(receiver,
                    "/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes/"
                    "NoteStore.sqlite",
                    folders.nextLocalPath(), sqlfixture::databaseBytes());
            deliver(receiver, "/var/mobile/Library/AddressBook/AddressBook.sqlitedb",
                    folders.nextLocalPath(), sqlfixture::databaseBytes());
            deliver(receiver, "/var/mobile/Library/AddressBook/AddressBookImages.sqlitedb",
                    folders.nextLocalPath(), sqlfixture::databaseBytes());
        }
        const QString path = sms + QString("Attachments/%1/IMG_%2.JPG").arg(i % 100).arg(i);
        deliver(receiver, path, folders.nextLocalPath(), "jpeg");
    }
    // Every later file books the finished categories again.
    for (int i = 0; i < 200; ++i)
        deliver(receiver, sms + "sms.db-wal", folders.nextLocalPath(), "w");
    delivering.store(false);
    for (std::thread &poller : pollers)
        poller.join();

    QCOMPARE(regressions.load(), 0);
    for (const QString &category : asked)
        QVERIFY(receiver.isCategoryFinished(category));
}

QTEST_GUILESS_MAIN(tst_ReceiverThreads)
#include "tst_receiver_threads.moc"
