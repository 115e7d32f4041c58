/*
 * Reads the notes of up to two SQLite stores into one list of notes with plain text. read() finds
 * the folder, then runs readModern() and readLegacy() on whichever store files exist, modern
 * first; both append to the same list, and a store whose note query fails takes its own rows back
 * out. Each probes the columns its store has, builds a note query with NULL in place of missing
 * ones, and ties attachments to notes through a map from row to list position. Modern bodies are
 * decoded by noteBodyText(), legacy ones are HTML that noteHtmlToText() flattens.
 */
#include "readers/notes_reader.h"

#include "platform/categories_p.h"

#include "platform/sql_snapshot_p.h"
#include "readers/apple_time_p.h"
#include "readers/note_body_p.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>

namespace userdb {

namespace {

// Notes, folders, attachments and their media are all rows of this one table, so readModern()
// joins it to itself under the aliases n, f, a and m.
const char ObjectTable[] = "ZICCLOUDSYNCINGOBJECT";

// Keeps the result columns of a query at fixed positions whatever the store lacks: "ZTITLE1" with
// alias "n" becomes "n.ZTITLE1", an empty name becomes the literal NULL. Without an alias the
// column stands bare.
QString orNull(const QString &column, const char *alias = nullptr)
{
    if (column.isEmpty())
        return QStringLiteral("NULL");
    return alias ? QStringLiteral("%1.%2").arg(QLatin1String(alias), column) : column;
}

// Returns the entity number the store gives name; -1 when it has none.
int entity(const SqliteSnapshot &db, const char *name)
{
    // A store without this table is not an error; -1 makes readModern() pick its notes another way
    // and leave out the attachments.
    if (!db.hasTable(QStringLiteral("Z_PRIMARYKEY")))
        return -1;
    // The name goes into the SQL text as it is, so it has to be a plain literal such as "ICNote".
    SqliteQuery query(db,
                      QStringLiteral("SELECT Z_ENT FROM Z_PRIMARYKEY WHERE Z_NAME = '%1'")
                          .arg(QLatin1String(name)));
    return query.next() ? int(query.integer(0)) : -1;
}

// Compares exactly, so the tag has to be in lower case already, as noteHtmlToText() makes it.
bool isBlockTag(const QString &tag)
{
    static const QSet<QString> blocks = {
        QStringLiteral("br"), QStringLiteral("div"), QStringLiteral("p"),    QStringLiteral("li"),
        QStringLiteral("tr"), QStringLiteral("h1"),  QStringLiteral("h2"),   QStringLiteral("h3"),
        QStringLiteral("ul"), QStringLiteral("ol"),  QStringLiteral("table")};
    return blocks.contains(tag);
}

// The named character references of HTML 4, which the legacy notes store
// writes (HTML 5 adds many more, none of which the device was seen to use).
QHash<QString, uint> namedEntities()
{
    // U+00A0 to U+00FF have a name each, in code point order.
    static const char *const latin1[] = {
        "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",   "uml",
        "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",   "deg",    "plusmn",
        "sup2",   "sup3",   "acute",  "micro",  "para",   "middot", "cedil",  "sup1",   "ordm",
        "raquo",  "frac14", "frac12", "frac34", "iquest", "Agrave", "Aacute", "Acirc",  "Atilde",
        "Auml",   "Aring",  "AElig",  "Ccedil", "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave",
        "Iacute", "Icirc",  "Iuml",   "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde",
        "Ouml",   "times",  "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",
        "szlig",  "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
        "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",   "eth",
        "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide", "oslash", "ugrave",
        "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml"};
    // Greek letters, capitals then small ones, in code point order; the
    // capitals skip U+03A2, which has no letter.
    static const char *const greek[] = {
        "Alpha", "Beta",   "Gamma",  "Delta", "Epsilon", "Zeta",  "Eta",     "Theta",
        "Iota",  "Kappa",  "Lambda", "Mu",    "Nu",      "Xi",    "Omicron", "Pi",
        "Rho",   nullptr,  "Sigma",  "Tau",   "Upsilon", "Phi",   "Chi",     "Psi",
        "Omega", nullptr,  nullptr,  nullptr, nullptr,   nullptr, nullptr,   nullptr,
        "alpha", "beta",   "gamma",  "delta", "epsilon", "zeta",  "eta",     "theta",
        "iota",  "kappa",  "lambda", "mu",    "nu",      "xi",    "omicron", "pi",
        "rho",   "sigmaf", "sigma",  "tau",   "upsilon", "phi",   "chi",     "psi",
        "omega"};
    // Names whose code points form no run, so each carries its own in decimal.
    static const struct
    {
        const char *name;
        uint code;
    } others[] = {
        {"quot", 34},     {"amp", 38},      {"apos", 39},      {"lt", 60},        {"gt", 62},
        {"OElig", 338},   {"oelig", 339},   {"Scaron", 352},   {"scaron", 353},   {"Yuml", 376},
        {"fnof", 402},    {"circ", 710},    {"tilde", 732},    {"thetasym", 977}, {"upsih", 978},
        {"piv", 982},     {"ensp", 8194},   {"emsp", 8195},    {"thinsp", 8201},  {"zwnj", 8204},
        {"zwj", 8205},    {"lrm", 8206},    {"rlm", 8207},     {"ndash", 8211},   {"mdash", 8212},
        {"lsquo", 8216},  {"rsquo", 8217},  {"sbquo", 8218},   {"ldquo", 8220},   {"rdquo", 8221},
        {"bdquo", 8222},  {"dagger", 8224}, {"Dagger", 8225},  {"bull", 8226},    {"hellip", 8230},
        {"permil", 8240}, {"prime", 8242},  {"Prime", 8243},   {"lsaquo", 8249},  {"rsaquo", 8250},
        {"oline", 8254},  {"frasl", 8260},  {"euro", 8364},    {"image", 8465},   {"weierp", 8472},
        {"real", 8476},   {"trade", 8482},  {"alefsym", 8501}, {"larr", 8592},    {"uarr", 8593},
        {"rarr", 8594},   {"darr", 8595},   {"harr", 8596},    {"crarr", 8629},   {"lArr", 8656},
        {"uArr", 8657},   {"rArr", 8658},   {"dArr", 8659},    {"hArr", 8660},    {"forall", 8704},
        {"part", 8706},   {"exist", 8707},  {"empty", 8709},   {"nabla", 8711},   {"isin", 8712},
        {"notin", 8713},  {"ni", 8715},     {"prod", 8719},    {"sum", 8721},     {"minus", 8722},
        {"lowast", 8727}, {"radic", 8730},  {"prop", 8733},    {"infin", 8734},   {"ang", 8736},
        {"and", 8743},    {"or", 8744},     {"cap", 8745},     {"cup", 8746},     {"int", 8747},
        {"there4", 8756}, {"sim", 8764},    {"cong", 8773},    {"asymp", 8776},   {"ne", 8800},
        {"equiv", 8801},  {"le", 8804},     {"ge", 8805},      {"sub", 8834},     {"sup", 8835},
        {"nsub", 8836},   {"sube", 8838},   {"supe", 8839},    {"oplus", 8853},   {"otimes", 8855},
        {"perp", 8869},   {"sdot", 8901},   {"lceil", 8968},   {"rceil", 8969},   {"lfloor", 8970},
        {"rfloor", 8971}, {"lang", 9001},   {"rang", 9002},    {"loz", 9674},     {"spades", 9824},
        {"clubs", 9827},  {"hearts", 9829}, {"diams", 9830},
    };
    QHash<QString, uint> table;
    // The position gives the code point: "eacute" is entry 73, and 0xA0 + 73 is 0xE9. Adding or
    // removing an entry would shift the ones after it.
    for (uint i = 0; i < sizeof latin1 / sizeof *latin1; ++i)
        table.insert(QLatin1String(latin1[i]), 0xa0 + i);
    for (uint i = 0; i < sizeof greek / sizeof *greek; ++i) {
        // The null entries only hold a place, so that later letters keep their offset: "alpha" is
        // entry 32, giving 0x391 + 32 = 0x3B1.
        if (greek[i])
            table.insert(QLatin1String(greek[i]), 0x391 + i);
    }
    for (const auto &e : others)
        table.insert(QLatin1String(e.name), e.code);
    return table;
}

// Returns the text a character reference between '&' and ';' stands for;
// empty when it is none. Names are case-sensitive ("Eacute" is not
// "eacute"); the markup characters are also known in capitals.
QString decodeEntity(const QString &entity)
{
    // Built once, on the first call, and shared by the later ones.
    static const QHash<QString, uint> named = namedEntities();
    uint code = 0;
    if (entity.startsWith(QLatin1Char('#'))) {
        bool ok = false;
        // "#xE9" and "#233" both give U+00E9. The prefix is cut off first, since toUInt() is told
        // the base.
        code = entity.startsWith(QLatin1String("#x"), Qt::CaseInsensitive)
            ? entity.mid(2).toUInt(&ok, 16)
            : entity.mid(1).toUInt(&ok, 10);
        if (!ok)
            return QString();
    } else {
        // An unknown name gives 0, which no entry of the table uses, so 0 can stand for "not
        // found" below.
        code = named.value(entity);
        const QString lower = entity.toLower();
        // Tried only after the exact name failed, and for these four only: "AMP" becomes "&",
        // while "EACUTE" stays unknown instead of turning into the small letter.
        if (!code
            && QStringList {QStringLiteral("amp"), QStringLiteral("lt"), QStringLiteral("gt"),
                            QStringLiteral("quot")}
                   .contains(lower))
            code = named.value(lower);
    }
    // Zero, values past the last Unicode code point and lone surrogates are no characters; the
    // caller then leaves the reference in the text as written.
    if (code == 0 || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return QString();
    return QString::fromUcs4(&code, 1);
}

// The columns both stores' queries begin with: row, title, folder, created,
// modified.
Note noteFromRow(const SqliteQuery &query, Note::Store store)
{
    // The folder is the title of a folder row in the modern store and the name of a ZSTORE row in
    // the legacy one. Columns from 5 on differ between the stores and are read by the callers.
    Note n;
    n.store = store;
    n.id = query.integer(0);
    n.title = query.text(1);
    n.folder = query.text(2);
    n.created = appleSecondsToUtc(query.real(3));
    n.modified = appleSecondsToUtc(query.real(4));
    return n;
}

} // namespace

// Makes one pass over the HTML: tags are dropped or become line breaks, character references are
// decoded, and everything else is copied, line breaks of the source included. It does not build a
// tree, so unbalanced tags do no harm to the text around them.
QString noteHtmlToText(const QString &html)
{
    QString text;
    text.reserve(html.size());
    int i = 0;
    const int n = html.size();
    while (i < n) {
        const QChar c = html.at(i);
        if (c == QLatin1Char('<')) {
            // A tag that is never closed ends the text; what follows the "<" is dropped.
            const int close = html.indexOf(QLatin1Char('>'), i + 1);
            if (close < 0)
                break;
            QString tag = html.mid(i + 1, close - i - 1).trimmed();
            const bool end = tag.startsWith(QLatin1Char('/'));
            if (end)
                tag.remove(0, 1);
            // Cuts the name off at the first space or slash, so "br/" and "BR clear=all" both give
            // "br".
            tag = tag.section(QRegExp(QStringLiteral("[\\s/]")), 0, 0).toLower();
            // A closing block tag ends its line only if the line is still open, so "a</p></div>b"
            // gets one break, not two. A br always adds one, which keeps blank lines:
            // "<div>a</div><div><br></div><div>b</div>" gives a, an empty line, then b.
            const bool lineBreak = tag == QLatin1String("br") || (end && isBlockTag(tag));
            if (lineBreak && !text.endsWith(QLatin1Char('\n')))
                text += QLatin1Char('\n');
            else if (tag == QLatin1String("br"))
                text += QLatin1Char('\n');
            i = close + 1;
            continue;
        }
        if (c == QLatin1Char('&')) {
            const int semicolon = html.indexOf(QLatin1Char(';'), i + 1);
            // Leaves room for nine characters between the two marks, enough for the longest name
            // in the table ("thetasym") and for "#x10FFFF". A semicolon further on belongs to the
            // running text.
            if (semicolon > i && semicolon - i <= 10) {
                const QString decoded = decodeEntity(html.mid(i + 1, semicolon - i - 1));
                if (!decoded.isEmpty()) {
                    text += decoded;
                    i = semicolon + 1;
                    continue;
                }
            }
        }
        // Also reached by an "&" that begins no known reference: it is copied alone, and the scan
        // goes on with the character after it.
        text += c;
        ++i;
    }
    // The last closing tag usually leaves a break behind; blank lines at the end of the note go
    // with it.
    while (text.endsWith(QLatin1Char('\n')))
        text.chop(1);
    return text;
}

// The results of one read(), which starts with a fresh object. The two readers append to notes and
// set error only when they return false, so they can run one after the other.
class NotesReaderPrivate
{
public:
    bool readModern(const QString &path);
    bool readLegacy(const QString &path);

    QString error;
    // The store files that were tried, including one that then failed to read.
    QStringList paths;
    QVector<Note> notes;
};

// Finds the note rows, reads them with folder title and body in one query, then adds attachments
// with a second. A note that is locked or marked as deleted is listed too, with its flag set. On
// failure notes is as it was before the call.
bool NotesReaderPrivate::readModern(const QString &path)
{
    SqliteSnapshot db;
    if (!db.open(path) || !db.checkReadable()) {
        error = QStringLiteral("%1: %2").arg(path, db.errorString());
        return false;
    }
    const QSet<QString> columns = db.columns(QLatin1String(ObjectTable));
    if (columns.isEmpty()) {
        error = QStringLiteral("%1: not a notes store (no %2 table)")
                    .arg(path, QLatin1String(ObjectTable));
        return false;
    }
    const int noteEntity = entity(db, "ICNote");
    const int attachmentEntity = entity(db, "ICAttachment");
    // The table serves several kinds of row, and the title of a note and that of a folder can sit
    // in different columns. Names are given in order of preference; when none exists the result is
    // empty and orNull() turns it into NULL.
    const QString title = firstColumn(columns, {"ZTITLE1", "ZTITLE"});
    const QString folderTitle = firstColumn(columns, {"ZTITLE2", "ZTITLE"});
    const QString folder = firstColumn(columns, {"ZFOLDER"});
    const QString created =
        firstColumn(columns, {"ZCREATIONDATE3", "ZCREATIONDATE1", "ZCREATIONDATE"});
    const QString modified = firstColumn(columns, {"ZMODIFICATIONDATE1", "ZMODIFICATIONDATE"});
    const QString locked = firstColumn(columns, {"ZISPASSWORDPROTECTED"});
    const QString deleted = firstColumn(columns, {"ZMARKEDFORDELETION"});
    // Bodies lie in a table of their own. Without it the notes are still listed, but with no text.
    const bool haveData =
        db.columns(QStringLiteral("ZICNOTEDATA")).contains(QStringLiteral("zdata"));
    // Without an entity table, the notes are the rows that have a body.
    const QString which = noteEntity >= 0
        ? QStringLiteral("n.Z_ENT = %1").arg(noteEntity)
        : (haveData ? QStringLiteral("n.Z_PK IN (SELECT ZNOTE FROM ZICNOTEDATA)")
                    : QStringLiteral("0"));
    // All ten pieces go through one arg() call, so the positions %1 to %10 are filled in a single
    // pass. The folder title and the join that defines f depend on the same test, as f must not be
    // named without its join. The body is a subquery with LIMIT 1, because a join would list a
    // note twice if it had two data rows.
    SqliteQuery query(
        db,
        QStringLiteral("SELECT n.Z_PK, %1, %2, %3, %4, %5, %6, %7 FROM %8 AS n%9 WHERE %10"
                       " ORDER BY n.Z_PK")
            .arg(orNull(title, "n"),
                 folder.isEmpty() ? QStringLiteral("NULL") : orNull(folderTitle, "f"),
                 orNull(created, "n"), orNull(modified, "n"), orNull(locked, "n"),
                 orNull(deleted, "n"),
                 haveData ? QStringLiteral("(SELECT d.ZDATA FROM ZICNOTEDATA AS d WHERE d.ZNOTE"
                                           " = n.Z_PK ORDER BY d.Z_PK LIMIT 1)")
                          : QStringLiteral("NULL"),
                 QLatin1String(ObjectTable),
                 folder.isEmpty() ? QString()
                                  : QStringLiteral(" LEFT JOIN %1 AS f ON f.Z_PK = n.%2")
                                        .arg(QLatin1String(ObjectTable), folder),
                 which));
    if (!query.isValid()) {
        error = QStringLiteral("%1: %2").arg(path, query.errorString());
        return false;
    }
    // Maps a note's row to its position in notes. It is local to this store, since the other store
    // numbers its rows on its own and both may have a row 1.
    QHash<qint64, int> index;
    // Where this store's notes begin; what lies before it belongs to a store read earlier and must
    // survive a failure here.
    const int first = notes.size();
    while (query.next()) {
        Note n = noteFromRow(query, Note::ModernStore);
        n.locked = query.integer(5) != 0;
        n.deleted = query.integer(6) != 0;
        // A locked body is encrypted, so it is not handed to the decoder and the text stays unset.
        if (!n.locked)
            n.text = noteBodyText(query.blob(7));
        index.insert(n.id, notes.size());
        notes.append(n);
    }
    // The loop ends both after the last row and on an error; only this test tells them apart.
    // Notes already appended are then removed, so a store is never listed in part.
    if (query.failed()) {
        notes.resize(first);
        error = QStringLiteral("%1: %2").arg(path, query.errorString());
        return false;
    }
    // Attachments are told from the other rows by their entity number alone, so without it, or
    // without the link to the note, they are left out and the read still succeeds.
    if (columns.contains(QStringLiteral("znote")) && attachmentEntity >= 0) {
        const QString media = firstColumn(columns, {"ZMEDIA"});
        const QString fileName = firstColumn(columns, {"ZFILENAME"});
        const QString attachmentTitle = firstColumn(columns, {"ZTITLE", "ZUSERTITLE"});
        // The file name is not on the attachment's row but on the media row it points to, hence
        // the second join. LEFT keeps attachments that have no media row.
        SqliteQuery attachments(
            db,
            QStringLiteral("SELECT a.ZNOTE, %1, %2, %3, %4 FROM %5 AS a%6 WHERE a.Z_ENT = %7"
                           " ORDER BY a.Z_PK")
                .arg(orNull(firstColumn(columns, {"ZTYPEUTI"}), "a"),
                     orNull(firstColumn(columns, {"ZIDENTIFIER"}), "a"),
                     orNull(attachmentTitle, "a"),
                     media.isEmpty() ? QStringLiteral("NULL") : orNull(fileName, "m"),
                     QLatin1String(ObjectTable),
                     media.isEmpty() ? QString()
                                     : QStringLiteral(" LEFT JOIN %1 AS m ON m.Z_PK = a.%2")
                                           .arg(QLatin1String(ObjectTable), media),
                     QString::number(attachmentEntity)));
        while (attachments.next()) {
            // Skips an attachment whose note was not among the rows listed above.
            const auto found = index.constFind(attachments.integer(0));
            if (found == index.constEnd())
                continue;
            NoteAttachment a;
            a.typeUti = attachments.text(1);
            a.identifier = attachments.text(2);
            // The name comes from the media's file name, else the attachment's title, else its
            // type, so it is empty only when all three are.
            a.name = attachments.text(4);
            if (a.name.isEmpty())
                a.name = attachments.text(3);
            if (a.name.isEmpty())
                a.name = a.typeUti;
            notes[*found].attachments.append(a);
        }
    }
    return true;
}

// Works as readModern() does, but on a store where notes, bodies and attachments have separate
// tables and the body is HTML. There is no lock flag to read here.
bool NotesReaderPrivate::readLegacy(const QString &path)
{
    SqliteSnapshot db;
    if (!db.open(path) || !db.checkReadable()) {
        error = QStringLiteral("%1: %2").arg(path, db.errorString());
        return false;
    }
    const QSet<QString> columns = db.columns(QStringLiteral("ZNOTE"));
    if (columns.isEmpty()) {
        error = QStringLiteral("%1: not a notes store (no ZNOTE table)").arg(path);
        return false;
    }
    const QSet<QString> bodyColumns = db.columns(QStringLiteral("ZNOTEBODY"));
    // Both ends of the join are needed: the link on the note and the name it leads to. Missing
    // either, the folder is NULL and no join is made.
    const bool haveStore = columns.contains(QStringLiteral("zstore"))
        && db.columns(QStringLiteral("ZSTORE")).contains(QStringLiteral("zname"));
    // The link between note and body can run either way. ZOWNER on the body is preferred, taking
    // the lowest row if several match; else ZBODY on the note is followed. With neither, or no
    // ZCONTENT, the body stays NULL.
    QString body = QStringLiteral("NULL");
    if (bodyColumns.contains(QStringLiteral("zcontent"))) {
        body = bodyColumns.contains(QStringLiteral("zowner"))
            ? QStringLiteral("(SELECT b.ZCONTENT FROM ZNOTEBODY AS b WHERE b.ZOWNER = n.Z_PK"
                             " ORDER BY b.Z_PK LIMIT 1)")
            : (columns.contains(QStringLiteral("zbody")) ? QStringLiteral(
                   "(SELECT b.ZCONTENT FROM ZNOTEBODY AS b WHERE b.Z_PK = n.ZBODY)")
                                                         : body);
    }
    // The first five columns have to keep the order noteFromRow() expects; the deleted flag is 5
    // and the body 6.
    SqliteQuery query(
        db,
        QStringLiteral("SELECT n.Z_PK, %1, %2, %3, %4, %5, %6 FROM ZNOTE AS n%7 ORDER BY n.Z_PK")
            .arg(orNull(firstColumn(columns, {"ZTITLE"}), "n"),
                 haveStore ? QStringLiteral("s.ZNAME") : QStringLiteral("NULL"),
                 orNull(firstColumn(columns, {"ZCREATIONDATE"}), "n"),
                 orNull(firstColumn(columns, {"ZMODIFICATIONDATE"}), "n"),
                 orNull(firstColumn(columns, {"ZDELETEDFLAG"}), "n"), body,
                 haveStore ? QStringLiteral(" LEFT JOIN ZSTORE AS s ON s.Z_PK = n.ZSTORE")
                           : QString()));
    if (!query.isValid()) {
        error = QStringLiteral("%1: %2").arg(path, query.errorString());
        return false;
    }
    QHash<qint64, int> index;
    const int first = notes.size();
    while (query.next()) {
        Note n = noteFromRow(query, Note::LegacyStore);
        n.deleted = query.integer(5) != 0;
        // The HTML is kept beside the plain text made from it, so callers can have either.
        n.html = query.text(6);
        n.text = noteHtmlToText(n.html);
        index.insert(n.id, notes.size());
        notes.append(n);
    }
    // As in readModern(), an error midway takes back this store's notes but not those of the
    // modern store before it.
    if (query.failed()) {
        notes.resize(first);
        error = QStringLiteral("%1: %2").arg(path, query.errorString());
        return false;
    }
    const QSet<QString> attachmentColumns = db.columns(QStringLiteral("ZNOTEATTACHMENT"));
    // Both columns are named outright in the query below, so they have to exist; ZCONTENTID may be
    // missing and is then NULL.
    if (attachmentColumns.contains(QStringLiteral("znote"))
        && attachmentColumns.contains(QStringLiteral("zfilename"))) {
        SqliteQuery attachments(
            db,
            QStringLiteral("SELECT ZNOTE, ZFILENAME, %1 FROM ZNOTEATTACHMENT ORDER BY Z_PK")
                .arg(orNull(firstColumn(attachmentColumns, {"ZCONTENTID"}))));
        while (attachments.next()) {
            const auto found = index.constFind(attachments.integer(0));
            // The attachment is filled by position: file name, an empty string, content id. The
            // order must follow that of NoteAttachment's members.
            if (found != index.constEnd())
                notes[*found].attachments.append(
                    {attachments.text(1), QString(), attachments.text(2)});
        }
    }
    return true;
}

// The private object exists from the start, so the accessors work before the first read() and give
// empty results.
NotesReader::NotesReader() : d(std::make_unique<NotesReaderPrivate>()) { }

// Defined here because destroying d needs the full NotesReaderPrivate, which is known only in this
// file.
NotesReader::~NotesReader() = default;

// Succeeds when at least one store could be read. The error text is set even then if the other one
// failed: with a good modern store and a damaged legacy one it returns true, notes() holds the
// modern notes and errorString() tells about the legacy file.
bool NotesReader::read(const QString &folder)
{
    // Drops earlier results, and with them the list that notes() returned a reference to; such a
    // reference must not be used after this.
    d = std::make_unique<NotesReaderPrivate>();
    const QLatin1String modernName(userdb::Categories::NoteStoreDb.fileName);
    const QLatin1String legacyName(userdb::Categories::LegacyNotesDb.fileName);
    QString dir = userdb::Categories::Notes.outputFolder(folder);
    // The notes folder of an output tree comes first. If neither store file is there, folder
    // itself is taken as the place that holds them.
    if (!QFileInfo(dir + QLatin1Char('/') + modernName).isFile()
        && !QFileInfo(dir + QLatin1Char('/') + legacyName).isFile())
        dir = folder;
    const QString modern = QDir::cleanPath(dir + QLatin1Char('/') + modernName);
    const QString legacy = QDir::cleanPath(dir + QLatin1Char('/') + legacyName);
    // Collected here because both readers write to the same d->error, where a second failure would
    // replace the first.
    QStringList errors;
    bool any = false;
    if (QFileInfo(modern).isFile()) {
        d->paths.append(modern);
        if (d->readModern(modern))
            any = true;
        else
            errors.append(d->error);
    }
    if (QFileInfo(legacy).isFile()) {
        d->paths.append(legacy);
        if (d->readLegacy(legacy))
            any = true;
        else
            errors.append(d->error);
    }
    // No store was found in either place, so dir is folder by now and the message names that.
    if (d->paths.isEmpty())
        errors.append(
            QStringLiteral("%1: no %2 or %3").arg(QDir::cleanPath(dir), modernName, legacyName));
    // Empty when nothing failed, which also clears what a reader may have left in it.
    d->error = errors.join(QLatin1String("; "));
    return any;
}

QString NotesReader::errorString() const
{
    return d->error;
}

QStringList NotesReader::databasePaths() const
{
    return d->paths;
}

const QVector<Note> &NotesReader::notes() const
{
    return d->notes;
}

} // namespace userdb
