// The exported pages opened in a real headless browser: they load without
// errors or policy violations, their pictures load, and a message text
// holding markup shows as text.

#include "export_fixture.h"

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
        scripts: d.scripts.length, text: d.body ? d.body.innerText : '' });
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

// Tries the names in order and returns the first one found on the PATH; an empty string makes the
// test skip itself instead of failing.
QString findBrowser()
{
    for (const char *name : {"chromium", "chromium-browser"}) {
        const QString path = QStandardPaths::findExecutable(QLatin1String(name));
        if (!path.isEmpty())
            return path;
    }
    return QString();
}

// Chromium will not start as root with its sandbox on, so the test has to know. On systems other
// than Unix the answer is false.
bool runningAsRoot()
{
#if defined(Q_OS_UNIX)
    return ::geteuid() == 0;
#else
    return false;
#endif
}

} // namespace

class tst_ExportBrowser : public QObject
{
    Q_OBJECT

private slots:
    void pagesOpenInABrowser();
};

// Exports the fixture tree, lets a harness page load the results one after another in frames, and
// reads the harness's report from the DOM that the browser prints. The browser's log is a second
// source, for refused loads and policy violations.
void tst_ExportBrowser::pagesOpenInABrowser()
{
    const QString browser = findBrowser();
    if (browser.isEmpty())
        QSKIP("chromium is not installed (scripts/bootstrap.sh installs it): the exported pages "
              "were not opened in a browser");
    QTemporaryDir dir;
    // The tree, the export and the harness are siblings in one folder, so relative links between
    // them resolve.
    const QString tree = dir.filePath(QStringLiteral("tree"));
    const QString out = dir.filePath(QStringLiteral("export"));
    QString error;
    QVERIFY2(exportfixture::writeTree(tree, &error), qPrintable(error));
    ReadableExport exporter;
    QVERIFY2(exporter.run(tree, out), qPrintable(exporter.errorString()));

    // Relative to harness/harness.html, hence the step up. The no-chat page is not opened here.
    const QStringList pages = {QStringLiteral("../export/index.html"),
                               QStringLiteral("../export/messages/index.html"),
                               QStringLiteral("../export/messages/chat-1.html"),
                               QStringLiteral("../export/messages/chat-2.html"),
                               QStringLiteral("../export/notes/index.html"),
                               QStringLiteral("../export/notes/note-1.html")};
    const QString harness = dir.filePath(QStringLiteral("harness/harness.html"));
    // A compact JSON array is also a valid JavaScript literal, so it can replace the placeholder
    // as it is. QByteArray::replace() changes every match, so PAGES in capitals may occur only
    // once in the harness.
    QVERIFY(fixture::writeFile(
        harness,
        QByteArray(Harness).replace(
            "PAGES",
            QJsonDocument(QJsonArray::fromStringList(pages)).toJson(QJsonDocument::Compact))));

    // A profile of its own keeps the run apart from a browser the user has open. Logging to stderr
    // supplies the console lines checked below, and --dump-dom prints the document as the scripts
    // left it.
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
    if (!process.waitForFinished(90000)) {
        // Killed and waited for, so that the process object is not destroyed while its child still
        // runs.
        process.kill();
        process.waitForFinished();
        QFAIL("the browser did not finish within 90 s");
    }
    const QString dom = QString::fromUtf8(process.readAllStandardOutput());
    const QString log = QString::fromUtf8(process.readAllStandardError());
    // The initial text "pending" fits this pattern too. It does not decode to JSON, so a harness
    // that did not finish gives an empty array and fails the count below.
    QRegularExpression resultTag(QStringLiteral("<pre id=\"result\">([A-Za-z0-9+/=]+)</pre>"));
    const QRegularExpressionMatch match = resultTag.match(dom);
    QVERIFY2(match.hasMatch(),
             qPrintable(QStringLiteral("no result from the browser: ") + dom.left(500)
                        + log.right(1500)));
    const QJsonArray results =
        QJsonDocument::fromJson(QByteArray::fromBase64(match.captured(1).toLatin1())).array();
    QCOMPARE(results.size(), pages.size());

    // Console lines of the exported pages are errors: a refused load, a
    // policy violation, a script.
    for (const QString &line : log.split(QLatin1Char('\n'))) {
        // The path limits this to the exported pages; what the harness itself logs has /harness/
        // in its path instead.
        if (line.contains(QLatin1String(":CONSOLE")) && line.contains(QLatin1String("/export/")))
            QFAIL(qPrintable(QStringLiteral("the page logged: ") + line));
    }
    int images = 0;
    for (const QJsonValue &v : results) {
        const QJsonObject r = v.toObject();
        const QString page = r.value(QStringLiteral("page")).toString();
        QVERIFY2(!r.value(QStringLiteral("title")).toString().isEmpty(), qPrintable(page));
        // This title could only come from the script in ScriptText having run.
        QVERIFY2(r.value(QStringLiteral("title")).toString() != QLatin1String("injected"),
                 qPrintable(page));
        QCOMPARE(r.value(QStringLiteral("scripts")).toInt(), 0);
        // A broken picture counts as complete but has no natural width, so it lowers loaded and
        // not images.
        QCOMPARE(r.value(QStringLiteral("loaded")).toInt(),
                 r.value(QStringLiteral("images")).toInt());
        images += r.value(QStringLiteral("images")).toInt();
        if (page.endsWith(QLatin1String("chat-1.html"))) {
            const QString text = r.value(QStringLiteral("text")).toString();
            // innerText is the text as shown, so finding the tags in it proves they were not taken
            // as markup.
            QVERIFY2(text.contains(QString::fromUtf8(exportfixture::ScriptText)), qPrintable(text));
            QVERIFY(text.contains(QLatin1String("gone <b>.jpg: not in the backup")));
            // Both stored pictures are shown; the missing one is only a line of text.
            QCOMPARE(r.value(QStringLiteral("images")).toInt(), 2);
        }
        if (page.endsWith(QLatin1String("note-1.html")))
            QVERIFY(r.value(QStringLiteral("text"))
                        .toString()
                        .contains(QLatin1String("<script>x</script> title")));
    }
    // Without pictures, loaded and images would agree at zero on every page; this keeps that check
    // from passing on nothing.
    QVERIFY(images >= 1);
}

QTEST_GUILESS_MAIN(tst_ExportBrowser)
#include "tst_export_browser.moc"
