#include "export/export_writers_p.h"

#include "readers/contacts_reader.h"
#include "readers/messages_reader.h"

#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>

namespace userdb {

namespace {

// Pictures a browser shows by itself; HEIC and others are linked.
bool showsInPlace(const MessageAttachment &a)
{
    static const QStringList types = {QStringLiteral("image/jpeg"), QStringLiteral("image/png"),
                                      QStringLiteral("image/gif"), QStringLiteral("image/webp"),
                                      QStringLiteral("image/bmp")};
    return types.contains(a.mimeType.toLower());
}

// The contact's name for an address, else the address itself.
QString shown(const QString &address, const AddressNames &names)
{
    const QString name = names.nameOf(address);
    return name.isEmpty() ? address : name;
}

QStringList shown(const QStringList &addresses, const AddressNames &names)
{
    QStringList out;
    for (const QString &a : addresses)
        out.append(shown(a, names));
    return out;
}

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

QString chatBaseName(const Chat &chat)
{
    return QStringLiteral("chat-%1").arg(chat.id);
}

// The file of page (0 for the first) of a conversation.
QString pageFileName(const QString &baseName, int page)
{
    return page == 0 ? baseName + QLatin1String(".html")
                     : QStringLiteral("%1-%2.html").arg(baseName).arg(page + 1);
}

QString sizeText(qint64 bytes)
{
    if (bytes <= 0)
        return QString();
    if (bytes < 1024)
        return QStringLiteral("%1 bytes").arg(bytes);
    if (bytes < 1024 * 1024)
        return QStringLiteral("%1 KB").arg((bytes + 1023) / 1024);
    return QStringLiteral("%1 MB").arg(double(bytes) / (1024 * 1024), 0, 'f', 1);
}

// A voice message or other sound: a player for browsers that can play it,
// and the link for those that cannot (a voice message is often CAF).
void appendAudio(QString &html, const MessageAttachment &a, const QString &link,
                 const QString &name)
{
    html += QStringLiteral("<audio controls preload=\"none\" src=\"%1\"></audio><br><a "
                           "href=\"%1\">%2</a> <span class=\"small\">%3</span>")
                .arg(link, htmlText(name), htmlText(sizeText(a.size)));
}

bool isAudio(const Message &m, const MessageAttachment &a)
{
    return m.kind == MessageKind::Audio || a.mimeType.startsWith(QLatin1String("audio/"))
        || a.uti == QLatin1String("com.apple.coreaudio-format");
}

void appendAttachment(QString &html, const Message &m, const MessageAttachment &a,
                      const QString &dir)
{
    QString name = a.name.isEmpty() ? QStringLiteral("attachment") : a.name;
    if (m.kind == MessageKind::Audio)
        name = QStringLiteral("Voice message");
    html += a.sticker ? QLatin1String("<div class=\"att sticker\">")
                      : QLatin1String("<div class=\"att\">");
    if (a.path.isEmpty()) {
        html += QStringLiteral("<span class=\"missing\">%1: not in the backup</span>")
                    .arg(htmlText(name));
    } else {
        const QString link = htmlAttribute(fileLink(dir, a.path));
        if (isAudio(m, a))
            appendAudio(html, a, link, name);
        else if (showsInPlace(a))
            html +=
                QStringLiteral("<a href=\"%1\"><img src=\"%1\" alt=\"%2\" loading=\"lazy\"></a>")
                    .arg(link, htmlAttribute(name));
        else
            html += QStringLiteral("<a href=\"%1\">%2</a> <span class=\"small\">%3</span>")
                        .arg(link, htmlText(name), htmlText(sizeText(a.size)));
    }
    html += QLatin1String("</div>\n");
}

// The styles of the marks a message carries: reactions, quotes, edits.
QString markStyles()
{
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
    text.remove(QChar(0xfffc));
    text = text.simplified();
    if (text.isEmpty() && !m.attachments.isEmpty())
        text = m.attachments.first().name;
    if (m.unsent && text.isEmpty())
        return QStringLiteral("a message that was unsent");
    constexpr int QuoteLength = 160;
    return text.size() > QuoteLength ? text.left(QuoteLength) + QChar(0x2026) : text;
}

// A link a page may follow: the web only, never a script or a local file.
bool webLink(const QString &url)
{
    return url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)
        || url.startsWith(QLatin1String("http://"), Qt::CaseInsensitive);
}

// Where the conversation's messages are: the page of each, by index into
// MessagesReader::messages(), and the page being written.
struct Places
{
    QString baseName;
    QHash<int, int> pageOf;
    int current = 0;

    // Empty for a message outside this conversation: replies answer their
    // own, so that is a store the device did not write, and nothing to link.
    QString anchor(int index, qint64 id) const
    {
        const auto found = pageOf.constFind(index);
        if (found == pageOf.constEnd())
            return QString();
        return (*found == current ? QString() : pageFileName(baseName, *found))
            + QStringLiteral("#m%1").arg(id);
    }
};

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

void appendMessage(QString &html, const MessagesReader &reader, int index,
                   const AddressNames &names, const QString &dir, const Places &places)
{
    const Message &m = reader.messages().at(index);
    // A reaction is a mark on its message; its removal took one away. Only
    // a reaction to a message this store lacks stands on its own.
    if (m.kind == MessageKind::ReactionRemoval
        || (m.kind == MessageKind::Reaction && m.reactsTo >= 0))
        return;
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
    if (m.kind == MessageKind::Reaction) {
        html += QStringLiteral("<div class=\"small\">%1 %2 a message that is not in this "
                               "backup</div>\n</div>\n")
                    .arg(htmlText(reactionSymbol(m.reaction)), htmlText(reactionVerb(m.reaction)));
        return;
    }
    if (m.replyTo >= 0) {
        const Message &origin = reader.messages().at(m.replyTo);
        const QString quote = htmlText(senderName(origin, names)) + QLatin1String(": ")
            + htmlText(quotedText(origin));
        const QString anchor = places.anchor(m.replyTo, origin.id);
        html += anchor.isEmpty()
            ? QStringLiteral("<div class=\"quote\">%1</div>\n").arg(quote)
            : QStringLiteral("<div class=\"quote\"><a href=\"%1\">%2</a></div>\n")
                  .arg(htmlAttribute(anchor), quote);
    } else if (!m.replyToGuid.isEmpty()) {
        html += QLatin1String("<div class=\"quote\">A reply to a message that is not in this "
                              "backup</div>\n");
    }
    QString text = m.text;
    text.remove(QChar(0xfffc));
    const bool linkOnly = m.kind == MessageKind::LinkPreview && text.trimmed() == m.link.url;
    if (!m.subject.trimmed().isEmpty() || (!text.trimmed().isEmpty() && !linkOnly)) {
        html += QLatin1String("<div class=\"bubble\">");
        if (!m.subject.trimmed().isEmpty())
            html += QStringLiteral("<b>%1</b><br>").arg(htmlText(m.subject));
        if (!linkOnly)
            html += htmlText(text);
        html += QLatin1String("</div>\n");
    } else if (m.unsent) {
        html += QLatin1String("<div class=\"bubble unsent\">This message was unsent</div>\n");
    }
    if (m.kind == MessageKind::LinkPreview && !m.link.url.isEmpty()) {
        const QString title = m.link.title.isEmpty() ? m.link.url : m.link.title;
        html += QLatin1String("<div class=\"link\">");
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
        appendAttachment(html, m, a, dir);
    appendReactions(html, m, names);
    html += QLatin1String("</div>\n");
}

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

bool writeConversation(const MessagesReader &reader, const AddressNames &names,
                       const QString &title, const QString &subtitle, const QVector<int> &messages,
                       const QString &dir, const QString &baseName, QString *error)
{
    const int pages = std::max(1, int((messages.size() + MessagesPerPage - 1) / MessagesPerPage));
    Places places;
    places.baseName = baseName;
    for (int k = 0; k < messages.size(); ++k)
        places.pageOf.insert(messages.at(k), k / MessagesPerPage);
    for (int page = 0; page < pages; ++page) {
        const QString links = pageLinks(baseName, page, pages);
        places.current = page;
        QString html = htmlPageStart(title, markStyles());
        html +=
            QStringLiteral("<p class=\"small\"><a href=\"index.html\">All conversations</a></p>\n"
                           "<h1>%1</h1>\n<p class=\"meta\">%2</p>\n")
                .arg(htmlText(title), htmlText(subtitle));
        html += links;
        const int end = std::min(int(messages.size()), (page + 1) * MessagesPerPage);
        for (int k = page * MessagesPerPage; k < end; ++k)
            appendMessage(html, reader, messages.at(k), names, dir, places);
        html += QLatin1String("<div class=\"end\"></div>\n");
        html += links;
        html += htmlPageEnd();
        if (!writeExportFile(dir + QLatin1Char('/') + pageFileName(baseName, page), html.toUtf8(),
                             error))
            return false;
    }
    return true;
}

QJsonObject attachmentJson(const MessageAttachment &a)
{
    return QJsonObject {
        {QStringLiteral("id"), double(a.id)},
        {QStringLiteral("name"), a.name},
        {QStringLiteral("mimeType"), a.mimeType},
        {QStringLiteral("uti"), a.uti},
        {QStringLiteral("size"), double(a.size)},
        {QStringLiteral("deviceFileName"), a.deviceFileName},
        {QStringLiteral("sticker"), a.sticker},
        {QStringLiteral("inBackup"), !a.path.isEmpty()},
        {QStringLiteral("path"), a.path.isEmpty() ? QJsonValue() : QJsonValue(a.path)}};
}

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
    static const char *const names[] = {"loved",      "liked",      "disliked", "laughed",
                                        "emphasized", "questioned", "emoji",    "other"};
    return QString::fromLatin1(names[std::clamp(int(r.type), 0, int(MessageReaction::Other))]);
}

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

QJsonObject messageJson(const Message &m, const AddressNames &names)
{
    QJsonArray attachments;
    for (const MessageAttachment &a : m.attachments)
        attachments.append(attachmentJson(a));
    QJsonArray reactions;
    for (const MessageReaction &r : m.reactions)
        reactions.append(reactionJson(r));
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

// Appends the messages as a JSON array, one message at a time, so that a
// store of several hundred thousand messages never sits in one document.
void appendMessagesJson(QByteArray &out, const MessagesReader &reader, const AddressNames &names,
                        const QVector<int> &messages)
{
    out += '[';
    for (int k = 0; k < messages.size(); ++k) {
        if (k)
            out += ',';
        out += "\n    ";
        out += QJsonDocument(messageJson(reader.messages().at(messages.at(k)), names))
                   .toJson(QJsonDocument::Compact);
    }
    out += messages.isEmpty() ? "]" : "\n  ]";
}

} // namespace

bool writeMessagePages(const MessagesReader &reader, const AddressNames &names, const QString &dir,
                       QString *error)
{
    QVector<int> order(reader.chats().size());
    for (int i = 0; i < order.size(); ++i)
        order[i] = i;
    // The most recent conversation first, as the phone lists them.
    auto last = [](const Chat &c) { return c.messages.isEmpty() ? -1 : c.messages.last(); };
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        return last(reader.chats().at(a)) > last(reader.chats().at(b));
    });

    QString index = htmlPageStart(QStringLiteral("Messages"));
    index += QStringLiteral("<p class=\"small\"><a href=\"../index.html\">Export</a></p>\n"
                            "<h1>Messages</h1>\n<table>\n<tr><th>Conversation</th><th>Messages</th>"
                            "<th>Last message</th></tr>\n");
    for (int i : order) {
        const Chat &chat = reader.chats().at(i);
        const QString title = chatTitle(chat, names);
        QString subtitle = chat.isGroup ? QStringLiteral("Group") : QStringLiteral("Conversation");
        const QString dot = QStringLiteral(" \u00b7 ");
        if (!chat.service.isEmpty())
            subtitle += dot + chat.service;
        for (int k = 0; k < chat.participants.size(); ++k) {
            const QString &p = chat.participants.at(k);
            const QString name = shown(p, names);
            subtitle += (k == 0 ? dot : QStringLiteral(", "))
                + (name == p ? p : name + QLatin1String(" (") + p + QLatin1Char(')'));
        }
        if (!writeConversation(reader, names, title, subtitle, chat.messages, dir,
                               chatBaseName(chat), error))
            return false;
        const QDateTime lastDate =
            chat.messages.isEmpty() ? QDateTime() : reader.messages().at(chat.messages.last()).date;
        index += QStringLiteral("<tr><td><a href=\"%1\">%2</a></td><td>%3</td><td>%4</td></tr>\n")
                     .arg(htmlAttribute(pageFileName(chatBaseName(chat), 0)), htmlText(title))
                     .arg(chat.messages.size())
                     .arg(chat.messages.isEmpty() ? QString() : htmlText(readableTime(lastDate)));
    }
    const QVector<int> &loose = reader.messagesWithoutChat();
    if (!loose.isEmpty()) {
        const QString title = QStringLiteral("Messages in no conversation");
        if (!writeConversation(reader, names, title, QString(), loose, dir,
                               QStringLiteral("no-chat"), error))
            return false;
        index += QStringLiteral(
                     "<tr><td><a href=\"no-chat.html\">%1</a></td><td>%2</td><td></td></tr>\n")
                     .arg(htmlText(title))
                     .arg(loose.size());
    }
    index += QLatin1String("</table>\n<p class=\"small\"><a href=\"messages.json\">The same "
                           "conversations as JSON</a></p>\n");
    index += htmlPageEnd();
    return writeExportFile(dir + QLatin1String("/index.html"), index.toUtf8(), error);
}

bool writeMessagesJson(const MessagesReader &reader, const AddressNames &names, const QString &dir,
                       QString *error)
{
    QByteArray out = "{\n  \"chats\": [";
    for (int i = 0; i < reader.chats().size(); ++i) {
        const Chat &chat = reader.chats().at(i);
        QJsonObject head {
            {QStringLiteral("id"), double(chat.id)},
            {QStringLiteral("guid"), chat.guid},
            {QStringLiteral("identifier"), chat.identifier},
            {QStringLiteral("displayName"), chat.displayName},
            {QStringLiteral("service"), chat.service},
            {QStringLiteral("isGroup"), chat.isGroup},
            {QStringLiteral("participants"), QJsonArray::fromStringList(chat.participants)}};
        QByteArray object = QJsonDocument(head).toJson(QJsonDocument::Compact);
        object.chop(1); // the closing brace: the messages follow
        out += i ? ",\n  " : "\n  ";
        out += object;
        out += ",\"messages\":";
        appendMessagesJson(out, reader, names, chat.messages);
        out += '}';
    }
    out += reader.chats().isEmpty() ? "],\n  \"messagesWithoutChat\": "
                                    : "\n  ],\n  \"messagesWithoutChat\": ";
    appendMessagesJson(out, reader, names, reader.messagesWithoutChat());
    out += "\n}\n";
    return writeExportFile(dir + QLatin1String("/messages.json"), out, error);
}

} // namespace userdb
