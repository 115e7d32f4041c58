#include "platform/backup/backup_format_p.h"
#include "platform/categories_p.h"
#include "receiver/backup_receiver.h"
#include "sql_fixture.h"

#include <QtTest/QtTest>

#include <cstring>

using userdb::BackupFileName;
using userdb::Category;
using userdb::CategoryStore;
namespace Categories = userdb::Categories;

Q_DECLARE_METATYPE(const CategoryStore *)

class tst_Categories : public QObject
{
    Q_OBJECT

private slots:
    void namesStoresAsBackupsDo_data();
    void namesStoresAsBackupsDo();
    void storesLieWhereTheirCategoryIsFound();
    void findsCategoriesByName_data();
    void findsCategoriesByName();
    void storesServeTheirVersions_data();
    void storesServeTheirVersions();
    void receiverStoresDatabasesAtTheTop_data();
    void receiverStoresDatabasesAtTheTop();
};

void tst_Categories::namesStoresAsBackupsDo_data()
{
    QTest::addColumn<QString>("devicePath");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("relativePath");
    // As the files table of a real backup names them; empty where no sample
    // backup holds the file.
    QTest::addColumn<QString>("fileId");

    QTest::newRow("address book") << Categories::AddressBookDb.devicePath() << "HomeDomain"
                                  << "Library/AddressBook/AddressBook.sqlitedb"
                                  << "31bb7ba8914766d4ba40d6dfb6113c8b614be442";
    QTest::newRow("address book log") << Categories::AddressBookDb.devicePath() + "-wal"
                                      << "HomeDomain"
                                      << "Library/AddressBook/AddressBook.sqlitedb-wal"
                                      << "a9aaf31e300bbb71f1602c65e27a29a6c85f98f8";
    QTest::newRow("address book images")
        << Categories::AddressBookImagesDb.devicePath() << "HomeDomain"
        << "Library/AddressBook/AddressBookImages.sqlitedb"
        << "cd6702cea29fe89cf280a76794405adb17f9a0ee";
    QTest::newRow("sms database") << Categories::SmsDb.devicePath() << "HomeDomain"
                                  << "Library/SMS/sms.db"
                                  << "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
    QTest::newRow("sms log") << Categories::SmsDb.devicePath() + "-wal"
                             << "HomeDomain"
                             << "Library/SMS/sms.db-wal"
                             << "cd47480f213dba9bc38ee792775d17e3f5a73a59";
    QTest::newRow("modern notes store")
        << Categories::NoteStoreDb.devicePath() << "AppDomainGroup-group.com.apple.notes"
        << "NoteStore.sqlite" << QString();
    QTest::newRow("modern notes shared memory") << Categories::NoteStoreDb.devicePath() + "-shm"
                                                << "AppDomainGroup-group.com.apple.notes"
                                                << "NoteStore.sqlite-shm" << QString();
    QTest::newRow("legacy notes store") << Categories::LegacyNotesDb.devicePath() << "HomeDomain"
                                        << "Library/Notes/notes.sqlite" << QString();
}

void tst_Categories::namesStoresAsBackupsDo()
{
    QFETCH(QString, devicePath);
    QFETCH(QString, domain);
    QFETCH(QString, relativePath);
    QFETCH(QString, fileId);

    // Each of them is wanted from every device.
    QVERIFY(Categories::databasePaths().contains(devicePath));
    const BackupFileName name = BackupFileName::forDevicePath(devicePath);
    QCOMPARE(name.domain, domain);
    QCOMPARE(name.relativePath, relativePath);
    if (!fileId.isEmpty())
        QCOMPARE(name.fileId, fileId);
}

void tst_Categories::storesLieWhereTheirCategoryIsFound()
{
    QCOMPARE(Categories::databasePaths().size(), 5 * 3);
    for (const Category &category : Categories::All) {
        const QString folder = QLatin1String(category.deviceFolder);
        QVERIFY2(!folder.endsWith('/'), category.name);
        QVERIFY2(QString(QLatin1String(category.pathMarker)).startsWith(folder), category.name);
        QVERIFY2(category.storeCount() > 0, category.name);
        int groups = 0;
        for (const CategoryStore &store : category.stores()) {
            const QString storeFolder = QLatin1String(store.deviceFolder);
            QVERIFY2(storeFolder.endsWith('/'), store.fileName);
            // A store in the category's own folder is found by its marker; one
            // apart is found by its own folder and lies in no category's.
            if (!category.isApart(store)) {
                QCOMPARE(storeFolder, folder + '/');
                QVERIFY2(store.devicePath().contains(QLatin1String(category.pathMarker)),
                         store.fileName);
            } else {
                for (const Category &other : Categories::All)
                    QVERIFY2(!store.devicePath().contains(QLatin1String(other.pathMarker)),
                             store.fileName);
            }
            // Groups are numbered from 0 without a gap.
            QVERIFY2(store.group >= 0 && store.group <= groups, store.fileName);
            groups = qMax(groups, store.group + 1);
        }
        if (category.needs)
            QVERIFY2(Categories::indexOf(QLatin1String(category.needs)) >= 0, category.name);
    }
}

void tst_Categories::findsCategoriesByName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("index");

    QTest::newRow("address book") << "AddressBook" << 0;
    QTest::newRow("any case") << "sms" << 1;
    QTest::newRow("upper case") << "NOTES" << 2;
    QTest::newRow("no such category") << "Contacts" << -1;
    QTest::newRow("a prefix is no name") << "Note" << -1;
    QTest::newRow("empty") << "" << -1;
}

void tst_Categories::findsCategoriesByName()
{
    QFETCH(QString, name);
    QFETCH(int, index);
    QCOMPARE(Categories::indexOf(name), index);
    if (index >= 0)
        QCOMPARE(QString(Categories::All[index].folderName()).toLower(), name.toLower());
}

void tst_Categories::storesServeTheirVersions_data()
{
    QTest::addColumn<const CategoryStore *>("store");
    QTest::addColumn<int>("major");
    QTest::addColumn<bool>("used");

    QTest::newRow("modern notes before iOS 9") << &Categories::NoteStoreDb << 8 << false;
    QTest::newRow("modern notes from iOS 9") << &Categories::NoteStoreDb << 9 << true;
    QTest::newRow("modern notes on iOS 17") << &Categories::NoteStoreDb << 17 << true;
    QTest::newRow("legacy notes on iOS 8") << &Categories::LegacyNotesDb << 8 << true;
    QTest::newRow("legacy notes from iOS 9") << &Categories::LegacyNotesDb << 9 << false;
    QTest::newRow("address book on any") << &Categories::AddressBookDb << 3 << true;
    QTest::newRow("sms database on any") << &Categories::SmsDb << 18 << true;
}

void tst_Categories::storesServeTheirVersions()
{
    QFETCH(const CategoryStore *, store);
    QFETCH(int, major);
    QFETCH(bool, used);
    QCOMPARE(store->isUsedBy(major), used);
}

void tst_Categories::receiverStoresDatabasesAtTheTop_data()
{
    QTest::addColumn<QString>("devicePath");
    QTest::addColumn<QString>("category");
    QTest::addColumn<QString>("fileName");

    for (const Category &category : Categories::All) {
        for (const CategoryStore &store : category.stores()) {
            for (const QString &path : store.devicePathsWithSidecars()) {
                const QString fileName = path.mid(int(std::strlen(store.deviceFolder)));
                QTest::newRow(qPrintable(path))
                    << path << QString(category.folderName()) << fileName;
            }
        }
    }
}

// Every database of the table, and each sidecar, lands at the top of its
// category's output folder, where it counts towards readiness.
void tst_Categories::receiverStoresDatabasesAtTheTop()
{
    QFETCH(QString, devicePath);
    QFETCH(QString, category);
    QFETCH(QString, fileName);

    QTemporaryDir out;
    QVERIFY(out.isValid());
    AllDBBackupCB receiver;
    receiver.setOutputDir(out.path());
    // A database that opens: the modern notes store alone completes its
    // category, and only one that passes the quick check counts.
    const QByteArray content = sqlfixture::databaseBytes();
    QVERIFY(!content.isEmpty());
    const int answer = receiver.storeFile(
        devicePath, QFileDevice::ReadOwner | QFileDevice::WriteOwner,
        [&](QIODevice *device, QString *) { return device->write(content) == content.size(); });
    QCOMPARE(answer, 0);
    QFile stored(out.path() + '/' + category + '/' + fileName);
    QVERIFY2(stored.open(QIODevice::ReadOnly), qPrintable(stored.fileName()));
    QCOMPARE(stored.readAll(), content);
    QVERIFY(receiver.unstoredFiles().isEmpty());
}

QTEST_GUILESS_MAIN(tst_Categories)
#include "tst_categories.moc"
