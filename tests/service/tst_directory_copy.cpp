#include "log_capture.h"
#include "test_files.h"
#include "tool_service.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

namespace {

// Where a test plants a link: on Windows a .lnk shortcut, which is what Wine
// can make there (it cannot create symbolic links) and which Qt reports as a
// link; elsewhere a symbolic link at path itself.
QString linkPath(const QString &path)
{
    return QSysInfo::productType() == QLatin1String("windows") ? path + QStringLiteral(".lnk")
                                                               : path;
}

using fixture::treeOf;
using fixture::writeFile;

// A log sink that requests a stop when a given line is logged: the one
// point inside a running copy that a test can reach without a seam.
class StopOnLine
{
public:
    StopOnLine(UserDatabaseService *service, const char *prefix)
        : m_service(service), m_prefix(prefix)
    {
        userdb::setLogSink(&StopOnLine::sink, this);
    }
    ~StopOnLine() { userdb::setLogSink(nullptr, nullptr); }

private:
    Q_DISABLE_COPY(StopOnLine)
    static void sink(void *context, const char *, int, const char *text)
    {
        auto *self = static_cast<StopOnLine *>(context);
        if (QByteArray(text).startsWith(self->m_prefix))
            self->m_service->shutdownService();
    }

    UserDatabaseService *m_service;
    QByteArray m_prefix;
};

} // namespace

class tst_DirectoryCopy : public QObject
{
    Q_OBJECT

private slots:
    void copyDirCopiesTheVisibleTree();
    void existingFilesAreReplaced();
    void missingDestinationParents();
    void destinationThatCannotBeADirectory_data();
    void destinationThatCannotBeADirectory();
    void missingSource();
    void emptyDestinationIsRefused();
    void failedFileCopyAnswersFalse();
    void stopBeforeTheStart();
    void stopDuringCopyDirLeavesTheRest();
    void symbolicLinksAreNotFollowed();
    void copyOntoItselfIsRefused_data();
    void copyOntoItselfIsRefused();
};

void tst_DirectoryCopy::copyDirCopiesTheVisibleTree()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString src = tmp.filePath("src");
    static const char raw[] = "\x00\x01\xff sqlite\x00tail";
    const QByteArray binary(raw, sizeof raw - 1);
    QVERIFY(writeFile(src + "/a.txt", "alpha"));
    QVERIFY(writeFile(src + "/B.txt", "beta"));
    QVERIFY(writeFile(src + "/sub/store.db", binary));
    QVERIFY(writeFile(src + "/sub/deeper/notes.sqlite", "notes"));
    QVERIFY(QDir().mkpath(src + "/empty"));
    QVERIFY(writeFile(src + "/.hidden", "hidden"));
    QVERIFY(writeFile(src + "/.cache/inside.txt", "hidden dir"));
    QVERIFY(writeFile(src + "/sub/.journal", "hidden in sub"));

    ToolService service;
    const QString dst = tmp.filePath("dst");
    QVERIFY(service.copyDir(src, dst));

    const QMap<QString, QByteArray> expected {{"a.txt", "alpha"},
                                              {"B.txt", "beta"},
                                              {"sub/store.db", binary},
                                              {"sub/deeper/notes.sqlite", "notes"}};
    QCOMPARE(treeOf(dst), expected);
    QVERIFY(QFileInfo(dst + "/empty").isDir());
    QVERIFY(!QFileInfo::exists(dst + "/.cache"));
}

void tst_DirectoryCopy::existingFilesAreReplaced()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString src = tmp.filePath("src");
    const QString dst = tmp.filePath("dst");
    QVERIFY(writeFile(src + "/sms.db", "new"));
    QVERIFY(writeFile(dst + "/sms.db", "an older and much longer content"));
    QVERIFY(writeFile(dst + "/renamed.db", "an older and much longer content"));
    QVERIFY(writeFile(dst + "/unrelated.txt", "stays"));

    ToolService service;
    QVERIFY(service.copyDir(src, dst));
    QVERIFY(service.copy2Dir(src + "/sms.db", dst, "renamed.db"));

    const QMap<QString, QByteArray> expected {
        {"sms.db", "new"}, {"renamed.db", "new"}, {"unrelated.txt", "stays"}};
    QCOMPARE(treeOf(dst), expected);
}

void tst_DirectoryCopy::missingDestinationParents()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString src = tmp.filePath("src");
    QVERIFY(writeFile(src + "/notes.sqlite", "notes"));
    LogCapture capture;
    ToolService service;

    // copyDir makes only the last level.
    QVERIFY(!service.copyDir(src, tmp.filePath("missing/dst")));
    QVERIFY(!QFileInfo::exists(tmp.filePath("missing")));

    // copy2Dir makes every missing level.
    QVERIFY(service.copy2Dir(src + "/notes.sqlite", tmp.filePath("a/b/c"), "copy.sqlite"));
    QCOMPARE(treeOf(tmp.filePath("a")), (QMap<QString, QByteArray> {{"b/c/copy.sqlite", "notes"}}));
    QVERIFY2(capture.contains("DBSER", 0, "source file size: 5"), qPrintable(capture.dump()));
}

void tst_DirectoryCopy::destinationThatCannotBeADirectory_data()
{
    QTest::addColumn<QString>("dstBelowTmp");
    QTest::newRow("a regular file") << "file";
    QTest::newRow("below a regular file") << "file/dst";
}

void tst_DirectoryCopy::destinationThatCannotBeADirectory()
{
    QFETCH(QString, dstBelowTmp);
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString src = tmp.filePath("src");
    QVERIFY(writeFile(src + "/a.txt", "alpha"));
    QVERIFY(writeFile(tmp.filePath("file"), "in the way"));

    ToolService service;
    QVERIFY(!service.copyDir(src, tmp.filePath(dstBelowTmp)));
    QVERIFY(!service.copy2Dir(src + "/a.txt", tmp.filePath(dstBelowTmp), "a.txt"));
    QCOMPARE(treeOf(tmp.path()),
             (QMap<QString, QByteArray> {{"src/a.txt", "alpha"}, {"file", "in the way"}}));
}

void tst_DirectoryCopy::missingSource()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    LogCapture capture;
    ToolService service;
    QVERIFY(!service.copyDir(tmp.filePath("no-such-dir"), tmp.filePath("dst")));
    QVERIFY(!QFileInfo::exists(tmp.filePath("dst")));
    QVERIFY(!service.copy2Dir(tmp.filePath("no-such-file"), tmp.filePath("dst"), "x"));
    QVERIFY(!QFileInfo::exists(tmp.filePath("dst/x")));
    QVERIFY2(capture.contains("DBSER", 0, "source file size: 0"), qPrintable(capture.dump()));
}

// An empty folder name must not turn the target into a path at the root.
void tst_DirectoryCopy::emptyDestinationIsRefused()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString name = QFileInfo(tmp.path()).fileName() + "-copy";
    QVERIFY(writeFile(tmp.filePath("src/" + name), "alpha"));
    QVERIFY(!QFileInfo::exists("/" + name));

    ToolService service;
    const bool copied = service.copy2Dir(tmp.filePath("src/" + name), QString(), name);
    const bool copiedTree = service.copyDir(tmp.filePath("src"), QString());
    const bool atRoot = QFileInfo::exists("/" + name);
    QFile::remove("/" + name);
    QVERIFY(!copied);
    QVERIFY(!copiedTree);
    QVERIFY(!atRoot);
    QVERIFY(!service.copy2Dir(tmp.filePath("src/" + name), tmp.filePath("dst"), QString()));
}

// A folder where a file is to go cannot be replaced by the copy, even by root.
void tst_DirectoryCopy::failedFileCopyAnswersFalse()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString src = tmp.filePath("src");
    const QString dst = tmp.filePath("dst");
    QVERIFY(writeFile(src + "/a.txt", "alpha"));
    QVERIFY(writeFile(src + "/b.txt", "beta"));
    QVERIFY(writeFile(src + "/sub/c.txt", "gamma"));
    QVERIFY(writeFile(src + "/sub/d.txt", "delta"));
    QVERIFY(writeFile(src + "/z.txt", "zeta"));
    QVERIFY(writeFile(dst + "/a.txt/blocker", "x"));
    QVERIFY(writeFile(dst + "/sub/c.txt/blocker", "x"));

    ToolService service;
    QVERIFY(!service.copyDir(src, dst));
    // Everything else still arrived.
    const QMap<QString, QByteArray> expected {{"a.txt/blocker", "x"},
                                              {"b.txt", "beta"},
                                              {"sub/c.txt/blocker", "x"},
                                              {"sub/d.txt", "delta"},
                                              {"z.txt", "zeta"}};
    QCOMPARE(treeOf(dst), expected);

    QVERIFY(!service.copy2Dir(src + "/a.txt", dst, "a.txt"));
    QVERIFY(QFileInfo(dst + "/a.txt").isDir());
}

void tst_DirectoryCopy::stopBeforeTheStart()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString src = tmp.filePath("src");
    QVERIFY(writeFile(src + "/a.txt", "alpha"));
    LogCapture capture;
    ToolService service;
    QVERIFY(service.shutdownService());

    QVERIFY(service.copy2Dir(src + "/a.txt", tmp.filePath("one"), "a.txt"));
    QVERIFY(!service.copyDir(src, tmp.filePath("tree")));
    QVERIFY(!QFileInfo::exists(tmp.filePath("one")));
    QVERIFY(!QFileInfo::exists(tmp.filePath("tree")));
    QVERIFY2(capture.contains("DBSER", 0, "source file size: 5"), qPrintable(capture.dump()));
}

void tst_DirectoryCopy::stopDuringCopyDirLeavesTheRest()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString src = tmp.filePath("src");
    const QString dst = tmp.filePath("dst");
    QVERIFY(writeFile(src + "/a.txt", "alpha"));
    QVERIFY(writeFile(src + "/sub/c.txt", "gamma"));
    QVERIFY(writeFile(tmp.filePath("outside"), "outside"));
    // Listed after a.txt and before sub; skipping it logs a line, on which
    // the sink below requests the stop.
    QVERIFY(QFile::link(tmp.filePath("outside"), linkPath(src + "/b-link")));

    ToolService service;
    {
        StopOnLine stop(&service, "Skip symbolic link");
        QVERIFY(service.copyDir(src, dst));
    }
    QVERIFY(service.isStopRequested());
    QCOMPARE(treeOf(dst), (QMap<QString, QByteArray> {{"a.txt", "alpha"}}));
    QVERIFY(!QFileInfo::exists(dst + "/sub"));
}

// A tree unpacked from a device archive is not trusted to point only into
// itself.
void tst_DirectoryCopy::symbolicLinksAreNotFollowed()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString src = tmp.filePath("src");
    const QString dst = tmp.filePath("dst");
    QVERIFY(writeFile(src + "/sub/notes.sqlite", "notes"));
    QVERIFY(writeFile(tmp.filePath("secret"), "not the device's"));
    QVERIFY(QFile::link(tmp.filePath("secret"), linkPath(src + "/sub/secret")));
    QVERIFY(QFile::link("..", linkPath(src + "/sub/loop")));

    LogCapture capture;
    ToolService service;
    QVERIFY(service.copyDir(src, dst));
    QCOMPARE(treeOf(dst), (QMap<QString, QByteArray> {{"sub/notes.sqlite", "notes"}}));
    QCOMPARE(capture.count("Skip symbolic link: " + linkPath(src + "/sub/loop")), 1);
    QCOMPARE(capture.count("Skip symbolic link: " + linkPath(src + "/sub/secret")), 1);
}

// Each row names its paths relative to a folder holding "tree" (with a.db and
// sub/b.db), "link", a symbolic link to "tree", and "deep", one to "tree/sub".
void tst_DirectoryCopy::copyOntoItselfIsRefused_data()
{
    QTest::addColumn<bool>("wholeTree"); // copyDir(src, dst), else copy2Dir(src, dst, name)
    QTest::addColumn<QString>("src");
    QTest::addColumn<QString>("dst");
    QTest::addColumn<QString>("name");

    QTest::newRow("file onto itself") << false << "tree/a.db"
                                      << "tree"
                                      << "a.db";
    QTest::newRow("file through dot-dot") << false << "tree/a.db"
                                          << "tree/sub/.."
                                          << "a.db";
    QTest::newRow("file through a link") << false << "link/a.db"
                                         << "tree/."
                                         << "a.db";
    QTest::newRow("file into its own folder by dot") << false << "tree/sub/b.db"
                                                     << "tree/sub/."
                                                     << "b.db";
    QTest::newRow("tree onto itself") << true << "tree"
                                      << "tree"
                                      << "";
    QTest::newRow("tree onto itself, dot-dot") << true << "tree"
                                               << "tree/sub/.."
                                               << "";
    QTest::newRow("tree onto its link") << true << "tree"
                                        << "link"
                                        << "";
    QTest::newRow("tree into a sub-folder") << true << "tree"
                                            << "tree/sub"
                                            << "";
    QTest::newRow("tree into a new sub-folder") << true << "tree"
                                                << "tree/copy"
                                                << "";
    QTest::newRow("tree into a new folder via link") << true << "link"
                                                     << "tree/new/deeper"
                                                     << "";
    // "deep/.." is "tree" on disk, though it reads as the temporary folder.
    QTest::newRow("dot-dot after a link") << true << "tree"
                                          << "deep/../copy"
                                          << "";
}

void tst_DirectoryCopy::copyOntoItselfIsRefused()
{
    QFETCH(bool, wholeTree);
    QFETCH(QString, src);
    QFETCH(QString, dst);
    QFETCH(QString, name);
    const bool throughLink =
        (src + QLatin1Char('/') + dst).contains(QRegularExpression("\\b(link|deep)\\b"));
    if (throughLink && QSysInfo::productType() == QLatin1String("windows"))
        QSKIP("Wine cannot create symbolic links, and the .lnk shortcut QFile::link makes "
              "instead is no folder a path can pass through");

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QVERIFY(writeFile(tmp.filePath("tree/a.db"), "alpha"));
    QVERIFY(writeFile(tmp.filePath("tree/sub/b.db"), "beta"));
    QVERIFY(QFile::link(tmp.filePath("tree"), tmp.filePath("link")));
    QVERIFY(QFile::link(tmp.filePath("tree/sub"), tmp.filePath("deep")));
    const QMap<QString, QByteArray> before = treeOf(tmp.filePath("tree"));

    LogCapture capture;
    ToolService service;
    if (wholeTree)
        QVERIFY(!service.copyDir(tmp.filePath(src), tmp.filePath(dst)));
    else
        QVERIFY(!service.copy2Dir(tmp.filePath(src), tmp.filePath(dst), name));

    QCOMPARE(treeOf(tmp.filePath("tree")), before);
    QVERIFY(!QFileInfo::exists(tmp.filePath("tree/copy")));
    QVERIFY(!QFileInfo::exists(tmp.filePath("tree/new")));
    QVERIFY2(capture.dump().contains("|2|Not copying "), qPrintable(capture.dump()));

    // The same tree to a sibling folder, or a file to another name, still works.
    if (wholeTree)
        QVERIFY(service.copyDir(tmp.filePath(src), tmp.filePath("elsewhere")));
    else
        QVERIFY(service.copy2Dir(tmp.filePath(src), tmp.filePath(dst), "other.db"));
}

QTEST_GUILESS_MAIN(tst_DirectoryCopy)
#include "tst_directory_copy.moc"
