// The notes reader against fixture stores (modern and legacy, together and
// alone), generated devices and the shared real notes container.

#include "note_fixture.h"
#include "sql_fixture.h"
#include "test_files.h"
#include "tools/sample_device/sample_device.h"

#include "readers/notes_reader.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace userdb;

namespace {

// The rows are tied together by keys the tests rely on. Folder 1 holds notes 2, 3 and 5: one
// plain, one with the password flag, one marked for deletion. Attachment 6 points at media row 7,
// while attachment 8 has neither media nor title. Entity numbers such as 11 for ICNote are looked
// up in Z_PRIMARYKEY, so the two tables must change together. ZNOTEDATA stays NULL in the notes;
// their bodies are linked from the other side, through ZICNOTEDATA.ZNOTE.
const char ModernSchema[] = R"(
CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER, Z_MAX INTEGER);
INSERT INTO Z_PRIMARYKEY VALUES (4, 'ICAttachment', 2, 0), (8, 'ICMedia', 2, 0),
  (11, 'ICNote', 2, 0), (14, 'ICFolder', 12, 0);
CREATE TABLE ZICCLOUDSYNCINGOBJECT (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
  ZISPASSWORDPROTECTED INTEGER, ZMARKEDFORDELETION INTEGER, ZNOTE INTEGER, ZMEDIA INTEGER,
  ZFOLDER INTEGER, ZNOTEDATA INTEGER, ZCREATIONDATE TIMESTAMP, ZCREATIONDATE1 TIMESTAMP,
  ZCREATIONDATE3 TIMESTAMP, ZMODIFICATIONDATE1 TIMESTAMP, ZIDENTIFIER VARCHAR,
  ZTITLE VARCHAR, ZTITLE1 VARCHAR, ZTITLE2 VARCHAR, ZTYPEUTI VARCHAR, ZFILENAME VARCHAR,
  ZCRYPTOTAG BLOB);
CREATE TABLE ZICNOTEDATA (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
  ZNOTE INTEGER, ZDATA BLOB);
INSERT INTO ZICCLOUDSYNCINGOBJECT (Z_PK, Z_ENT, ZTITLE2) VALUES (1, 14, 'Travel');
INSERT INTO ZICCLOUDSYNCINGOBJECT (Z_PK, Z_ENT, ZTITLE1, ZFOLDER, ZCREATIONDATE1,
  ZCREATIONDATE3, ZMODIFICATIONDATE1, ZISPASSWORDPROTECTED, ZMARKEDFORDELETION) VALUES
  (2, 11, 'Packing <list>', 1, 1.0, 521418290.5, 521418350.25, 0, 0),
  (3, 11, 'Secret', 1, NULL, 521418290, 521418290, 1, 0),
  (5, 11, 'Old idea', 1, NULL, 521418290, 521418290, 0, 1);
INSERT INTO ZICCLOUDSYNCINGOBJECT (Z_PK, Z_ENT, ZNOTE, ZMEDIA, ZTYPEUTI, ZIDENTIFIER, ZTITLE)
  VALUES (6, 4, 2, 7, 'public.jpeg', 'AAAA-1', 'Map'),
         (8, 4, 2, NULL, 'com.apple.notes.table', 'BBBB-2', NULL);
INSERT INTO ZICCLOUDSYNCINGOBJECT (Z_PK, Z_ENT, ZFILENAME, ZIDENTIFIER)
  VALUES (7, 8, 'IMG_0042.JPG', 'CCCC-3');
)";

// One note in the older layout, with its body as HTML in a table of its own. The body mixes
// entities, an empty line made of a br inside a div, and a script element, each of which shows up
// in the text that stores() expects.
const char LegacySchema[] = R"(
CREATE TABLE ZNOTE (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
  ZDELETEDFLAG INTEGER, ZBODY INTEGER, ZSTORE INTEGER, ZCREATIONDATE TIMESTAMP,
  ZMODIFICATIONDATE TIMESTAMP, ZTITLE VARCHAR, ZSUMMARY VARCHAR);
CREATE TABLE ZNOTEBODY (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
  ZOWNER INTEGER, ZCONTENT VARCHAR);
CREATE TABLE ZSTORE (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZACCOUNT INTEGER,
  ZNAME VARCHAR);
INSERT INTO ZSTORE VALUES (1, 7, 1, 1, 'Notes');
INSERT INTO ZNOTE VALUES (1, 3, 1, 0, 1, 1, 300000000.0, 300000060.0, 'Recipes', 'Flour');
INSERT INTO ZNOTEBODY VALUES (1, 4, 1, 1,
  '<div>Recipes</div><div>2 cups flour &amp; 1 tsp salt</div><div><br></div><div>Bake &lt;20 min&gt;</div><script>x</script>');
)";

// Creates the tables first and then binds the bodies as parameters, because they are binary and
// cannot stand in the SQL text. A QVERIFY that fails in here marks the test as failed but returns
// only from this helper, so the caller still runs on.
void writeModern(const QString &path)
{
    sqlfixture::Db db(path);
    QVERIFY2(db.exec(QString::fromLatin1(ModernSchema)), qPrintable(db.error()));
    const QString body =
        QStringLiteral("INSERT INTO ZICNOTEDATA (Z_PK, ZNOTE, ZDATA) VALUES (?, ?, ?)");
    QVERIFY(db.run(body,
                   {1, 2,
                    notefixture::noteBody(QStringLiteral(
                        "Packing <list>\nSocks \u00e9t\u00e9 \U0001F9E6\n\uFFFC"))}));
    // Note 3 is the locked one, so its body is deliberately not built by noteBody(). The explicit
    // length of 20 is 2 control bytes, 17 characters of text and the final 0xff; keep it in step
    // when editing the literal.
    QVERIFY(db.run(body, {2, 3, QByteArray("\x01\x02 encrypted bytes \xff", 20)}));
    // The note marked for deletion keeps a normal body, since the reader is expected to return it
    // with a flag and not to drop it.
    QVERIFY(db.run(body, {3, 5, notefixture::noteBody(QStringLiteral("Old idea"))}));
}

void writeLegacy(const QString &path)
{
    sqlfixture::Db db(path);
    QVERIFY2(db.exec(QString::fromLatin1(LegacySchema)), qPrintable(db.error()));
}

} // namespace

class tst_NotesReader : public QObject
{
    Q_OBJECT

private slots:
    void stores_data();
    void stores();
    void generatedDevices_data();
    void generatedDevices();
    void realContainer();
    void failures();
    void characterReferences_data();
    void characterReferences();
};

// The row with neither store is left out here because read() must fail then, which failures()
// checks.
void tst_NotesReader::stores_data()
{
    QTest::addColumn<bool>("modern");
    QTest::addColumn<bool>("legacy");
    QTest::newRow("modern only") << true << false;
    QTest::newRow("legacy only") << false << true;
    QTest::newRow("both, as upgraded devices keep them") << true << true;
}

// Builds the chosen stores in a Notes folder, reads them and compares every field the fixtures set
// on purpose. The stores lie one level below the path given to read(), whereas failures() puts
// them directly in it, so both layouts are covered.
void tst_NotesReader::stores()
{
    QFETCH(bool, modern);
    QFETCH(bool, legacy);
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("Notes"))));
    if (modern)
        writeModern(dir.filePath(QStringLiteral("Notes/NoteStore.sqlite")));
    if (legacy)
        writeLegacy(dir.filePath(QStringLiteral("Notes/notes.sqlite")));
    // Must be taken after the stores are written and before read(): the comparison below then
    // fails if reading changes the tree.
    const auto before = fixture::treeOf(dir.path());

    NotesReader reader;
    QVERIFY2(reader.read(dir.path()), qPrintable(reader.errorString()));
    QVERIFY(reader.errorString().isEmpty());
    QCOMPARE(fixture::treeOf(dir.path()), before);
    // Locked and deleted notes count as well, while the folder, media and attachment rows do not.
    // With both stores that makes 3 + 1 = 4 notes from 2 databases.
    QCOMPARE(reader.notes().size(), (modern ? 3 : 0) + (legacy ? 1 : 0));
    QCOMPARE(reader.databasePaths().size(), (modern ? 1 : 0) + (legacy ? 1 : 0));

    if (modern) {
        // Modern notes come first and in key order, so indexes 0, 1 and 2 are rows 2, 3 and 5
        // whether or not a legacy store is present.
        const Note &packing = reader.notes().at(0);
        QCOMPARE(packing.store, Note::ModernStore);
        QCOMPARE(packing.title, QStringLiteral("Packing <list>"));
        QCOMPARE(packing.folder, QStringLiteral("Travel"));
        QCOMPARE(packing.text,
                 QStringLiteral("Packing <list>\nSocks \u00e9t\u00e9 \U0001F9E6\n\uFFFC"));
        // The newest creation-date column wins over older ones.
        QCOMPARE(packing.created, QDateTime(QDate(2017, 7, 10), QTime(22, 24, 50, 500), Qt::UTC));
        // Stored times are seconds since the start of 2001 in UTC, with fractions kept to the
        // millisecond. 521418350.25 lies 59.75 seconds after the creation time of 521418290.5,
        // which gives 22:25:50.250.
        QCOMPARE(packing.modified, QDateTime(QDate(2017, 7, 10), QTime(22, 25, 50, 250), Qt::UTC));
        QCOMPARE(packing.attachments.size(), 2);
        // The name comes from the media row's ZFILENAME and wins over the attachment's own title,
        // 'Map'.
        QCOMPARE(packing.attachments.at(0).name, QStringLiteral("IMG_0042.JPG"));
        QCOMPARE(packing.attachments.at(0).typeUti, QStringLiteral("public.jpeg"));
        // With no media row and no title to draw on, the type identifier serves as the name.
        QCOMPARE(packing.attachments.at(1).name, QStringLiteral("com.apple.notes.table"));
        const Note &secret = reader.notes().at(1);
        QVERIFY(secret.locked);
        QVERIFY(secret.text.isEmpty());
        QVERIFY(reader.notes().at(2).deleted);
    }
    if (legacy) {
        // Legacy notes follow the modern ones, so the single legacy note is the last in either
        // case.
        const Note &recipes = reader.notes().last();
        QCOMPARE(recipes.store, Note::LegacyStore);
        QCOMPARE(recipes.title, QStringLiteral("Recipes"));
        // The legacy layout has no folders; the name of the ZSTORE row takes that place.
        QCOMPARE(recipes.folder, QStringLiteral("Notes"));
        // Each div becomes a line, the div holding only a br becomes one empty line, and entities
        // are decoded after the tags are gone, so "&lt;20 min&gt;" survives as text. The script
        // tags vanish but their content "x" stays, while html keeps the markup as stored.
        QCOMPARE(recipes.text,
                 QStringLiteral("Recipes\n2 cups flour & 1 tsp salt\n\nBake <20 min>\nx"));
        QVERIFY(recipes.html.contains(QLatin1String("<script>")));
        QCOMPARE(recipes.created, QDateTime(QDate(2010, 7, 5), QTime(5, 20), Qt::UTC));
    }
}

void tst_NotesReader::generatedDevices_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("modern");
    QTest::newRow("iOS 8: the legacy store only") << QStringLiteral("8.4.1") << false;
    QTest::newRow("iOS 17: both stores") << QStringLiteral("17.5.1") << true;
}

// Compares the reader's counts with plain SQL counts over the same files. The stores are copied
// twice: one set under tree/Notes for the reader, one in merged for the SQL queries, which may
// alter the files they open.
void tst_NotesReader::generatedDevices()
{
    QFETCH(QString, version);
    QFETCH(bool, modern);
    QTemporaryDir dir;
    const QString library =
        sqlfixture::generatedLibrary(dir.filePath(QStringLiteral("image")), version, 0, 0, 0, 12);
    // The output tree keeps both stores, with their -wal, in its Notes folder.
    const QString root = QFileInfo(library).path();
    const QString notes = dir.filePath(QStringLiteral("tree/Notes"));
    QTemporaryDir merged;
    QVERIFY(QDir().mkpath(notes));
    for (const QString &from : {root + QLatin1String("/Library/Notes/notes.sqlite"),
                                root
                                    + QLatin1String("/Containers/Shared/AppGroup/"
                                                    "group.com.apple.notes/NoteStore.sqlite")}) {
        // The log must keep its database's name plus "-wal" and lie beside it, or SQLite does not
        // find it and the rows still held in it are missing.
        for (const QString &suffix : {QString(), QStringLiteral("-wal")}) {
            if (!QFileInfo(from + suffix).isFile())
                continue;
            const QString name = QFileInfo(from).fileName() + suffix;
            QVERIFY(QFile::copy(from + suffix, notes + QLatin1Char('/') + name));
            QVERIFY(QFile::copy(from + suffix, merged.filePath(name)));
            // QFile::copy() carries the permissions over, so a read-only source would give a copy
            // that cannot be opened for writing.
            QFile::setPermissions(merged.filePath(name), QFile::ReadOwner | QFile::WriteOwner);
        }
    }
    // Checks the generated device itself: missing files are skipped above, so a missing store
    // would otherwise pass unnoticed.
    QCOMPARE(QFileInfo(notes + QLatin1String("/NoteStore.sqlite")).isFile(), modern);

    NotesReader reader;
    QVERIFY2(reader.read(dir.filePath(QStringLiteral("tree"))), qPrintable(reader.errorString()));
    QVERIFY(reader.errorString().isEmpty());
    qint64 legacyNotes = 0, modernNotes = 0;
    for (const Note &n : reader.notes()) {
        (n.store == Note::LegacyStore ? legacyNotes : modernNotes) += 1;
        // A note's text begins with its title. Locked notes are left out because their text is
        // empty.
        if (!n.locked)
            QVERIFY2(n.text.startsWith(n.title), qPrintable(n.title));
    }
    sqlfixture::Db legacy(merged.filePath(QStringLiteral("notes.sqlite")));
    QCOMPARE(legacyNotes, legacy.count(QStringLiteral("SELECT count(*) FROM ZNOTE")));
    if (modern) {
        // Opened read-write, plain SQLite takes the -wal in.
        sqlfixture::Db store(merged.filePath(QStringLiteral("NoteStore.sqlite")));
        // The entity number is looked up by name, as it need not be the 11 used in the small
        // fixture.
        QCOMPARE(modernNotes,
                 store.count(
                     QStringLiteral("SELECT count(*) FROM ZICCLOUDSYNCINGOBJECT WHERE Z_ENT ="
                                    " (SELECT Z_ENT FROM Z_PRIMARYKEY WHERE Z_NAME = 'ICNote')")));
        // Without this, an empty store would satisfy the comparison with 0 on both sides.
        QVERIFY(modernNotes > 0);
    } else {
        QCOMPARE(modernNotes, 0);
    }
}

void tst_NotesReader::realContainer()
{
    const QString container = fixture::realSample(QStringLiteral("notes-container"));
    if (!QFileInfo(container + QLatin1String("/NoteStore.sqlite")).isFile())
        QSKIP("the shared real samples are not beside the project");
    QTemporaryDir dir;
    QTemporaryDir merged;
    for (const char *name : {"NoteStore.sqlite", "NoteStore.sqlite-wal"}) {
        QVERIFY(QFile::copy(container + QLatin1Char('/') + QLatin1String(name),
                            dir.filePath(QLatin1String(name))));
        QVERIFY(QFile::copy(container + QLatin1Char('/') + QLatin1String(name),
                            merged.filePath(QLatin1String(name))));
        QFile::setPermissions(merged.filePath(QLatin1String(name)),
                              QFile::ReadOwner | QFile::WriteOwner);
    }
    const auto before = fixture::treeOf(dir.path());
    NotesReader reader;
    QVERIFY2(reader.read(dir.path()), qPrintable(reader.errorString()));
    QCOMPARE(fixture::treeOf(dir.path()), before);

    sqlfixture::Db db(merged.filePath(QStringLiteral("NoteStore.sqlite")));
    const QString entity = QStringLiteral("(SELECT Z_ENT FROM Z_PRIMARYKEY WHERE Z_NAME = '%1')");
    QCOMPARE(qint64(reader.notes().size()),
             db.count(QStringLiteral("SELECT count(*) FROM ZICCLOUDSYNCINGOBJECT WHERE Z_ENT = ")
                      + entity.arg(QLatin1String("ICNote"))));
    qint64 attachments = 0, withText = 0;
    for (const Note &n : reader.notes()) {
        attachments += n.attachments.size();
        if (!n.text.isEmpty()) {
            ++withText;
            // The first line of a note is its title, which may be shortened.
            QString title = n.title.trimmed();
            if (title.endsWith(QChar(0x2026)))
                title.chop(1);
            QVERIFY(n.text.section(QLatin1Char('\n'), 0, 0).trimmed().startsWith(title));
        }
    }
    QCOMPARE(withText,
             db.count(QStringLiteral("SELECT count(*) FROM ZICNOTEDATA WHERE ZDATA IS NOT NULL")));
    QCOMPARE(attachments,
             db.count(QStringLiteral(
                          "SELECT count(*) FROM ZICCLOUDSYNCINGOBJECT WHERE Z_ENT = %1"
                          " AND ZNOTE IN (SELECT Z_PK FROM ZICCLOUDSYNCINGOBJECT WHERE Z_ENT = %2)")
                          .arg(entity.arg(QLatin1String("ICAttachment")),
                               entity.arg(QLatin1String("ICNote")))));
}

// Uses one reader for three reads in a row, so each read() must replace the results and the error
// of the one before.
void tst_NotesReader::failures()
{
    QTemporaryDir dir;
    NotesReader reader;
    QVERIFY(!reader.read(dir.path()));
    QVERIFY(!reader.errorString().isEmpty());
    // A broken modern store does not hide the legacy one; the error says why.
    QFile junk(dir.filePath(QStringLiteral("NoteStore.sqlite")));
    // 4096 bytes of 0x11 lack the header that every SQLite file starts with, so the file exists
    // but is no database.
    QVERIFY(junk.open(QIODevice::WriteOnly));
    junk.write(QByteArray(4096, '\x11'));
    junk.close();
    QVERIFY(!reader.read(dir.path()));
    writeLegacy(dir.filePath(QStringLiteral("notes.sqlite")));
    // One readable store is enough for success. The error string is still set in that case, so
    // callers cannot take a non-empty error as failure.
    QVERIFY(reader.read(dir.path()));
    QCOMPARE(reader.notes().size(), 1);
    QVERIFY(reader.errorString().contains(QLatin1String("NoteStore.sqlite")));
}

void tst_NotesReader::characterReferences_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("text");
    QTest::newRow("named accent") << "caf&eacute;" << QStringLiteral("caf\u00e9");
    QTest::newRow("names are case-sensitive")
        << "&Eacute;t&eacute; &AElig;&aelig;" << QStringLiteral("\u00c9t\u00e9 \u00c6\u00e6");
    QTest::newRow("the last Latin-1 name") << "&yuml;&thorn;" << QStringLiteral("\u00ff\u00fe");
    QTest::newRow("punctuation and symbols")
        << "&laquo;&nbsp;oui&nbsp;&raquo; &ndash; 5&euro; &hellip;&trade;"
        << QStringLiteral("\u00ab\u00a0oui\u00a0\u00bb \u2013 5\u20ac \u2026\u2122");
    QTest::newRow("Greek around the gap") << "&Rho;&Sigma;&Omega;&alpha;&sigmaf;&omega;"
                                          << QStringLiteral("\u03a1\u03a3\u03a9\u03b1\u03c2\u03c9");
    QTest::newRow("decimal and hexadecimal")
        << "&#233;&#xE9;&#X1F600;" << QStringLiteral("\u00e9\u00e9\U0001F600");
    QTest::newRow("markup characters once, in any case")
        << "&amp;lt; &LT;b&GT; &quot;" << QStringLiteral("&lt; <b> \"");
    QTest::newRow("unknown, unterminated and invalid stay as written")
        << "&bogus; &eacute &#0; &#xD800; &#99999999;"
        << QStringLiteral("&bogus; &eacute &#0; &#xD800; &#99999999;");
}

void tst_NotesReader::characterReferences()
{
    QFETCH(QString, html);
    QFETCH(QString, text);
    QCOMPARE(noteHtmlToText(html), text);
    QCOMPARE(noteHtmlToText(QStringLiteral("<div>") + html + QStringLiteral("</div>")), text);
}

QTEST_GUILESS_MAIN(tst_NotesReader)
#include "tst_notes_reader.moc"
