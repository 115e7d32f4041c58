/*
 * Turns the notes a reader holds into a folder of HTML: one page per note, then an index.html with
 * one table per store that links to them. The pages come first and the index last, so a page that
 * cannot be written ends the run before the index is touched. Pages and index take file names and
 * titles from the same two helpers, which keeps the links in step with the files.
 */
#include "export/export_writers_p.h"

#include "platform/categories_p.h"

#include "readers/notes_reader.h"

#include <algorithm>

namespace userdb {

namespace {

// The prefix keeps notes of the two stores apart when they share an id: id 12 gives
// note-legacy-12.html from the legacy store and note-12.html otherwise.
QString noteFileName(const Note &n)
{
    return QStringLiteral("note-%1%2.html")
        .arg(n.store == Note::LegacyStore ? QStringLiteral("legacy-") : QString())
        .arg(n.id);
}

QString noteTitle(const Note &n)
{
    if (!n.title.trimmed().isEmpty())
        return n.title.trimmed();
    // Only the text before the first line break counts, so an untitled note whose text starts with
    // an empty line becomes "Untitled note" even when more follows. The cut to 80 characters
    // applies here alone; a stored title keeps its length.
    const QString firstLine = n.text.section(QLatin1Char('\n'), 0, 0).trimmed();
    return firstLine.isEmpty() ? QStringLiteral("Untitled note") : firstLine.left(80);
}

// The notes of store, the most recently modified first and undated ones
// last, as the phone lists them.
QString indexRows(const QVector<Note> &all, Note::Store store)
{
    // Sorting pointers spares copying whole notes; they point into all, which has to stay
    // unchanged until the rows are built.
    QVector<const Note *> notes;
    for (const Note &n : all)
        notes.append(&n);
    // The sort is stable, so notes with equal times keep the reader's order. A note without a
    // valid modified time is placed by its created time, and counts as undated when that is
    // invalid too.
    std::stable_sort(notes.begin(), notes.end(), [](const Note *a, const Note *b) {
        const QDateTime &x = a->modified.isValid() ? a->modified : a->created;
        const QDateTime &y = b->modified.isValid() ? b->modified : b->created;
        if (x.isValid() != y.isValid())
            return x.isValid();
        return x > y;
    });
    QString rows;
    for (const Note *note : qAsConst(notes)) {
        const Note &n = *note;
        if (n.store != store)
            continue;
        QString state;
        if (n.locked)
            state = QStringLiteral("locked");
        if (n.deleted)
            state +=
                QLatin1String(state.isEmpty() ? "" : ", ") + QStringLiteral("recently deleted");
        // One arg() call with all five values replaces the markers in a single pass, so a title
        // such as "Save %4" is not mistaken for a marker, as it could be with chained calls.
        rows += QStringLiteral("<tr><td><a href=\"%1\">%2</a> <span class=\"small\">%3</span></td>"
                               "<td>%4</td><td>%5</td></tr>\n")
                    .arg(htmlAttribute(noteFileName(n)), htmlText(noteTitle(n)), htmlText(state),
                         htmlText(n.folder), htmlText(readableTime(n.modified)));
    }
    return rows;
}

} // namespace

bool writeNotePages(const NotesReader &reader, const QString &dir, QString *error)
{
    for (const Note &n : reader.notes()) {
        const QString title = noteTitle(n);
        QString html = htmlPageStart(title);
        html += QStringLiteral("<p class=\"small\"><a href=\"index.html\">All notes</a></p>\n"
                               "<h1>%1</h1>\n<p class=\"meta\">")
                    .arg(htmlText(title));
        if (!n.folder.isEmpty())
            html += QStringLiteral("Folder: %1 &middot; ").arg(htmlText(n.folder));
        html += QStringLiteral("Created %1 &middot; Modified %2")
                    .arg(htmlText(readableTime(n.created)), htmlText(readableTime(n.modified)));
        if (n.deleted)
            html += QLatin1String(" &middot; in Recently Deleted");
        html += QLatin1String("</p>\n");
        if (n.locked)
            html += QLatin1String("<p class=\"missing\">This note is locked: its text is encrypted "
                                  "with the note's password and is not shown here.</p>\n");
        else
            html += QStringLiteral("<div class=\"note\">%1</div>\n").arg(htmlText(n.text));
        if (!n.attachments.isEmpty()) {
            html += QLatin1String("<h2>Attachments</h2>\n<ul>\n");
            for (const NoteAttachment &a : n.attachments)
                html += QStringLiteral("<li>%1 <span class=\"small\">%2</span></li>\n")
                            .arg(htmlText(a.name), htmlText(a.typeUti));
            html += QLatin1String("</ul>\n");
        }
        html += htmlPageEnd();
        if (!writeExportFile(dir + QLatin1Char('/') + noteFileName(n), html.toUtf8(), error))
            return false;
    }

    QString index = htmlPageStart(QStringLiteral("Notes"));
    index += QLatin1String(
        "<p class=\"small\"><a href=\"../index.html\">Export</a></p>\n<h1>Notes</h1>\n");
    const QString head =
        QStringLiteral("<table>\n<tr><th>Note</th><th>Folder</th><th>Modified</th></tr>\n");
    const QString modern = indexRows(reader.notes(), Note::ModernStore);
    const QString legacy = indexRows(reader.notes(), Note::LegacyStore);
    if (!modern.isEmpty())
        index += head + modern + QLatin1String("</table>\n");
    // arg() works on the heading's text before the rows are appended, so a "%1" in a note's title
    // stays as it is.
    if (!legacy.isEmpty())
        index += QStringLiteral("<h2>From the older notes store (%1)</h2>\n<p class=\"small\">"
                                "Devices keep it after an upgrade; its notes may repeat notes "
                                "above.</p>\n")
                     .arg(QLatin1String(Categories::LegacyNotesDb.fileName))
            + head + legacy + QLatin1String("</table>\n");
    if (reader.notes().isEmpty())
        index += QLatin1String("<p>No notes.</p>\n");
    index += htmlPageEnd();
    return writeExportFile(dir + QLatin1String("/index.html"), index.toUtf8(), error);
}

} // namespace userdb
