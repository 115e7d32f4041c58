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

void appendAttachment(QString &html, const MessageAttachment &a, const QString &dir)
{
    const QString name = a.name.isEmpty() ? QStringLiteral("attachment") : a.name;
    html += QLatin1String("<div class=\"att\">");
    if (a.path.isEmpty()) {
        html += QStringLiteral("<span class=\"missing\">%1: not in the backup</span>")
                    .arg(htmlText(name));
    } else {
        const QString link = htmlAttribute(fileLink(dir, a.path));
        if (showsInPlace(a))
            html +=
                QStringLiteral("<a href=\"%1\"><img src=\"%1\" alt=\"%2\" loading=\"lazy\"></a>")
                    .arg(link, htmlAttribute(name));
        else
            html += QStringLiteral("<a href=\"%1\">%2</a> <span class=\"small\">%3</span>")
                        .arg(link, htmlText(name), htmlText(sizeText(a.size)));
    }
    html += QLatin1String("</div>\n");
}

void appendMessage(QString &html, const Message &m, const AddressNames &names, const QString &dir)
{
    html += QStringLiteral("<div class=\"msg %1\" id=\"m%2\">\n<div class=\"meta\">")
                .arg(m.fromMe ? QLatin1String("out") : QLatin1String("in"))
                .arg(m.id);
    html += m.fromMe
        ? QStringLiteral("Me")
        : htmlText(m.sender.isEmpty() ? QStringLiteral("Unknown") : shown(m.sender, names));
    html += QStringLiteral(" &middot; <time datetime=\"%1\">%2</time>")
                .arg(m.date.isValid() ? m.date.toString(Qt::ISODate) : QString(),
                     htmlText(readableTime(m.date)));
    if (!m.service.isEmpty())
        html += QLatin1String(" &middot; ") + htmlText(m.service);
    html += QLatin1String("</div>\n");
    QString text = m.text;
    text.remove(QChar(0xfffc));
    if (!m.subject.trimmed().isEmpty() || !text.trimmed().isEmpty()) {
        html += QLatin1String("<div class=\"bubble\">");
        if (!m.subject.trimmed().isEmpty())
            html += QStringLiteral("<b>%1</b><br>").arg(htmlText(m.subject));
        html += htmlText(text);
        html += QLatin1String("</div>\n");
    }
    for (const MessageAttachment &a : m.attachments)
        appendAttachment(html, a, dir);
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
    for (int page = 0; page < pages; ++page) {
        const QString links = pageLinks(baseName, page, pages);
        QString html = htmlPageStart(title);
        html +=
            QStringLiteral("<p class=\"small\"><a href=\"index.html\">All conversations</a></p>\n"
                           "<h1>%1</h1>\n<p class=\"meta\">%2</p>\n")
                .arg(htmlText(title), htmlText(subtitle));
        html += links;
        const int end = std::min(int(messages.size()), (page + 1) * MessagesPerPage);
        for (int k = page * MessagesPerPage; k < end; ++k)
            appendMessage(html, reader.messages().at(messages.at(k)), names, dir);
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
        {QStringLiteral("inBackup"), !a.path.isEmpty()},
        {QStringLiteral("path"), a.path.isEmpty() ? QJsonValue() : QJsonValue(a.path)}};
}

QJsonObject messageJson(const Message &m, const AddressNames &names)
{
    QJsonArray attachments;
    for (const MessageAttachment &a : m.attachments)
        attachments.append(attachmentJson(a));
    return QJsonObject {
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
