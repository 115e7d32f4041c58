// Paths from the device reach the file system only through SafeRoot. Every
// hostile path is refused by every operation and leaves the disk as it was;
// the operations themselves never follow a link and never destroy what
// they are moving.

#include "platform/usb/safe_root_p.h"
#include "test_files.h"

#include <QtTest/QtTest>

using namespace userdb::usb;

// The error column of the hostile path table carries this enum inside a QVariant. Qt has to know
// the type for that, and the declaration must stand outside any namespace and before addColumn and
// QFETCH use it.
Q_DECLARE_METATYPE(userdb::usb::SafeRoot::PathError)

namespace {

const QString Udid = QStringLiteral("00008030-001A2B3C4D5E6F70");
// SafeRoot is given the UDID as a QString but device paths as raw bytes, so the tests keep both
// forms. U is made from Udid and must stay below it, because objects at this scope are initialised
// in the order they stand.
const QByteArray U = Udid.toUtf8();

using fixture::readAll;
using fixture::writeFile;

// Everything below dir, links listed as links and not followed.
QStringList snapshot(const QString &dir)
{
    // Two equal snapshots mean equal names, kinds, link targets and file contents. Contents are
    // listed in hex, so the fixture's keep file ends its line with "keep 6b656570" and a change of
    // bytes alone still shows. Times and permissions are not compared.
    QStringList out;
    // System makes Unix list links whose target is gone as well. FollowSymlinks is left out on
    // purpose: with it the walk would enter evil and list the outside folder twice.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        QString line = info.filePath().mid(dir.size());
        // The link test has to come first. isDir looks at what a link points to, so evil would
        // otherwise be listed as a plain folder and a changed target would go unseen.
        if (info.isSymLink())
            line += QStringLiteral(" -> ") + info.symLinkTarget();
        else if (info.isDir())
            line += QLatin1Char('/');
        else
            line += QLatin1Char(' ') + QString::fromLatin1(readAll(info.filePath()).toHex());
        out << line;
    }
    // The iterator promises no order, and two snapshots are compared line by line.
    out.sort();
    return out;
}

// base/root is the device's folder, with an existing backup folder and a
// link planted in it; base/outside holds what must never be touched.
struct Fixture
{
    QTemporaryDir base;
    QString root;
    QString outside;

    Fixture()
    {
        // root and outside are neighbours below one temporary folder, so a snapshot of base shows
        // a stray write in either. The whole tree is deleted with the Fixture.
        root = base.filePath(QStringLiteral("root"));
        outside = base.filePath(QStringLiteral("outside"));
        QDir().mkpath(root + QLatin1Char('/') + Udid + QStringLiteral("/Snapshot"));
        QDir().mkpath(outside);
        writeFile(outside + QStringLiteral("/secret.txt"), "secret");
        writeFile(root + QLatin1Char('/') + Udid + QStringLiteral("/keep"), "keep");
        // The link points to a folder, not a file, so a path can end at it, run through it to a
        // file that exists, or name something missing below it.
        QFile::link(outside, root + QLatin1Char('/') + Udid + QStringLiteral("/evil"));
    }
    QString inRoot(const QString &rel) const { return root + QLatin1Char('/') + rel; }
};

} // namespace

// Qt runs each private slot as a test and feeds it from the slot of the same name ending in _data,
// if there is one. The tests build their own Fixture and do not depend on order. Calls on root
// play the device; direct QDir and QFile calls on fx.inRoot play another program, whose changes
// SafeRoot is not told about.
class tst_UsbSafeRoot : public QObject
{
    Q_OBJECT

private slots:
    void hostilePathIsRefusedEverywhere_data();
    void hostilePathIsRefusedEverywhere();
    void goodPaths_data();
    void goodPaths();
    void moveReplacesTheTarget();
    void moveNeverDestroysWhatItMoves();
    void removeAndCreateAnswers();
    void removeDoesNotFollowLinksInside();
    void listHidesPartialFilesAndShowsLinksAsOther();
    void copyTreeLeavesLinksOut();
    void uploadBecomesVisibleOnlyWhenWhole();
    void uploadMeetsWhatAppearedInItsWay();
    void uploadIntoAFolderItMadeMeetsWhatAppearedThere();
    void uploadInAFolderThrownAwayWholeKeepsEveryWholeCopy();
    void brokenUploadThatCannotBeRemovedIsReported();
    void shapeChangesCountWhatMayPutAFolderInPlace_data();
    void shapeChangesCountWhatMayPutAFolderInPlace();
    void readOnlyRegularFiles();
};

void tst_UsbSafeRoot::hostilePathIsRefusedEverywhere_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<SafeRoot::PathError>("error");
    using E = SafeRoot::PathError;
    // Where a path breaks more than one rule, its row also fixes which answer wins. This one lacks
    // the UDID too, as do "." and "C:x" below, yet none of them may come back as WrongScope.
    QTest::newRow("parent first") << QByteArray("../x") << E::DotComponent;
    // Collapsed, this would be "x" next to the UDID folder. The answer is about the component
    // itself, not about where the path would end.
    QTest::newRow("parent in the middle") << (U + "/a/../../x") << E::DotComponent;
    QTest::newRow("parent after the UDID") << (U + "/..") << E::DotComponent;
    QTest::newRow("dot") << QByteArray(".") << E::DotComponent;
    QTest::newRow("absolute") << QByteArray("/etc/passwd") << E::Absolute;
    QTest::newRow("empty") << QByteArray() << E::Empty;
    QTest::newRow("double slash") << (U + "//b") << E::EmptyComponent;
    QTest::newRow("trailing slash") << (U + "/Snapshot/") << E::EmptyComponent;
    // Split at '/', the second component is the single name "a\..\..\b", which a check for ".."
    // alone would let through. Windows reads the backslash as a separator, so the character itself
    // is refused.
    QTest::newRow("backslash parent") << (U + "/a\\..\\..\\b") << E::BadCharacter;
    QTest::newRow("drive letter") << QByteArray("C:x") << E::BadCharacter;
    QTest::newRow("colon after the UDID") << (U + "/C:x") << E::BadCharacter;
    // The length of 4 is needed: '/', 'a', NUL and 'b'. Without it the literal would end at the
    // NUL and the row would test the harmless path "/a".
    QTest::newRow("NUL") << (U + QByteArray("/a\0b", 4)) << E::BadCharacter;
    QTest::newRow("newline") << (U + "/a\nb") << E::BadCharacter;
    QTest::newRow("not UTF-8") << (U + "/\xff\xfe") << E::BadEncoding;
    // C0 AF is a two-byte spelling of '/', which valid UTF-8 forbids. A lenient decoder would turn
    // the tail into "a/.." after the path had already been split, so bad encoding has to be an
    // error and not be repaired.
    QTest::newRow("overlong UTF-8 slash") << (U + "/a\xc0\xaf..") << E::BadEncoding;
    // The single long component breaks the component limit as well, so this row also fixes that
    // the length of the whole path is judged first.
    QTest::newRow("5000-byte path") << (U + '/' + QByteArray(5000, 'a')) << E::TooLong;
    // The whole path is only 25 + 1 + 256 = 282 bytes, so nothing but the limit on one component
    // can refuse it.
    QTest::newRow("256-byte component") << (U + '/' + QByteArray(256, 'a')) << E::ComponentTooLong;
    // Unfinished uploads are kept under this suffix. If the device could name such a file, it
    // could read, replace or remove an upload that is still under way.
    QTest::newRow("partial-file name") << (U + "/x.userdb-part") << E::ReservedName;
    QTest::newRow("other UDID") << QByteArray("0000000000000000000000000000000000000000/x")
                                << E::WrongScope;
    QTest::newRow("no UDID") << QByteArray("Snapshot/x") << E::WrongScope;
    QTest::newRow("through a planted link") << (U + "/evil/secret.txt") << E::ThroughLink;
    QTest::newRow("a planted link itself") << (U + "/evil") << E::ThroughLink;
    // Neither "new" nor "file" exists behind the link. The link must be noticed on the way down,
    // before a missing name can end the check or lead to folders being made outside.
    QTest::newRow("below a planted link, missing") << (U + "/evil/new/file") << E::ThroughLink;
}

void tst_UsbSafeRoot::hostilePathIsRefusedEverywhere()
{
    QFETCH(QByteArray, path);
    QFETCH(SafeRoot::PathError, error);
    Fixture fx;
    // Taken before SafeRoot is constructed, so the final comparison also covers anything the
    // constructor might do to the disk.
    const QStringList before = snapshot(fx.base.path());
    SafeRoot root(fx.root, Udid);
    QVERIFY(root.isUsable());

    QString host;
    // Only resolve is held to the exact reason. The operations below answer with link codes and
    // just have to refuse. The output path must stay empty, so that a caller who ignores the error
    // has nothing to open.
    QCOMPARE(root.resolve(path, &host), error);
    QVERIFY(host.isEmpty());
    const QByteArray keep = U + "/keep";
    const QByteArray dst = U + "/dst";
    QVERIFY(root.makeDirectory(path) != LinkFileOk);
    QFile file;
    QString finalPath;
    QVERIFY(root.openForWrite(path, &file, &finalPath) != LinkFileOk);
    // A refused open must not leave a handle behind, since the caller could still write or read
    // through it.
    QVERIFY(!file.isOpen());
    QVERIFY(root.prepareFile(path, &host) != LinkFileOk);
    // Removing something missing normally counts as success, and so does listing it. For a row
    // like "/evil/new/file" the refusal can therefore only come from the path check, not from the
    // missing file.
    QVERIFY(root.remove(path) != LinkFileOk);
    QVERIFY(root.move(path, dst) != LinkFileOk);
    // The hostile path is tried on both sides of move and copy. keep exists and is a valid source,
    // so here the refusal can only be due to the target.
    QVERIFY(root.move(keep, path) != LinkFileOk);
    QVERIFY(root.copy(path, dst) != LinkFileOk);
    QVERIFY(root.copy(keep, path) != LinkFileOk);
    QList<SafeRoot::Entry> entries;
    QVERIFY(root.list(path, &entries) != LinkFileOk);
    QVERIFY(entries.isEmpty());
    QVERIFY(root.openForRead(path, &file) != LinkFileOk);
    QVERIFY(!file.isOpen());

    QCOMPARE(snapshot(fx.base.path()), before);
}

void tst_UsbSafeRoot::goodPaths_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QString>("expected");
    // Nothing on this path below Snapshot exists in the fixture. resolve has to accept names that
    // are yet to be made, or no upload could begin.
    QTest::newRow("content file") << (U + "/Snapshot/3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28")
                                  << Udid
            + QStringLiteral("/Snapshot/3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28");
    QTest::newRow("manifest") << (U + "/Manifest.db") << Udid + QStringLiteral("/Manifest.db");
    QTest::newRow("the UDID folder") << U << Udid;
    // The UDID is matched without regard to case, but the answer uses the spelling given to the
    // constructor. Otherwise a file system that tells case apart would end up with two folders for
    // one device.
    QTest::newRow("UDID in lower case")
        << (Udid.toLower().toUtf8() + "/Status.plist") << Udid + QStringLiteral("/Status.plist");
    // "..c" and "d.." only contain dots. The rule against dot components must compare whole names,
    // not look for ".." anywhere in the path.
    QTest::newRow("spaces and dots inside names")
        << (U + "/a b/..c/d..") << Udid + QStringLiteral("/a b/..c/d..");
}

void tst_UsbSafeRoot::goodPaths()
{
    QFETCH(QByteArray, path);
    QFETCH(QString, expected);
    Fixture fx;
    SafeRoot root(fx.root, Udid);
    QString host;
    QCOMPARE(root.resolve(path, &host), SafeRoot::PathError::None);
    // The expected path starts from the canonical root because the temporary folder may itself be
    // reached through a link, as on macOS, and resolve answers with links above the root already
    // resolved.
    QCOMPARE(host, QFileInfo(fx.root).canonicalFilePath() + QLatin1Char('/') + expected);
}

void tst_UsbSafeRoot::moveReplacesTheTarget()
{
    Fixture fx;
    SafeRoot root(fx.root, Udid);
    QVERIFY(writeFile(fx.inRoot(Udid + QStringLiteral("/Snapshot/new")), "new"));
    // The target is a folder with something in it, the hardest thing to replace: a plain rename of
    // a file onto it fails, so the move has to clear it first.
    QDir().mkpath(fx.inRoot(Udid + QStringLiteral("/3d/old")));
    QCOMPARE(root.move(U + "/Snapshot/new", U + "/3d"), int(LinkFileOk));
    QCOMPARE(readAll(fx.inRoot(Udid + QStringLiteral("/3d"))), QByteArray("new"));
    QVERIFY(!QFileInfo::exists(fx.inRoot(Udid + QStringLiteral("/Snapshot/new"))));
    // Parents of the target are made on the way.
    QVERIFY(writeFile(fx.inRoot(Udid + QStringLiteral("/Snapshot/f")), "f"));
    QCOMPARE(root.move(U + "/Snapshot/f", U + "/ab/cd/f"), int(LinkFileOk));
    QCOMPARE(readAll(fx.inRoot(Udid + QStringLiteral("/ab/cd/f"))), QByteArray("f"));
    // A missing source is an error for move, unlike for remove, which reports success when there
    // is nothing to take away.
    QCOMPARE(root.move(U + "/gone", U + "/x"), int(LinkFileMissing));
}

void tst_UsbSafeRoot::moveNeverDestroysWhatItMoves()
{
    Fixture fx;
    SafeRoot root(fx.root, Udid);
    QVERIFY(QDir().mkpath(fx.inRoot(Udid + QStringLiteral("/d"))));
    QVERIFY(writeFile(fx.inRoot(Udid + QStringLiteral("/d/f")), "f"));
    const QStringList before = snapshot(fx.base.path());
    // A move clears its target first, which is what makes these calls dangerous. Here the target
    // would lie inside the very folder being moved.
    QVERIFY(root.move(U + "/d", U + "/d/sub") != LinkFileOk);
    // The target holds the source: clearing /d to make room would delete /d/f before it could be
    // moved.
    QVERIFY(root.move(U + "/d/f", U + "/d") != LinkFileOk);
    // The same danger one level up, where clearing the target would take the device's whole backup
    // with it.
    QVERIFY(root.move(U + "/d/f", U) != LinkFileOk);
    // A copy into its own source could go on finding what it has just written.
    QVERIFY(root.copy(U + "/d", U + "/d/sub") != LinkFileOk);
    QCOMPARE(snapshot(fx.base.path()), before);
}

void tst_UsbSafeRoot::removeAndCreateAnswers()
{
    Fixture fx;
    SafeRoot root(fx.root, Udid);
    // The state asked for already holds, so both this call and the makeDirectory after it succeed
    // without doing anything.
    QCOMPARE(root.remove(U + "/missing"), int(LinkFileOk));
    QCOMPARE(root.makeDirectory(U + "/Snapshot"), int(LinkFileOk));
    QCOMPARE(root.makeDirectory(U + "/a/b/c"), int(LinkFileOk));
    QVERIFY(QFileInfo(fx.inRoot(Udid + QStringLiteral("/a/b/c"))).isDir());
    // A file at the last name and a file in the middle of the path get different answers: the
    // first means the name is taken, the second that nothing can be made below it.
    QCOMPARE(root.makeDirectory(U + "/keep"), int(LinkFileExists));
    QCOMPARE(root.makeDirectory(U + "/keep/below"), int(LinkFileNotDirectory));
    QCOMPARE(root.remove(U + "/a"), int(LinkFileOk));
    QVERIFY(!QFileInfo::exists(fx.inRoot(Udid + QStringLiteral("/a"))));
}

void tst_UsbSafeRoot::removeDoesNotFollowLinksInside()
{
    Fixture fx;
    SafeRoot root(fx.root, Udid);
    QDir().mkpath(fx.inRoot(Udid + QStringLiteral("/tree")));
    // SafeRoot would refuse a path that names this link, but here it is only met while walking the
    // tree. It has to be deleted as a link, since entering it would delete secret.txt outside.
    QVERIFY(QFile::link(fx.outside, fx.inRoot(Udid + QStringLiteral("/tree/link"))));
    QCOMPARE(root.remove(U + "/tree"), int(LinkFileOk));
    QVERIFY(!QFileInfo::exists(fx.inRoot(Udid + QStringLiteral("/tree"))));
    QCOMPARE(readAll(fx.outside + QStringLiteral("/secret.txt")), QByteArray("secret"));
}

void tst_UsbSafeRoot::listHidesPartialFilesAndShowsLinksAsOther()
{
    Fixture fx;
    SafeRoot root(fx.root, Udid);
    QVERIFY(writeFile(fx.inRoot(Udid + QStringLiteral("/half.userdb-part")), "half"));
    QList<SafeRoot::Entry> entries;
    QCOMPARE(root.list(U, &entries), int(LinkFileOk));
    // A QMap sorts its keys, so the comparison does not depend on the order in which list returns
    // them. Upper case sorts before lower case, which puts Snapshot first.
    QMap<QString, SafeRoot::Entry::Type> types;
    for (const SafeRoot::Entry &e : entries)
        types.insert(e.name, e.type);
    QCOMPARE(types.keys(), (QStringList {"Snapshot", "evil", "keep"}));
    QCOMPARE(types.value("keep"), SafeRoot::Entry::Regular);
    QCOMPARE(types.value("Snapshot"), SafeRoot::Entry::Directory);
    // evil leads to a folder, so a type taken from the target would say Directory and invite the
    // device to go in.
    QCOMPARE(types.value("evil"), SafeRoot::Entry::Other);
    // entries still holds the three results from above. Success with an empty list shows that list
    // clears its output even when the folder is missing.
    QCOMPARE(root.list(U + "/missing", &entries), int(LinkFileOk));
    QVERIFY(entries.isEmpty());
    QCOMPARE(root.list(U + "/keep", &entries), int(LinkFileNotDirectory));
}

void tst_UsbSafeRoot::copyTreeLeavesLinksOut()
{
    Fixture fx;
    SafeRoot root(fx.root, Udid);
    QCOMPARE(root.copy(U, QByteArray(U + "/Snapshot/copy")), int(LinkFileFailed)); // into itself
    QDir().mkpath(fx.inRoot(Udid + QStringLiteral("/src/sub")));
    QVERIFY(writeFile(fx.inRoot(Udid + QStringLiteral("/src/sub/f")), "f"));
    QVERIFY(QFile::link(fx.outside, fx.inRoot(Udid + QStringLiteral("/src/link"))));
    QCOMPARE(root.copy(U + "/src", U + "/dst"), int(LinkFileOk));
    QCOMPARE(readAll(fx.inRoot(Udid + QStringLiteral("/dst/sub/f"))), QByteArray("f"));
    QVERIFY(!QFileInfo(fx.inRoot(Udid + QStringLiteral("/dst/link"))).exists());
    // exists follows a link and is also false for one whose target is gone. Only together do the
    // two checks show that nothing was made under this name.
    QVERIFY(!QFileInfo(fx.inRoot(Udid + QStringLiteral("/dst/link"))).isSymLink());
}

void tst_UsbSafeRoot::uploadBecomesVisibleOnlyWhenWhole()
{
    Fixture fx;
    SafeRoot root(fx.root, Udid);
    const QString final = fx.inRoot(Udid + QStringLiteral("/Snapshot/3d/file"));
    QFile file;
    QString finalPath;
    // Only Snapshot exists so far; openForWrite makes the 3d folder itself.
    QCOMPARE(root.openForWrite(U + "/Snapshot/3d/file", &file, &finalPath), int(LinkFileOk));
    QCOMPARE(QFileInfo(finalPath).absoluteFilePath(), QFileInfo(final).absoluteFilePath());
    file.write("whole");
    // The bytes are collected under another name until commitWrite moves them, so a reader never
    // finds half a file here.
    QVERIFY(!QFileInfo::exists(final));
    QCOMPARE(root.commitWrite(&file, finalPath), int(LinkFileOk));
    QCOMPARE(readAll(final), QByteArray("whole"));

    // A second upload replaces it; an aborted one leaves nothing behind.
    QCOMPARE(root.openForWrite(U + "/Snapshot/3d/file", &file, &finalPath), int(LinkFileOk));
    file.write("again");
    QCOMPARE(root.commitWrite(&file, finalPath), int(LinkFileOk));
    QCOMPARE(readAll(final), QByteArray("again"));
    QCOMPARE(root.openForWrite(U + "/Snapshot/3d/other", &file, &finalPath), int(LinkFileOk));
    file.write("half");
    root.abortWrite(&file, finalPath);
    // Hidden is included so that a partial file with a leading dot would show up too. The exact
    // list proves that neither the two commits nor the abort left one behind.
    QCOMPARE(QDir(fx.inRoot(Udid + QStringLiteral("/Snapshot/3d")))
                 .entryList(QDir::Files | QDir::Hidden),
             QStringList {"file"});
    // A folder where the file should go.
    QCOMPARE(root.openForWrite(U + "/Snapshot", &file, &finalPath), int(LinkFileIsDirectory));
    // A path below a regular file.
    QCOMPARE(root.openForWrite(U + "/keep/x", &file, &finalPath), int(LinkFileNotDirectory));
}

// The open and the final move refuse what another program put in the way
// after the path was checked; a link there is replaced, never followed.
void tst_UsbSafeRoot::uploadMeetsWhatAppearedInItsWay()
{
    Fixture fx;
    SafeRoot root(fx.root, Udid);
    QFile file;
    QString finalPath;
    QVERIFY(QDir().mkpath(fx.inRoot(Udid + QStringLiteral("/Snapshot/4e"))));
    // This folder occupies the name the upload would use for its partial file, so the open itself
    // has to fail, although the final name is free.
    QVERIFY(QDir().mkdir(fx.inRoot(Udid + QStringLiteral("/Snapshot/4e/held.userdb-part"))));
    QCOMPARE(root.openForWrite(U + "/Snapshot/4e/held", &file, &finalPath),
             int(LinkFileIsDirectory));

    QCOMPARE(root.openForWrite(U + "/Snapshot/4e/late", &file, &finalPath), int(LinkFileOk));
    file.write("bytes");
    // Made between open and commit, when the check of the final name has already passed. Only the
    // final move can notice it.
    QVERIFY(QDir().mkdir(finalPath));
    QCOMPARE(root.commitWrite(&file, finalPath), int(LinkFileIsDirectory));
    QVERIFY(QFileInfo(finalPath).isDir());
    // A commit that fails also takes its partial file away; the caller does not have to abort
    // afterwards.
    QVERIFY(!QFileInfo::exists(finalPath + QLatin1String(SafeRoot::TempSuffix)));

    const QString outside = fx.outside + QStringLiteral("/secret.txt");
    QCOMPARE(root.openForWrite(U + "/Snapshot/4e/linked", &file, &finalPath), int(LinkFileOk));
    file.write("new");
    QVERIFY(QFile::link(outside, finalPath));
    // Writing through the link would have changed secret.txt. Moving the finished file onto the
    // name replaces the link itself.
    QCOMPARE(root.commitWrite(&file, finalPath), int(LinkFileOk));
    QVERIFY(!QFileInfo(finalPath).isSymLink());
    QCOMPARE(readAll(finalPath), QByteArray("new"));
    QCOMPARE(readAll(outside), QByteArray("secret"));
}

// In a folder it made itself the upload's name is not looked at first: a
// folder another program put there fails the final move instead, and a
// link there is replaced, never followed.
void tst_UsbSafeRoot::uploadIntoAFolderItMadeMeetsWhatAppearedThere()
{
    Fixture fx;
    SafeRoot root(fx.root, Udid);
    // Making the folder through root is what matters here: SafeRoot then knows it started out
    // empty. The same folder made with QDir would be looked at as usual.
    QCOMPARE(root.makeDirectory(U + "/Snapshot/5f"), int(LinkFileOk));
    QFile file;
    QString finalPath;
    const QString taken = fx.inRoot(Udid + QStringLiteral("/Snapshot/5f/taken"));
    QVERIFY(QDir().mkdir(taken));
    // Compare the upload to /Snapshot/4e/held or to /Snapshot, which fail at the open. Here the
    // clash only comes out at commit, so callers must check both answers.
    QCOMPARE(root.openForWrite(U + "/Snapshot/5f/taken", &file, &finalPath), int(LinkFileOk));
    file.write("bytes");
    QCOMPARE(root.commitWrite(&file, finalPath), int(LinkFileIsDirectory));
    QVERIFY(QFileInfo(taken).isDir());
    QVERIFY(!QFileInfo::exists(taken + QLatin1String(SafeRoot::TempSuffix)));

    const QString outside = fx.outside + QStringLiteral("/secret.txt");
    const QString linked = fx.inRoot(Udid + QStringLiteral("/Snapshot/5f/linked"));
    // In a folder SafeRoot did not make, a link at the name is refused at the open, as with /evil.
    // Here it goes unseen and is harmless only because the final move replaces it.
    QVERIFY(QFile::link(outside, linked));
    QCOMPARE(root.openForWrite(U + "/Snapshot/5f/linked", &file, &finalPath), int(LinkFileOk));
    file.write("new");
    QCOMPARE(root.commitWrite(&file, finalPath), int(LinkFileOk));
    QVERIFY(!QFileInfo(linked).isSymLink());
    QCOMPARE(readAll(linked), QByteArray("new"));
    QCOMPARE(readAll(outside), QByteArray("secret"));

    // A folder it made at the name itself is known without a look.
    QCOMPARE(root.makeDirectory(U + "/Snapshot/5f/own"), int(LinkFileOk));
    QCOMPARE(root.openForWrite(U + "/Snapshot/5f/own", &file, &finalPath),
             int(LinkFileIsDirectory));
}

// A folder thrown away whole when its work breaks off takes a new name in
// place; an upload over a file already there leaves the earlier copy whole
// until the new one is, as everywhere else.
void tst_UsbSafeRoot::uploadInAFolderThrownAwayWholeKeepsEveryWholeCopy()
{
    Fixture fx;
    SafeRoot root(fx.root, Udid);
    // From here on a name not yet taken is written directly, with no partial file and no final
    // move. That is acceptable only because an interrupted run discards the whole folder.
    root.setDiscardable(true);
    const QByteArray rel = U + "/Snapshot/3d/file";
    const QString final = fx.inRoot(Udid + QStringLiteral("/Snapshot/3d/file"));
    QFile file;
    QString finalPath;

    QCOMPARE(root.openForWrite(rel, &file, &finalPath), int(LinkFileOk));
    QCOMPARE(QFileInfo(finalPath).absoluteFilePath(), QFileInfo(final).absoluteFilePath());
    file.write("half");
    root.abortWrite(&file, finalPath);
    // The half file stood at its final name, so abortWrite has to delete it there.
    QVERIFY(!QFileInfo::exists(final));

    QCOMPARE(root.openForWrite(rel, &file, &finalPath), int(LinkFileOk));
    file.write("whole");
    QCOMPARE(root.commitWrite(&file, finalPath), int(LinkFileOk));
    QCOMPARE(readAll(final), QByteArray("whole"));

    // Sent again and broken off: the earlier copy stays, whole, throughout.
    QCOMPARE(root.openForWrite(rel, &file, &finalPath), int(LinkFileOk));
    file.write("again, but only half");
    // Without the flush the new bytes could still sit in the QFile buffer, and the next check
    // would pass even if the upload were overwriting the earlier copy.
    QVERIFY(file.flush());
    QCOMPARE(readAll(final), QByteArray("whole"));
    root.abortWrite(&file, finalPath);
    QCOMPARE(readAll(final), QByteArray("whole"));

    QCOMPARE(root.openForWrite(rel, &file, &finalPath), int(LinkFileOk));
    file.write("again");
    QCOMPARE(readAll(final), QByteArray("whole"));
    QCOMPARE(root.commitWrite(&file, finalPath), int(LinkFileOk));
    QCOMPARE(readAll(final), QByteArray("again"));
    QCOMPARE(QDir(fx.inRoot(Udid + QStringLiteral("/Snapshot/3d")))
                 .entryList(QDir::Files | QDir::Hidden),
             QStringList {"file"});

    // A link at a name is replaced, never followed; a folder there fails
    // the final move and stays.
    const QString outside = fx.outside + QStringLiteral("/secret.txt");
    const QString linked = fx.inRoot(Udid + QStringLiteral("/Snapshot/3d/linked"));
    QVERIFY(QFile::link(outside, linked));
    QCOMPARE(root.openForWrite(U + "/Snapshot/3d/linked", &file, &finalPath), int(LinkFileOk));
    file.write("new");
    QCOMPARE(root.commitWrite(&file, finalPath), int(LinkFileOk));
    QVERIFY(!QFileInfo(linked).isSymLink());
    QCOMPARE(readAll(linked), QByteArray("new"));
    QCOMPARE(readAll(outside), QByteArray("secret"));
    const QString taken = fx.inRoot(Udid + QStringLiteral("/Snapshot/3d/taken"));
    QVERIFY(QDir().mkdir(taken));
    QCOMPARE(root.openForWrite(U + "/Snapshot/3d/taken", &file, &finalPath), int(LinkFileOk));
    file.write("bytes");
    QCOMPARE(root.commitWrite(&file, finalPath), int(LinkFileIsDirectory));
    QVERIFY(QFileInfo(taken).isDir());
    QVERIFY(!QFileInfo::exists(taken + QLatin1String(SafeRoot::TempSuffix)));
    // Two aborts and a failed commit have happened by now. The mark stays clear because each of
    // them could clean up after itself.
    QVERIFY(!root.leftBrokenFile());
}

// What stands at a broken upload's own name once it cannot be removed (here
// a folder full of files, which no removal of a file takes away, not even
// root's) marks the folder as unusable.
void tst_UsbSafeRoot::brokenUploadThatCannotBeRemovedIsReported()
{
    Fixture fx;
    SafeRoot root(fx.root, Udid);
    root.setDiscardable(true);
    QFile file;
    QString finalPath;
    QCOMPARE(root.openForWrite(U + "/Snapshot/3d/file", &file, &finalPath), int(LinkFileOk));
    file.write("half");
    file.close();
    // Success here also shows that the upload was being written at its final name. The file is
    // closed first because Windows does not delete an open one.
    QVERIFY(QFile::remove(finalPath));
    QVERIFY(QDir().mkdir(finalPath));
    QVERIFY(writeFile(finalPath + QStringLiteral("/inside"), "x"));
    root.abortWrite(&file, finalPath);
    QVERIFY(root.leftBrokenFile());

    // A SafeRoot that was not set discardable writes to a partial file, which the abort can
    // remove. The stuck folder from above is still on disk, so the mark clearly belongs to the
    // object and not to the folder.
    SafeRoot kept(fx.root, Udid);
    QCOMPARE(kept.openForWrite(U + "/Snapshot/3d/other", &file, &finalPath), int(LinkFileOk));
    file.write("half");
    kept.abortWrite(&file, finalPath);
    QVERIFY(!kept.leftBrokenFile());
}

void tst_UsbSafeRoot::shapeChangesCountWhatMayPutAFolderInPlace_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<bool>("counted");
    QTest::newRow("upload") << "upload" << false;
    QTest::newRow("file moved") << "move file" << false;
    QTest::newRow("file removed") << "remove file" << false;
    QTest::newRow("existing folder made") << "make existing" << false;
    QTest::newRow("folder made") << "make new" << false;
    QTest::newRow("upload into a new folder") << "upload new folder" << false;
    // Making a folder counts only where a file stood before, because anything remembered about
    // that name as a file is now wrong. A folder at a name never used, as in the rows above,
    // upsets nothing.
    QTest::newRow("folder made where a file was") << "make where a file was" << true;
    QTest::newRow("file's folder made again") << "make its folder again" << true;
    QTest::newRow("folder moved") << "move folder" << true;
    QTest::newRow("folder removed") << "remove folder" << true;
    // Counted although only a file arrives: the counter covers what may put a folder in place, and
    // copy also takes whole trees.
    QTest::newRow("file copied") << "copy file" << true;
}

void tst_UsbSafeRoot::shapeChangesCountWhatMayPutAFolderInPlace()
{
    QFETCH(QString, operation);
    QFETCH(bool, counted);
    Fixture fx;
    SafeRoot root(fx.root, Udid);
    QCOMPARE(root.makeDirectory(U + "/Snapshot/3d"), int(LinkFileOk));
    QCOMPARE(root.makeDirectory(U + "/folder"), int(LinkFileOk));
    QFile file;
    QString finalPath;
    QCOMPARE(root.openForWrite(U + "/Snapshot/3d/file", &file, &finalPath), int(LinkFileOk));
    file.write("whole");
    QCOMPARE(root.commitWrite(&file, finalPath), int(LinkFileOk));
    // Read after the set-up, so its folders and upload cannot influence the result. They are made
    // through root so that SafeRoot knows about them.
    const quint64 before = root.shapeChanges();
    // Starts as a failure, so a row whose operation matches no branch below fails the test and
    // does not pass as an uncounted change.
    int code = LinkFileFailed;
    if (operation == QLatin1String("upload") || operation == QLatin1String("upload new folder")) {
        const QByteArray rel = operation == QLatin1String("upload") ? U + "/Snapshot/3d/other"
                                                                    : U + "/Snapshot/4e/other";
        code = root.openForWrite(rel, &file, &finalPath);
        file.write("x");
        if (code == LinkFileOk)
            code = root.commitWrite(&file, finalPath);
    } else if (operation == QLatin1String("move file")) {
        code = root.move(U + "/Snapshot/3d/file", U + "/moved");
    } else if (operation == QLatin1String("remove file")) {
        code = root.remove(U + "/Snapshot/3d/file");
    } else if (operation == QLatin1String("make existing")) {
        code = root.makeDirectory(U + "/folder");
    } else if (operation == QLatin1String("make new")) {
        code = root.makeDirectory(U + "/new");
    } else if (operation == QLatin1String("make where a file was")) {
        QCOMPARE(root.remove(U + "/Snapshot/3d/file"), int(LinkFileOk));
        // Shows that taking the file away is not counted by itself, so the change checked at the
        // end comes from makeDirectory alone. The next branch does the same with a move.
        QCOMPARE(root.shapeChanges(), before);
        code = root.makeDirectory(U + "/Snapshot/3d/file");
    } else if (operation == QLatin1String("make its folder again")) {
        QCOMPARE(root.move(U + "/Snapshot/3d/file", U + "/moved"), int(LinkFileOk));
        QCOMPARE(root.shapeChanges(), before);
        // makeDirectory also makes missing parents, so the old file name becomes a folder without
        // being the last name in the path.
        code = root.makeDirectory(U + "/Snapshot/3d/file/below");
    } else if (operation == QLatin1String("move folder")) {
        code = root.move(U + "/folder", U + "/Snapshot/3d/gone");
    } else if (operation == QLatin1String("remove folder")) {
        code = root.remove(U + "/folder");
    } else if (operation == QLatin1String("copy file")) {
        code = root.copy(U + "/Snapshot/3d/file", U + "/copied");
    }
    QCOMPARE(code, int(LinkFileOk));
    // Only whether the counter moved is fixed, not by how much. The operation must have succeeded
    // first, or an unchanged counter would prove nothing.
    QCOMPARE(root.shapeChanges() != before, counted);
}

void tst_UsbSafeRoot::readOnlyRegularFiles()
{
    Fixture fx;
    SafeRoot root(fx.root, Udid);
    QFile file;
    QCOMPARE(root.openForRead(U + "/keep", &file), int(LinkFileOk));
    QCOMPARE(file.readAll(), QByteArray("keep"));
    file.close();
    QCOMPARE(root.openForRead(U + "/Snapshot", &file), int(LinkFileIsDirectory));
    // A missing file is an error when read, whereas list treats a missing folder as an empty one.
    QCOMPARE(root.openForRead(U + "/missing", &file), int(LinkFileMissing));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc include below is
// required because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(tst_UsbSafeRoot)
#include "tst_usb_safe_root.moc"
