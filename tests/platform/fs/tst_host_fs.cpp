#include "test_files.h"

#include "platform/fs/host_fs_p.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

#include <sys/stat.h>

using namespace userdb;

using fixture::writeFile;

class tst_HostFs : public QObject
{
    Q_OBJECT

private slots:
    void openRefuses_data();
    void openRefuses();
    void openReadsAndWritesRegularFiles();
    void openFilePermissionsSetAsQtsDo_data();
    void openFilePermissionsSetAsQtsDo();
    void createNewMakesOnlyNewFiles_data();
    void createNewMakesOnlyNewFiles();
    void openBelow_data();
    void openBelow();
    void replaceKeepsTargetOnFailure_data();
    void replaceKeepsTargetOnFailure();
    void replaceSwapsLinkNotItsTarget();
    void replacementFile_data();
    void replacementFile();
    void linkOverLeavesOneName_data();
    void linkOverLeavesOneName();
    void reservedNames_data();
    void reservedNames();
    void safeVariants_data();
    void safeVariants();
};

void tst_HostFs::openRefuses_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("forWriting");
    for (const char *kind : {"link", "fifo", "folder"}) {
        QTest::newRow(qPrintable(QStringLiteral("read %1").arg(kind))) << kind << false;
        QTest::newRow(qPrintable(QStringLiteral("write %1").arg(kind))) << kind << true;
    }
    QTest::newRow("read missing") << "missing" << false;
}

void tst_HostFs::openRefuses()
{
    QFETCH(QString, kind);
    QFETCH(bool, forWriting);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QVERIFY(writeFile(outside, "host secret"));
    const QString path = dir.filePath(QStringLiteral("entry"));
    if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(outside, path));
    else if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkdir(path));

    // A pipe without a writer would block an ordinary open here.
    QFile file;
    QVERIFY(!HostFs::openNoFollow(&file, path,
                                  forWriting ? QIODevice::WriteOnly : QIODevice::ReadOnly));
    QVERIFY(!file.isOpen());
    QCOMPARE(fixture::readAll(outside), QByteArray("host secret"));
}

void tst_HostFs::openReadsAndWritesRegularFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("file"));
    {
        QFile out;
        QVERIFY(HostFs::openNoFollow(&out, path, QIODevice::WriteOnly));
        QCOMPARE(out.write("first, longer"), qint64(13));
    }
    {
        QFile out;
        QVERIFY(HostFs::openNoFollow(&out, path, QIODevice::WriteOnly));
        QCOMPARE(out.write("second"), qint64(6));
    }
    QFile in;
    qint64 modified = 0;
    QVERIFY(HostFs::openNoFollow(&in, path, QIODevice::ReadOnly, &modified));
    QCOMPARE(in.readAll(), QByteArray("second"));
    QCOMPARE(modified, QFileInfo(path).lastModified().toSecsSinceEpoch());

    // Milliseconds as Qt reads them, with no time zone in between.
    const QDateTime stamp = QDateTime::fromMSecsSinceEpoch(1577934245678, Qt::UTC);
    {
        QFile touch(path);
        QVERIFY(touch.open(QIODevice::ReadWrite));
        QVERIFY(touch.setFileTime(stamp, QFileDevice::FileModificationTime));
    }
    QFile again;
    qint64 modifiedMs = 0;
    QVERIFY(HostFs::openNoFollow(&again, path, QIODevice::ReadOnly, &modified, &modifiedMs));
    QCOMPARE(modifiedMs, again.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch());
    QCOMPARE(modifiedMs, stamp.toMSecsSinceEpoch());
    QCOMPARE(modified, stamp.toSecsSinceEpoch());
}

void tst_HostFs::openFilePermissionsSetAsQtsDo_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("owner read and write") << 0600;
    QTest::newRow("everyone reads") << 0644;
    QTest::newRow("executable") << 0755;
    QTest::newRow("owner reads only") << 0400;
    QTest::newRow("group and others only") << 0077;
    QTest::newRow("nothing") << 0;
}

// The permissions read from an open file give a copy the same mode as
// Qt's own reading of them.
void tst_HostFs::openFilePermissionsSetAsQtsDo()
{
    QFETCH(int, mode);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("source"));
    QVERIFY(fixture::writeFile(path, "bytes"));
    const QFileDevice::Permissions bits[] = {
        QFileDevice::ReadOwner, QFileDevice::WriteOwner, QFileDevice::ExeOwner,
        QFileDevice::ReadGroup, QFileDevice::WriteGroup, QFileDevice::ExeGroup,
        QFileDevice::ReadOther, QFileDevice::WriteOther, QFileDevice::ExeOther,
    };
    QFileDevice::Permissions wanted;
    for (int i = 0; i < 9; ++i) {
        if (mode & (0400 >> i))
            wanted |= bits[i];
    }
    // Opened before the mode is set, so that a mode without read still has
    // an open file to read.
    QFile source(path);
    QVERIFY(source.open(QIODevice::ReadOnly));
    QVERIFY(QFile::setPermissions(path, wanted));
    const QFileDevice::Permissions read = HostFs::openFilePermissions(&source);
    const QFileDevice::Permissions qts = source.permissions();
    const auto applied = [&](const QString &name, QFileDevice::Permissions permissions) {
        const QString copy = dir.filePath(name);
        fixture::writeFile(copy, "copy");
        QFile::setPermissions(copy, permissions);
        return QFileInfo(copy).permissions()
            & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
               | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
               | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther);
    };
    QCOMPARE(applied(QStringLiteral("ours"), read), applied(QStringLiteral("qts"), qts));
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// Whatever is in the way, the new file is not made and what is there stays
// as it was; only a free name gives an open regular file.
void tst_HostFs::createNewMakesOnlyNewFiles_data()
{
    QTest::addColumn<QString>("kind");
    for (const char *kind : {"missing", "file", "link", "dangling link", "fifo", "folder"})
        QTest::newRow(kind) << kind;
}

void tst_HostFs::createNewMakesOnlyNewFiles()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QVERIFY(writeFile(outside, "host secret"));
    const QString path = dir.filePath(QStringLiteral("entry"));
    if (kind == QLatin1String("file"))
        QVERIFY(writeFile(path, "earlier"));
    else if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(outside, path));
    else if (kind == QLatin1String("dangling link"))
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("nowhere")), path));
    else if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkdir(path));

    QFile file;
    const bool made = HostFs::createNew(&file, path);
    QCOMPARE(made, kind == QLatin1String("missing"));
    QCOMPARE(file.isOpen(), made);
    if (made) {
        QCOMPARE(file.write("new"), qint64(3));
        file.close();
        QCOMPARE(fixture::readAll(path), QByteArray("new"));
        QVERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink());
    }
    if (kind == QLatin1String("file"))
        QCOMPARE(fixture::readAll(path), QByteArray("earlier"));
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("nowhere"))));
    QCOMPARE(fixture::readAll(outside), QByteArray("host secret"));
}

void tst_HostFs::openBelow_data()
{
    QTest::addColumn<QString>("relative");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<bool>("missing");
    QTest::newRow("file in a bucket") << "ab/file" << true << false;
    QTest::newRow("file through a root that is a link") << "@ab/file" << true << false;
    QTest::newRow("linked bucket") << "linked-bucket/file" << false << false;
    QTest::newRow("linked folder deeper down") << "ab/linked-bucket/file" << false << false;
    QTest::newRow("linked file") << "ab/linked-file" << false << false;
    QTest::newRow("link to nowhere") << "ab/dangling" << false << false;
    QTest::newRow("folder") << "ab" << false << false;
    QTest::newRow("file where a folder is expected") << "ab/file/more" << false << false;
    QTest::newRow("fifo") << "ab/fifo" << false << false;
    QTest::newRow("missing file") << "ab/none" << false << true;
    QTest::newRow("missing bucket") << "cd/file" << false << true;
    QTest::newRow("dot-dot") << "ab/../ab/file" << false << false;
    QTest::newRow("dot") << "./ab/file" << false << false;
    QTest::newRow("empty component") << "ab//file" << false << false;
    QTest::newRow("absolute") << "/ab/file" << false << false;
}

void tst_HostFs::openBelow()
{
    QFETCH(QString, relative);
    QFETCH(bool, opens);
    QFETCH(bool, missing);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString root = dir.filePath(QStringLiteral("root"));
    const QString outside = dir.filePath(QStringLiteral("outside"));
    QVERIFY(QDir().mkpath(root + QLatin1String("/ab")));
    QVERIFY(QDir().mkpath(outside));
    QVERIFY(writeFile(root + QLatin1String("/ab/file"), "inside"));
    QVERIFY(writeFile(outside + QLatin1String("/file"), "host secret"));
    QVERIFY(QFile::link(outside, root + QLatin1String("/linked-bucket")));
    QVERIFY(QFile::link(outside, root + QLatin1String("/ab/linked-bucket")));
    QVERIFY(QFile::link(outside + QLatin1String("/file"), root + QLatin1String("/ab/linked-file")));
    QVERIFY(
        QFile::link(dir.filePath(QStringLiteral("nowhere")), root + QLatin1String("/ab/dangling")));
    QCOMPARE(::mkfifo(QFile::encodeName(root + QLatin1String("/ab/fifo")).constData(), 0600), 0);
    QString from = root;
    if (relative.startsWith(QLatin1Char('@'))) {
        from = dir.filePath(QStringLiteral("root-link"));
        QVERIFY(QFile::link(root, from));
        relative.remove(0, 1);
    }

    QFile file;
    bool wasMissing = !missing;
    QCOMPARE(HostFs::openBelow(&file, from, relative, &wasMissing), opens);
    QCOMPARE(file.isOpen(), opens);
    QCOMPARE(wasMissing, missing);
    if (opens)
        QCOMPARE(file.readAll(), QByteArray("inside"));
}

void tst_HostFs::replaceKeepsTargetOnFailure_data()
{
    QTest::addColumn<QString>("failure");
    QTest::newRow("missing source") << "missing";
    QTest::newRow("folder at the target") << "folder";
    QTest::newRow("target below a regular file") << "below file";
}

void tst_HostFs::replaceKeepsTargetOnFailure()
{
    QFETCH(QString, failure);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("source"));
    QString target = dir.filePath(QStringLiteral("target"));
    if (failure != QLatin1String("missing"))
        QVERIFY(writeFile(source, "new"));
    if (failure == QLatin1String("folder")) {
        QVERIFY(QDir().mkpath(target + QStringLiteral("/inner")));
    } else if (failure == QLatin1String("below file")) {
        QVERIFY(writeFile(target, "old"));
        target += QStringLiteral("/below");
    } else {
        QVERIFY(writeFile(target, "old"));
    }

    QVERIFY(!HostFs::replaceFile(source, target));
    if (failure == QLatin1String("folder"))
        QVERIFY(QFileInfo(target + QStringLiteral("/inner")).isDir());
    else
        QCOMPARE(fixture::readAll(dir.filePath(QStringLiteral("target"))), QByteArray("old"));
    if (failure != QLatin1String("missing"))
        QCOMPARE(fixture::readAll(source), QByteArray("new"));
}

void tst_HostFs::replaceSwapsLinkNotItsTarget()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString outside = dir.filePath(QStringLiteral("outside"));
    const QString source = dir.filePath(QStringLiteral("source"));
    const QString target = dir.filePath(QStringLiteral("target"));
    QVERIFY(writeFile(outside, "host file"));
    QVERIFY(writeFile(source, "new"));
    QVERIFY(QFile::link(outside, target));

    QVERIFY(HostFs::replaceFile(source, target));
    QVERIFY(!QFileInfo(target).isSymLink());
    QCOMPARE(fixture::readAll(target), QByteArray("new"));
    QCOMPARE(fixture::readAll(outside), QByteArray("host file"));
    QVERIFY(!QFileInfo::exists(source));
}

void tst_HostFs::linkOverLeavesOneName_data()
{
    QTest::addColumn<QString>("before"); // what target is before: none, other, same
    QTest::newRow("no target") << "none";
    QTest::newRow("target another file") << "other";
    QTest::newRow("target already a name of the file") << "same";
}

// However often a file is linked over a name, the folder ends with the
// source and the target and nothing else: a move between two names of one
// file changes nothing and must not leave the temporary name behind.
void tst_HostFs::linkOverLeavesOneName()
{
    QFETCH(QString, before);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(QStringLiteral("source"));
    const QString target = dir.filePath(QStringLiteral("target"));
    QVERIFY(writeFile(source, "bytes"));
    if (before == QLatin1String("other"))
        QVERIFY(writeFile(target, "old"));
    if (before == QLatin1String("same"))
        QVERIFY(HostFs::linkOver(source, target));

    QVERIFY(HostFs::linkOver(source, target));
    QCOMPARE(fixture::readAll(target), QByteArray("bytes"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden | QDir::System),
             QStringList({QStringLiteral("source"), QStringLiteral("target")}));
}

void tst_HostFs::replacementFile_data()
{
    QTest::addColumn<QString>("atTarget");
    QTest::addColumn<bool>("commit");
    QTest::addColumn<bool>("replaced");
    QTest::newRow("new file") << "nothing" << true << true;
    QTest::newRow("earlier file") << "file" << true << true;
    QTest::newRow("link is replaced, not followed") << "link" << true << true;
    QTest::newRow("abandoned keeps the earlier file") << "file" << false << false;
    QTest::newRow("folder in the way") << "folder" << true << false;
}

void tst_HostFs::replacementFile()
{
    QFETCH(QString, atTarget);
    QFETCH(bool, commit);
    QFETCH(bool, replaced);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString outside = dir.filePath(QStringLiteral("outside"));
    const QString target = dir.filePath(QStringLiteral("target"));
    QVERIFY(writeFile(outside, "host file"));
    if (atTarget == QLatin1String("file"))
        QVERIFY(writeFile(target, "old"));
    else if (atTarget == QLatin1String("link"))
        QVERIFY(QFile::link(outside, target));
    else if (atTarget == QLatin1String("folder"))
        QVERIFY(QDir().mkdir(target));

    {
        HostFs::ReplacementFile file(target);
        QVERIFY(file.open());
        QCOMPARE(file.device()->write("new"), qint64(3));
        if (commit)
            QCOMPARE(file.commit(QFile::ReadOwner | QFile::WriteOwner), replaced);
    }
    if (replaced) {
        QCOMPARE(fixture::readAll(target), QByteArray("new"));
        QVERIFY(!QFileInfo(target).isSymLink());
    } else if (atTarget == QLatin1String("file")) {
        QCOMPARE(fixture::readAll(target), QByteArray("old"));
    }
    QCOMPARE(fixture::readAll(outside), QByteArray("host file"));
    // No temporary is left behind either way.
    const QStringList left =
        QDir(dir.path())
            .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System);
    QCOMPARE(left, QStringList({"outside", "target"}));
}

void tst_HostFs::reservedNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("reserved");
    QTest::newRow("CON") << "CON" << true;
    QTest::newRow("lower case with extension") << "nul.txt" << true;
    QTest::newRow("trailing spaces") << "aux  " << true;
    QTest::newRow("stream suffix") << "PRN:x" << true;
    QTest::newRow("console input") << "CONIN$" << true;
    QTest::newRow("port digit") << "com7.log" << true;
    QTest::newRow("port superscript") << QString::fromUtf8("LPT\xc2\xb9") << true;
    QTest::newRow("port with two digits") << "COM10" << false;
    QTest::newRow("longer word") << "CONSOLE" << false;
    QTest::newRow("name inside") << "my.CON" << false;
    QTest::newRow("ordinary") << "sms.db" << false;
}

void tst_HostFs::reservedNames()
{
    QFETCH(QString, name);
    QFETCH(bool, reserved);
    QCOMPARE(HostFs::isReservedName(name), reserved);
}

void tst_HostFs::safeVariants_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("safe");
    QTest::newRow("device name with extension") << "con.jpg"
                                                << "_con.jpg";
    QTest::newRow("port") << "LPT1"
                          << "_LPT1";
    QTest::newRow("only dots") << "..."
                               << "..._";
    QTest::newRow("trailing space") << "name. "
                                    << "name. _";
    QTest::newRow("stream separator") << "a:b.txt"
                                      << "a_b.txt";
    QTest::newRow("forbidden characters") << "what?<*>.png"
                                          << "what____.png";
    QTest::newRow("device name behind a stream separator") << "aux:x"
                                                           << "aux_x";
    QTest::newRow("ordinary") << "IMG_1.JPG"
                              << "IMG_1.JPG";
}

// The one rule for names a file system cannot hold; storedName() applies it
// only where the host needs it, so elsewhere names are kept.
void tst_HostFs::safeVariants()
{
    QFETCH(QString, name);
    QFETCH(QString, safe);
    QCOMPARE(HostFs::safeVariant(name), safe);
    QVERIFY(!HostFs::hostRejectsComponent(HostFs::safeVariant(name)));
    QCOMPARE(HostFs::storedName(name), HostFs::hostRejectsComponent(name) ? safe : name);
}

QTEST_GUILESS_MAIN(tst_HostFs)
#include "tst_host_fs.moc"
