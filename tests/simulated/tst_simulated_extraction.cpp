#include "receiver/backup_receiver.h"
#include "sample_device_fixture.h"

#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using fixture::RegisteredDevice;

// A generated device backed up into the real receiver: every wanted file is
// copied into the output tree whatever order the files come in, and in the
// default order every category completes.
class tst_SimulatedExtraction : public QObject
{
    Q_OBJECT

private slots:
    void wantedFilesReachTheOutputTree_data();
    void wantedFilesReachTheOutputTree();
};

void tst_SimulatedExtraction::wantedFilesReachTheOutputTree_data()
{
    QTest::addColumn<QString>("order");
    QTest::newRow("sorted") << "sorted";
    // Attachments arrive before sms.db: the receiver must subtract them.
    QTest::newRow("reverse") << "reverse";
    QTest::newRow("shuffle") << "shuffle:11";
}

void tst_SimulatedExtraction::wantedFilesReachTheOutputTree()
{
    QFETCH(QString, order);
    QTemporaryDir tmp;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")));
    fixture::patchDeviceJson(image, {{QStringLiteral("order"), order}});
    RegisteredDevice device(image);
    DeviceBackupService service;
    QCOMPARE(service.connect(device.utf8().constData(), false), 0);
    AllDBBackupCB receiver;
    const QString out = tmp.filePath(QStringLiteral("out"));
    receiver.setOutputDir(out);
    QCOMPARE(service.startBackup(tmp.filePath(QStringLiteral("backup")), &receiver), 0);

    QVERIFY(receiver.isCategoryFinished(QStringLiteral("AddressBook")));
    QVERIFY(receiver.isCategoryFinished(QStringLiteral("Notes")));
    // The receiver marks the attachments complete only with an SMS file
    // stored after the last pending one, which the other orders may not have.
    if (order == QLatin1String("sorted"))
        QVERIFY(receiver.isCategoryFinished(QStringLiteral("SMS")));
    for (const char *db :
         {"/AddressBook/AddressBook.sqlitedb", "/AddressBook/AddressBookImages.sqlitedb",
          "/SMS/sms.db", "/Notes/notes.sqlite"})
        QVERIFY2(QFileInfo(out + QLatin1String(db)).size() > 0, db);
    const QMap<QString, QByteArray> attachments =
        fixture::deviceFiles(image, QStringLiteral("/var/mobile/Library/SMS/Attachments/"));
    QCOMPARE(attachments.size(), fixture::smallDevice().attachments);
    for (auto it = attachments.cbegin(); it != attachments.cend(); ++it) {
        QFile copy(out + QStringLiteral("/SMS/")
                   + it.key().mid(QStringLiteral("/var/mobile/Library/SMS/").size()));
        QVERIFY2(copy.open(QIODevice::ReadOnly), qPrintable(copy.fileName()));
        QVERIFY(copy.readAll() == it.value());
    }
}

QTEST_GUILESS_MAIN(tst_SimulatedExtraction)
#include "tst_simulated_extraction.moc"
