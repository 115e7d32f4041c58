// The readable export's files read back by independent parsers: the vCard
// and CSV files field by field, the JSON document, and the HTML pages for
// anything from the device that could become markup.

#include "conversation_fixture.h"
#include "export_fixture.h"

#include "export/heic_p.h"
#include "test_files.h"

#include "export/export_writers_p.h"
#include "export/readable_export.h"

#include <QtCore/QDirIterator>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace userdb;

namespace {

// A vCard property as RFC 2425 lines hold it: name, raw parameters and the
// still-escaped value.
struct Property
{
    // Stored in upper case by parseVCards(), because properties() compares names exactly.
    QString name;
    // Everything between the first semicolon and the colon, in the file's own spelling. Several
    // parameters stay joined by semicolons, and the field is empty when there are none, so tests
    // search it with contains().
    QString params;
    // Kept escaped so that a structured value such as N or ADR can be cut at its real semicolons
    // first. Unescaping before splitUnescaped() would make a semicolon inside a name look like a
    // separator.
    QString value;
};
using Card = QVector<Property>;

// Splits at sep where it is not escaped by a backslash.
QStringList splitUnescaped(const QString &value, QChar sep)
{
    // Starting with one empty part keeps parts.last() valid from the first character on, and makes
    // an empty value give one empty part rather than an empty list.
    QStringList parts {QString()};
    for (int i = 0; i < value.size(); ++i) {
        // A backslash and the character after it are copied as a pair, so an escaped separator
        // stays inside its part: a\;b;c gives a\;b and c. An escaped backslash before a real
        // separator still splits, because the pair is already consumed. A lone backslash at the
        // very end falls through and is kept as text.
        if (value.at(i) == QLatin1Char('\\') && i + 1 < value.size()) {
            parts.last() += value.at(i);
            parts.last() += value.at(++i);
        } else if (value.at(i) == sep) {
            // Empty parts are kept, also at the end: ;;a; gives four parts. The tests that count
            // the components of N and ADR depend on that.
            parts.append(QString());
        } else {
            parts.last() += value.at(i);
        }
    }
    return parts;
}

// Undoes the escapes in one pass from left to right. Call it on a single component, after
// splitUnescaped(), since the result no longer tells text from separators.
QString unescape(const QString &value)
{
    QString out;
    for (int i = 0; i < value.size(); ++i) {
        if (value.at(i) == QLatin1Char('\\') && i + 1 < value.size()) {
            const QChar next = value.at(++i);
            // Both spellings of the line break escape are accepted, and any other escaped
            // character stands for itself. As the pair is consumed together, an escaped backslash
            // followed by n reads as a backslash and the letter n, which chained replacements
            // could turn into a line break.
            out += (next == QLatin1Char('n') || next == QLatin1Char('N')) ? QChar(QLatin1Char('\n'))
                                                                          : next;
        } else {
            out += value.at(i);
        }
    }
    return out;
}

// Works in two passes: physical lines are checked and unfolded into logical ones, then each
// logical line is cut into a property and filed under the card that is open. problem is written
// only when something is wrong, so the caller passes an empty string and tests it before using the
// cards. A missing CRLF or colon ends parsing at once; the other problems are noted and parsing
// goes on, a later one replacing an earlier one.
QVector<Card> parseVCards(const QByteArray &bytes, QString *problem)
{
    QVector<Card> cards;
    // Splitting at the line feed leaves the carriage return on each line, where it can be checked,
    // and one empty element after the final CRLF, which the loop skips.
    const QList<QByteArray> physical = bytes.split('\n');
    QStringList lines;
    for (QByteArray line : physical) {
        if (line.isEmpty())
            continue;
        if (!line.endsWith('\r')) {
            *problem = QStringLiteral("a line without CRLF");
            return cards;
        }
        // The carriage return goes before the length is measured, because the limit of 75 octets
        // leaves out the line break. The size is that of a byte array, so a two-byte UTF-8 letter
        // counts twice, and the leading space of a folded line counts as well.
        line.chop(1);
        if (line.size() > 75)
            *problem =
                QStringLiteral("a line longer than 75 octets: ") + QString::fromUtf8(line.left(40));
        // A leading space marks a continuation; exactly one is removed and the rest joined to the
        // line before. Each physical line is decoded by itself, so a fold in the middle of a
        // multi-byte character would show up as replacement characters and fail the comparisons.
        // The second condition keeps last() from being called on an empty list.
        if (line.startsWith(' ') && !lines.isEmpty())
            lines.last() += QString::fromUtf8(line.mid(1));
        else
            lines.append(QString::fromUtf8(line));
    }
    bool inCard = false;
    for (const QString &line : lines) {
        // Stays -1 until a colon outside quotes is found, which also ends the loop. Later colons
        // belong to the value: NOTE:a:b has the value a:b.
        int colon = -1;
        bool quoted = false;
        for (int i = 0; i < line.size() && colon < 0; ++i) {
            // A parameter value may be quoted and hold a colon of its own, which must not end the
            // head.
            if (line.at(i) == QLatin1Char('"'))
                quoted = !quoted;
            else if (line.at(i) == QLatin1Char(':') && !quoted)
                colon = i;
        }
        if (colon < 0) {
            *problem = QStringLiteral("a line without a value: ") + line;
            return cards;
        }
        // For TEL;TYPE=CELL;TYPE=VOICE the name becomes TEL and the parameters
        // TYPE=CELL;TYPE=VOICE, because section() from index 1 joins the remaining pieces again.
        const QString head = line.left(colon);
        Property p {head.section(QLatin1Char(';'), 0, 0).toUpper(),
                    head.section(QLatin1Char(';'), 1), line.mid(colon + 1)};
        if (p.name == QLatin1String("BEGIN")) {
            // A nested BEGIN is noted, but a new card is opened all the same, so the properties
            // that follow do not mix with those of the card before.
            if (inCard)
                *problem = QStringLiteral("BEGIN inside a card");
            inCard = true;
            cards.append(Card());
        } else if (p.name == QLatin1String("END")) {
            inCard = false;
        } else if (inCard) {
            // Reached only after a BEGIN has appended a card, so last() is valid. Properties
            // outside a card are dropped, and BEGIN and END themselves are not stored.
            cards.last().append(p);
        }
    }
    return cards;
}

// Returns the matches in file order, or an empty list. Callers read the first with value(0), which
// gives a Property of empty strings when there is none, so a missing property ends in a failed
// comparison and not in an assertion inside QVector.
QVector<Property> properties(const Card &card, const char *name)
{
    QVector<Property> found;
    for (const Property &p : card) {
        if (p.name == QLatin1String(name))
            found.append(p);
    }
    return found;
}

// RFC 4180: fields separated by commas, records by CRLF, quoted fields with
// doubled quotes inside.
QVector<QStringList> parseCsv(const QString &text)
{
    QVector<QStringList> rows;
    QStringList row;
    QString field;
    // quoted is true between an opening quote and its closing one; started turns true with the
    // first character read.
    bool quoted = false, started = false;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            // The doubled quote has to be tested before the single one, or the first of the pair
            // would close the field. Inside a quoted field, a""b reads as a"b, and the extra step
            // of i skips the second quote.
            if (c == QLatin1Char('"') && i + 1 < text.size()
                && text.at(i + 1) == QLatin1Char('"')) {
                field += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                // Within quotes commas and line breaks are plain data. That is how a message or
                // address of several lines stays in one cell.
                field += c;
            }
        } else if (c == QLatin1Char('"') && field.isEmpty()) {
            // A quote opens a quoted field only at the field's start; after other text it is kept
            // as a character.
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            row.append(field);
            field.clear();
        } else if (c == QLatin1Char('\r') && i + 1 < text.size()
                   && text.at(i + 1) == QLatin1Char('\n')) {
            // CRLF ends the field and the record together, and the line feed is skipped. A lone
            // carriage return or line feed outside quotes does not end a record; it is added to
            // the field.
            row.append(field);
            rows.append(row);
            row.clear();
            field.clear();
            ++i;
        } else {
            field += c;
        }
        started = true;
    }
    // Takes in a last record that has no CRLF. For text that ends in a CRLF both field and row are
    // empty here, so no blank row is added. The text a, gives one row of two fields, the second
    // empty.
    if (started && (!field.isEmpty() || !row.isEmpty())) {
        row.append(field);
        rows.append(row);
    }
    return rows;
}

} // namespace

// Runs the export against fixture trees and reads the result back. Most tests use the tree that
// init() writes anew; the conversation tests write a different store into a temporary folder of
// their own. run() is handed a source tree and a target folder, its counters and error text are
// compared, and then the written files are parsed with the helpers above. Because init() rebuilds
// the tree and removes the target, a test may damage either one freely.
class tst_ReadableExport : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds this slot by its name and calls it before each test function and before each
    // of its data rows. If a check in it fails, the test function is not run.
    void init();
    void vCardReadsBack();
    void csvReadsBack();
    void htmlHoldsNoDeviceMarkup();
    void jsonHoldsEveryMessage();
    void secondRunReplacesFiles();
    void partialTree();
    void brokenCategoryKeepsTheOthers();
    void longConversationIsPaged();
    // Qt Test pairs a slot ending in _data with the slot of the same name without the ending, and
    // runs that one once per row. Both must be renamed together.
    void conversationMarks_data();
    void conversationMarks();
    void conversationCsvAndSearch();
    void conversationDateRange_data();
    void conversationDateRange();
    void replyQuoteAcrossPages();
    void realSampleReactionAndGroupName();
    void failures_data();
    void failures();
    void csvFields_data();
    void csvFields();
    void linksLeavingTheTree_data();
    void linksLeavingTheTree();
    void portableExportStandsAlone();
    void mediaInPlace();
    void hostileHeic_data();
    void hostileHeic();
    void dateRange_data();
    void dateRange();
    void messagesCsvReadsBack();
    void indexNamesDeviceAndDates();

private:
    // Lives as long as the test object, so anything put here beside the tree and the export
    // outlasts a single test. Tests that do so clear their own leftovers first.
    QTemporaryDir m_dir;
    QString m_tree;
    // failures() points this into the tree for some rows, so init() assigns it anew each time.
    QString m_out;
};

void tst_ReadableExport::init()
{
    QVERIFY(m_dir.isValid());
    // The paths are set before anything is removed, because the test before may have changed
    // m_out. Removing through the old value would miss the folder that the next test writes to.
    m_tree = m_dir.filePath(QStringLiteral("tree"));
    m_out = m_dir.filePath(QStringLiteral("export"));
    QDir(m_tree).removeRecursively();
    QDir(m_out).removeRecursively();
    // One row of failures() leaves a regular file at this path, which removeRecursively() does not
    // remove. When nothing is there the call simply fails, and its result is not needed.
    QFile::remove(m_out);
    QString error;
    QVERIFY2(exportfixture::writeTree(m_tree, &error), qPrintable(error));
}

// Takes the device's awkward texts through escaping, folding and base64 and back. The first
// contact carries commas, quotes, semicolons and line breaks in its fields; the other two are
// checked by their names.
void tst_ReadableExport::vCardReadsBack()
{
    ReadableExport exporter;
    QVERIFY2(exporter.run(m_tree, m_out), qPrintable(exporter.errorString()));
    QCOMPARE(exporter.contacts(), 3);
    QString problem;
    const QVector<Card> cards =
        parseVCards(fixture::readAll(m_out + QLatin1String("/contacts/contacts.vcf")), &problem);
    // Has to come before the cards are used: the parser stops early at some problems, and the list
    // would then be short. An empty problem also means that every non-empty line ended in CRLF and
    // kept to the length limit.
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(cards.size(), 3);

    const Card &ada = cards.at(0);
    QCOMPARE(properties(ada, "VERSION").value(0).value, QStringLiteral("3.0"));
    QCOMPARE(unescape(properties(ada, "FN").value(0).value),
             QStringLiteral("Ada, \"the\"; first Lovelace"));
    // N has five components: family name, given name, additional names, prefixes and suffixes. The
    // given name here holds a semicolon; were it written without a backslash, the split would give
    // six parts.
    const QStringList n = splitUnescaped(properties(ada, "N").value(0).value, QLatin1Char(';'));
    QCOMPARE(n.size(), 5);
    QCOMPARE(unescape(n.at(0)), QStringLiteral("Lovelace"));
    QCOMPARE(unescape(n.at(1)), QStringLiteral("Ada, \"the\"; first"));
    // ORG is structured as well, with the organization first and its units after it, so it is
    // split before being unescaped.
    QCOMPARE(
        unescape(splitUnescaped(properties(ada, "ORG").value(0).value, QLatin1Char(';')).value(0)),
        QString::fromUtf8(exportfixture::AdaOrganization));
    QCOMPARE(unescape(properties(ada, "NOTE").value(0).value),
             QString::fromUtf8(exportfixture::AdaNote));
    QCOMPARE(properties(ada, "BDAY").value(0).value, QStringLiteral("1815-12-10"));
    // The order of the numbers is the file's. The second one holds a comma and a semicolon, which
    // need escaping even in a value that is normally just digits.
    const QVector<Property> phones = properties(ada, "TEL");
    QCOMPARE(phones.size(), 2);
    QVERIFY(phones.at(0).params.contains(QLatin1String("CELL")));
    QCOMPARE(unescape(phones.at(1).value), QStringLiteral("0770,0 900;123"));
    QCOMPARE(unescape(properties(ada, "EMAIL").value(0).value), QStringLiteral("ada@example.org"));
    // ADR has seven components: post office box, extended address, street, locality, region,
    // postal code and country. The street is at index 2 and the locality at index 3. The line
    // break within the street is written as an escape and comes back as a real one.
    const QStringList adr = splitUnescaped(properties(ada, "ADR").value(0).value, QLatin1Char(';'));
    QCOMPARE(adr.size(), 7);
    QCOMPARE(unescape(adr.at(2)), QStringLiteral("12 St James's Square\nFlat 3"));
    QCOMPARE(unescape(adr.at(3)), QStringLiteral("London"));
    const QVector<Property> photo = properties(ada, "PHOTO");
    QCOMPARE(photo.size(), 1);
    // A vCard 3.0 marks base64 data with ENCODING=b. Parameter names are not case-sensitive, hence
    // the loose comparison.
    QVERIFY(photo.at(0).params.contains(QLatin1String("ENCODING=b"), Qt::CaseInsensitive));
    // The encoded picture is longer than a line may be, so this equality also covers folding: a
    // character lost or added at a fold would change the decoded bytes.
    QCOMPARE(QByteArray::fromBase64(photo.at(0).value.toLatin1()), exportfixture::png());

    QCOMPARE(unescape(properties(cards.at(1), "FN").value(0).value),
             QString::fromUtf8(exportfixture::LongName));
    QCOMPARE(unescape(properties(cards.at(2), "FN").value(0).value),
             QStringLiteral("=HYPERLINK(\"x\")"));
    // A line break from the device written without an escape could start a property line of its
    // own. No card may come out with this word as its name.
    for (const Card &card : cards)
        QVERIFY(properties(card, "FN").value(0).value != QLatin1String("Injected"));
}

// Reads the contacts table back cell by cell. The fields hold the table's own separators, quotes
// and line breaks, so wrong quoting shows as a wrong number of rows or cells before any text is
// compared.
void tst_ReadableExport::csvReadsBack()
{
    ReadableExport exporter;
    QVERIFY2(exporter.run(m_tree, m_out), qPrintable(exporter.errorString()));
    QByteArray bytes = fixture::readAll(m_out + QLatin1String("/contacts/contacts.csv"));
    // The three bytes of the UTF-8 byte order mark, from which spreadsheet programs recognise the
    // encoding. mid(3) below cuts off exactly these.
    QVERIFY(bytes.startsWith("\xef\xbb\xbf"));
    const QVector<QStringList> rows = parseCsv(QString::fromUtf8(bytes.mid(3)));
    // One header row and three contacts. Line breaks inside notes, phones and addresses must not
    // add to this.
    QCOMPARE(rows.size(), 4);
    for (const QStringList &row : rows)
        QCOMPARE(row.size(), rows.first().size());
    // Columns are looked up by their heading, so this test stands a change of column order but not
    // of a heading. indexOf() gives -1 for an unknown heading, and that is ruled out before the
    // numbers are used as indexes.
    const int name = rows.first().indexOf(QStringLiteral("Name"));
    const int first = rows.first().indexOf(QStringLiteral("First name"));
    const int organization = rows.first().indexOf(QStringLiteral("Organization"));
    const int phones = rows.first().indexOf(QStringLiteral("Phones"));
    const int addresses = rows.first().indexOf(QStringLiteral("Postal addresses"));
    const int note = rows.first().indexOf(QStringLiteral("Note"));
    QVERIFY(name >= 0 && first >= 0 && organization >= 0 && phones >= 0 && addresses >= 0
            && note >= 0);
    QCOMPARE(rows.at(1).at(first), QStringLiteral("Ada, \"the\"; first"));
    QCOMPARE(rows.at(1).at(organization), QString::fromUtf8(exportfixture::AdaOrganization));
    QCOMPARE(rows.at(1).at(note), QString::fromUtf8(exportfixture::AdaNote));
    // Several numbers share one cell, one per line, each as label, colon and number. The label of
    // the second has commas, quotes and a semicolon itself.
    QCOMPARE(rows.at(1).at(phones),
             QStringLiteral("Mobile: +44 20 7946 0000\nBoat, \"big\"; one: 0770,0 900;123"));
    QCOMPARE(rows.at(1).at(addresses), QStringLiteral("12 St James's Square\nFlat 3, London"));
    QCOMPARE(rows.at(2).at(name), QString::fromUtf8(exportfixture::LongName));
    // A field that a spreadsheet would run as a formula is defused.
    QCOMPARE(rows.at(3).at(organization), QStringLiteral("'=HYPERLINK(\"x\")"));
}

// The fixture has markup in message texts, file names, handles, chat names and notes. Every page
// is first searched for tags that must not appear, then single pages are searched for the escaped
// form, which shows that the text was kept and not just dropped. Links start with ../../tree
// because the pages lie in export/messages, two levels below the folder that holds both trees.
void tst_ReadableExport::htmlHoldsNoDeviceMarkup()
{
    ReadableExport exporter;
    // Links into the output tree: how their paths are encoded shows.
    exporter.setPortable(false);
    QVERIFY2(exporter.run(m_tree, m_out), qPrintable(exporter.errorString()));
    QStringList pages;
    QDirIterator it(m_out, {QStringLiteral("*.html")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        pages.append(it.next());
    // Without a lower bound the loop would pass on an export that wrote no pages.
    QVERIFY(pages.size() >= 6);
    for (const QString &page : pages) {
        const QString html = QString::fromUtf8(fixture::readAll(page));
        // The search page runs the export's own two script files and
        // nothing inline; every other page runs none.
        if (QFileInfo(page).fileName() == QLatin1String("search.html"))
            QCOMPARE(html.count(QLatin1String("<script"), Qt::CaseInsensitive),
                     html.count(QRegularExpression(QStringLiteral(
                         "<script src=\"(messages/search-data|search)\\.js\"></script>"))));
        else
            QVERIFY2(!html.contains(QLatin1String("<script"), Qt::CaseInsensitive),
                     qPrintable(page));
        // These tags stand in the fixture's device texts. The check covers whole pages, so the
        // export's own templates cannot use a bare <b> or <i> tag either.
        QVERIFY2(!html.contains(QLatin1String("<b>")), qPrintable(page));
        QVERIFY2(!html.contains(QLatin1String("<i>")), qPrintable(page));
        QVERIFY2(!html.contains(QLatin1String("<img src=x")), qPrintable(page));
        // No page may refer to a remote address. This holds for this fixture only, as the
        // conversation fixture has a link preview that does point to the web; adding a web address
        // to a text here would fail the test.
        QVERIFY2(!html.contains(QLatin1String("http://"))
                     && !html.contains(QLatin1String("https://")),
                 qPrintable(page));
    }
    const QString chat =
        QString::fromUtf8(fixture::readAll(m_out + QLatin1String("/messages/chat-1.html")));
    // An apostrophe may be written as it is or as a character reference, since both mean the same
    // in text, so either form passes.
    QVERIFY(chat.contains(QLatin1String("&lt;script&gt;document.title=&#x27;injected&#x27;")
                          + QLatin1String("&lt;/script&gt; &amp; &lt;b&gt;bold&lt;/b&gt;"))
            || chat.contains(
                QLatin1String("&lt;script&gt;document.title='injected'&lt;/script&gt; &amp; "
                              "&lt;b&gt;bold&lt;/b&gt;")));
    QVERIFY(chat.contains(QLatin1String("Look<br>at this")));
    // The picture is shown in place through a percent-encoded relative link.
    QVERIFY2(chat.contains(
                 QLatin1String("<img src=\"../../tree/SMS/Attachments/0a/10/"
                               "4B2E6C1A-1111-4A2B-9C3D-0123456789AB/pic%20%231%2050%25.png\"")),
             qPrintable(chat));
    // So is the one stored under a name this host can hold.
    QVERIFY2(chat.contains(QLatin1String("<img src=\"../../tree/SMS/Attachments/0b/11/")),
             qPrintable(chat));
    // This attachment is stored in the tree under another name than the device gave it. It must be
    // found there and not be listed as missing.
    QVERIFY(!chat.contains(QLatin1String("con.png: not in the backup")));
    // The name of an attachment that is missing goes into the page as text and needs the same
    // escaping.
    QVERIFY(chat.contains(QLatin1String("gone &lt;b&gt;.jpg: not in the backup")));
    const QString index =
        QString::fromUtf8(fixture::readAll(m_out + QLatin1String("/messages/index.html")));
    QVERIFY(index.contains(QLatin1String("Trip &quot;&lt;b&gt;&amp;&lt;/b&gt;&quot;")));
    // Messages that belong to no chat get a page of their own, which the index has to link.
    QVERIFY(index.contains(QLatin1String("no-chat.html")));
    // A handle that matches a contact's number shows the contact's name.
    QVERIFY(index.contains(QString::fromUtf8(exportfixture::LongName)));
    QVERIFY(
        chat.contains(QString::fromUtf8(exportfixture::LongName) + QLatin1String(" &middot; ")));
    QVERIFY(
        chat.contains(QString::fromUtf8(exportfixture::LongName) + QLatin1String(" (+15550001)")));
    const QString group =
        QString::fromUtf8(fixture::readAll(m_out + QLatin1String("/messages/chat-2.html")));
    // Chat 2 brings two more sources of markup: a text with a tag, and a sender's handle with a
    // quote and angle brackets.
    QVERIFY(group.contains(QLatin1String("Edited &lt;i&gt;")));
    QVERIFY(group.contains(QLatin1String("a&quot;b&lt;c&gt;@example.com")));
    const QString note =
        QString::fromUtf8(fixture::readAll(m_out + QLatin1String("/notes/note-1.html")));
    // The first line of the note is its title and holds a script tag. The line break after it
    // turns into a <br> of the export's own.
    QVERIFY(
        note.contains(QLatin1String("&lt;script&gt;x&lt;/script&gt; title<br>A line &amp; more")));
    QVERIFY(note.contains(QLatin1String("scan &lt;img src=x&gt;.pdf")));
}

// Checks the counters of the exporter against the JSON document and then single fields in it. JSON
// holds the device's texts as they are, without HTML escaping or formula prefixes.
void tst_ReadableExport::jsonHoldsEveryMessage()
{
    ReadableExport exporter;
    QVERIFY2(exporter.run(m_tree, m_out), qPrintable(exporter.errorString()));
    QCOMPARE(exporter.conversations(), 2);
    QCOMPARE(exporter.messages(), 5);
    QCOMPARE(exporter.attachments(), 3);
    QCOMPARE(exporter.missingAttachments(), 1);
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(
        fixture::readAll(m_out + QLatin1String("/messages/messages.json")), &parseError);
    QVERIFY2(parseError.error == QJsonParseError::NoError, qPrintable(parseError.errorString()));
    const QJsonArray chats = doc.object().value(QStringLiteral("chats")).toArray();
    QCOMPARE(chats.size(), 2);
    // The messages without a chat lie outside the chats array and are counted first. The sum is 1
    // here, 3 in the first chat and 1 in the second, which makes the 5 that the exporter reports.
    int messages = doc.object().value(QStringLiteral("messagesWithoutChat")).toArray().size();
    QCOMPARE(messages, 1);
    for (const QJsonValue &c : chats)
        messages += c.toObject().value(QStringLiteral("messages")).toArray().size();
    QCOMPARE(messages, 5);
    const QJsonObject first =
        chats.at(0).toObject().value(QStringLiteral("messages")).toArray().at(0).toObject();
    QCOMPARE(first.value(QStringLiteral("text")).toString(),
             QString::fromUtf8(exportfixture::ScriptText));
    // The fixture's first message is 600000000 seconds after the start of 2001 in UTC: 6944 days
    // and 10 hours 40 minutes, so 6 January 2020 at 10:40.
    QCOMPARE(first.value(QStringLiteral("date")).toString(),
             QStringLiteral("2020-01-06T10:40:00.000Z"));
    const QJsonObject edited =
        chats.at(1).toObject().value(QStringLiteral("messages")).toArray().at(0).toObject();
    QCOMPARE(edited.value(QStringLiteral("text")).toString(), QStringLiteral("Edited <i>"));
    QVERIFY(edited.value(QStringLiteral("textFromAttributedBody")).toBool());
    // The attachments of the first chat's message at index.
    const auto attachmentsOf = [&chats](int index) {
        return chats.at(0)
            .toObject()
            .value(QStringLiteral("messages"))
            .toArray()
            .at(index)
            .toObject()
            .value(QStringLiteral("attachments"))
            .toArray();
    };
    const QJsonArray carried = attachmentsOf(2);
    QCOMPARE(carried.size(), 1);
    QVERIFY(!carried.at(0).toObject().value(QStringLiteral("inBackup")).toBool());
    // isNull() is true for an explicit null but not for an absent key, so the path has to be
    // written even when there is no file.
    QVERIFY(carried.at(0).toObject().value(QStringLiteral("path")).isNull());
    // For this attachment the name on the device and the place in the tree differ. The JSON keeps
    // the first as the device had it, while the path must name a file that exists on this host.
    const QJsonObject stored = attachmentsOf(1).at(1).toObject();
    QCOMPARE(stored.value(QStringLiteral("deviceFileName")).toString(),
             QStringLiteral("~/Library/SMS/") + QLatin1String(exportfixture::UnsafePhotoPath));
    QVERIFY(stored.value(QStringLiteral("inBackup")).toBool());
    QVERIFY(QFileInfo(stored.value(QStringLiteral("path")).toString()).isFile());
}

// The same exporter object runs twice into the same folder. The second run has to succeed over
// existing files and give the same vCard byte for byte, so that file can hold nothing that changes
// from run to run, such as the time of the export.
void tst_ReadableExport::secondRunReplacesFiles()
{
    ReadableExport exporter;
    QVERIFY(exporter.run(m_tree, m_out));
    const QByteArray vcf = fixture::readAll(m_out + QLatin1String("/contacts/contacts.vcf"));
    QVERIFY(exporter.run(m_tree, m_out));
    QCOMPARE(fixture::readAll(m_out + QLatin1String("/contacts/contacts.vcf")), vcf);
    // Nothing but the export's own files: no temporary file left over.
    QDirIterator it(m_out, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString name = QFileInfo(it.next()).fileName();
        // exactMatch() requires the whole name to fit. Placed attachments are named by a number
        // with an optional extension, like 1.png, or 10-view.jpg for a converted picture. The
        // listing includes hidden files, so a leftover with a leading dot is seen too. A new kind
        // of output file must be added to this pattern.
        QVERIFY2(QRegExp(QStringLiteral(
                             "(index|search|chat-\\d+(-\\d+)?|no-chat(-\\d+)?|note-\\d+)\\.html|"
                             "messages\\.(json|csv)|contacts\\.(vcf|csv)|search(-data)?\\.js|"
                             "\\d+(-view\\.jpg|\\.[a-z0-9]+)?"))
                     .exactMatch(name),
                 qPrintable(name));
    }
}

// A category whose folder is missing is no error: run() succeeds, leaves a notice for it and
// creates no folder for it.
void tst_ReadableExport::partialTree()
{
    QVERIFY(QDir(m_tree + QLatin1String("/AddressBook")).removeRecursively());
    QVERIFY(QDir(m_tree + QLatin1String("/Notes")).removeRecursively());
    ReadableExport exporter;
    QVERIFY2(exporter.run(m_tree, m_out), qPrintable(exporter.errorString()));
    // One notice for each of the two folders removed above.
    QCOMPARE(exporter.notices().size(), 2);
    QVERIFY(exporter.notices().join(QLatin1Char(' ')).contains(QLatin1String("AddressBook")));
    QVERIFY(!QFileInfo::exists(m_out + QLatin1String("/contacts")));
    QVERIFY(QFileInfo::exists(m_out + QLatin1String("/messages/chat-1.html")));
}

// An unreadable message store makes run() return false, but contacts, notes and the index are
// still written.
void tst_ReadableExport::brokenCategoryKeepsTheOthers()
{
    // 8192 bytes of the letter x lack the header of an SQLite database, so the file is there but
    // cannot be read as one.
    QVERIFY(fixture::writeFile(m_tree + QLatin1String("/SMS/sms.db"), QByteArray(8192, 'x')));
    ReadableExport exporter;
    QVERIFY(!exporter.run(m_tree, m_out));
    QVERIFY2(exporter.errorString().contains(QLatin1String("sms.db")),
             qPrintable(exporter.errorString()));
    QCOMPARE(exporter.contacts(), 3);
    QCOMPARE(exporter.notes(), 1);
    QVERIFY(QFileInfo(m_out + QLatin1String("/contacts/contacts.vcf")).isFile());
    QVERIFY(QFileInfo(m_out + QLatin1String("/notes/note-1.html")).isFile());
    // No half-written messages folder may stay behind, as it could pass for a complete one.
    QVERIFY(!QFileInfo::exists(m_out + QLatin1String("/messages")));
    const QString index = QString::fromUtf8(fixture::readAll(m_out + QLatin1String("/index.html")));
    // The index is written even after a failure and says that something is left out.
    QVERIFY(index.contains(QLatin1String("Not exported: ")));
}

void tst_ReadableExport::conversationMarks_data()
{
    // Each row is a piece of HTML that must or must not be in the page of the first conversation.
    QTest::addColumn<QString>("needle");
    QTest::addColumn<bool>("present");
    QTest::newRow("the group's name as the title")
        << QStringLiteral("<h1>Climbing trip</h1>") << true;
    QTest::newRow("a love by the owner") << QStringLiteral("title=\"Loved by Me\">") << true;
    QTest::newRow("an emoji reaction")
        << QStringLiteral("title=\"Reacted \U0001F9D7 to by +15550001\">\U0001F9D7 +15550001<")
        << true;
    // A like that was given and then removed again leaves no mark on the message.
    QTest::newRow("no like that was taken back")
        << QStringLiteral("Liked by b@example.com") << false;
    QTest::newRow("an emphasis on a link")
        << QStringLiteral("title=\"Emphasized by b@example.com\"") << true;
    // Reactions 2, 3, 5 and 12 and removal 4 have no block of their own in the page. The closing
    // quote belongs to the text searched for; without it id="m1 would also match m10 to m14.
    for (int reaction : {2, 3, 4, 5, 12})
        QTest::addRow("no message of reaction %d", reaction)
            << QStringLiteral("id=\"m%1\"").arg(reaction) << false;
    // When the message reacted to is unknown there is nothing to put the mark on, so the reaction
    // is shown as an entry of its own that says so.
    QTest::newRow("a reaction to a message not in the store")
        << QStringLiteral("Liked a message that is not in this backup") << true;
    // Origin and reply are on the same page here, so the link is a bare fragment.
    // replyQuoteAcrossPages() covers the other case.
    QTest::newRow("a reply quoting its origin")
        << QStringLiteral("<div class=\"quote\"><a href=\"#m1\">+15550001: Who is coming?</a>")
        << true;
    QTest::newRow("an edit mark") << QStringLiteral("<span class=\"mark\">edited</span>") << true;
    // The list holds the texts before the current one, the oldest first.
    QTest::newRow("earlier texts")
        << QStringLiteral("<summary>Earlier versions (2)</summary><ol><li>See you at 8</li><li>See "
                          "you at 8:30</li></ol>")
        << true;
    QTest::newRow("an unsent message") << QStringLiteral("This message was unsent") << true;
    QTest::newRow("a voice message") << QStringLiteral("<audio controls") << true;
    QTest::newRow("a sticker") << QStringLiteral("<div class=\"att sticker\"><a href=") << true;
    QTest::newRow("a link preview")
        << QStringLiteral("<a href=\"https://example.org/north-route\" rel=\"noreferrer\">The "
                          "north route</a>")
        << true;
}

// Every row writes the store and runs the whole export again, so the checks after the needle are
// repeated for each row as well.
void tst_ReadableExport::conversationMarks()
{
    QFETCH(QString, needle);
    QFETCH(bool, present);
    QTemporaryDir dir;
    QString error;
    QVERIFY2(
        convfixture::writeStore(dir.filePath(QStringLiteral("tree")), convfixture::Ios18, &error),
        qPrintable(error));
    ReadableExport exporter;
    const QString out = dir.filePath(QStringLiteral("export"));
    QVERIFY2(exporter.run(dir.filePath(QStringLiteral("tree")), out),
             qPrintable(exporter.errorString()));
    const QString page =
        QString::fromUtf8(fixture::readAll(out + QLatin1String("/messages/chat-1.html")));
    // Needed for the rows with present false: they would pass on an empty or missing page.
    QVERIFY(!page.isEmpty());
    QVERIFY2(page.contains(needle) == present, qPrintable(needle));
    // Every message shown holds something to read: a bubble, an attachment,
    // a note of what it was.
    const QStringList blocks = page.split(QStringLiteral("<div class=\"msg "));
    // The first piece is what precedes the first message, so the loop starts at 1. The texts
    // searched for are beginnings of class names: class="att also matches an attachment that is a
    // sticker.
    for (int i = 1; i < blocks.size(); ++i) {
        const QString &b = blocks.at(i);
        QVERIFY2(b.contains(QLatin1String("class=\"bubble"))
                     || b.contains(QLatin1String("class=\"att"))
                     || b.contains(QLatin1String("class=\"link\""))
                     || b.contains(QLatin1String("not in this backup")),
                 qPrintable(b.left(200)));
    }

    const QJsonObject json =
        QJsonDocument::fromJson(fixture::readAll(out + QLatin1String("/messages/messages.json")))
            .object();
    const QJsonArray messages = json.value(QStringLiteral("chats"))
                                    .toArray()
                                    .at(0)
                                    .toObject()
                                    .value(QStringLiteral("messages"))
                                    .toArray();
    // The JSON keeps all 14 rows of the conversation, with the reactions and the removal that the
    // page shows only as marks.
    QCOMPARE(messages.size(), 14);
    for (const QJsonValue &v : messages) {
        const QJsonObject m = v.toObject();
        // Message 1 has three reactions and one removal about it. The removal cancels one, which
        // leaves two.
        if (m.value(QStringLiteral("guid")).toString() == QLatin1String("G1"))
            QCOMPARE(m.value(QStringLiteral("reactions")).toArray().size(), 2);
        if (m.value(QStringLiteral("guid")).toString() == QLatin1String("G4"))
            QCOMPARE(m.value(QStringLiteral("kind")).toString(), QStringLiteral("reactionRemoval"));
        if (m.value(QStringLiteral("guid")).toString() == QLatin1String("G7"))
            QCOMPARE(m.value(QStringLiteral("earlierTexts")).toArray().size(), 2);
    }
}

// The CSV names what each row is, what a reaction or reply is about and the
// reactions on a message; the search finds messages, never a row that is
// only a mark on another.
void tst_ReadableExport::conversationCsvAndSearch()
{
    QTemporaryDir dir;
    QString error;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    QVERIFY2(convfixture::writeStore(tree, convfixture::Ios18, &error), qPrintable(error));
    ReadableExport exporter;
    const QString out = dir.filePath(QStringLiteral("export"));
    QVERIFY2(exporter.run(tree, out), qPrintable(exporter.errorString()));

    const QVector<QStringList> rows = parseCsv(
        QString::fromUtf8(fixture::readAll(out + QLatin1String("/messages/messages.csv")).mid(3)));
    QHash<QString, QStringList> byId;
    for (int r = 1; r < rows.size(); ++r) {
        // Thirteen cells in each row, the same as the header that messagesCsvReadsBack() spells
        // out. By that order column 2 is the message's ID, 10 its kind, 11 the message it is about
        // and 12 the reactions on it.
        QCOMPARE(rows.at(r).size(), 13);
        byId.insert(rows.at(r).at(2), rows.at(r));
    }
    // A hash keeps one entry per ID, so this counts different messages: the reactions and the
    // removal have rows of their own here.
    QCOMPARE(byId.size(), 14);
    QCOMPARE(byId.value(QStringLiteral("1")).at(10), QStringLiteral("message"));
    // The reactions on a message share one cell, one per line, worded like the titles of the marks
    // in the page.
    QCOMPARE(byId.value(QStringLiteral("1")).at(12),
             QStringLiteral("Loved by Me\nReacted \U0001F9D7 to by +15550001"));
    QCOMPARE(byId.value(QStringLiteral("2")).at(10), QStringLiteral("reaction"));
    QCOMPARE(byId.value(QStringLiteral("2")).at(11), QStringLiteral("1"));
    QCOMPARE(byId.value(QStringLiteral("4")).at(10), QStringLiteral("reactionRemoval"));
    // A reply uses the same column as a reaction to name its message. The kind tells the two
    // apart.
    QCOMPARE(byId.value(QStringLiteral("6")).at(11), QStringLiteral("1"));
    // The state of a message is added to its kind after a comma.
    QCOMPARE(byId.value(QStringLiteral("7")).at(10), QStringLiteral("message, edited"));
    QCOMPARE(byId.value(QStringLiteral("8")).at(10), QStringLiteral("message, unsent"));
    QCOMPARE(byId.value(QStringLiteral("9")).at(10), QStringLiteral("audio"));
    QCOMPARE(byId.value(QStringLiteral("10")).at(10), QStringLiteral("sticker"));
    QCOMPARE(byId.value(QStringLiteral("11")).at(10), QStringLiteral("link"));
    QCOMPARE(byId.value(QStringLiteral("11")).at(12),
             QStringLiteral("Emphasized by b@example.com"));
    // The message it is about is not in the store, so the cell stays empty and does not give an ID
    // that no row has.
    QCOMPARE(byId.value(QStringLiteral("13")).at(11), QString());

    const QString search =
        QString::fromUtf8(fixture::readAll(out + QLatin1String("/messages/search-data.js")));
    // The closing quote keeps #m1 from matching #m10 and higher. Reaction 13 can be found because
    // it has an entry in the page; the marks below have no place there that a search result could
    // link to.
    QVERIFY(search.contains(QLatin1String("chat-1.html#m1\"")));
    QVERIFY(search.contains(QLatin1String("chat-1.html#m13\"")));
    for (int mark : {2, 3, 4, 5, 12})
        QVERIFY2(!search.contains(QStringLiteral("chat-1.html#m%1\"").arg(mark)),
                 qPrintable(QString::number(mark)));
}

void tst_ReadableExport::conversationDateRange_data()
{
    // The fixture's messages are a minute apart from message 1 at minute 0
    // (message 9 at minute 9); reactions 2, 3 and 5 and removal 4 are about
    // message 1, reply 6 answers it, reaction 12 marks link 11.
    const QDateTime base = QDateTime(QDate(2023, 6, 1), QTime(10, 0), Qt::UTC);
    // An invalid QDateTime leaves that end of the range open. messages lists the IDs expected in
    // the JSON, in order; shown and absent are texts to look for in the page.
    QTest::addColumn<QDateTime>("since");
    QTest::addColumn<QDateTime>("until");
    QTest::addColumn<QList<qint64>>("messages");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("absent");
    // Starting a minute after message 1 drops it, and 2 to 5 go with it although their own dates
    // are inside the range. Reply 6 stays, but without its quote, and says that its origin is not
    // in the export.
    QTest::newRow("the origin left out")
        << base.addSecs(60) << QDateTime() << QList<qint64> {6, 7, 8, 9, 10, 11, 12, 13, 14}
        << QStringList {QStringLiteral("A reply to a message that is not in this export"),
                        QStringLiteral("title=\"Emphasized by b@example.com\""),
                        QStringLiteral("Liked a message that is not in this backup")}
        << QStringList {QStringLiteral("id=\"m2\""), QStringLiteral("id=\"m5\""),
                        QStringLiteral("id=\"m12\""), QStringLiteral("Who is coming?")};
    // The end is 30 seconds after message 1, so it is the only message kept. The reactions to it
    // are later than that, yet their marks remain, and the removed like stays removed even though
    // the removal is outside the range too.
    QTest::newRow("the reactions left out, their marks kept")
        << QDateTime() << base.addSecs(60 * 0 + 30) << QList<qint64> {1}
        << QStringList {QStringLiteral("title=\"Loved by Me\">"), QStringLiteral("Who is coming?")}
        << QStringList {QStringLiteral("id=\"m6\""), QStringLiteral("Liked by b@example.com")};
    // From minute 12 on link 11 is out, and reaction 12 goes with the message it marks. Entry 13
    // names no message in the store, so it is judged by its own date and stays.
    QTest::newRow("the link left out, its reaction with it")
        << base.addSecs(60 * 12) << QDateTime() << QList<qint64> {13, 14}
        << QStringList {QStringLiteral("Liked a message that is not in this backup")}
        << QStringList {QStringLiteral("id=\"m12\""), QStringLiteral("Emphasized")};
}

// A date range keeps a reaction with the message it marks, and the reply
// and reaction links follow the messages kept.
void tst_ReadableExport::conversationDateRange()
{
    QFETCH(QDateTime, since);
    QFETCH(QDateTime, until);
    QFETCH(QList<qint64>, messages);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, absent);
    QTemporaryDir dir;
    QString error;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    QVERIFY2(convfixture::writeStore(tree, convfixture::Ios18, &error), qPrintable(error));
    ReadableExport exporter;
    exporter.setDateRange(since, until);
    const QString out = dir.filePath(QStringLiteral("export"));
    QVERIFY2(exporter.run(tree, out), qPrintable(exporter.errorString()));
    const QString page =
        QString::fromUtf8(fixture::readAll(out + QLatin1String("/messages/chat-1.html")));
    for (const QString &needle : shown)
        QVERIFY2(page.contains(needle), qPrintable(needle));
    for (const QString &needle : absent)
        QVERIFY2(!page.contains(needle), qPrintable(needle));

    const QJsonObject json =
        QJsonDocument::fromJson(fixture::readAll(out + QLatin1String("/messages/messages.json")))
            .object();
    QList<qint64> inJson;
    for (const QJsonValue &m : json.value(QStringLiteral("chats"))
                                   .toArray()
                                   .at(0)
                                   .toObject()
                                   .value(QStringLiteral("messages"))
                                   .toArray())
        inJson.append(m.toObject().value(QStringLiteral("id")).toInt());
    // The list is not sorted first, so this checks the order in the JSON as well as the choice.
    QCOMPARE(inJson, messages);
    // What a row is about is one of the rows kept, or nothing.
    const QVector<QStringList> rows = parseCsv(
        QString::fromUtf8(fixture::readAll(out + QLatin1String("/messages/messages.csv")).mid(3)));
    for (int r = 1; r < rows.size(); ++r) {
        const QString about = rows.at(r).at(11);
        // A dropped message must not be named by a row that was kept. Reply 6 has this cell empty
        // when message 1 is left out.
        QVERIFY2(about.isEmpty() || messages.contains(about.toLongLong()), qPrintable(about));
    }
}

// A reply on a later page than the message it answers links that page.
void tst_ReadableExport::replyQuoteAcrossPages()
{
    QTemporaryDir dir;
    QString error;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    // Uses the other store layout of the fixture, so the reactions and the reply are read from an
    // Ios14 store as well.
    QVERIFY2(convfixture::writeStore(tree, convfixture::Ios14, &error), qPrintable(error));
    {
        // 5,000 messages between the first and the rest push the reply and
        // the reactions onto the second page.
        sqlfixture::Db db(tree + QLatin1String("/SMS/sms.db"));
        // The recursion counts from 1000 to 5999 and so adds 5,000 rows. Their dates are the first
        // message's plus a small offset, which places them right after it and before the rest. The
        // IDs start at 1000 to stay clear of the fixture's own, and the second statement joins
        // just these to chat 1.
        QVERIFY2(db.exec(QStringLiteral(
                             "WITH RECURSIVE n(i) AS (SELECT 1000 UNION ALL SELECT i + 1 FROM n"
                             " WHERE i < 5999) INSERT INTO message (ROWID, guid, text, handle_id,"
                             " service, date, is_from_me) SELECT i, 'F' || i, 'filler ' || i, 1,"
                             " 'iMessage', %1 + i, 0 FROM n;"
                             "INSERT INTO chat_message_join SELECT 1, ROWID FROM message WHERE"
                             " ROWID >= 1000;")
                             .arg(convfixture::minute(0))),
                 qPrintable(db.error()));
    }
    ReadableExport exporter;
    const QString out = dir.filePath(QStringLiteral("export"));
    QVERIFY2(exporter.run(tree, out), qPrintable(exporter.errorString()));
    const QString first =
        QString::fromUtf8(fixture::readAll(out + QLatin1String("/messages/chat-1.html")));
    const QString second =
        QString::fromUtf8(fixture::readAll(out + QLatin1String("/messages/chat-1-2.html")));
    QVERIFY(first.contains(QLatin1String("id=\"m1\"")));
    // The marks of the second page's reactions are on the first page's message.
    QVERIFY(first.contains(QLatin1String("title=\"Loved by Me\">")));
    // The link names the page as well as the message, because a bare fragment would look for
    // message 1 on the second page.
    QVERIFY(second.contains(QLatin1String(
        "<div class=\"quote\"><a href=\"chat-1.html#m1\">+15550001: Who is coming?</a>")));
    QVERIFY(!second.contains(QLatin1String("id=\"m2\"")));
}

void tst_ReadableExport::realSampleReactionAndGroupName()
{
    // The sample backup's message store and its -wal (files named by the
    // hash of their domain and path) hold a group with a name and a
    // reaction to a message.
    const QString device = fixture::realSample(
        QStringLiteral("encrypted-backup/ios-mini-backup/00008030-001C195E0A88802E"));
    const QString store = device + QLatin1String("/3d/3d0d7e5fb2ce288813306e4d4636395e047a3d28");
    const QString wal = device + QLatin1String("/cd/cd47480f213dba9bc38ee792775d17e3f5a73a59");
    // The samples are optional, so a checkout without them skips the test and does not fail it.
    if (device.isEmpty() || !QFileInfo(store).isFile() || !QFileInfo(wal).isFile())
        QSKIP("the shared real samples are not beside the project");
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("tree"));
    QVERIFY(QDir().mkpath(tree + QLatin1String("/SMS")));
    // SQLite looks for the write-ahead log beside the database under the same name with -wal
    // added, so both files are copied with matching names. Without the log the newest message
    // would be missing.
    for (const auto &[from, to] : {std::pair {store, QStringLiteral("sms.db")},
                                   std::pair {wal, QStringLiteral("sms.db-wal")}}) {
        const QString copy = tree + QLatin1String("/SMS/") + to;
        QVERIFY(QFile::copy(from, copy));
        // QFile::copy() carries the permissions over, and a sample may be read-only. The copies
        // are made writable so that SQLite can work on them.
        QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner);
    }
    // The export works on the copies. Comparing the hash afterwards shows that the shared sample
    // itself was not changed.
    const QByteArray before = fixture::sha1Of(store);
    ReadableExport exporter;
    const QString out = dir.filePath(QStringLiteral("export"));
    QVERIFY2(exporter.run(tree, out), qPrintable(exporter.errorString()));
    QCOMPARE(fixture::sha1Of(store), before);
    QString group;
    QDirIterator pages(out + QLatin1String("/messages"), {QStringLiteral("chat-*.html")});
    while (pages.hasNext()) {
        const QString page = QString::fromUtf8(fixture::readAll(pages.next()));
        // The page is found by its heading, so the test does not depend on the number this chat
        // has in the store.
        if (page.contains(QLatin1String("<h1>Field Notes</h1>")))
            group = page;
    }
    QVERIFY(!group.isEmpty());
    // The reaction is a mark on the message it names, not a message of its
    // own; the message it names is the one with the ore map.
    const int reacted = group.indexOf(QLatin1String("Attaching the synthetic ore map."));
    QVERIFY(reacted > 0);
    const int mark =
        group.indexOf(QLatin1String("<span class=\"reaction\" title=\"Liked by +15550102000\">"));
    // That the mark comes later in the page is not enough. The next check asks that no other
    // message block opens between the text and the mark, or that none follows at all, so both
    // belong to the same message.
    QVERIFY(mark > reacted);
    QVERIFY(group.indexOf(QLatin1String("<div class=\"msg"), reacted) < 0
            || group.indexOf(QLatin1String("<div class=\"msg"), reacted) > mark);
    // Three messages, the last only in the -wal; none for the reaction.
    QCOMPARE(group.count(QLatin1String("<div class=\"msg ")), 3);
    QVERIFY(!group.contains(QLatin1String("id=\"m5\"")));
}

void tst_ReadableExport::longConversationIsPaged()
{
    {
        // The inner block closes the database before the export opens it, so the new rows are all
        // in the file by then.
        sqlfixture::Db db(m_tree + QLatin1String("/SMS/sms.db"));
        // Adds the IDs 100 to 10099, which are 10,000 messages. The dates are in nanoseconds and
        // begin 1,100 seconds after the fixture's first message, while its last one is 240 seconds
        // after it, so the new messages sort behind all of them.
        QVERIFY2(
            db.exec(QStringLiteral(
                "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n"
                " WHERE i < 10099) INSERT INTO message (ROWID, guid, text, handle_id,"
                " service, date, is_from_me) SELECT i, 'L' || i, 'long ' || i, 1, 'SMS',"
                " (600001000 + i) * 1000000000, 0 FROM n;"
                "INSERT INTO chat_message_join SELECT 1, ROWID FROM message WHERE ROWID >= 100;")),
            qPrintable(db.error()));
    }
    ReadableExport exporter;
    QVERIFY2(exporter.run(m_tree, m_out), qPrintable(exporter.errorString()));
    // 10,003 messages: pages of 5,000, oldest first, linked both ways.
    const QString dir = m_out + QLatin1String("/messages/");
    int shown = 0;
    for (const char *page : {"chat-1.html", "chat-1-2.html", "chat-1-3.html"}) {
        const QString html = QString::fromUtf8(fixture::readAll(dir + QLatin1String(page)));
        QVERIFY2(html.contains(QLatin1String("of 3")), page);
        shown += html.count(QLatin1String("<div class=\"msg "));
    }
    // Counted over the three pages, so a message lost or repeated at a page border would change
    // the sum: 5,000, 5,000 and 3.
    QCOMPARE(shown, 10003);
    QVERIFY(!QFileInfo::exists(dir + QLatin1String("chat-1-4.html")));
    const QString second =
        QString::fromUtf8(fixture::readAll(dir + QLatin1String("chat-1-2.html")));
    QVERIFY(second.contains(QLatin1String("href=\"chat-1.html\">earlier")));
    QVERIFY(second.contains(QLatin1String("href=\"chat-1-3.html\">later")));
    // Three messages of the fixture come first, then 4,997 of these.
    QVERIFY(second.contains(QLatin1String(">long 5097<")));
    QVERIFY(!second.contains(QLatin1String(">long 5096<")));
    // A conversation that fits on one page has no page line.
    QVERIFY(!fixture::readAll(dir + QLatin1String("chat-2.html")).contains("Page "));
}

void tst_ReadableExport::failures_data()
{
    // failures() compares these words to choose what to break. A word that none of its branches
    // knows ends up as the corrupt store, and the beginning "target " also decides which error
    // text is expected.
    QTest::addColumn<QString>("damage");
    QTest::newRow("no databases in the tree") << QStringLiteral("empty tree");
    QTest::newRow("the target is a regular file") << QStringLiteral("target file");
    QTest::newRow("a folder where a page goes") << QStringLiteral("folder for page");
    QTest::newRow("a folder where the JSON goes") << QStringLiteral("folder for json");
    QTest::newRow("a corrupt message store") << QStringLiteral("corrupt sms.db");
    QTest::newRow("into the output tree itself") << QStringLiteral("target tree");
    QTest::newRow("into a category folder") << QStringLiteral("target notes");
}

// Breaks the source or the target in one way per row, then asks for a failed run with an error
// text and an unchanged tree.
void tst_ReadableExport::failures()
{
    QFETCH(QString, damage);
    if (damage == QLatin1String("empty tree")) {
        QVERIFY(QDir(m_tree).removeRecursively());
        QVERIFY(QDir().mkpath(m_tree));
    } else if (damage == QLatin1String("target file")) {
        QVERIFY(fixture::writeFile(m_out, "not a folder"));
    } else if (damage == QLatin1String("folder for page")) {
        // A folder stands where a file has to go, so the export gets as far as writing and fails
        // there.
        QVERIFY(QDir().mkpath(m_out + QLatin1String("/messages/chat-1.html")));
    } else if (damage == QLatin1String("folder for json")) {
        QVERIFY(QDir().mkpath(m_out + QLatin1String("/messages/messages.json")));
    } else if (damage == QLatin1String("target tree")) {
        m_out = m_tree;
    } else if (damage == QLatin1String("target notes")) {
        // The folder is called Notes elsewhere in these tests. Whether or not the host tells the
        // two spellings apart, this path lies below the tree, and that is what has to be refused.
        m_out = m_tree + QLatin1String("/notes/export");
    } else {
        QVERIFY(
            fixture::writeFile(m_tree + QLatin1String("/SMS/sms.db"), QByteArray(8192, '\x42')));
    }
    // A failed export leaves the output tree as it was.
    const auto before = fixture::treeOf(m_tree);
    ReadableExport exporter;
    QVERIFY(!exporter.run(m_tree, m_out));
    QVERIFY(!exporter.errorString().isEmpty());
    // These targets lie in the tree, and the error has to say so. The regular file is left out
    // because it lies beside the tree and fails for another reason.
    if (damage.startsWith(QLatin1String("target ")) && damage != QLatin1String("target file"))
        QVERIFY2(exporter.errorString().contains(QLatin1String("output folder")),
                 qPrintable(exporter.errorString()));
    QCOMPARE(fixture::treeOf(m_tree), before);
}

void tst_ReadableExport::csvFields_data()
{
    // value is the text from the device and field the exact bytes of the cell, with prefix and
    // quotes. Bare literals fit the columns because Qt Test turns them into QString.
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("field");
    QTest::newRow("plain text") << "Ada"
                                << "Ada";
    QTest::newRow("formula") << "=1+2"
                             << "'=1+2";
    QTest::newRow("command behind a plus") << "+cmd|' /C calc'!A0"
                                           << "'+cmd|' /C calc'!A0";
    QTest::newRow("command behind a minus") << "-2+3+cmd|' /C calc'!A0"
                                            << "'-2+3+cmd|' /C calc'!A0";
    QTest::newRow("at sign") << "@SUM(1)"
                             << "'@SUM(1)";
    // A leading tab gets the prefix as well, but needs no quotes.
    QTest::newRow("leading tab") << "\t=1"
                                 << "'\t=1";
    // The prefix is added first and the quotes go around the result, since a carriage return may
    // not stand in an unquoted field.
    QTest::newRow("leading carriage return") << "\r=1"
                                             << "\"'\r=1\"";
    // A plus followed by digits, spaces, brackets and dashes is left as it is, so that phone
    // numbers stay usable.
    QTest::newRow("phone number with spaces") << "+33 6 12 34 56 78"
                                              << "+33 6 12 34 56 78";
    QTest::newRow("phone number with brackets and dashes") << "+1 (555) 010-0199"
                                                           << "+1 (555) 010-0199";
    // The exception for phone numbers needs more than the plus itself. A letter among the digits,
    // as in the row after next, ends it too.
    QTest::newRow("plus alone") << "+"
                                << "'+";
    QTest::newRow("phone number then letters") << "+33 6 12 A1"
                                               << "'+33 6 12 A1";
    QTest::newRow("minus number is no phone number") << "-5"
                                                     << "'-5";
    // The apostrophe stands inside the quotes and the inner quotes are doubled. Read by parseCsv()
    // the cell is '=HYPERLINK("x",1), still with its prefix.
    QTest::newRow("formula with a comma is quoted after the prefix")
        << "=HYPERLINK(\"x\",1)"
        << "\"'=HYPERLINK(\"\"x\"\",1)\"";
    QTest::newRow("sign inside is harmless") << "Ann-Marie +1"
                                             << "Ann-Marie +1";
}

void tst_ReadableExport::csvFields()
{
    QFETCH(QString, value);
    QFETCH(QString, field);
    QCOMPARE(csvField(value), field);
}

void tst_ReadableExport::linksLeavingTheTree_data()
{
    // leaves tells whether the link's target is outside the tree, and portable whether attachments
    // are placed into the export. The four rows are all combinations of the two.
    QTest::addColumn<bool>("leaves");
    QTest::addColumn<bool>("portable");
    QTest::newRow("bucket linked outside the tree") << true << false;
    QTest::newRow("bucket linked elsewhere inside the tree") << false << false;
    QTest::newRow("portable: bucket linked outside the tree") << true << true;
    QTest::newRow("portable: bucket linked elsewhere inside the tree") << false << true;
}

// An attachment's folder in the output tree is a link: the pages link to
// the file only while it resolves inside the tree.
void tst_ReadableExport::linksLeavingTheTree()
{
#ifdef Q_OS_WIN
    QSKIP("Wine makes shortcuts, not links");
#endif
    QFETCH(bool, leaves);
    QFETCH(bool, portable);
    // The folder that holds the attachment of row 1. It is moved away and replaced by a link of
    // the same name, so the path below the tree still opens.
    const QString bucket = m_tree + QLatin1String("/SMS/Attachments/0a");
    const QString moved = leaves ? m_dir.filePath(QStringLiteral("outside-0a"))
                                 : m_tree + QLatin1String("/SMS/elsewhere-0a");
    // init() clears the tree and the export, but not a folder left beside them by an earlier row.
    // Renaming onto an existing folder would fail.
    QDir(moved).removeRecursively();
    QVERIFY(QDir().rename(bucket, moved));
    QVERIFY(QFile::link(moved, bucket));

    ReadableExport exporter;
    exporter.setPortable(portable);
    QVERIFY2(exporter.run(m_tree, m_out), qPrintable(exporter.errorString()));
    const QString chat =
        QString::fromUtf8(fixture::readAll(m_out + QLatin1String("/messages/chat-1.html")));
    // Only a file inside the tree is placed into the export, and the page
    // links to it there.
    QCOMPARE(chat.contains(QLatin1String("SMS/Attachments/0a/")), !leaves && !portable);
    QCOMPARE(chat.contains(QLatin1String("href=\"attachments/1.png\"")), !leaves && portable);
    QCOMPARE(QFileInfo::exists(m_out + QLatin1String("/messages/attachments/1.png")),
             !leaves && portable);
    // The place that the link leads to must not show up in the page in any of the rows.
    QCOMPARE(chat.contains(QLatin1String("outside-0a")), false);
    // A file outside the tree is treated as one that the backup does not hold, and this is the
    // same in both modes.
    QCOMPARE(chat.contains(QLatin1String("pic #1 50%.png: not in the backup")), leaves);
}

namespace {

// Every local link and source of the HTML pages below root, as the file it
// names (query and fragment dropped, percent-decoding undone).
QStringList linkedFiles(const QString &root, QStringList *pagesSeen)
{
    QStringList files;
    static const QRegularExpression attribute(QStringLiteral("(?:href|src)=\"([^\"]*)\""));
    QDirIterator it(root, {QStringLiteral("*.html")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString page = it.next();
        pagesSeen->append(page);
        const QString html = QString::fromUtf8(fixture::readAll(page));
        auto match = attribute.globalMatch(html);
        while (match.hasNext()) {
            QString link = match.next().captured(1);
            // Attribute values are HTML-escaped, so this has to be undone before the value is read
            // as a link.
            link.replace(QLatin1String("&amp;"), QLatin1String("&"));
            link.replace(QLatin1String("&#39;"), QLatin1String("'"));
            // Embedded data and links within the same page name no file.
            if (link.startsWith(QLatin1String("data:")) || link.startsWith(QLatin1Char('#')))
                continue;
            // Fragment and query are cut before percent-decoding. In pic%20%231%2050%25.png the
            // %23 is part of the name; decoded first, it would look like the start of a fragment
            // and cut the name short.
            link = link.section(QLatin1Char('#'), 0, 0).section(QLatin1Char('?'), 0, 0);
            // A link is relative to the folder of its page: attachments/1.png on a page in
            // messages names messages/attachments/1.png. cleanPath() resolves steps upwards. A web
            // address would come out as a path that does not exist, and the caller would then fail
            // on it.
            files.append(QDir::cleanPath(QFileInfo(page).path() + QLatin1Char('/')
                                         + QUrl::fromPercentEncoding(link.toUtf8())));
        }
    }
    return files;
}

} // namespace

// The portable export moved elsewhere and the output tree gone: every page
// still finds every file it links to, all of them inside the export.
void tst_ReadableExport::portableExportStandsAlone()
{
    QString error;
    QVERIFY2(exportfixture::writeMedia(m_tree, &error), qPrintable(error));
    ReadableExport exporter;
    // Portable is the default, so the tests that do not call setPortable() run in this mode.
    QVERIFY(exporter.isPortable());
    QVERIFY2(exporter.run(m_tree, m_out), qPrintable(exporter.errorString()));
    // Every attachment the backup held: two pictures and the four media.
    QCOMPARE(exporter.placedAttachments(), 6);
    const QString moved = m_dir.filePath(QStringLiteral("elsewhere/carried"));
    QDir(m_dir.filePath(QStringLiteral("elsewhere"))).removeRecursively();
    QVERIFY(QDir().mkpath(m_dir.filePath(QStringLiteral("elsewhere"))));
    // Moving the export breaks links that hold its old path, and removing the tree breaks those
    // that lead back into it.
    QVERIFY(QDir().rename(m_out, moved));
    QVERIFY(QDir(m_tree).removeRecursively());

    QStringList pages;
    const QStringList files = linkedFiles(moved, &pages);
    // Lower bounds, so that the loop below cannot pass because the search found next to nothing.
    QVERIFY(pages.size() >= 8);
    QVERIFY(files.size() >= 20);
    // The canonical path resolves links, so a placed file that only pointed out of the export
    // would be noticed. The slash at the end keeps a sibling folder whose name merely begins the
    // same from passing.
    const QString root = QFileInfo(moved).canonicalFilePath() + QLatin1Char('/');
    for (const QString &file : files) {
        // Checked first, because the canonical path of a missing file is empty and would fail with
        // a less helpful reason.
        QVERIFY2(QFileInfo(file).isFile(), qPrintable(file));
        QVERIFY2(QFileInfo(file).canonicalFilePath().startsWith(root), qPrintable(file));
    }
    // The placed files hold the attachments' bytes, under names from rows.
    QCOMPARE(fixture::readAll(moved + QLatin1String("/messages/attachments/1.png")),
             exportfixture::png());
    QCOMPARE(fixture::readAll(moved + QLatin1String("/messages/attachments/10.heic")),
             exportfixture::heic());
    // A second run over a moved-back export replaces the placed files in one
    // step and leaves nothing else behind (linkOverLeavesOneName).
}

// Checks how each kind of medium appears in the page: video and audio with controls, a picture
// through a converted copy, and as a plain link what browsers do not play.
void tst_ReadableExport::mediaInPlace()
{
    QString error;
    QVERIFY2(exportfixture::writeMedia(m_tree, &error), qPrintable(error));
    ReadableExport exporter;
    QVERIFY2(exporter.run(m_tree, m_out), qPrintable(exporter.errorString()));
    const QString chat =
        QString::fromUtf8(fixture::readAll(m_out + QLatin1String("/messages/chat-3.html")));
    // The video loads its metadata at once and the audio below loads nothing before it is played,
    // which keeps a page with many recordings light.
    QVERIFY2(chat.contains(QLatin1String("<video controls preload=\"metadata\" "
                                         "src=\"attachments/11.mov\">")),
             qPrintable(chat));
    QVERIFY(chat.contains(QLatin1String("<audio controls preload=\"none\" "
                                        "src=\"attachments/12.m4a\">")));
    // A Core Audio file no browser plays: a link only.
    QVERIFY(chat.contains(QLatin1String("<a href=\"attachments/13.caf\">old.caf</a>")));
    QVERIFY(!chat.contains(QLatin1String("src=\"attachments/13.caf\"")));
    const QString view = m_out + QLatin1String("/messages/attachments/10-view.jpg");
    // HEIC support depends on the build, so both outcomes are tested and neither is skipped.
    if (Heic::available()) {
        // The picture opens the original; the page shows the JPEG made from it.
        QVERIFY(chat.contains(QLatin1String("<a href=\"attachments/10.heic\"><img "
                                            "src=\"attachments/10-view.jpg\"")));
        const QByteArray jpeg = fixture::readAll(view);
        // The marks that begin and end a JPEG. Having both shows that the file was written to its
        // end.
        QVERIFY(jpeg.startsWith("\xff\xd8\xff"));
        QVERIFY(jpeg.endsWith("\xff\xd9"));
    } else {
        // Without a decoder no converted file may be left, and the page has to say why the picture
        // is not shown.
        QVERIFY(!QFileInfo::exists(view));
        QVERIFY(chat.contains(QLatin1String("(not shown: this build cannot show HEIC pictures)")));
    }
}

void tst_ReadableExport::hostileHeic_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray real = exportfixture::heic();
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not HEIF at all") << QByteArray(4096, 'x');
    // The rows from here on start from a good file, so the decoder gets past the first check and
    // meets the damage further in.
    QTest::newRow("cut after the header") << real.left(40);
    QTest::newRow("cut half-way") << real.left(real.size() / 2);
    QByteArray flipped = real;
    // Every seventh byte from offset 40 on is changed. The first 40 bytes stay whole, so the file
    // is still recognised as what it claims to be.
    for (int i = 40; i < flipped.size(); i += 7)
        flipped[i] = char(flipped.at(i) ^ 0x5a);
    QTest::newRow("bytes flipped after the header") << flipped;
    QByteArray huge = real;
    // The picture's width in its 'ispe' box, made enormous.
    const int ispe = huge.indexOf("ispe");
    // After the four letters of the type come four bytes of version and flags, then the width,
    // hence the offset of 8. The value is 0x7fffffff, or 2,147,483,647, and is given with its
    // length.
    if (ispe > 0)
        huge.replace(ispe + 8, 4, QByteArray("\x7f\xff\xff\xff", 4));
    QTest::newRow("claims a width of two thousand million") << huge;
}

// Whatever a HEIC file holds, the conversion fails with a reason or makes a
// JPEG; it never crashes or hangs the export.
void tst_ReadableExport::hostileHeic()
{
    QFETCH(QByteArray, bytes);
    if (!Heic::available())
        QSKIP("this build has no HEIC decoder");
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("in.heic"));
    const QString target = dir.filePath(QStringLiteral("out.jpg"));
    QVERIFY(fixture::writeFile(source, bytes));
    QString error;
    const bool made = Heic::toJpeg(source, target, 1600, &error);
    // The target exists exactly when the conversion reports success, so a failed one leaves no
    // partial file.
    QCOMPARE(QFileInfo::exists(target), made);
    if (!made)
        QVERIFY(!error.isEmpty());
    else
        QVERIFY(fixture::readAll(target).startsWith("\xff\xd8"));
}

void tst_ReadableExport::dateRange_data()
{
    // The fixture's messages are 60 s apart from 600000000 s after 2001:
    // 1, 2, 3 in chat 1, 4 in chat 2, 5 in no chat.
    const QDateTime base = QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).addSecs(600000000);
    QTest::addColumn<QDateTime>("since");
    QTest::addColumn<QDateTime>("until");
    QTest::addColumn<QList<qint64>>("messages");
    QTest::newRow("no range") << QDateTime() << QDateTime() << QList<qint64> {1, 2, 3, 4, 5};
    // Message 3 is exactly 120 seconds after the first and has to be kept. Below, message 2 at 60
    // seconds does the same for the end of the range.
    QTest::newRow("since, its end included")
        << base.addSecs(120) << QDateTime() << QList<qint64> {3, 4, 5};
    QTest::newRow("until, its end included")
        << QDateTime() << base.addSecs(60) << QList<qint64> {1, 2};
    // From 30 to 200 seconds are messages 2, 3 and 4, at 60, 120 and 180 seconds. Message 5 is at
    // 240.
    QTest::newRow("both") << base.addSecs(30) << base.addSecs(200) << QList<qint64> {2, 3, 4};
    // An empty range is no error: the run succeeds with zero messages and writes valid, empty
    // tables.
    QTest::newRow("a range no message is in")
        << base.addDays(1) << base.addDays(2) << QList<qint64> {};
}

// The counter, the JSON, the CSV and the set of pages must all agree on which messages are in the
// range.
void tst_ReadableExport::dateRange()
{
    QFETCH(QDateTime, since);
    QFETCH(QDateTime, until);
    QFETCH(QList<qint64>, messages);
    ReadableExport exporter;
    exporter.setDateRange(since, until);
    QVERIFY2(exporter.run(m_tree, m_out), qPrintable(exporter.errorString()));
    QCOMPARE(exporter.messages(), messages.size());

    const QJsonObject json =
        QJsonDocument::fromJson(fixture::readAll(m_out + QLatin1String("/messages/messages.json")))
            .object();
    QList<qint64> inJson;
    QSet<qint64> chats;
    for (const QJsonValue &chat : json.value(QStringLiteral("chats")).toArray()) {
        chats.insert(chat.toObject().value(QStringLiteral("id")).toInt());
        for (const QJsonValue &m : chat.toObject().value(QStringLiteral("messages")).toArray())
            inJson.append(m.toObject().value(QStringLiteral("id")).toInt());
    }
    for (const QJsonValue &m : json.value(QStringLiteral("messagesWithoutChat")).toArray())
        inJson.append(m.toObject().value(QStringLiteral("id")).toInt());
    // The JSON groups messages by chat and lists those without one separately. Sorting makes the
    // comparison independent of that grouping.
    std::sort(inJson.begin(), inJson.end());
    QCOMPARE(inJson, messages);

    const QVector<QStringList> rows = parseCsv(QString::fromUtf8(
        fixture::readAll(m_out + QLatin1String("/messages/messages.csv")).mid(3)));
    QList<qint64> inCsv;
    for (int r = 1; r < rows.size(); ++r)
        inCsv.append(rows.at(r).at(2).toLongLong());
    std::sort(inCsv.begin(), inCsv.end());
    QCOMPARE(inCsv, messages);

    // A conversation with no message in the range has no page.
    const bool chat1 = messages.contains(1) || messages.contains(2) || messages.contains(3);
    // A chat left without messages disappears from the JSON as well as from the pages.
    QCOMPARE(chats.contains(1), chat1);
    QCOMPARE(QFileInfo::exists(m_out + QLatin1String("/messages/chat-1.html")), chat1);
    QCOMPARE(QFileInfo::exists(m_out + QLatin1String("/messages/no-chat.html")),
             messages.contains(5));
}

// Reads the message table back. Its header is compared as a whole because other tests address the
// columns by number; a new column in the middle would shift those numbers.
void tst_ReadableExport::messagesCsvReadsBack()
{
    ReadableExport exporter;
    QVERIFY2(exporter.run(m_tree, m_out), qPrintable(exporter.errorString()));
    const QByteArray bytes = fixture::readAll(m_out + QLatin1String("/messages/messages.csv"));
    QVERIFY(bytes.startsWith("\xef\xbb\xbf"));
    const QVector<QStringList> rows = parseCsv(QString::fromUtf8(bytes.mid(3)));
    QCOMPARE(rows.size(), 6);
    QCOMPARE(rows.at(0),
             (QStringList {
                 QStringLiteral("Conversation"), QStringLiteral("Conversation ID"),
                 QStringLiteral("Message ID"), QStringLiteral("Date (UTC)"), QStringLiteral("From"),
                 QStringLiteral("Name"), QStringLiteral("Service"), QStringLiteral("Subject"),
                 QStringLiteral("Text"), QStringLiteral("Attachments"), QStringLiteral("Kind"),
                 QStringLiteral("About Message ID"), QStringLiteral("Reactions")}));
    QHash<QString, QStringList> byId;
    for (int r = 1; r < rows.size(); ++r) {
        QCOMPARE(rows.at(r).size(), 13);
        QCOMPARE(rows.at(r).at(10), QStringLiteral("message"));
        byId.insert(rows.at(r).at(2), rows.at(r));
    }
    QCOMPARE(byId.value(QStringLiteral("1")).at(8), QString::fromUtf8(exportfixture::ScriptText));
    // The handle stays in this column even when a contact matches it. The contact's name goes into
    // the column after it, so neither is lost.
    QCOMPARE(byId.value(QStringLiteral("1")).at(4), QStringLiteral("+15550001"));
    QCOMPARE(byId.value(QStringLiteral("1")).at(5), QString::fromUtf8(exportfixture::LongName));
    // The same moment as in the JSON, but to the second and without milliseconds.
    QCOMPARE(byId.value(QStringLiteral("1")).at(3), QStringLiteral("2020-01-06T10:40:00Z"));
    // The attachment marks are dropped, the names listed one per line.
    QCOMPARE(byId.value(QStringLiteral("2")).at(8), QStringLiteral("Look\nat this"));
    QCOMPARE(byId.value(QStringLiteral("2")).at(4), QStringLiteral("Me"));
    // The names are those from the device. con.png is listed under its own name although the tree
    // stores it under another one.
    QCOMPARE(byId.value(QStringLiteral("2")).at(9),
             QString::fromUtf8(exportfixture::PhotoName) + QLatin1String("\ncon.png"));
    QCOMPARE(byId.value(QStringLiteral("4")).at(0), QString::fromUtf8(exportfixture::GroupName));
    // A message without a chat has an empty conversation ID.
    QCOMPARE(byId.value(QStringLiteral("5")).at(1), QString());
}

void tst_ReadableExport::indexNamesDeviceAndDates()
{
    ReadableExport exporter;
    exporter.setDeviceName(QStringLiteral("Ada's <phone>"));
    QVERIFY2(exporter.run(m_tree, m_out), qPrintable(exporter.errorString()));
    QCOMPARE(exporter.firstMessageDate(),
             QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC).addSecs(600000000));
    // Message 5 is four steps of 60 seconds after the first. It belongs to no chat, so the dates
    // cover such messages too.
    QCOMPARE(exporter.lastMessageDate(), exporter.firstMessageDate().addSecs(240));
    const QString index = QString::fromUtf8(fixture::readAll(m_out + QLatin1String("/index.html")));
    QVERIFY2(index.contains(QLatin1String("Device: Ada&#x27;s &lt;phone&gt;"))
                 || index.contains(QLatin1String("Device: Ada's &lt;phone&gt;")),
             qPrintable(index));
    QVERIFY(index.contains(QLatin1String("Exported ")));
    // The index gives the dates in local time, while the CSV and the JSON give them in UTC, so the
    // expected text is built with the same conversion.
    QVERIFY(index.contains(QStringLiteral("Messages from %1 to %2")
                               .arg(exporter.firstMessageDate().toLocalTime().toString(
                                        QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                                    exporter.lastMessageDate().toLocalTime().toString(
                                        QStringLiteral("yyyy-MM-dd HH:mm:ss")))));
    QVERIFY(index.contains(QLatin1String("href=\"contacts/index.html\"")));
    QVERIFY(index.contains(QLatin1String("href=\"search.html\"")));
    const QString contacts =
        QString::fromUtf8(fixture::readAll(m_out + QLatin1String("/contacts/index.html")));
    QVERIFY(contacts.contains(QLatin1String("0770,0 900;123")));
    // Contact pictures are embedded in the page as data, so this page needs no picture files
    // beside it.
    QVERIFY(contacts.contains(QLatin1String("src=\"data:image/png;base64,")));
    QVERIFY(!contacts.contains(QLatin1String("<b>")));
}

// Runs with a QCoreApplication and no GUI, so the tests need no display. The moc file is included
// below because the class with Q_OBJECT is declared in this source file and not in a header.
QTEST_GUILESS_MAIN(tst_ReadableExport)
#include "tst_readable_export.moc"
