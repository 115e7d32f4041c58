/*
 * Turns a store's messages into one folder of files: HTML pages for each conversation, an index,
 * and a JSON, a CSV and a search script that gather the conversations together. writeMessages()
 * hands MessagesWriter::visit() to the reader as a callback, and each batch is cut to the date
 * range, has its attachments placed, and is then written out. Placing comes first because the
 * pages and the JSON both need the links it yields. Messages point at one another by position in
 * their batch, so whatever drops messages must renumber those positions. finish() has to come
 * last: it adds what the callback could not write, closes the JSON and commits the shared files.
 */
#include "export/export_writers_p.h"

#include "export/heic_p.h"
#include "platform/fs/host_fs_p.h"
#include "readers/contacts_reader.h"
#include "readers/messages_reader.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <thread>

namespace userdb {

namespace {

// How a page shows an attachment: what a browser plays or shows by itself
// in place, HEIC through a JPEG made from it, the rest as a link.
enum class Shown { Link, Picture, Heic, Video, Audio };

// The tests run in order and the first match wins. HEIC is settled before the kind is looked at,
// so placeOne(), which only asks whether a file is HEIC, can leave the kind out, while
// appendAttachment() must pass it for voice messages to get their player.
Shown shownAs(const MessageAttachment &a, MessageKind kind = MessageKind::Ordinary)
{
    static const QStringList pictures = {QStringLiteral("image/jpeg"), QStringLiteral("image/png"),
                                         QStringLiteral("image/gif"), QStringLiteral("image/webp"),
                                         QStringLiteral("image/bmp")};
    // What browsers play: H.264 in MP4 or QuickTime, AAC and MP3. Core
    // Audio files (voice messages of older iOS) and AMR are not.
    static const QStringList videos = {QStringLiteral("video/mp4"),
                                       QStringLiteral("video/quicktime"),
                                       QStringLiteral("video/webm")};
    static const QStringList audio = {QStringLiteral("audio/mp4"),   QStringLiteral("audio/x-m4a"),
                                      QStringLiteral("audio/m4a"),   QStringLiteral("audio/mpeg"),
                                      QStringLiteral("audio/mp3"),   QStringLiteral("audio/aac"),
                                      QStringLiteral("audio/x-wav"), QStringLiteral("audio/wav")};
    const QString type = a.mimeType.toLower();
    if (pictures.contains(type))
        return Shown::Picture;
    // The type identifier is a second chance for HEIC alone: a picture whose MIME type is empty or
    // unfamiliar is still recognised by it. Every other choice rests on the MIME type or the
    // message kind.
    const QString uti = a.uti.toLower();
    if (type == QLatin1String("image/heic") || type == QLatin1String("image/heif")
        || uti == QLatin1String("public.heic") || uti == QLatin1String("public.heif"))
        return Shown::Heic;
    if (videos.contains(type))
        return Shown::Video;
    // A voice message gets a player even as Core Audio: the browsers of the
    // phone's own maker play it, and the link stays for the others.
    if (audio.contains(type) || kind == MessageKind::Audio)
        return Shown::Audio;
    return Shown::Link;
}

// The widest side of the JPEG a page shows for a HEIC picture; the link
// opens the original.
constexpr int HeicViewSide = 1600;

// The contact's name for an address, else the address itself.
QString shown(const QString &address, const AddressNames &names)
{
    const QString name = names.nameOf(address);
    return name.isEmpty() ? address : name;
}

// Keeps the order and length of the list; an address without a contact stays in it as it is.
QStringList shown(const QStringList &addresses, const AddressNames &names)
{
    QStringList out;
    for (const QString &a : addresses)
        out.append(shown(a, names));
    return out;
}

// Takes the first of four sources that has something: a name that is more than blanks, the
// participants, the identifier, and last the row. A chat with id 12 and nothing else becomes
// "Conversation 12", so a title is never empty.
QString chatTitle(const Chat &chat, const AddressNames &names)
{
    if (!chat.displayName.trimmed().isEmpty())
        return chat.displayName;
    if (!chat.participants.isEmpty())
        return shown(chat.participants, names).join(QLatin1String(", "));
    if (!chat.identifier.isEmpty())
        return chat.identifier;
    return QStringLiteral("Conversation %1").arg(chat.id);
}

// Long conversations are split into pages of this many messages, oldest
// first, so that no page grows too large for a browser to open quickly.
constexpr int MessagesPerPage = 5000;

// Built from the id alone, so that no text from the store gets into a page's file name and two
// titles that are alike cannot collide.
QString chatBaseName(const Chat &chat)
{
    return QStringLiteral("chat-%1").arg(chat.id);
}

// The file of page (0 for the first) of a conversation.
QString pageFileName(const QString &baseName, int page)
{
    // The first page carries no number, so the index can link to it without knowing how many pages
    // there are. Later ones use the number the reader sees: for "chat-7", page 0 is "chat-7.html"
    // and page 1 is "chat-7-2.html".
    return page == 0 ? baseName + QLatin1String(".html")
                     : QStringLiteral("%1-%2.html").arg(baseName).arg(page + 1);
}

// Gives an empty text for zero or a negative size, which leaves the small print beside a link
// blank.
QString sizeText(qint64 bytes)
{
    if (bytes <= 0)
        return QString();
    if (bytes < 1024)
        return QStringLiteral("%1 bytes").arg(bytes);
    // Kilobytes are rounded up, so 1024 bytes read as 1 KB and 1025 bytes as 2 KB. Megabytes are
    // rounded to one decimal instead: 1572864 bytes read as 1.5 MB.
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KB").arg((bytes + 1023) / 1024);
    return QStringLiteral("%1 MB").arg(double(bytes) / (1024 * 1024), 0, 'f', 1);
}

// Where each attachment of a conversation is linked from its pages, by
// attachment row: the file inside the export (portable) or in the output
// tree, and for a HEIC picture the JPEG made from it.
struct AttachmentLinks
{
    // An attachment without a file in the tree has no entry here, and value() then gives an empty
    // string, which attachmentJson() turns into null.
    QHash<qint64, QString> file;
    // Once placed, a HEIC picture has an entry either here or in note, and other files have one in
    // neither.
    QHash<qint64, QString> view; // a picture the page shows for the file
    QHash<qint64, QString> note; // why a picture is not shown
};

// The extension of a file inside the export: from the stored name, letters
// and digits only, so that no name from the device reaches the export's
// file names.
QString safeExtension(const QString &path)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9]{1,8}$"));
    // suffix() is what follows the last dot. "IMG_1.HEIC" yields ".heic"; a suffix that is empty,
    // longer than eight characters or holds other signs yields no extension at all.
    const QString suffix = QFileInfo(path).suffix();
    return plain.match(suffix).hasMatch() ? QLatin1Char('.') + suffix.toLower() : QString();
}

// Copies source to target through a temporary renamed into place, for a
// file system that cannot link.
bool copyOver(const QString &source, const QString &target, QString *error)
{
    QFile in;
    if (!HostFs::openNoFollow(&in, source, QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1: cannot read (%2)").arg(source, in.errorString());
        return false;
    }
    // The target is touched only through this stream, and commit() at the end is the one way to
    // success, so each earlier return leaves without committing.
    ExportStream out(target);
    if (!out.open(error))
        return false;
    QByteArray chunk;
    while (!in.atEnd()) {
        // Reading a mebibyte at a time keeps memory use level however long a video is.
        chunk = in.read(1024 * 1024);
        // An empty chunk alone proves nothing, as read() also returns one at the end of the file;
        // the error state tells a failed read from a finished one.
        if (chunk.isEmpty() && in.error() != QFileDevice::NoError) {
            *error = QStringLiteral("%1: cannot read (%2)").arg(source, in.errorString());
            return false;
        }
        out.write(chunk);
    }
    return out.commit(error);
}

// Decides what each attachment's link points to: a file placed under "attachments" when the export
// is portable, else the file where it lies in the tree. JPEGs made from HEIC pictures go into that
// folder in both cases. One placer serves the whole export, while the links it fills belong to a
// single batch.
class AttachmentPlacer
{
public:
    AttachmentPlacer(const QString &dir, bool portable) : m_dir(dir), m_portable(portable) { }

    // Fills links for the attachments of messages; false, with *error set,
    // when one cannot be placed in the export.
    bool place(const QVector<Message> &messages, AttachmentLinks *links, int *placed,
               QString *error)
    {
        for (const Message &m : messages) {
            for (const MessageAttachment &a : m.attachments) {
                // Skips attachments with no file and ones this batch has already placed, as when
                // two messages share an attachment. The links start empty for each conversation,
                // so a file shared between conversations is placed again under the same name.
                if (a.path.isEmpty() || links->file.contains(a.id))
                    continue;
                if (!placeOne(a, links, placed, error))
                    return false;
            }
        }
        return true;
    }

private:
    // Two kinds of failure are kept apart: a file or folder that cannot be put in place ends the
    // export with *error set, while a picture that cannot be converted only leaves a note for its
    // page.
    bool placeOne(const MessageAttachment &a, AttachmentLinks *links, int *placed, QString *error)
    {
        // Stands as it is unless the export is portable; then the path inside the export replaces
        // it below.
        QString link = fileLink(m_dir, a.path);
        if (m_portable) {
            if (!makeFolder(error))
                return false;
            // The id makes the name unique within the store and the same on each run: attachment
            // 42 stored as "IMG_0001.JPG" becomes "42.jpg", however many files share the stored
            // name.
            const QString name = QString::number(a.id) + safeExtension(a.path);
            const QString target = m_dir + QLatin1String("/attachments/") + name;
            // A link costs no space and no time; another volume gets a copy.
            // A fresh name is linked in one step, an earlier one replaced.
            // The reader has found the file's real place inside the tree:
            // that file is placed, never a link to it.
            const QString source = QFileInfo(a.path).canonicalFilePath();
            // canonicalFilePath() is empty when the file does not exist. Both ways of linking are
            // then passed over, and copyOver() gets the stored path, so that its message names the
            // file that could not be read. linkOver() also gets its turn when the plain link to a
            // fresh name fails.
            const bool linked = !source.isEmpty()
                && ((!QFileInfo::exists(target) && HostFs::makeHardLink(source, target))
                    || HostFs::linkOver(source, target));
            if (!linked && !copyOver(source.isEmpty() ? a.path : source, target, error))
                return false;
            // Counts files placed in a portable export only. JPEGs made for viewing are not
            // counted, and without the portable option the number stays at zero.
            ++*placed;
            link = QLatin1String("attachments/") + name;
        }
        // Entered before the HEIC steps, so the original stays linked when no JPEG can be made
        // from it.
        links->file.insert(a.id, link);
        if (shownAs(a) != Shown::Heic)
            return true;
        if (!Heic::available()) {
            links->note.insert(a.id, QStringLiteral("this build cannot show HEIC pictures"));
            return true;
        }
        // Not a repeat of the call above: when the export is not portable, this is the first point
        // that needs the folder.
        if (!makeFolder(error))
            return false;
        // The "-view" part keeps the made picture apart from a placed original: attachment 42 may
        // have both "42.heic" and "42-view.jpg".
        const QString view = QString::number(a.id) + QLatin1String("-view.jpg");
        QString why;
        // The conversion reads the file in the tree, not the placed one, so it works alike whether
        // or not the export is portable.
        if (Heic::toJpeg(a.path, m_dir + QLatin1String("/attachments/") + view, HeicViewSide, &why))
            links->view.insert(a.id, QLatin1String("attachments/") + view);
        else
            links->note.insert(a.id, why);
        return true;
    }

    // The flag is set only once the folder is known to exist, and spares a look at the file system
    // for every further attachment.
    bool makeFolder(QString *error)
    {
        if (m_folderMade)
            return true;
        const QString folder = m_dir + QLatin1String("/attachments");
        if (!QFileInfo(folder).isDir() && !QDir().mkpath(folder)) {
            *error = QStringLiteral("%1: cannot create the folder").arg(folder);
            return false;
        }
        m_folderMade = true;
        return true;
    }

    QString m_dir;
    bool m_portable;
    bool m_folderMade = false;
};

// Relies on AttachmentPlacer::place() having filled links for this message's batch. Each path
// through it must close the div it opens, the early return for a missing file included.
void appendAttachment(QString &html, const Message &m, const MessageAttachment &a,
                      const AttachmentLinks &links)
{
    QString name = a.name.isEmpty() ? QStringLiteral("attachment") : a.name;
    // A voice message goes by this label even when its file has a name of its own, and also when
    // its file is missing.
    if (m.kind == MessageKind::Audio)
        name = QStringLiteral("Voice message");
    html += a.sticker ? QLatin1String("<div class=\"att sticker\">")
                      : QLatin1String("<div class=\"att\">");
    if (a.path.isEmpty()) {
        html += QStringLiteral("<span class=\"missing\">%1: not in the backup</span>")
                    .arg(htmlText(name));
        html += QLatin1String("</div>\n");
        return;
    }
    // Escaped once here, since every case below puts it into an attribute as it stands.
    const QString link = htmlAttribute(links.file.value(a.id));
    // All three values go in with a single arg() call. Chained calls would search the text already
    // filled in, and a file name holding "%2" would be taken for a placeholder.
    const QString linkLine = QStringLiteral("<a href=\"%1\">%2</a> <span class=\"small\">%3</span>")
                                 .arg(link, htmlText(name), htmlText(sizeText(a.size)));
    // The kind is passed here because it turns a voice message of any other type into an audio
    // player.
    switch (shownAs(a, m.kind)) {
    case Shown::Picture:
        html += QStringLiteral("<a href=\"%1\"><img src=\"%1\" alt=\"%2\" loading=\"lazy\"></a>")
                    .arg(link, htmlAttribute(name));
        break;
    case Shown::Heic:
        // Without a JPEG the page falls back to the plain link and gives the reason that
        // placeOne() noted.
        if (links.view.contains(a.id))
            html +=
                QStringLiteral("<a href=\"%1\"><img src=\"%2\" alt=\"%3\" loading=\"lazy\"></a>")
                    .arg(link, htmlAttribute(links.view.value(a.id)), htmlAttribute(name));
        else
            html += linkLine
                + QStringLiteral(" <span class=\"small\">(not shown: %1)</span>")
                      .arg(htmlText(links.note.value(a.id)));
        break;
    case Shown::Video:
        html +=
            QStringLiteral("<video controls preload=\"metadata\" src=\"%1\"></video><br>").arg(link)
            + linkLine;
        break;
    case Shown::Audio:
        html += QStringLiteral("<audio controls preload=\"none\" src=\"%1\"></audio><br>").arg(link)
            + linkLine;
        break;
    case Shown::Link:
        html += linkLine;
        break;
    }
    html += QLatin1String("</div>\n");
}

// The styles of the marks a message carries: reactions, quotes, edits.
QString markStyles()
{
    // These class names are the ones that appendMessage(), appendAttachment() and
    // appendReactions() write into their markup, so a name has to change in both places.
    // writeConversation() puts the rules into the head of each page.
    return QStringLiteral(
        ".reactions { font-size: .8em; margin: .1em 0; }\n"
        ".reaction { display: inline-block; background: #f2f2f7; border-radius: .8em;"
        " padding: 0 .5em; margin: 0 .2em .2em 0; color: #1c1c1e; }\n"
        ".quote { border-left: 3px solid #c7c7cc; margin: .2em 0; padding: 0 .5em;"
        " font-size: .85em; color: #3a3a3c; text-align: left; }\n"
        ".mark { font-style: italic; }\n"
        ".unsent { font-style: italic; opacity: .7; }\n"
        ".link { font-size: .9em; }\n"
        ".sticker img { max-height: 8em; }\n"
        "details { font-size: .85em; text-align: left; }\n");
}

// The flag for one's own messages wins over any sender stored with them. writeSearchData() makes
// the same choices by itself, so a new wording must go there too if search results are to match
// the pages.
QString senderName(const Message &m, const AddressNames &names)
{
    if (m.fromMe)
        return QStringLiteral("Me");
    return m.sender.isEmpty() ? QStringLiteral("Unknown") : shown(m.sender, names);
}

QString reactionWho(const MessageReaction &r, const AddressNames &names)
{
    if (r.fromMe)
        return QStringLiteral("Me");
    return r.sender.isEmpty() ? QStringLiteral("Someone") : shown(r.sender, names);
}

// The verb a reaction reads as, and the symbol its mark shows.
QString reactionVerb(const MessageReaction &r)
{
    // Each phrase has to read well in two settings: before " by " and a name, as in "Loved by Me",
    // and before "a message that is not in this backup". A type that matches no case gets the
    // neutral phrase at the end.
    switch (r.type) {
    case MessageReaction::Loved:
        return QStringLiteral("Loved");
    case MessageReaction::Liked:
        return QStringLiteral("Liked");
    case MessageReaction::Disliked:
        return QStringLiteral("Disliked");
    case MessageReaction::Laughed:
        return QStringLiteral("Laughed at");
    case MessageReaction::Emphasized:
        return QStringLiteral("Emphasized");
    case MessageReaction::Questioned:
        return QStringLiteral("Questioned");
    case MessageReaction::Emoji:
        return QStringLiteral("Reacted %1 to").arg(r.emoji);
    case MessageReaction::Other:
        break;
    }
    return QStringLiteral("Reacted to");
}

QString reactionSymbol(const MessageReaction &r)
{
    switch (r.type) {
    case MessageReaction::Loved:
        // The second code point, U+FE0F, asks for the coloured emoji form of a character that is
        // otherwise often drawn as plain text.
        return QStringLiteral("\u2764\ufe0f");
    case MessageReaction::Liked:
        return QStringLiteral("\U0001F44D");
    case MessageReaction::Disliked:
        return QStringLiteral("\U0001F44E");
    case MessageReaction::Laughed:
        return QStringLiteral("\U0001F602");
    case MessageReaction::Emphasized:
        return QStringLiteral("\u203c\ufe0f");
    case MessageReaction::Questioned:
        return QStringLiteral("\u2753");
    case MessageReaction::Emoji:
        // An emoji reaction stored without its emoji falls through to the bullet, so a mark is
        // never blank.
        if (!r.emoji.isEmpty())
            return r.emoji;
        break;
    case MessageReaction::Other:
        break;
    }
    return QStringLiteral("\u2022");
}

// A message's text for a quote: attachments left out, at most a line.
QString quotedText(const Message &m)
{
    QString text = m.text;
    // U+FFFC is the object replacement character, which holds an attachment's place within the
    // text. The attachments are shown separately, so here it would only leave an odd box.
    text.remove(QChar(0xfffc));
    // Turns line breaks and runs of blanks into single spaces, which is what keeps a quote to one
    // line. It also empties a text of nothing but blanks, so that the fallbacks below apply.
    text = text.simplified();
    if (text.isEmpty() && !m.attachments.isEmpty())
        text = m.attachments.first().name;
    if (m.unsent && text.isEmpty())
        return QStringLiteral("a message that was unsent");
    constexpr int QuoteLength = 160;
    // Cuts by UTF-16 units: a text of 200 becomes its first 160 and an ellipsis, while one of
    // exactly 160 stays whole.
    return text.size() > QuoteLength ? text.left(QuoteLength) + QChar(0x2026) : text;
}

// A link a page may follow: the web only, never a script or a local file.
bool webLink(const QString &url)
{
    return url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)
        || url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive);
}

// The page (0 for the first) that the message at position k of a
// conversation is on.
int pageOf(int k)
{
    // Positions 0 to 4999 are on page 0 and 5000 is the first on page 1. Reply links and search
    // entries rely on this agreeing with how writeConversation() divides the messages. The
    // position is the one after keepRange() has run.
    return k / MessagesPerPage;
}

// Where a conversation's message at position k is linked from the page
// being written.
struct Places
{
    QString baseName;
    // writeConversation() sets this before it writes each page; a stale value would make anchor()
    // leave out a file name that is needed.
    int current = 0;

    QString anchor(int k, qint64 id) const
    {
        // A target on the current page needs only the fragment, such as "#m17". For a message at
        // position 5200 seen from page 0 of "chat-3", the result is "chat-3-2.html" followed by
        // "#m" and the id.
        return (pageOf(k) == current ? QString() : pageFileName(baseName, pageOf(k)))
            + QStringLiteral("#m%1").arg(id);
    }
};

// Draws the reactions listed on the message itself. The reaction messages they came from are
// passed over by markOnly(), so none is shown twice.
void appendReactions(QString &html, const Message &m, const AddressNames &names)
{
    if (m.reactions.isEmpty())
        return;
    html += QLatin1String("<div class=\"reactions\">");
    for (const MessageReaction &r : m.reactions) {
        const QString who = reactionWho(r, names);
        html += QStringLiteral("<span class=\"reaction\" title=\"%1\">%2 %3</span>")
                    .arg(htmlAttribute(reactionVerb(r) + QLatin1String(" by ") + who),
                         htmlText(reactionSymbol(r)), htmlText(who));
    }
    html += QLatin1String("</div>\n");
}

// Whether a message is only a mark on another: a reaction to a message of
// its conversation, or the removal of one.
bool markOnly(const Message &m)
{
    return m.kind == MessageKind::ReactionRemoval
        || (m.kind == MessageKind::Reaction && m.reactsTo >= 0);
}

// Takes the whole batch and a position, not just one message, because a reply reaches its origin
// through messages.at(). For a message that is only a mark it adds nothing.
void appendMessage(QString &html, const QVector<Message> &messages, int index,
                   const AddressNames &names, const AttachmentLinks &links, const Places &places)
{
    const Message &m = messages.at(index);
    // A reaction is a mark on its message; its removal took one away. Only
    // a reaction to a message this store lacks stands on its own.
    if (markOnly(m))
        return;
    // The id written here, "m" and the message's id, is what Places::anchor() and the search
    // entries link to, so the three must keep one form.
    html += QStringLiteral("<div class=\"msg %1\" id=\"m%2\">\n<div class=\"meta\">")
                .arg(m.fromMe ? QLatin1String("out") : QLatin1String("in"))
                .arg(m.id);
    html += htmlText(senderName(m, names));
    html += QStringLiteral(" &middot; <time datetime=\"%1\">%2</time>")
                .arg(m.date.isValid() ? m.date.toString(Qt::ISODate) : QString(),
                     htmlText(readableTime(m.date)));
    if (!m.service.isEmpty())
        html += QLatin1String(" &middot; ") + htmlText(m.service);
    if (m.edited)
        html += QLatin1String(" &middot; <span class=\"mark\">edited</span>");
    if (m.unsent)
        html += QLatin1String(" &middot; <span class=\"mark\">unsent</span>");
    html += QLatin1String("</div>\n");
    // What gets here is a reaction whose target is not in the batch, since markOnly() has returned
    // the others. It has no body, so both open divs are closed and the rest is skipped.
    if (m.kind == MessageKind::Reaction) {
        html += QStringLiteral("<div class=\"small\">%1 %2 a message that is not in this "
                               "backup</div>\n</div>\n")
                    .arg(htmlText(reactionSymbol(m.reaction)), htmlText(reactionVerb(m.reaction)));
        return;
    }
    // A position of -1 means the origin is not in this batch. If a guid is still stored, the
    // message was a reply all the same, and the page says so; keepRange() produces this state when
    // it leaves an origin out.
    if (m.replyTo >= 0) {
        const Message &origin = messages.at(m.replyTo);
        const QString quote = htmlText(senderName(origin, names)) + QLatin1String(": ")
            + htmlText(quotedText(origin));
        html += QStringLiteral("<div class=\"quote\"><a href=\"%1\">%2</a></div>\n")
                    .arg(htmlAttribute(places.anchor(m.replyTo, origin.id)), quote);
    } else if (!m.replyToGuid.isEmpty()) {
        html += QLatin1String("<div class=\"quote\">A reply to a message that is not in this "
                              "export</div>\n");
    }
    QString text = m.text;
    text.remove(QChar(0xfffc));
    // When the text of a link preview is nothing but its address, the bubble leaves it out,
    // because the link block further down shows that address.
    const bool linkOnly = m.kind == MessageKind::LinkPreview && text.trimmed() == m.link.url;
    // With a subject and a text that is only the link, the bubble holds the subject alone. The
    // text is tested without its attachment marks, so a message of pictures alone gets no empty
    // bubble.
    if (!m.subject.trimmed().isEmpty() || (!text.trimmed().isEmpty() && !linkOnly)) {
        html += QLatin1String("<div class=\"bubble\">");
        if (!m.subject.trimmed().isEmpty())
            html += QStringLiteral("<b>%1</b><br>").arg(htmlText(m.subject));
        if (!linkOnly)
            html += htmlText(text);
        html += QLatin1String("</div>\n");
    } else if (m.unsent) {
        // Reached only when neither subject nor text is left to show. An unsent message that still
        // has its text shows it, and only the line above it carries the mark.
        html += QLatin1String("<div class=\"bubble unsent\">This message was unsent</div>\n");
    }
    if (m.kind == MessageKind::LinkPreview && !m.link.url.isEmpty()) {
        // The address serves as the title when there is none, and the second line with the address
        // is then left out below, so it appears once.
        const QString title = m.link.title.isEmpty() ? m.link.url : m.link.title;
        html += QLatin1String("<div class=\"link\">");
        // An address that is not a web one is shown as text without a link to follow.
        html += webLink(m.link.url) ? QStringLiteral("<a href=\"%1\" rel=\"noreferrer\">%2</a>")
                                          .arg(htmlAttribute(m.link.url), htmlText(title))
                                    : htmlText(title);
        if (!m.link.title.isEmpty())
            html += QStringLiteral("<br><span class=\"small\">%1</span>").arg(htmlText(m.link.url));
        html += QLatin1String("</div>\n");
    }
    if (!m.earlierTexts.isEmpty()) {
        html += QStringLiteral("<details><summary>Earlier versions (%1)</summary><ol>")
                    .arg(m.earlierTexts.size());
        for (const QString &earlier : m.earlierTexts)
            html += QStringLiteral("<li>%1</li>").arg(htmlText(earlier));
        html += QLatin1String("</ol></details>\n");
    }
    for (const MessageAttachment &a : m.attachments)
        appendAttachment(html, m, a, links);
    appendReactions(html, m, names);
    html += QLatin1String("</div>\n");
}

// Pages count from 0 in the code and from 1 for the reader. Page 1 of 3 reads "Page 2 of 3" and
// links both ways, while a conversation of one page gets no line at all.
QString pageLinks(const QString &baseName, int page, int pages)
{
    if (pages <= 1)
        return QString();
    QString links = QStringLiteral("<p class=\"small\">Page %1 of %2").arg(page + 1).arg(pages);
    if (page > 0)
        links += QStringLiteral(" &middot; <a href=\"%1\">earlier messages</a>")
                     .arg(htmlAttribute(pageFileName(baseName, page - 1)));
    if (page + 1 < pages)
        links += QStringLiteral(" &middot; <a href=\"%1\">later messages</a>")
                     .arg(htmlAttribute(pageFileName(baseName, page + 1)));
    return links + QLatin1String("</p>\n");
}

// Needs links filled for this batch beforehand and only reads what it is given, which lets
// writeChat() run it beside the thread that writes the shared files.
bool writeConversation(const QVector<Message> &messages, const AddressNames &names,
                       const AttachmentLinks &links, const QString &title, const QString &subtitle,
                       const QString &dir, const QString &baseName, QString *error)
{
    // Rounds up, but never below one: 5000 messages make one page, 5001 make two, and none still
    // make one, so that the index has a page to link to.
    const int pages = std::max(1, int((messages.size() + MessagesPerPage - 1) / MessagesPerPage));
    Places places;
    places.baseName = baseName;
    for (int page = 0; page < pages; ++page) {
        places.current = page;
        ExportStream out(dir + QLatin1Char('/') + pageFileName(baseName, page));
        if (!out.open(error))
            return false;
        const QString pageLinkLine = pageLinks(baseName, page, pages);
        QString html = htmlPageStart(title, markStyles());
        html += QStringLiteral(
                    "<p class=\"small\"><a href=\"index.html\">All conversations</a> &middot; "
                    "<a href=\"../search.html\">Search</a></p>\n"
                    "<h1>%1</h1>\n<p class=\"meta\">%2</p>\n")
                    .arg(htmlText(title), htmlText(subtitle));
        html += pageLinkLine;
        const int end = std::min(int(messages.size()), (page + 1) * MessagesPerPage);
        for (int k = page * MessagesPerPage; k < end; ++k) {
            appendMessage(html, messages, k, names, links, places);
            // Passing the text on in pieces keeps a page of thousands of messages from being held
            // in memory whole. The rest is written after the loop.
            if (html.size() > 64 * 1024) {
                out.write(html);
                html.clear();
            }
        }
        html += QLatin1String("<div class=\"end\"></div>\n");
        html += pageLinkLine;
        html += htmlPageEnd();
        out.write(html);
        if (!out.commit(error))
            return false;
    }
    return true;
}

// "path" is the file's place in the tree and "link" the same address the pages use; both are null
// for a file that is not there. The id and size become doubles, which hold whole numbers exactly
// up to 2^53.
QJsonObject attachmentJson(const MessageAttachment &a, const AttachmentLinks &links)
{
    const QString inExport = links.file.value(a.id);
    return QJsonObject {
        {QStringLiteral("id"), double(a.id)},
        {QStringLiteral("name"), a.name},
        {QStringLiteral("mimeType"), a.mimeType},
        {QStringLiteral("uti"), a.uti},
        {QStringLiteral("size"), double(a.size)},
        {QStringLiteral("deviceFileName"), a.deviceFileName},
        {QStringLiteral("sticker"), a.sticker},
        {QStringLiteral("inBackup"), !a.path.isEmpty()},
        {QStringLiteral("path"), a.path.isEmpty() ? QJsonValue() : QJsonValue(a.path)},
        {QStringLiteral("link"), inExport.isEmpty() ? QJsonValue() : QJsonValue(inExport)}};
}

// Used by both the JSON and the CSV. These words are part of the exported format, so changing one
// changes what a program reading the files must look for.
QString kindName(MessageKind kind)
{
    switch (kind) {
    case MessageKind::Reaction:
        return QStringLiteral("reaction");
    case MessageKind::ReactionRemoval:
        return QStringLiteral("reactionRemoval");
    case MessageKind::Audio:
        return QStringLiteral("audio");
    case MessageKind::Sticker:
        return QStringLiteral("sticker");
    case MessageKind::LinkPreview:
        return QStringLiteral("link");
    case MessageKind::Ordinary:
        break;
    }
    return QStringLiteral("message");
}

QString reactionTypeName(const MessageReaction &r)
{
    // The type's value is the index, so the names must stand in the order of the enumerators.
    // Clamping keeps an unknown value inside the array: one beyond Other reads as "other", a
    // negative one as the first name.
    static const char *const names[] = {"loved",      "liked",      "disliked", "laughed",
                                        "emphasized", "questioned", "emoji",    "other"};
    return QString::fromLatin1(names[std::clamp(int(r.type), 0, int(MessageReaction::Other))]);
}

// A missing date becomes null, so a reader need not tell an empty text from a date.
QJsonValue dateJson(const QDateTime &date)
{
    return date.isValid() ? QJsonValue(date.toString(Qt::ISODateWithMs)) : QJsonValue();
}

QJsonObject reactionJson(const MessageReaction &r)
{
    return QJsonObject {{QStringLiteral("type"), reactionTypeName(r)},
                        {QStringLiteral("emoji"), r.emoji},
                        {QStringLiteral("fromMe"), r.fromMe},
                        {QStringLiteral("sender"), r.sender},
                        {QStringLiteral("date"), dateJson(r.date)}};
}

// Unlike the pages, this leaves the text as stored, attachment marks included, and names the
// targets of reactions and replies by guid instead of position, so a reference stays meaningful
// when its target is left out. QJsonObject sorts its keys, so the order of the lines below does
// not reach the file.
QJsonObject messageJson(const Message &m, const AddressNames &names, const AttachmentLinks &links)
{
    QJsonArray attachments;
    for (const MessageAttachment &a : m.attachments)
        attachments.append(attachmentJson(a, links));
    QJsonArray reactions;
    for (const MessageReaction &r : m.reactions)
        reactions.append(reactionJson(r));
    // The message's own reaction field is written for these two kinds alone; the others get null.
    // It is separate from "reactions", which lists what others put on this message.
    const bool isReaction =
        m.kind == MessageKind::Reaction || m.kind == MessageKind::ReactionRemoval;
    return QJsonObject {
        {QStringLiteral("kind"), kindName(m.kind)},
        {QStringLiteral("reaction"),
         isReaction ? QJsonValue(reactionJson(m.reaction)) : QJsonValue()},
        {QStringLiteral("reactsTo"), m.reactsToGuid},
        {QStringLiteral("reactions"), reactions},
        {QStringLiteral("replyTo"), m.replyToGuid},
        {QStringLiteral("edited"), m.edited},
        {QStringLiteral("dateEdited"), dateJson(m.dateEdited)},
        {QStringLiteral("earlierTexts"), QJsonArray::fromStringList(m.earlierTexts)},
        {QStringLiteral("unsent"), m.unsent},
        {QStringLiteral("dateUnsent"), dateJson(m.dateUnsent)},
        {QStringLiteral("link"),
         m.kind == MessageKind::LinkPreview ? QJsonValue(QJsonObject {
             {QStringLiteral("url"), m.link.url}, {QStringLiteral("title"), m.link.title}})
                                            : QJsonValue()},
        {QStringLiteral("id"), double(m.id)},
        {QStringLiteral("guid"), m.guid},
        {QStringLiteral("date"),
         m.date.isValid() ? QJsonValue(m.date.toString(Qt::ISODateWithMs)) : QJsonValue()},
        {QStringLiteral("rawDate"), QString::number(m.rawDate)},
        {QStringLiteral("fromMe"), m.fromMe},
        {QStringLiteral("sender"), m.sender},
        {QStringLiteral("senderName"), m.sender.isEmpty() ? QString() : names.nameOf(m.sender)},
        {QStringLiteral("service"), m.service},
        {QStringLiteral("subject"), m.subject},
        {QStringLiteral("text"), m.text},
        {QStringLiteral("textFromAttributedBody"), m.textFromAttributedBody},
        {QStringLiteral("attachments"), attachments},
    };
}

// The messages as a JSON array, one message at a time.
void writeMessagesJson(ExportStream &out, const QVector<Message> &messages,
                       const AddressNames &names, const AttachmentLinks &links)
{
    // The brackets and commas are written by hand so that only one message at a time exists as a
    // JSON object. Each message but the first is preceded by a comma, and an empty batch gives
    // "[]".
    QByteArray part = "[";
    for (int k = 0; k < messages.size(); ++k) {
        if (k)
            part += ',';
        part += "\n    ";
        part +=
            QJsonDocument(messageJson(messages.at(k), names, links)).toJson(QJsonDocument::Compact);
        if (part.size() > 64 * 1024) {
            out.write(part);
            part.clear();
        }
    }
    part += messages.isEmpty() ? "]" : "\n  ]";
    out.write(part);
}

QByteArray chatJsonHead(const Chat &chat)
{
    QJsonObject head {
        {QStringLiteral("id"), double(chat.id)},
        {QStringLiteral("guid"), chat.guid},
        {QStringLiteral("identifier"), chat.identifier},
        {QStringLiteral("displayName"), chat.displayName},
        {QStringLiteral("service"), chat.service},
        {QStringLiteral("isGroup"), chat.isGroup},
        {QStringLiteral("participants"), QJsonArray::fromStringList(chat.participants)}};
    QByteArray object = QJsonDocument(head).toJson(QJsonDocument::Compact);
    // Leaves the object open on purpose: after this comes the array from writeMessagesJson(), and
    // writeChat() adds the closing brace. The comma before "messages" is right because the head
    // always has keys.
    object.chop(1); // the closing brace: the messages follow
    return object + ",\"messages\":";
}

// Every field passes through csvField(), which matters because the attachment and reaction columns
// hold several lines. Rows end in CR LF, the usual line end for CSV.
QByteArray csvRow(const QStringList &fields)
{
    QStringList out;
    out.reserve(fields.size());
    for (const QString &f : fields)
        out.append(csvField(f));
    return out.join(QLatin1Char(',')).toUtf8() + "\r\n";
}

// What a message is for the CSV: its kind, and whether it was edited or
// taken back, which a spreadsheet cannot tell from an empty text.
QString csvKind(const Message &m)
{
    QString kind = kindName(m.kind);
    if (m.edited)
        kind += QLatin1String(", edited");
    if (m.unsent)
        kind += QLatin1String(", unsent");
    return kind;
}

// The reactions on a message, one a line: "Loved by Me".
QString csvReactions(const Message &m, const AddressNames &names)
{
    QStringList lines;
    for (const MessageReaction &r : m.reactions)
        lines.append(reactionVerb(r) + QLatin1String(" by ") + reactionWho(r, names));
    return lines.join(QLatin1Char('\n'));
}

// An empty chatId marks the messages that belong to no conversation. The sender's address goes in
// as stored and the contact's name into a column of its own, so both can be filtered.
void writeMessagesCsv(ExportStream &out, const QString &title, const QString &chatId,
                      const QVector<Message> &messages, const AddressNames &names)
{
    QByteArray part;
    for (const Message &m : messages) {
        QStringList files;
        for (const MessageAttachment &a : m.attachments)
            files.append(a.name);
        QString text = m.text;
        text.remove(QChar(0xfffc));
        // A reaction or reply names the row of the message it is about.
        const int about = m.reactsTo >= 0 ? m.reactsTo : m.replyTo;
        // These thirteen fields must match the header row in open() in number and order. The
        // related message is given by its id, since its position in the batch means nothing
        // outside the program.
        part += csvRow({title, chatId, QString::number(m.id),
                        m.date.isValid() ? m.date.toString(Qt::ISODate) : QString(),
                        m.fromMe ? QStringLiteral("Me") : m.sender,
                        m.fromMe || m.sender.isEmpty() ? QString() : names.nameOf(m.sender),
                        m.service, m.subject, text, files.join(QLatin1Char('\n')), csvKind(m),
                        about >= 0 ? QString::number(messages.at(about).id) : QString(),
                        csvReactions(m, names)});
        if (part.size() > 64 * 1024) {
            out.write(part);
            part.clear();
        }
    }
    out.write(part);
}

// One conversation's entries of the search data: a script that only adds
// data, read by the search page's own script (writeSearchPage()).
void writeSearchData(ExportStream &out, const QString &title, const QString &baseName,
                     const QVector<Message> &messages, const AddressNames &names)
{
    QJsonArray rows;
    // Counts positions instead of walking the messages, because the position decides the page a
    // result links to. Skipped messages still count.
    for (int k = 0; k < messages.size(); ++k) {
        const Message &m = messages.at(k);
        if (markOnly(m))
            continue;
        QString text = m.subject.isEmpty() ? m.text : m.subject + QLatin1Char('\n') + m.text;
        text.remove(QChar(0xfffc));
        for (const MessageAttachment &a : m.attachments)
            text += QLatin1Char('\n') + a.name;
        // A message with neither words nor attachment names has nothing to be found by.
        if (text.trimmed().isEmpty())
            continue;
        // Each row is an array of link, time, sender and text, without keys, so the script that
        // reads it depends on this order.
        rows.append(QJsonArray {
            QStringLiteral("%1#m%2").arg(pageFileName(baseName, pageOf(k))).arg(m.id),
            readableTime(m.date),
            m.fromMe ? QStringLiteral("Me")
                     : (m.sender.isEmpty() ? QStringLiteral("Unknown") : shown(m.sender, names)),
            text});
    }
    if (rows.isEmpty())
        return;
    // JSON is used as a JavaScript literal here, wrapped in a call, so a page can load the data
    // with a script tag, where fetching a local file might be refused by the browser.
    out.write(QByteArrayLiteral("searchData.push(")
              + QJsonDocument(QJsonArray {title, rows}).toJson(QJsonDocument::Compact) + ");\n");
}

QString chatSubtitle(const Chat &chat, const AddressNames &names)
{
    QString subtitle = chat.isGroup ? QStringLiteral("Group") : QStringLiteral("Conversation");
    const QString dot = QStringLiteral(" \u00b7 ");
    if (!chat.service.isEmpty())
        subtitle += dot + chat.service;
    for (int k = 0; k < chat.participants.size(); ++k) {
        const QString &p = chat.participants.at(k);
        const QString name = shown(p, names);
        // shown() returns the address itself when it finds no contact, so equality means there is
        // no name. The address then stands alone instead of appearing twice; otherwise it follows
        // the name in brackets.
        subtitle += (k == 0 ? dot : QStringLiteral(", "))
            + (name == p ? p : name + QLatin1String(" (") + p + QLatin1Char(')'));
    }
    return subtitle;
}

// The senders are added because someone who wrote need not be among the participants. The result
// goes to AddressNames::knowing() for this conversation's names.
QSet<QString> addressesOf(const Chat &chat, const QVector<Message> &messages)
{
    QSet<QString> addresses(chat.participants.begin(), chat.participants.end());
    for (const Message &m : messages) {
        if (!m.sender.isEmpty())
            addresses.insert(m.sender);
    }
    return addresses;
}

// Both ends belong to the range, and an end that is not set does not limit it. A message without a
// date is in no range, but keepRange() returns early when neither end is set, so a full export
// keeps it.
bool inRange(const Message &m, const MessageExportOptions &options)
{
    if (!m.date.isValid())
        return false;
    return (!options.since.isValid() || m.date >= options.since)
        && (!options.until.isValid() || m.date <= options.until);
}

// Keeps the messages of the range; the links between them follow them to
// their new places. A reaction or its removal goes with the message it is
// about, and a reply whose origin is left out says so.
void keepRange(QVector<Message> &batch, const MessageExportOptions &options)
{
    if (!options.since.isValid() && !options.until.isValid())
        return;
    // Holds the new position for each old one, or -1 for a message left out. If positions 1, 3 and
    // 4 of five are kept, it reads -1, 0, -1, 1, 2: a reply to 3 then points to 1, and a reply to
    // 0 to -1.
    QVector<int> place(batch.size(), -1);
    int kept = 0;
    for (int i = 0; i < batch.size(); ++i) {
        const Message &m = batch.at(i);
        const bool marksOther = m.reactsTo >= 0
            && (m.kind == MessageKind::Reaction || m.kind == MessageKind::ReactionRemoval);
        // This pass only reads, as it may look at another message of the batch for its date.
        // Moving messages out has to wait for the second pass, when all places are known.
        if (inRange(m, options) && (!marksOther || inRange(batch.at(m.reactsTo), options)))
            place[i] = kept++;
    }
    auto moved = [&place](int index) { return index < 0 ? -1 : place.at(index); };
    QVector<Message> inside;
    inside.reserve(kept);
    for (int i = 0; i < batch.size(); ++i) {
        if (place.at(i) < 0)
            continue;
        // From here on batch[i] is emptied and must not be read again. The renumbering below uses
        // only the table of places.
        Message m = std::move(batch[i]);
        m.reactsTo = moved(m.reactsTo);
        m.replyTo = moved(m.replyTo);
        m.reaction.message = moved(m.reaction.message);
        // Entries stay on the message whatever the date of the reaction itself; one whose position
        // was dropped just gets -1.
        for (MessageReaction &r : m.reactions)
            r.message = moved(r.message);
        inside.append(std::move(m));
    }
    batch = std::move(inside);
}

// A line of the conversations' index, kept until the last conversation is
// read, since the index lists the most recent first.
struct IndexLine
{
    QDateTime last;
    QString html;
};

// Writes what one pass over the store gives: the pages of each
// conversation as it comes, and the files that hold every conversation
// (JSON, CSV, search data) a conversation at a time.
class MessagesWriter
{
public:
    MessagesWriter(const QVector<Contact> &contacts, const QString &region,
                   const MessageExportOptions &options, const QString &dir)
        : m_contacts(contacts),
          m_region(region),
          m_options(options),
          m_dir(dir),
          m_placer(dir, options.portable),
          m_json(dir + QLatin1String("/messages.json")),
          m_csv(dir + QLatin1String("/messages.csv")),
          m_search(dir + QLatin1String("/search-data.js"))
    { }

    // The folder and files are made when the store has been read far
    // enough to be a store: one that cannot be read leaves no folder.
    bool open(QString *error)
    {
        // visit() and finish() both come through here, so only the first call does the work.
        if (m_opened)
            return true;
        m_opened = true;
        if (!QFileInfo(m_dir).isDir() && !QDir().mkpath(m_dir)) {
            *error = QStringLiteral("%1: cannot create the folder").arg(m_dir);
            return false;
        }
        if (!m_json.open(error) || !m_csv.open(error) || !m_search.open(error))
            return false;
        // Opens an object and an array that stay open across all conversations; finish() closes
        // them.
        m_json.write(QByteArrayLiteral("{\n  \"chats\": ["));
        // The row starts after the UTF-8 byte order mark, by which spreadsheet programs recognise
        // the encoding; without it, some would garble letters outside ASCII.
        m_csv.write(
            QByteArrayLiteral("\xef\xbb\xbf")
            + csvRow({QStringLiteral("Conversation"), QStringLiteral("Conversation ID"),
                      QStringLiteral("Message ID"), QStringLiteral("Date (UTC)"),
                      QStringLiteral("From"), QStringLiteral("Name"), QStringLiteral("Service"),
                      QStringLiteral("Subject"), QStringLiteral("Text"),
                      QStringLiteral("Attachments"), QStringLiteral("Kind"),
                      QStringLiteral("About Message ID"), QStringLiteral("Reactions")}));
        // Keeps an array that a script loaded earlier may have made, and makes one otherwise, so
        // the push calls that follow have something to add to.
        m_search.write(QByteArrayLiteral("var searchData = searchData || [];\n"));
        return true;
    }

    // A null chat stands for the messages that are in no conversation. The batch is the caller's,
    // but it is changed here: cut to the range and, for a null chat, moved away.
    bool visit(const MessagesReader &reader, const Chat *chat, QVector<Message> &batch,
               QString *error)
    {
        if (!open(error))
            return false;
        if (!m_names) {
            // Made at the first batch, when the reader can be asked for its country code, and kept
            // for the rest of the pass. A region given by the caller takes precedence, while
            // counts reports the reader's code either way.
            m_names = std::make_unique<AddressNames>(
                m_contacts, m_region.isEmpty() ? reader.countryCode() : m_region);
            counts.countryCode = reader.countryCode();
        }
        keepRange(batch, m_options);
        // The chat is not marked as visited here. Without a range, finish() will then list it as
        // empty; with one, it is left out altogether.
        if (batch.isEmpty())
            return true;
        if (chat) {
            m_visited.insert(chat->id);
            return writeChat(*chat, batch, error);
        }
        // Held back because the JSON puts these messages after the array of chats, which is still
        // open. This replaces what was held, so it relies on getting them in a single batch.
        m_loose = std::move(batch);
        return true;
    }

    // Writes what follows the last conversation and puts every file in place.
    bool finish(const MessagesReader &reader, QString *error)
    {
        if (!open(error))
            return false;
        // Needed when visit() was never called, as with a store that holds conversations but no
        // messages.
        if (!m_names)
            m_names = std::make_unique<AddressNames>(
                m_contacts, m_region.isEmpty() ? reader.countryCode() : m_region);
        // Conversations without messages: listed as before, unless a range
        // was asked for, which none of their messages is in.
        if (!m_options.since.isValid() && !m_options.until.isValid()) {
            // Each of these gets a page, a JSON entry with an empty array and an index line, but
            // no CSV row. They are written before the chats array is closed below.
            for (const Chat &chat : reader.chats()) {
                if (!m_visited.contains(chat.id)) {
                    QVector<Message> none;
                    if (!writeChat(chat, none, error))
                        return false;
                }
            }
        }
        // With at least one chat the bracket goes on its own line; with none it closes at once,
        // giving "chats": [].
        m_json.write(m_chatsWritten ? QByteArrayLiteral("\n  ],\n  \"messagesWithoutChat\": ")
                                    : QByteArrayLiteral("],\n  \"messagesWithoutChat\": "));
        QString looseLine;
        if (!m_loose.isEmpty()) {
            const QString title = QStringLiteral("Messages in no conversation");
            const QString base = QStringLiteral("no-chat");
            AttachmentLinks links;
            // An empty Chat has no participants, so the names come from the senders alone.
            const AddressNames names = m_names->knowing(addressesOf(Chat(), m_loose));
            if (!placeAndCount(m_loose, &links, error)
                || !writeConversation(m_loose, names, links, title, QString(), m_dir, base, error))
                return false;
            writeMessagesJson(m_json, m_loose, names, links);
            writeMessagesCsv(m_csv, title, QString(), m_loose, names);
            writeSearchData(m_search, title, base, m_loose, names);
            // Kept apart from m_index, so this row follows all conversations whatever its dates
            // and is not counted as one.
            looseLine =
                QStringLiteral(
                    "<tr><td><a href=\"no-chat.html\">%1</a></td><td>%2</td><td></td></tr>\n")
                    .arg(htmlText(title))
                    .arg(m_loose.size());
        } else {
            m_json.write(QByteArrayLiteral("[]"));
        }
        m_json.write(QByteArrayLiteral("\n}\n"));

        // The most recent conversation first, as the phone lists them.
        std::stable_sort(m_index.begin(), m_index.end(),
                         [](const IndexLine &a, const IndexLine &b) {
                             // Conversations without a date go last. The stable sort leaves those
                             // with equal dates in the order they were written.
                             if (a.last.isValid() != b.last.isValid())
                                 return a.last.isValid();
                             return a.last > b.last;
                         });
        QString index = htmlPageStart(QStringLiteral("Messages"));
        index +=
            QStringLiteral("<p class=\"small\"><a href=\"../index.html\">Export</a> &middot; <a "
                           "href=\"../search.html\">Search</a></p>\n"
                           "<h1>Messages</h1>\n<table>\n<tr><th>Conversation</th><th>Messages</th>"
                           "<th>Last message</th></tr>\n");
        for (const IndexLine &line : qAsConst(m_index))
            index += line.html;
        index += looseLine;
        index += QLatin1String("</table>\n<p class=\"small\">The same conversations as <a "
                               "href=\"messages.json\">JSON</a> and <a "
                               "href=\"messages.csv\">CSV</a></p>\n");
        index += htmlPageEnd();
        counts.conversations = m_index.size();
        // The chain stops at the first failure, and the index comes last, so it is written only
        // after the three files it belongs with have been committed.
        return m_json.commit(error) && m_csv.commit(error) && m_search.commit(error)
            && writeExportFile(m_dir + QLatin1String("/index.html"), index.toUtf8(), error);
    }

    MessageExportCounts counts;

private:
    // Must run exactly once for each batch, or its messages would be counted twice. It runs after
    // keepRange(), so the numbers describe what is exported, not what the store holds.
    bool placeAndCount(const QVector<Message> &batch, AttachmentLinks *links, QString *error)
    {
        for (const Message &m : batch) {
            ++counts.messages;
            if (m.date.isValid()) {
                // The first and last dates are found by comparing, so they span all conversations
                // in whatever order these arrive. Messages without a date count but do not affect
                // them.
                if (!counts.first.isValid() || m.date < counts.first)
                    counts.first = m.date;
                if (!counts.last.isValid() || m.date > counts.last)
                    counts.last = m.date;
            }
            for (const MessageAttachment &a : m.attachments) {
                ++counts.attachments;
                if (a.path.isEmpty())
                    ++counts.missingAttachments;
            }
        }
        return m_placer.place(batch, links, &counts.placedAttachments, error);
    }

    bool writeChat(const Chat &chat, const QVector<Message> &batch, QString *error)
    {
        AttachmentLinks links;
        // Has to finish before the thread below starts, since both sides then read links without a
        // lock.
        if (!placeAndCount(batch, &links, error))
            return false;
        const AddressNames names = m_names->knowing(addressesOf(chat, batch));
        const QString title = chatTitle(chat, names);
        const QString base = chatBaseName(chat);
        // The files of every conversation take this one on a thread of
        // their own while its pages are written: both only read it.
        std::thread data([&] {
            // Until the join, the three shared streams belong to this thread alone, and the page
            // writer uses streams of its own. m_chatsWritten is read here and set only after the
            // join, so it needs no lock either.
            m_json.write(QByteArray(m_chatsWritten ? ",\n  " : "\n  ") + chatJsonHead(chat));
            writeMessagesJson(m_json, batch, names, links);
            m_json.write(QByteArrayLiteral("}"));
            writeMessagesCsv(m_csv, title, QString::number(chat.id), batch, names);
            writeSearchData(m_search, title, base, batch, names);
        });
        // The result is kept instead of returned at once: leaving while the thread is still
        // joinable would end the program, and the thread refers to local variables of this method.
        const bool written = writeConversation(batch, names, links, title,
                                               chatSubtitle(chat, names), m_dir, base, error);
        data.join();
        m_chatsWritten = true;
        if (!written)
            return false;
        // Takes the last position as the most recent message, relying on the batch running from
        // oldest to newest.
        const QDateTime last = batch.isEmpty() ? QDateTime() : batch.last().date;
        m_index.append(
            {last,
             QStringLiteral("<tr><td><a href=\"%1\">%2</a></td><td>%3</td><td>%4</td></tr>\n")
                 .arg(htmlAttribute(pageFileName(base, 0)), htmlText(title))
                 .arg(batch.size())
                 .arg(batch.isEmpty() ? QString() : htmlText(readableTime(last)))});
        return true;
    }

    // Only a reference is kept, so the contacts must outlive the writer.
    const QVector<Contact> &m_contacts;
    QString m_region;
    MessageExportOptions m_options;
    QString m_dir;
    AttachmentPlacer m_placer;
    // Null until the first visit(), or until finish() if there was none; writeChat() uses it
    // without a check.
    std::unique_ptr<AddressNames> m_names;
    ExportStream m_json;
    ExportStream m_csv;
    ExportStream m_search;
    bool m_opened = false;
    // Tells whether the next chat needs a comma before it and how finish() closes the array.
    bool m_chatsWritten = false;
    // Lets finish() find the conversations that visit() did not write.
    QSet<qint64> m_visited;
    QVector<Message> m_loose;
    QVector<IndexLine> m_index;
};

} // namespace

bool writeMessages(const QString &tree, const QVector<Contact> &contacts, const QString &region,
                   const MessageExportOptions &options, const QString &dir,
                   MessageExportCounts *counts, QString *error)
{
    MessagesWriter writer(contacts, region, options, dir);
    MessagesReader reader;
    QString why;
    const bool read = reader.readByChat(tree, [&](const Chat *chat, QVector<Message> &batch) {
        return writer.visit(reader, chat, batch, &why);
    });
    // The callback leaves its message in why, so a text there means that writing failed; an empty
    // one means the reader stopped by itself, and its own message is used.
    if (!read) {
        *error = why.isEmpty() ? reader.errorString() : why;
        return false;
    }
    // The caller's counts are set only after this succeeds; on failure they keep their earlier
    // values.
    if (!writer.finish(reader, error))
        return false;
    *counts = writer.counts;
    return true;
}

} // namespace userdb
