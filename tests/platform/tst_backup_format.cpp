#include "platform/backup/backup_format_p.h"

#include <QtTest/QtTest>

using userdb::BackupFileName;
namespace BackupFormat = userdb::BackupFormat;

class tst_BackupFormat : public QObject
{
    Q_OBJECT

private slots:
    void namesDeviceFiles_data();
    void namesDeviceFiles();
    void outsideEveryDomain_data();
    void outsideEveryDomain();
    void readsDeviceSideNames_data();
    void readsDeviceSideNames();
    void rowsCoverEveryPathThatHoldsTheFragment_data();
    void rowsCoverEveryPathThatHoldsTheFragment();
};

void tst_BackupFormat::namesDeviceFiles_data()
{
    QTest::addColumn<QString>("devicePath");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<QString>("fileId");

    // File IDs as real backups name these files.
    QTest::newRow("sms.db") << "/var/mobile/Library/SMS/sms.db"
                            << "HomeDomain"
                            << "Library/SMS/sms.db"
                            << "3d0d7e5fb2ce288813306e4d4636395e047a3d28";
    QTest::newRow("address book") << "/var/mobile/Library/AddressBook/AddressBook.sqlitedb"
                                  << "HomeDomain"
                                  << "Library/AddressBook/AddressBook.sqlitedb"
                                  << "31bb7ba8914766d4ba40d6dfb6113c8b614be442";
    // The path also lies below the mobile home like sms.db, yet it belongs to another domain, so
    // the more specific prefix has to win over HomeDomain's.
    QTest::newRow("attachment folder in the media domain")
        << "/var/mobile/Library/SMS/Attachments/0a/10"
        << "MediaDomain"
        << "Library/SMS/Attachments/0a/10"
        << "65a226e4d4a493514854aa4d592844f9bb8e06d0";
    // The group's folder name moves into the domain, and only what follows it is left as the
    // relative path.
    QTest::newRow("notes container")
        << "/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes/NoteStore.sqlite"
        << "AppDomainGroup-group.com.apple.notes"
        << "NoteStore.sqlite"
        << "4f98687d8ab0d6d1a371110e6b7300f6e465bef2";
    // Both media domains keep the leading Media/ in the relative path; the folder below it decides
    // between CameraRollDomain here and MediaDomain in the next row.
    QTest::newRow("camera roll") << "/var/mobile/Media/PhotoData/Thumbnails/V2/DCIM/102APPLE"
                                 << "CameraRollDomain"
                                 << "Media/PhotoData/Thumbnails/V2/DCIM/102APPLE"
                                 << "ae94e0607ca39a88c18aca095cb5b4f8471291a0";
    // An empty file ID means that the row has no known value to compare with, so the ID is then
    // checked only against fileId().
    QTest::newRow("other media") << "/var/mobile/Media/Recordings/a.m4a"
                                 << "MediaDomain"
                                 << "Media/Recordings/a.m4a" << QString();
    // RootDomain paths are relative to /var/root, not to the device's root.
    QTest::newRow("root domain") << "/var/root/Library/Caches/com.apple.system/a.plist"
                                 << "RootDomain"
                                 << "Library/Caches/com.apple.system/a.plist" << QString();
    QTest::newRow("keychain") << "/var/Keychains/keychain-2.db"
                              << "KeychainDomain"
                              << "keychain-2.db" << QString();
}

void tst_BackupFormat::namesDeviceFiles()
{
    QFETCH(QString, devicePath);
    QFETCH(QString, domain);
    QFETCH(QString, relativePath);
    QFETCH(QString, fileId);

    const BackupFileName name = BackupFileName::forDevicePath(devicePath);
    QVERIFY(name.isValid());
    QCOMPARE(name.domain, domain);
    QCOMPARE(name.relativePath, relativePath);
    QCOMPARE(name.fileId, BackupFormat::fileId(domain, relativePath));
    // The known IDs catch a mistake inside fileId() itself, which the comparison above would miss
    // because both sides could share it.
    if (!fileId.isEmpty())
        QCOMPARE(name.fileId, fileId);
    QVERIFY(BackupFormat::isFileId(name.fileId));
    // Files are stored in folders named after the first two characters of the ID: 3d0d7e5f... lies
    // at 3d/3d0d7e5f...
    QCOMPARE(name.storagePath(), name.fileId.left(2) + QLatin1Char('/') + name.fileId);
    // The usb backend maps the manifest's names back to the same device path.
    QCOMPARE(BackupFormat::devicePath(name.domain, name.relativePath), devicePath);
}

void tst_BackupFormat::outsideEveryDomain_data()
{
    QTest::addColumn<QString>("devicePath");
    QTest::newRow("system file") << "/etc/passwd";
    // The root folder of a domain leaves no relative path, so it names no file. The container in
    // the next row fails for the same reason.
    QTest::newRow("mobile home itself") << "/var/mobile";
    QTest::newRow("container without a file") << "/var/mobile/Containers/Shared/AppGroup/group.x";
    // It starts like a HomeDomain path but leads out of it, to /var/etc/passwd, so matching the
    // prefix alone is not enough.
    QTest::newRow("parent component") << "/var/mobile/Library/../../etc/passwd";
    // The text begins with /var/root, but the match has to end at a slash.
    QTest::newRow("prefix without a slash") << "/var/rootkit/x";
}

void tst_BackupFormat::outsideEveryDomain()
{
    QFETCH(QString, devicePath);
    QVERIFY(!BackupFileName::forDevicePath(devicePath).isValid());
}

void tst_BackupFormat::readsDeviceSideNames_data()
{
    // The name the device sent beside the file of devicePath; what it is read
    // as (empty: nothing), and whether the file ID proves it.
    QTest::addColumn<QString>("devicePath");
    QTest::addColumn<QByteArray>("deviceName");
    QTest::addColumn<QString>("readAs");
    QTest::addColumn<bool>("confirmed");
    const QString sms = QStringLiteral("/var/mobile/Library/SMS/sms.db");
    const QString photo = QStringLiteral("/var/mobile/Media/DCIM/100APPLE/IMG_0001.JPG");
    const QString root = QStringLiteral("/var/root/Library/Caches/a.plist");
    // The app's identifier stands here, where a path on the device has a UUID. The container rows
    // below depend on this difference.
    const QString app = QStringLiteral("/var/mobile/Containers/Data/Application/com.x/Documents/a");
    const QString uuid = QStringLiteral("0E6A5C1D-2B3F-4A5B-9C8D-7E6F5A4B3C2D");
    QTest::newRow("real path") << sms << sms.toUtf8() << sms << true;
    // On the device /var is a link to /private/var, so both spellings mean the same file and the
    // short one is returned.
    QTest::newRow("private") << sms << QByteArray("/private") + sms.toUtf8() << sms << true;
    QTest::newRow("staging copy") << sms << QByteArray("/.ba/mobile/Library/SMS/sms.db") << sms
                                  << true;
    // The mount hides which folder it shows. Only the tail Library/SMS/sms.db is left, and it has
    // to be read as a path below /var/mobile.
    QTest::newRow("snapshot mount") << sms << QByteArray("/.b/6/Library/SMS/sms.db") << sms << true;
    QTest::newRow("camera roll") << photo
                                 << QByteArray("/.ba/mobile/Media/DCIM/100APPLE/IMG_0001.JPG")
                                 << photo << true;
    QTest::newRow("root domain") << root << QByteArray("/.ba/root/Library/Caches/a.plist") << root
                                 << true;
    // A path whose tail is another file's says nothing of this one.
    QTest::newRow("another file's path")
        << sms << QByteArray("/var/mobile/Library/SMS/other.db") << QString() << false;
    QTest::newRow("opaque") << sms << QByteArray("/var/tmp/tmp.2.5YnM5D") << QString() << false;
    // The path can be read, but it holds the UUID while the file ID was made from the name with
    // com.x. The ID therefore cannot prove it, and confirmed stays false.
    QTest::newRow("app container")
        << app
        << QByteArray("/.ba/mobile/Containers/Data/Application/") + uuid.toUtf8() + "/Documents/a"
        << QStringLiteral("/var/mobile/Containers/Data/Application/") + uuid + "/Documents/a"
        << false;
    // Here the UUID comes straight after the mount, and the reading has to put the path of the app
    // data containers in front of it.
    QTest::newRow("container behind a snapshot mount")
        << app << QByteArray("/.b/6/") + uuid.toUtf8() + "/Documents/a"
        << QStringLiteral("/var/mobile/Containers/Data/Application/") + uuid + "/Documents/a"
        << false;
    QTest::newRow("container folder alone")
        << app << QByteArray("/var/mobile/Containers/Data/Application/") + uuid.toUtf8()
        << QString() << false;
    QTest::newRow("parent component")
        << sms << QByteArray("/var/mobile/x/../Library/SMS/sms.db") << QString() << false;
    QTest::newRow("empty component")
        << sms << QByteArray("/var/mobile//Library/SMS/sms.db") << QString() << false;
    QTest::newRow("relative") << sms << QByteArray("mobile/Library/SMS/sms.db") << QString()
                              << false;
    QTest::newRow("control character")
        << sms << QByteArray("/var/mobile/Library/SMS/sms.db\n") << QString() << false;
    // The byte 0xff never occurs in valid UTF-8.
    QTest::newRow("not UTF-8") << sms << QByteArray("/var/mobile/\xff/SMS/sms.db") << QString()
                               << false;
    // The length is given because the constructor would otherwise stop at the NUL: 30 characters
    // of path, the NUL and the x make 32.
    QTest::newRow("NUL") << sms << QByteArray("/var/mobile/Library/SMS/sms.db\0x", 32) << QString()
                         << false;
    // 12 characters of prefix and 5000 more make a name of 5012 bytes.
    QTest::newRow("too long") << sms << QByteArray("/var/mobile/") + QByteArray(5000, 'a')
                              << QString() << false;
}

void tst_BackupFormat::readsDeviceSideNames()
{
    QFETCH(QString, devicePath);
    QFETCH(QByteArray, deviceName);
    QFETCH(QString, readAs);
    QFETCH(bool, confirmed);
    // The ID comes from the true path and not from the name sent, so it is independent evidence
    // for or against the reading.
    const QString id = BackupFileName::forDevicePath(devicePath).fileId;
    QVERIFY(BackupFormat::isFileId(id));
    const userdb::DeviceSideReading reading = userdb::DeviceSideReading::read(deviceName, id);
    QCOMPARE(reading.devicePath, readAs);
    QCOMPARE(reading.confirmed, confirmed);
}

void tst_BackupFormat::rowsCoverEveryPathThatHoldsTheFragment_data()
{
    QTest::addColumn<QString>("fragment");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("relativePath");

    const QString sms = QStringLiteral("/var/mobile/Library/SMS/");
    QTest::newRow("home domain") << sms << "HomeDomain"
                                 << "Library/SMS/sms.db";
    QTest::newRow("root in Library") << sms << "HealthDomain"
                                     << "SMS/a.txt";
    QTest::newRow("from the separator on") << sms << "RootDomain"
                                           << "var/mobile/Library/SMS/a.txt";
    QTest::newRow("container named var") << sms << "AppDomain-var"
                                         << "mobile/Library/SMS/a.txt";
    QTest::newRow("deep in the path") << sms << "AppDomain-com.example"
                                      << "x/var/mobile/Library/SMS/a.txt";
    QTest::newRow("marker without a closing slash")
        << QStringLiteral("/var/mobile/Library/AddressBook") << "HealthDomain"
        << "AddressBookOld/a.db";
    // A fragment that ends where a root does holds every file of the domains
    // of that root.
    QTest::newRow("ends at a system root") << QStringLiteral("/var/mobile/") << "TonesDomain"
                                           << "a.m4r";
    QTest::newRow("ends at a container")
        << QStringLiteral("/var/mobile/Containers/Shared/AppGroup/group.x/")
        << "AppDomainGroup-group.x"
        << "a.txt";
    QTest::newRow("inside a root") << QStringLiteral("/var/mobile/Media") << "BooksDomain"
                                   << "b.epub";
    QTest::newRow("ends at a root's tail")
        << QStringLiteral("/mobile/Media/Books/") << "BooksDomain"
        << "b.epub";
}

void tst_BackupFormat::rowsCoverEveryPathThatHoldsTheFragment()
{
    QFETCH(QString, fragment);
    QFETCH(QString, domain);
    QFETCH(QString, relativePath);
    QVERIFY(BackupFormat::devicePath(domain, relativePath).contains(fragment));
    const BackupFormat::RowsContaining rows = BackupFormat::rowsContaining(fragment);
    bool covered = rows.domains.contains(domain)
        || (!rows.relativePathPart.isEmpty() && relativePath.contains(rows.relativePathPart));
    for (const QString &prefix : rows.relativePathPrefixes)
        covered = covered || relativePath.startsWith(prefix);
    QVERIFY2(covered, qPrintable(rows.relativePathPrefixes.join(QLatin1Char(' '))));
}

QTEST_GUILESS_MAIN(tst_BackupFormat)
#include "tst_backup_format.moc"
