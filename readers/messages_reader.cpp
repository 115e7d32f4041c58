#include "readers/messages_reader.h"

#include "platform/categories_p.h"

#include "platform/fs/host_fs_p.h"
#include "platform/sql_snapshot_p.h"
#include "readers/apple_time_p.h"
#include "readers/typedstream_p.h"
#include "receiver/sms_attachments_p.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>

#include <algorithm>

namespace userdb {

namespace {

constexpr int GroupChatStyle = 43;

// The column if the table has it, else a constant: every column that some
// iOS version lacks is optional.
QString column(const QSet<QString> &columns, const char *alias, const char *name,
               const char *fallback = "NULL")
{
    return columns.contains(QString::fromLatin1(name).toLower())
        ? QStringLiteral("%1.%2").arg(QLatin1String(alias), QLatin1String(name))
        : QString::fromLatin1(fallback);
}

// Returns the file below smsDir that an attachment's file name points at,
// looked up under the name the receiver stores it under on this host
// (platform/fs/host_fs_p.h), or an empty string when there is none: no
// name, a name outside the messages folder, a name that climbs out of it,
// or no such file.
QString resolveAttachment(const QString &smsDir, const QString &fileName)
{
    const QString relative = HostFs::withoutControlCharacters(smsRelativePath(fileName));
    if (relative.isEmpty())
        return QString();
    const QStringList parts = relative.split(QRegExp(QStringLiteral("[/\\\\]")));
    if (parts.contains(QStringLiteral(".")))
        return QString();
    QString stored;
    bool renamed = false;
    if (!HostFs::storedPath(relative, &stored, &renamed))
        return QString();
    const QString path = smsDir + QLatin1Char('/') + stored;
    return QFileInfo(path).isFile() ? QDir::cleanPath(path) : QString();
}

} // namespace

class MessagesReaderPrivate
{
public:
    bool read(const QString &folder);

    QString error;
    QString databasePath;
    QVector<Chat> chats;
    QVector<Message> messages;
    QVector<int> withoutChat;
};

bool MessagesReaderPrivate::read(const QString &folder)
{
    const QString database = QLatin1Char('/') + QLatin1String(userdb::Categories::SmsDb.fileName);
    QString smsDir = userdb::Categories::Sms.outputFolder(folder);
    if (!QFileInfo(smsDir + database).isFile())
        smsDir = folder;
    databasePath = QDir::cleanPath(smsDir + database);
    SqliteSnapshot db;
    if (!db.open(databasePath) || !db.checkReadable()) {
        error = QStringLiteral("%1: %2").arg(databasePath, db.errorString());
        return false;
    }
    const QSet<QString> messageColumns = db.columns(QStringLiteral("message"));
    if (messageColumns.isEmpty()) {
        error = QStringLiteral("%1: not a message store (no message table)").arg(databasePath);
        return false;
    }
    const bool haveHandles = db.hasTable(QStringLiteral("handle"));

    // Messages, by row first; their order by date is settled below.
    QHash<qint64, int> messageIndex;
    {
        const QString sql =
            QStringLiteral("SELECT m.ROWID, %1, %2, %3, %4, %5, %6, %7, %8 FROM message AS m")
                .arg(column(messageColumns, "m", "guid"), column(messageColumns, "m", "text"),
                     column(messageColumns, "m", "attributedBody"),
                     column(messageColumns, "m", "is_from_me", "0"),
                     column(messageColumns, "m", "service"),
                     column(messageColumns, "m", "date", "0"),
                     column(messageColumns, "m", "subject"),
                     haveHandles && messageColumns.contains(QStringLiteral("handle_id"))
                         ? QStringLiteral("h.id")
                         : QStringLiteral("NULL"))
            + (haveHandles && messageColumns.contains(QStringLiteral("handle_id"))
                   ? QStringLiteral(" LEFT JOIN handle AS h ON h.ROWID = m.handle_id")
                   : QString());
        SqliteQuery query(db, sql);
        if (!query.isValid()) {
            error = QStringLiteral("%1: %2").arg(databasePath, query.errorString());
            return false;
        }
        while (query.next()) {
            Message m;
            m.id = query.integer(0);
            m.guid = query.text(1);
            m.text = query.text(2);
            if (m.text.isEmpty() && !query.isNull(3)) {
                const QString body = attributedBodyText(query.blob(3));
                if (!body.isEmpty()) {
                    m.text = body;
                    m.textFromAttributedBody = true;
                }
            }
            m.fromMe = query.integer(4) != 0;
            m.service = query.text(5);
            m.rawDate = query.integer(6);
            m.date = appleTimeToUtc(m.rawDate);
            m.subject = query.text(7);
            if (!m.fromMe)
                m.sender = query.text(8);
            messages.append(m);
        }
        if (query.failed()) {
            error = QStringLiteral("%1: %2").arg(databasePath, query.errorString());
            return false;
        }
    }
    std::stable_sort(messages.begin(), messages.end(), [](const Message &a, const Message &b) {
        if (a.date.isValid() != b.date.isValid())
            return a.date.isValid();
        return a.date.isValid() && a.date.toMSecsSinceEpoch() < b.date.toMSecsSinceEpoch();
    });
    messageIndex.reserve(messages.size());
    for (int i = 0; i < messages.size(); ++i)
        messageIndex.insert(messages.at(i).id, i);

    const QSet<QString> attachmentColumns = db.columns(QStringLiteral("attachment"));
    if (!attachmentColumns.isEmpty() && db.hasTable(QStringLiteral("message_attachment_join"))) {
        SqliteQuery query(db,
                          QStringLiteral("SELECT j.message_id, a.ROWID, %1, %2, %3, %4, %5"
                                         " FROM message_attachment_join AS j"
                                         " JOIN attachment AS a ON a.ROWID = j.attachment_id"
                                         " ORDER BY j.message_id, a.ROWID")
                              .arg(column(attachmentColumns, "a", "filename"),
                                   column(attachmentColumns, "a", "mime_type"),
                                   column(attachmentColumns, "a", "transfer_name"),
                                   column(attachmentColumns, "a", "uti"),
                                   column(attachmentColumns, "a", "total_bytes", "0")));
        while (query.next()) {
            const auto found = messageIndex.constFind(query.integer(0));
            if (found == messageIndex.constEnd())
                continue;
            MessageAttachment a;
            a.id = query.integer(1);
            a.deviceFileName = query.text(2);
            a.mimeType = query.text(3);
            a.name = query.text(4);
            if (a.name.isEmpty())
                a.name = a.deviceFileName.section(QLatin1Char('/'), -1);
            a.uti = query.text(5);
            a.size = query.integer(6);
            a.path = resolveAttachment(smsDir, a.deviceFileName);
            messages[*found].attachments.append(a);
        }
        if (query.failed()) {
            error = QStringLiteral("%1: %2").arg(databasePath, query.errorString());
            return false;
        }
    }

    const QSet<QString> chatColumns = db.columns(QStringLiteral("chat"));
    QHash<qint64, int> chatIndex;
    if (!chatColumns.isEmpty()) {
        SqliteQuery query(db,
                          QStringLiteral("SELECT c.ROWID, %1, %2, %3, %4, %5 FROM chat AS c"
                                         " ORDER BY c.ROWID")
                              .arg(column(chatColumns, "c", "guid"),
                                   column(chatColumns, "c", "chat_identifier"),
                                   column(chatColumns, "c", "display_name"),
                                   column(chatColumns, "c", "service_name"),
                                   column(chatColumns, "c", "style", "0")));
        while (query.next()) {
            Chat c;
            c.id = query.integer(0);
            c.guid = query.text(1);
            c.identifier = query.text(2);
            c.displayName = query.text(3);
            c.service = query.text(4);
            c.isGroup = query.integer(5) == GroupChatStyle;
            chatIndex.insert(c.id, chats.size());
            chats.append(c);
        }
        if (haveHandles && db.hasTable(QStringLiteral("chat_handle_join"))) {
            SqliteQuery members(db,
                                QStringLiteral("SELECT j.chat_id, h.id FROM chat_handle_join"
                                               " AS j JOIN handle AS h ON h.ROWID = j.handle_id"
                                               " ORDER BY j.chat_id, j.rowid"));
            while (members.next()) {
                const auto found = chatIndex.constFind(members.integer(0));
                if (found != chatIndex.constEnd())
                    chats[*found].participants.append(members.text(1));
            }
        }
    }

    QVector<bool> inChat(messages.size(), false);
    if (!chatIndex.isEmpty() && db.hasTable(QStringLiteral("chat_message_join"))) {
        SqliteQuery query(db, QStringLiteral("SELECT chat_id, message_id FROM chat_message_join"));
        while (query.next()) {
            const auto chat = chatIndex.constFind(query.integer(0));
            const auto message = messageIndex.constFind(query.integer(1));
            if (chat == chatIndex.constEnd() || message == messageIndex.constEnd())
                continue;
            chats[*chat].messages.append(*message);
            inChat[*message] = true;
        }
        if (query.failed()) {
            error = QStringLiteral("%1: %2").arg(databasePath, query.errorString());
            return false;
        }
    }
    for (Chat &c : chats) {
        std::sort(c.messages.begin(), c.messages.end());
        c.messages.erase(std::unique(c.messages.begin(), c.messages.end()), c.messages.end());
        if (c.participants.size() > 1)
            c.isGroup = true;
    }
    for (int i = 0; i < messages.size(); ++i) {
        if (!inChat.at(i))
            withoutChat.append(i);
    }
    return true;
}

MessagesReader::MessagesReader() : d(std::make_unique<MessagesReaderPrivate>()) { }

MessagesReader::~MessagesReader() = default;

bool MessagesReader::read(const QString &folder)
{
    d = std::make_unique<MessagesReaderPrivate>();
    if (d->read(folder))
        return true;
    const QString error = d->error;
    const QString path = d->databasePath;
    d = std::make_unique<MessagesReaderPrivate>();
    d->error = error;
    d->databasePath = path;
    return false;
}

QString MessagesReader::errorString() const
{
    return d->error;
}

QString MessagesReader::databasePath() const
{
    return d->databasePath;
}

const QVector<Chat> &MessagesReader::chats() const
{
    return d->chats;
}

const QVector<Message> &MessagesReader::messages() const
{
    return d->messages;
}

const QVector<int> &MessagesReader::messagesWithoutChat() const
{
    return d->withoutChat;
}

} // namespace userdb
