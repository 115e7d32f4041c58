// The exported pages opened in a real headless browser: they load without
// errors or policy violations, their pictures load, and a message text
// holding markup shows as text.

#include "conversation_fixture.h"
#include "export_fixture.h"

#include "export/heic_p.h"
#include "export/readable_export.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtTest/QtTest>

#if defined(Q_OS_UNIX)
#include <unistd.h>
#endif

using namespace userdb;

namespace {

// The test's own page (not an exported one): it opens each exported page in
// a frame, waits for its pictures and reports what it found, base64-encoded
// so that the dumped DOM carries it unchanged.
const char Harness[] = R"(<!DOCTYPE html><html><body><pre id="result">pending</pre>
<script>
const pages = PAGES;
const results = [];
function check(i) {
  if (i >= pages.length) {
    document.getElementById('result').textContent =
      btoa(unescape(encodeURIComponent(JSON.stringify(results))));
    return;
  }
  const f = document.createElement('iframe');
  f.style.width = '1200px';
  f.style.height = '4000px';
  f.onload = () => {
    const start = Date.now();
    const wait = () => {
      const d = f.contentDocument;
      const images = Array.from(d.images);
      if (images.some(im => !im.complete) && Date.now() - start < 8000) {
        setTimeout(wait, 50);
        return;
      }
      results.push({ page: pages[i], title: d.title, images: images.length,
        loaded: images.filter(im => im.complete && im.naturalWidth > 0).length,
        scripts: d.scripts.length, text: d.body ? d.body.innerText : '',
        videos: d.querySelectorAll('video').length, audios: d.querySelectorAll('audio').length,
        hits: Array.from(d.querySelectorAll('#results a')).map(a => a.getAttribute('href')),
        marks: Array.from(d.querySelectorAll('.reaction'))
          .filter(e => e.offsetWidth > 0 && e.offsetHeight > 0).map(e => e.innerText),
        quotes: Array.from(d.querySelectorAll('.quote a'))
          .filter(a => a.offsetWidth > 0 && a.offsetHeight > 0)
          .map(a => a.getAttribute('href') + ' ' + a.innerText),
        ids: Array.from(d.querySelectorAll('[id]')).map(e => e.id),
        links: Array.from(d.querySelectorAll('a[href]')).map(a => a.href) });
      f.remove();
      check(i + 1);
    };
    wait();
  };
  f.src = pages[i];
  document.body.appendChild(f);
}
check(0);
</script></body></html>
)";

// Returns the full path of the first name found on the PATH, or an empty string, on which the
// tests skip themselves.
QString findBrowser()
{
    for (const char *name : {"chromium", "chromium-browser"}) {
        const QString path = QStandardPaths::findExecutable(QLatin1String(name));
        if (!path.isEmpty())
            return path;
    }
    return QString();
}

// Chromium refuses to start as root with its sandbox on, as happens in many containers, so
// runBrowser() asks this before it builds the final argument list. The effective user id is what
// counts.
bool runningAsRoot()
{
#if defined(Q_OS_UNIX)
    return ::geteuid() == 0;
#else
    return false;
#endif
}

// Opens pages (relative to the harness folder below dir) in the browser and
// fills results with what the harness found and log with its console.
void runBrowser(const QString &browser, const QTemporaryDir &dir, const QStringList &pages,
                QJsonArray *results, QString *log)
{
    // The harness sits in a folder of its own, so that "../export/index.html" in the page list
    // leads to the export folder beside it.
    const QString harness = dir.filePath(QStringLiteral("harness/harness.html"));
    // A compact JSON array is also a valid JavaScript literal, so it can take the place of the
    // PAGES word in the script as it is.
    QVERIFY(fixture::writeFile(
        harness,
        QByteArray(Harness).replace(
            "PAGES",
            QJsonDocument(QJsonArray::fromStringList(pages)).toJson(QJsonDocument::Compact))));

    // The profile lies in the temporary folder, so a run neither touches the user's own profile
    // nor joins a browser already open on it. --dump-dom prints the document to standard output,
    // while logging goes to standard error and stays separate. The virtual time budget, in
    // milliseconds, gives the harness time for its timers before the dump.
    QStringList args = {
        QStringLiteral("--headless"), QStringLiteral("--disable-gpu"),
        QStringLiteral("--disable-quic"), QStringLiteral("--no-first-run"),
        QStringLiteral("--disable-background-networking"),
        QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
        QStringLiteral("--user-data-dir=") + dir.filePath(QStringLiteral("profile")),
        // The harness reads the frames' documents; file pages are
        // otherwise each an origin of their own.
        QStringLiteral("--allow-file-access-from-files"), QStringLiteral("--enable-logging=stderr"),
        QStringLiteral("--v=0"), QStringLiteral("--virtual-time-budget=20000"),
        QStringLiteral("--dump-dom"),
        QString::fromLatin1(QUrl::fromLocalFile(harness).toEncoded())};
    if (runningAsRoot())
        args.prepend(QStringLiteral("--no-sandbox"));
    QProcess process;
    process.start(browser, args);
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    // This limit is real time, unlike the virtual budget above. The process is waited for again
    // after the kill, so that it has ended before the QProcess object is destroyed.
    if (!process.waitForFinished(90000)) {
        process.kill();
        process.waitForFinished();
        QFAIL("the browser did not finish within 90 s");
    }
    const QString dom = QString::fromUtf8(process.readAllStandardOutput());
    *log = QString::fromUtf8(process.readAllStandardError());
    // Base64 has none of the characters that HTML escapes, so the result can be cut out of the
    // dumped text with a plain pattern.
    QRegularExpression resultTag(QStringLiteral("<pre id=\"result\">([A-Za-z0-9+/=]+)</pre>"));
    const QRegularExpressionMatch match = resultTag.match(dom);
    // Shows the start of the document and the end of the log, where the cause is most likely to be
    // seen.
    QVERIFY2(match.hasMatch(),
             qPrintable(QStringLiteral("no result from the browser: ") + dom.left(500)
                        + log->right(1500)));
    *results =
        QJsonDocument::fromJson(QByteArray::fromBase64(match.captured(1).toLatin1())).array();
    // The harness adds one entry a page, in order. If it was cut short the element still says
    // "pending", which the pattern accepts too, but that decodes to no JSON array, and the count
    // of 0 fails here.
    QCOMPARE(results->size(), pages.size());
}

// Fails the test for a console line of a page below folder: a refused
// load, a policy violation, a script error.
void failOnConsole(const QString &log, const QString &folder)
{
    // The folder test keeps out messages of the harness page and of the browser itself. QFAIL
    // returns from this helper alone: the caller runs on, but the test is already marked as
    // failed.
    for (const QString &line : log.split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String(":CONSOLE")) && line.contains(folder))
            QFAIL(qPrintable(QStringLiteral("the page logged: ") + line));
    }
}

} // namespace

// Each slot builds its own tree, export and browser profile in a fresh temporary folder, so the
// tests can run alone or in any order. Without a browser each is reported as skipped, not passed.
class tst_ExportBrowser : public QObject
{
    Q_OBJECT

private slots:
    void pagesOpenInABrowser();
    void portableExportMovedAway();
    void conversationMarksShow();
};

// Exports the base tree, leaves that tree in place and opens six pages of the result. It checks
// that hostile texts show as text and that every picture on those pages loads.
void tst_ExportBrowser::pagesOpenInABrowser()
{
    const QString browser = findBrowser();
    if (browser.isEmpty())
        QSKIP("chromium is not installed (scripts/bootstrap.sh installs it): the exported pages "
              "were not opened in a browser");
    // Tree, export, harness and profile are all siblings in here, and are removed together when
    // the test ends.
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    const QString out = dir.filePath(QStringLiteral("export"));
    QString error;
    QVERIFY2(exportfixture::writeTree(tree, &error), qPrintable(error));
    ReadableExport exporter;
    QVERIFY2(exporter.run(tree, out), qPrintable(exporter.errorString()));

    // The page numbers are the row ids that the fixture gave to its chats and its note.
    const QStringList pages = {QStringLiteral("../export/index.html"),
                               QStringLiteral("../export/messages/index.html"),
                               QStringLiteral("../export/messages/chat-1.html"),
                               QStringLiteral("../export/messages/chat-2.html"),
                               QStringLiteral("../export/notes/index.html"),
                               QStringLiteral("../export/notes/note-1.html")};
    QJsonArray results;
    QString log;
    runBrowser(browser, dir, pages, &results, &log);
    // A failed check inside runBrowser() leaves only that function. Without this return the loop
    // below would run over an empty result and check nothing.
    if (QTest::currentTestFailed())
        return;
    // Console lines of the exported pages are errors: a refused load, a
    // policy violation, a script.
    for (const QString &line : log.split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String(":CONSOLE")) && line.contains(QLatin1String("/export/")))
            QFAIL(qPrintable(QStringLiteral("the page logged: ") + line));
    }
    // Counted over all pages, because the comparison of loaded with present pictures also holds
    // for a page that has none.
    int images = 0;
    for (const QJsonValue &v : results) {
        const QJsonObject r = v.toObject();
        const QString page = r.value(QStringLiteral("page")).toString();
        QVERIFY2(!r.value(QStringLiteral("title")).toString().isEmpty(), qPrintable(page));
        // This title is what the script in the first message would set if it ran.
        QVERIFY2(r.value(QStringLiteral("title")).toString() != QLatin1String("injected"),
                 qPrintable(page));
        // These pages carry no scripts of their own, so even one script element would mean that a
        // stored text had been taken for markup.
        QCOMPARE(r.value(QStringLiteral("scripts")).toInt(), 0);
        // A broken picture counts as complete but has a natural width of 0, so it is missing from
        // "loaded" and the two numbers differ.
        QCOMPARE(r.value(QStringLiteral("loaded")).toInt(),
                 r.value(QStringLiteral("images")).toInt());
        images += r.value(QStringLiteral("images")).toInt();
        // The text compared is innerText, what a reader sees, so the tags must appear as letters.
        // Both pictures belong to message 2; the absent file of message 3 shows as a line of text
        // and adds no picture.
        if (page.endsWith(QLatin1String("chat-1.html"))) {
            const QString text = r.value(QStringLiteral("text")).toString();
            QVERIFY2(text.contains(QString::fromUtf8(exportfixture::ScriptText)), qPrintable(text));
            QVERIFY(text.contains(QLatin1String("gone <b>.jpg: not in the backup")));
            QCOMPARE(r.value(QStringLiteral("images")).toInt(), 2);
        }
        if (page.endsWith(QLatin1String("note-1.html")))
            QVERIFY(r.value(QStringLiteral("text"))
                        .toString()
                        .contains(QLatin1String("<script>x</script> title")));
    }
    QVERIFY(images >= 1);
}

// The portable export, moved to another folder with its output tree gone:
// its pictures load (the HEIC one through its JPEG), the video is there,
// the search page finds a word of another conversation, every link names a
// file that is there, and no page logs an error or a policy violation.
void tst_ExportBrowser::portableExportMovedAway()
{
    const QString browser = findBrowser();
    if (browser.isEmpty())
        QSKIP("chromium is not installed (scripts/bootstrap.sh installs it): the exported pages "
              "were not opened in a browser");
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    const QString out = dir.filePath(QStringLiteral("export"));
    QString error;
    // The order matters: writeMedia() inserts into tables that writeTree() creates.
    QVERIFY2(exportfixture::writeTree(tree, &error) && exportfixture::writeMedia(tree, &error),
             qPrintable(error));
    ReadableExport exporter;
    QVERIFY2(exporter.run(tree, out), qPrintable(exporter.errorString()));
    const QString moved = dir.filePath(QStringLiteral("carried"));
    // Moving the export breaks links that hold its old absolute path, and deleting the tree breaks
    // those that lead back to the source files. What still loads must lie inside the export.
    QVERIFY(QDir().rename(out, moved));
    QVERIFY(QDir(tree).removeRecursively());

    // The two search pages get their word through the query string, as from a link, so the search
    // has to run on load without any typing.
    const QStringList pages = {QStringLiteral("../carried/index.html"),
                               QStringLiteral("../carried/messages/index.html"),
                               QStringLiteral("../carried/messages/chat-1.html"),
                               QStringLiteral("../carried/messages/chat-3.html"),
                               QStringLiteral("../carried/contacts/index.html"),
                               QStringLiteral("../carried/search.html?q=edited"),
                               QStringLiteral("../carried/search.html?q=")
                                   + QLatin1String(exportfixture::MediaWord)};
    QJsonArray results;
    QString log;
    runBrowser(browser, dir, pages, &results, &log);
    if (QTest::currentTestFailed())
        return;
    failOnConsole(log, QStringLiteral("/carried/"));
    for (const QJsonValue &v : results) {
        const QJsonObject r = v.toObject();
        const QString page = r.value(QStringLiteral("page")).toString();
        QVERIFY2(!r.value(QStringLiteral("title")).toString().isEmpty(), qPrintable(page));
        QCOMPARE(r.value(QStringLiteral("loaded")).toInt(),
                 r.value(QStringLiteral("images")).toInt());
        // The harness reports a.href, which the browser has already resolved to an absolute URL,
        // so relative links can be checked as files here.
        for (const QJsonValue &link : r.value(QStringLiteral("links")).toArray()) {
            const QUrl url(link.toString());
            // Refuses web links and also schemes such as mailto: or tel:, which name no file.
            QVERIFY2(url.isLocalFile(), qPrintable(page + QLatin1String(": ") + link.toString()));
            // Drops any query or fragment and undoes the percent-encoding:
            // "pic%20%231%2050%25.png" becomes "pic #1 50%.png", the name on disk.
            const QString file = url.toLocalFile();
            QVERIFY2(QFileInfo(file).isFile(), qPrintable(page + QLatin1String(": ") + file));
            // Both sides are made canonical because the temporary folder may itself be reached
            // through a symbolic link. The added slash keeps a sibling such as "carried2" from
            // passing as a match.
            QVERIFY2(QFileInfo(file).canonicalFilePath().startsWith(
                         QFileInfo(moved).canonicalFilePath() + QLatin1Char('/')),
                     qPrintable(file));
        }
        // Taken from the raw href attribute, so these stay relative, just as the search page wrote
        // them. Pages without a result list give an empty one.
        const QStringList hits = r.value(QStringLiteral("hits")).toVariant().toStringList();
        if (page.endsWith(QLatin1String("chat-1.html")))
            QCOMPARE(r.value(QStringLiteral("images")).toInt(), 2);
        if (page.endsWith(QLatin1String("chat-3.html"))) {
            // Of the two audio files only one gets a player: voice.m4a is of a kind browsers play,
            // old.caf is not.
            QCOMPARE(r.value(QStringLiteral("videos")).toInt(), 1);
            QCOMPARE(r.value(QStringLiteral("audios")).toInt(), 1);
            // The HEIC picture, shown through the JPEG made from it where
            // the build can make one.
            QCOMPARE(r.value(QStringLiteral("images")).toInt(), Heic::available() ? 1 : 0);
        }
        // The stored text is "Edited <i>", message 4 in chat 2, and it comes from attributedBody,
        // so this also shows that such text reaches the search data.
        if (page.contains(QLatin1String("q=edited"))) {
            // A word of the group conversation, found whatever its case.
            QCOMPARE(hits, QStringList {QStringLiteral("messages/chat-2.html#m4")});
            QVERIFY(r.value(QStringLiteral("scripts")).toInt() == 2);
        }
        // Only the last page has this word in its address. Message 6 holds it, so the hit must
        // lead to that message's anchor on the page of chat 3.
        if (page.contains(QLatin1String(exportfixture::MediaWord)))
            QCOMPARE(hits, QStringList {QStringLiteral("messages/chat-3.html#m6")});
        // Search needs scripts to work; on the other pages none may appear.
        if (!page.contains(QLatin1String("search.html")))
            QCOMPARE(r.value(QStringLiteral("scripts")).toInt(), 0);
    }
}

// A conversation with reactions and a reply: the reactions show as marks
// on the message they are about, the reply's quote shows and names a
// message of the page, and nothing is logged.
void tst_ExportBrowser::conversationMarksShow()
{
    const QString browser = findBrowser();
    if (browser.isEmpty())
        QSKIP("chromium is not installed (scripts/bootstrap.sh installs it): the exported pages "
              "were not opened in a browser");
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    const QString out = dir.filePath(QStringLiteral("export"));
    QString error;
    // Uses the conversation fixture's store in place of the hostile tree, since that one has no
    // reactions or replies.
    QVERIFY2(convfixture::writeStore(tree, convfixture::Ios18, &error), qPrintable(error));
    ReadableExport exporter;
    QVERIFY2(exporter.run(tree, out), qPrintable(exporter.errorString()));

    const QStringList pages = {QStringLiteral("../export/messages/chat-1.html"),
                               QStringLiteral("../export/search.html?q=coming")};
    QJsonArray results;
    QString log;
    runBrowser(browser, dir, pages, &results, &log);
    if (QTest::currentTestFailed())
        return;
    failOnConsole(log, QStringLiteral("/export/"));
    // Results come in the order of the page list, so 0 is the conversation and 1 the search.
    const QJsonObject page = results.at(0).toObject();
    // The harness lists only marks that take up space on the page, so one that is present but
    // hidden by the styles would be missing here.
    const QStringList marks = page.value(QStringLiteral("marks")).toVariant().toStringList();
    // Each mark reads as the emoji followed by who gave it, "Me" standing for the owner of the
    // device.
    QVERIFY2(marks.contains(QStringLiteral("\u2764\ufe0f Me")), qPrintable(marks.join(',')));
    QVERIFY2(marks.contains(QStringLiteral("\U0001F9D7 +15550001")), qPrintable(marks.join(',')));
    QVERIFY2(marks.contains(QStringLiteral("\u203c\ufe0f b@example.com")),
             qPrintable(marks.join(',')));
    // The three checks above accept any order; the count makes sure there is no fourth mark.
    QCOMPARE(marks.size(), 3);
    // Each entry is the link's target, a space and its visible text: here "#m1", then the sender
    // and the words of the message replied to.
    const QStringList quotes = page.value(QStringLiteral("quotes")).toVariant().toStringList();
    QCOMPARE(quotes, QStringList {QStringLiteral("#m1 +15550001: Who is coming?")});
    // The quote's target m1 must exist or its link would lead nowhere, while message 2 must not
    // appear as an entry of its own.
    const QStringList ids = page.value(QStringLiteral("ids")).toVariant().toStringList();
    QVERIFY(ids.contains(QStringLiteral("m1")));
    QVERIFY(!ids.contains(QStringLiteral("m2")));
    const QString text = page.value(QStringLiteral("text")).toString();
    QVERIFY2(text.contains(QLatin1String("This message was unsent")), qPrintable(text));
    // A reaction also carries a sentence such as: Loved “Who is coming?”. Once it shows as a mark,
    // that sentence must not turn up as a message as well.
    QVERIFY2(!text.contains(QLatin1String("Loved \u201c")), qPrintable(text));
    // The search finds the asked message, not the reactions quoting it.
    QCOMPARE(results.at(1).toObject().value(QStringLiteral("hits")).toVariant().toStringList(),
             QStringList {QStringLiteral("messages/chat-1.html#m1")});
}

// Needs no display, because the test itself has no windows and the browser is a separate headless
// process. The moc output is included below since the Q_OBJECT class is defined in this source
// file and not in a header.
QTEST_GUILESS_MAIN(tst_ExportBrowser)
#include "tst_export_browser.moc"
