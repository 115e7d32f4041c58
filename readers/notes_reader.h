#ifndef USERDB_NOTES_READER_H
#define USERDB_NOTES_READER_H

#include "platform/userdb_global.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <memory>

namespace userdb {

// A file embedded in a note (a picture, a scan, a drawing), by name.
struct NoteAttachment
{
    QString name; // the media file's name, else the attachment's title
    QString typeUti; // for example "public.png"
    QString identifier;
};

// One note.
struct Note
{
    // Which store the note comes from: the modern one (NoteStore.sqlite,
    // iOS 9 and later) or the legacy one (notes.sqlite), which devices keep
    // after the upgrade and which may repeat notes of the modern one.
    enum Store { ModernStore, LegacyStore };

    Store store = ModernStore;
    qint64 id = 0; // the note's row in its store
    QString title;
    QString folder;
    QDateTime created; // UTC
    QDateTime modified; // UTC
    // The body as plain text, lines separated by '\n'. Empty for a locked
    // note, whose body is encrypted.
    QString text;
    // The legacy store's body as stored: an HTML fragment from the device,
    // not safe to show as it is. Empty for modern notes.
    QString html;
    bool locked = false; // password-protected: the body cannot be read
    bool deleted = false; // in "Recently Deleted"
    QVector<NoteAttachment> attachments;
};

class NotesReaderPrivate;

// Reads the notes of both notes stores, each with its -wal, and leaves the
// files as they are.
class USERDB_EXPORT NotesReader
{
public:
    NotesReader();
    ~NotesReader();

    // Reads NoteStore.sqlite and notes.sqlite below folder: an output tree
    // (folder/Notes/...) or a folder that holds them itself. Fails, with
    // errorString() set, when no store could be read; when one of two could
    // not, read() succeeds and errorString() says which and why.
    bool read(const QString &folder);
    QString errorString() const;
    // The stores that read() used.
    QStringList databasePaths() const;

    // Every note, the modern store's first, each store's by row.
    const QVector<Note> &notes() const;

private:
    Q_DISABLE_COPY(NotesReader)
    std::unique_ptr<NotesReaderPrivate> d;
};

// Returns the text of an HTML fragment of a legacy note: tags dropped,
// block ends and <br> turned into line breaks, character references decoded.
USERDB_EXPORT QString noteHtmlToText(const QString &html);

} // namespace userdb

#endif // USERDB_NOTES_READER_H
