#include "readers/messages_reader.h"

#include "platform/categories_p.h"

#include "platform/fs/host_fs_p.h"
#include "platform/sql_snapshot_p.h"
#include "readers/apple_time_p.h"
#include "readers/message_plists_p.h"
#include "readers/typedstream_p.h"
#include "receiver/sms_attachments_p.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QHash>

#include <algorithm>
#include <numeric>

namespace userdb {

namespace {

constexpr int GroupChatStyle = 43;
// The columns of MessagesReaderPrivate::normalisedMessageSelect(); the kind
// columns come from the tenth on.
constexpr int NormalisedColumns = 19;

// The column if the table has it, else a constant: every column that some
// iOS version lacks is optional.
QString column(const QSet<QString> &columns, const char *alias, const char *name,
               const char *fallback = "NULL")
{
    // The fallback fills the same place in the select list, so the result positions do not depend
    // on which columns exist.
    return columns.contains(QString::fromLatin1(name).toLower())
        ? QStringLiteral("%1.%2").arg(QLatin1String(alias), QLatin1String(name))
        : QString::fromLatin1(fallback);
}

// Whether path is a file whose real location lies below treeRoot.
bool insideTree(const QString &path, const QString &treeRoot)
{
    const QFileInfo info(path);
    return info.isFile() && info.canonicalFilePath().startsWith(treeRoot);
}

// Returns the file below smsDir that an attachment's file name points at,
// looked up under the name the receiver stores it under on this host
// (platform/fs/host_fs_p.h), or an empty string when there is none: no
// name, a name outside the messages folder, a name that climbs out of it,
// or no such file. treeRoot is the output tree's canonical path with a
// trailing '/'. A file reached through a link that leaves the tree is no
// file of the tree: a page linking to it would show whatever the link
// points at.
QString resolveAttachment(const QString &smsDir, const QString &treeRoot, const QString &fileName)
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
    return insideTree(path, treeRoot) ? QDir::cleanPath(path) : QString();
}

enum class Layout { Normalised, Legacy, Unknown };

// iOS 6 and later keep addresses in handle and give every message a guid;
// iOS 5 and earlier write the address and the direction on the message.
Layout layoutOf(const SqliteSnapshot &db, const QSet<QString> &messageColumns)
{
    if (db.hasTable(QStringLiteral("handle")) || messageColumns.contains(QStringLiteral("guid"))
        || messageColumns.contains(QStringLiteral("handle_id")))
        return Layout::Normalised;
    if (messageColumns.contains(QStringLiteral("address"))
        && messageColumns.contains(QStringLiteral("flags")))
        return Layout::Legacy;
    return Layout::Unknown;
}

// The low bit of a legacy message's flags marks the owner's own (2 received,
// 3 sent; failed and deleted variants keep the bit).
constexpr qint64 LegacyFromMeFlag = 0x1;
// iOS 5 iMessages: sent ones carry this bit of madrid_flags (36869, 45061,
// 102405 seen), received ones lack it (12289, 77825).
constexpr qint64 MadridFromMeFlag = 0x8000;

// Legacy SMS dates count seconds after 1970-01-01 UTC; 0 is "no date".
QDateTime unixSecondsToUtc(qint64 seconds)
{
    constexpr qint64 MaxSeconds = 100000000000LL; // about 3000 years: junk beyond
    if (seconds == 0 || seconds > MaxSeconds || seconds < -MaxSeconds)
        return QDateTime();
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
}

QString mostCommon(const QStringList &values)
{
    QHash<QString, int> counts;
    QString best;
    for (const QString &v : values) {
        const QString key = v.trimmed().toLower();
        if (key.isEmpty())
            continue;
        const int n = ++counts[key];
        if (n > counts.value(best) || (n == counts.value(best) && key < best))
            best = key;
    }
    return best;
}

// The files of the legacy MMS parts folder by "<message row>-<part>", the
// name the device gives each part before its extension; previews are left out.
QHash<QString, QString> partFiles(const QString &smsDir, const QString &treeRoot)
{
    QHash<QString, QString> files;
    QDirIterator it(smsDir + QLatin1String("/Parts"), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString stem = it.fileName().section(QLatin1Char('.'), 0, 0);
        if (stem.endsWith(QLatin1String("-preview")) || files.contains(stem)
            || !insideTree(path, treeRoot))
            continue;
        files.insert(stem, QDir::cleanPath(path));
    }
    return files;
}

// associated_message_type: 2000-2005 the classic reactions, 2006 an emoji
// one; the same plus 1000 takes a reaction back. Types of these ranges that
// come later are kept as reactions of no known type.
constexpr qint64 FirstReactionType = 2000;
constexpr qint64 FirstRemovalType = 3000;
constexpr qint64 ReactionRangeSize = 1000;

MessageReaction::Type reactionType(qint64 code)
{
    switch (code) {
    case 0:
        return MessageReaction::Loved;
    case 1:
        return MessageReaction::Liked;
    case 2:
        return MessageReaction::Disliked;
    case 3:
        return MessageReaction::Laughed;
    case 4:
        return MessageReaction::Emphasized;
    case 5:
        return MessageReaction::Questioned;
    case 6:
        return MessageReaction::Emoji;
    default:
        return MessageReaction::Other;
    }
}

// The balloon of a link with its preview; other balloons are iMessage apps.
const char LinkBalloon[] = "com.apple.messages.URLBalloonProvider";

// The guid and part an associated_message_guid names: "p:PART/GUID" for a
// part of a message, "bp:GUID" for an app's balloon, a bare guid on older
// stores. Anything else names nothing.
void parseAssociatedGuid(const QString &value, QString *guid, int *part)
{
    guid->clear();
    *part = 0;
    if (value.startsWith(QLatin1String("p:"))) {
        const int slash = value.indexOf(QLatin1Char('/'));
        bool ok = false;
        const int n = value.mid(2, slash - 2).toInt(&ok);
        if (slash < 0 || !ok || n < 0)
            return;
        *part = n;
        *guid = value.mid(slash + 1);
    } else if (value.startsWith(QLatin1String("bp:"))) {
        *guid = value.mid(3);
    } else if (!value.contains(QLatin1Char(':')) && !value.contains(QLatin1Char('/'))) {
        *guid = value;
    }
}

// An emoji is a few code units, a flag or a family a dozen; more is not
// one. A cut never splits a surrogate pair.
QString boundedEmoji(const QString &stored)
{
    QString emoji = stored.left(32);
    if (!emoji.isEmpty() && emoji.at(emoji.size() - 1).isHighSurrogate())
        emoji.chop(1);
    return emoji;
}

// Whether two reactions are one person's on one part of a message.
bool samePersonAndPart(const MessageReaction &a, const MessageReaction &b)
{
    if (a.fromMe != b.fromMe || a.part != b.part)
        return false;
    return a.fromMe || a.sender.compare(b.sender, Qt::CaseInsensitive) == 0;
}

bool sameReaction(const MessageReaction &r, const MessageReaction &removal)
{
    if (!samePersonAndPart(r, removal) || r.type != removal.type)
        return false;
    // A removal that names no emoji takes back the person's emoji reaction.
    return r.type != MessageReaction::Emoji || removal.emoji.isEmpty() || r.emoji == removal.emoji;
}

} // namespace

class MessagesReaderPrivate
{
public:
    bool read(const QString &folder);
    bool readNormalised(const SqliteSnapshot &db, const QString &smsDir,
                        const QSet<QString> &messageColumns);
    // The steps of readNormalised(); each that can fail sets error and
    // answers false.
    bool readNormalisedMessages(const SqliteSnapshot &db, const QSet<QString> &messageColumns,
                                bool haveHandles);
    // The columns and tables a message row is read from, and the row read.
    static QString normalisedMessageSelect(const QSet<QString> &messageColumns, bool haveHandles);
    static QString normalisedMessageFrom(const QSet<QString> &messageColumns, bool haveHandles);
    static Message normalisedMessage(const SqliteQuery &query);
    // Sets what the kind columns of a message row say about m's kind,
    // reactions, reply, edits and unsending.
    static void readKind(const SqliteQuery &row, Message *m);
    using AttachmentSink = std::function<void(qint64 messageRow, const MessageAttachment &)>;
    bool readNormalisedAttachments(const SqliteSnapshot &db, const QString &smsDir,
                                   const AttachmentSink &sink);
    // readByChat(): open() sets up what read() and it share.
    bool open(const QString &folder, SqliteSnapshot *db, QString *smsDir,
              QSet<QString> *messageColumns, Layout *layout);
    bool readNormalisedByChat(const SqliteSnapshot &db, const QString &smsDir,
                              const QSet<QString> &messageColumns, const ChatVisitor &visit);
    bool readByChat(const QString &folder, const ChatVisitor &visit);
    void readCountries(const SqliteSnapshot &db, bool haveHandles);
    // Sets error for a visitor that answered false; returns false.
    bool stopped();
    // Returns each chat's index in chats, keyed by its row.
    QHash<qint64, int> readNormalisedChats(const SqliteSnapshot &db, bool haveHandles);
    bool joinNormalisedChats(const SqliteSnapshot &db, const QHash<qint64, int> &chatIndex,
                             const QHash<qint64, int> &messageIndex);
    bool readLegacy(const SqliteSnapshot &db, const QString &smsDir,
                    const QSet<QString> &messageColumns);
    void readLegacyPieces(const SqliteSnapshot &db, const QString &smsDir,
                          const QHash<qint64, int> &messageIndex);
    void readLegacyAttachments(const SqliteSnapshot &db, const QString &smsDir,
                               const QHash<qint64, int> &messageIndex);
    // Orders messages by date and returns their indexes by row.
    QHash<qint64, int> sortByDate();
    // Ties the reactions and replies among members (indexes into messages,
    // oldest first: one conversation) to the messages they are about, and
    // tells stickers from other messages; after the attachments are read.
    // A message marked in handled is looked up but not handled again, so
    // that one in two conversations carries each reaction once.
    static void linkConversation(QVector<Message> &messages, const QVector<int> &members,
                                 QVector<bool> *handled);
    // linkConversation() for each conversation of the whole read.
    void linkChats();
    // Puts each message of a row (chat row, message row) of query into its
    // chat, noting in *inChat which ones are in one.
    void joinRows(SqliteQuery *query, const QHash<qint64, int> &chatIndex,
                  const QHash<qint64, int> &messageIndex, QVector<bool> *inChat);
    void finishChats(const QVector<bool> &inChat);
    bool failed(const SqliteQuery &query);

    QString error;
    QString databasePath;
    QVector<Chat> chats;
    QVector<Message> messages;
    QVector<int> withoutChat;
    QStringList countries; // as the store spells them, one per handle or message
    QString countryCode;
    QString treeRoot; // the output tree's canonical path and '/'
};

// Oldest first, messages without a date last.
bool earlier(const Message &a, const Message &b)
{
    if (a.date.isValid() != b.date.isValid())
        return a.date.isValid();
    return a.date.isValid() && a.date.toMSecsSinceEpoch() < b.date.toMSecsSinceEpoch();
}

QHash<qint64, int> MessagesReaderPrivate::sortByDate()
{
    std::stable_sort(messages.begin(), messages.end(), earlier);
    QHash<qint64, int> index;
    index.reserve(messages.size());
    for (int i = 0; i < messages.size(); ++i)
        index.insert(messages.at(i).id, i);
    return index;
}

void MessagesReaderPrivate::joinRows(SqliteQuery *query, const QHash<qint64, int> &chatIndex,
                                     const QHash<qint64, int> &messageIndex, QVector<bool> *inChat)
{
    while (query->next()) {
        const auto chat = chatIndex.constFind(query->integer(0));
        const auto message = messageIndex.constFind(query->integer(1));
        if (chat == chatIndex.constEnd() || message == messageIndex.constEnd())
            continue;
        chats[*chat].messages.append(*message);
        (*inChat)[*message] = true;
    }
}

void MessagesReaderPrivate::finishChats(const QVector<bool> &inChat)
{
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
}

bool MessagesReaderPrivate::failed(const SqliteQuery &query)
{
    // A statement that could not be prepared has failed too; one run to its
    // end is finalized and no longer valid.
    if (!query.failed())
        return false;
    error = QStringLiteral("%1: %2").arg(databasePath, query.errorString());
    return true;
}

bool MessagesReaderPrivate::readLegacy(const SqliteSnapshot &db, const QString &smsDir,
                                       const QSet<QString> &messageColumns)
{
    const bool haveMadrid = messageColumns.contains(QStringLiteral("is_madrid"));
    {
        SqliteQuery query(
            db,
            QStringLiteral(
                "SELECT m.ROWID, %1, %2, %3, %4, %5, %6, %7, %8, %9, %10 FROM message AS m")
                .arg(column(messageColumns, "m", "address"),
                     column(messageColumns, "m", "date", "0"), column(messageColumns, "m", "text"),
                     column(messageColumns, "m", "flags", "0"),
                     column(messageColumns, "m", "subject"),
                     column(messageColumns, "m", "is_madrid", "0"),
                     column(messageColumns, "m", "madrid_flags", "0"),
                     column(messageColumns, "m", "madrid_handle"),
                     column(messageColumns, "m", "madrid_guid"),
                     column(messageColumns, "m", "country")));
        while (query.next()) {
            Message m;
            m.id = query.integer(0);
            m.rawDate = query.integer(2);
            m.text = query.text(3);
            m.subject = query.text(5);
            const bool madrid = haveMadrid && query.integer(6) != 0;
            if (madrid) {
                m.service = QStringLiteral("iMessage");
                m.fromMe = (query.integer(7) & MadridFromMeFlag) != 0;
                m.date = appleTimeToUtc(m.rawDate);
                m.guid = query.text(9);
                if (!m.fromMe)
                    m.sender = query.text(8);
            } else {
                m.service = QStringLiteral("SMS");
                m.fromMe = (query.integer(4) & LegacyFromMeFlag) != 0;
                m.date = unixSecondsToUtc(m.rawDate);
                if (!m.fromMe)
                    m.sender = query.text(1);
            }
            countries.append(query.text(10));
            messages.append(m);
        }
        if (failed(query))
            return false;
    }
    const QHash<qint64, int> messageIndex = sortByDate();
    readLegacyPieces(db, smsDir, messageIndex);
    readLegacyAttachments(db, smsDir, messageIndex);

    QHash<qint64, int> chatIndex;
    if (db.hasTable(QStringLiteral("msg_group"))) {
        SqliteQuery query(db, QStringLiteral("SELECT ROWID FROM msg_group ORDER BY ROWID"));
        while (query.next()) {
            Chat c;
            c.id = query.integer(0);
            chatIndex.insert(c.id, chats.size());
            chats.append(c);
        }
        if (failed(query))
            return false;
    }
    const QSet<QString> memberColumns = db.columns(QStringLiteral("group_member"));
    if (memberColumns.contains(QStringLiteral("group_id"))
        && memberColumns.contains(QStringLiteral("address"))) {
        SqliteQuery query(db,
                          QStringLiteral("SELECT g.group_id, g.address, %1 FROM group_member AS g"
                                         " ORDER BY g.group_id, g.ROWID")
                              .arg(column(memberColumns, "g", "country")));
        while (query.next()) {
            countries.append(query.text(2));
            const auto found = chatIndex.constFind(query.integer(0));
            if (found != chatIndex.constEnd() && !query.text(1).isEmpty())
                chats[*found].participants.append(query.text(1));
        }
        if (failed(query))
            return false;
    }
    for (Chat &c : chats) {
        if (!c.participants.isEmpty())
            c.identifier = c.participants.first();
    }

    QVector<bool> inChat(messages.size(), false);
    if (!chatIndex.isEmpty() && messageColumns.contains(QStringLiteral("group_id"))) {
        SqliteQuery query(db, QStringLiteral("SELECT group_id, ROWID FROM message"));
        joinRows(&query, chatIndex, messageIndex, &inChat);
        if (failed(query))
            return false;
    }
    for (Chat &c : chats) {
        QSet<QString> services;
        for (int i : qAsConst(c.messages))
            services.insert(messages.at(i).service);
        if (services.size() == 1)
            c.service = *services.constBegin();
    }
    finishChats(inChat);
    return true;
}

void MessagesReaderPrivate::readLegacyPieces(const SqliteSnapshot &db, const QString &smsDir,
                                             const QHash<qint64, int> &messageIndex)
{
    const QSet<QString> pieceColumns = db.columns(QStringLiteral("msg_pieces"));
    if (!pieceColumns.contains(QStringLiteral("message_id")))
        return;
    const QHash<QString, QString> files = partFiles(smsDir, treeRoot);
    SqliteQuery query(db,
                      QStringLiteral("SELECT p.ROWID, p.message_id, %1, %2, %3, %4 FROM msg_pieces"
                                     " AS p ORDER BY p.message_id, %1, p.ROWID")
                          .arg(column(pieceColumns, "p", "part_id", "0"),
                               column(pieceColumns, "p", "content_type"),
                               column(pieceColumns, "p", "content_loc"),
                               column(pieceColumns, "p", "data")));
    QHash<int, QStringList> pieceTexts;
    while (query.next()) {
        const auto found = messageIndex.constFind(query.integer(1));
        if (found == messageIndex.constEnd())
            continue;
        const QString type = query.text(3).section(QLatin1Char(';'), 0, 0).trimmed().toLower();
        if (type == QLatin1String("text/plain")) {
            const QString text = QString::fromUtf8(query.blob(5));
            if (!text.isEmpty())
                pieceTexts[*found].append(text);
            continue;
        }
        // The presentation layout of the MMS, not content.
        if (type == QLatin1String("application/smil"))
            continue;
        MessageAttachment a;
        a.id = query.integer(0);
        a.mimeType = type;
        a.deviceFileName = query.text(4);
        a.path = files.value(QStringLiteral("%1-%2").arg(query.integer(1)).arg(query.integer(2)));
        a.name = a.deviceFileName.isEmpty() ? QFileInfo(a.path).fileName()
                                            : a.deviceFileName.section(QLatin1Char('/'), -1);
        a.size = a.path.isEmpty() ? query.blob(5).size() : QFileInfo(a.path).size();
        messages[*found].attachments.append(a);
    }
    if (query.failed())
        qWarning("%s: the MMS parts could not all be read: %s", qPrintable(databasePath),
                 qPrintable(query.errorString()));
    for (auto it = pieceTexts.constBegin(); it != pieceTexts.constEnd(); ++it) {
        Message &m = messages[it.key()];
        if (m.text.isEmpty())
            m.text = it.value().join(QLatin1Char('\n'));
    }
}

void MessagesReaderPrivate::readLegacyAttachments(const SqliteSnapshot &db, const QString &smsDir,
                                                  const QHash<qint64, int> &messageIndex)
{
    const QSet<QString> columns = db.columns(QStringLiteral("madrid_attachment"));
    if (!columns.contains(QStringLiteral("message_id")))
        return;
    SqliteQuery query(db,
                      QStringLiteral("SELECT a.message_id, a.ROWID, %1, %2, %3, %4 FROM"
                                     " madrid_attachment AS a ORDER BY a.message_id, a.ROWID")
                          .arg(column(columns, "a", "filename"), column(columns, "a", "mime_type"),
                               column(columns, "a", "transfer_name"),
                               column(columns, "a", "total_bytes", "0")));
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
        a.size = query.integer(5);
        a.path = resolveAttachment(smsDir, treeRoot, a.deviceFileName);
        messages[*found].attachments.append(a);
    }
    if (query.failed())
        qWarning("%s: the iMessage attachments could not all be read: %s", qPrintable(databasePath),
                 qPrintable(query.errorString()));
}

bool MessagesReaderPrivate::open(const QString &folder, SqliteSnapshot *db, QString *smsDir,
                                 QSet<QString> *messageColumns, Layout *layout)
{
    const QString database = QLatin1Char('/') + QLatin1String(userdb::Categories::SmsDb.fileName);
    *smsDir = userdb::Categories::Sms.outputFolder(folder);
    if (!QFileInfo(*smsDir + database).isFile())
        *smsDir = folder;
    databasePath = QDir::cleanPath(*smsDir + database);
    treeRoot = QFileInfo(folder).canonicalFilePath() + QLatin1Char('/');
    if (!db->open(databasePath) || !db->checkReadable()) {
        error = QStringLiteral("%1: %2").arg(databasePath, db->errorString());
        return false;
    }
    *messageColumns = db->columns(QStringLiteral("message"));
    if (messageColumns->isEmpty()) {
        error = QStringLiteral("%1: not a message store (no message table)").arg(databasePath);
        return false;
    }
    *layout = layoutOf(*db, *messageColumns);
    if (*layout == Layout::Unknown) {
        error = QStringLiteral("%1: this store's layout is not supported (its message table has "
                               "neither the handle columns of iOS 6 and later nor the address "
                               "and flags of iOS 5 and earlier)")
                    .arg(databasePath);
        return false;
    }
    return true;
}

bool MessagesReaderPrivate::read(const QString &folder)
{
    SqliteSnapshot db;
    QString smsDir;
    QSet<QString> messageColumns;
    Layout layout = Layout::Unknown;
    if (!open(folder, &db, &smsDir, &messageColumns, &layout))
        return false;
    const bool done = layout == Layout::Normalised ? readNormalised(db, smsDir, messageColumns)
                                                   : readLegacy(db, smsDir, messageColumns);
    if (!done)
        return false;
    countryCode = mostCommon(countries).toUpper();
    return true;
}

bool MessagesReaderPrivate::readByChat(const QString &folder, const ChatVisitor &visit)
{
    SqliteSnapshot db;
    QString smsDir;
    QSet<QString> messageColumns;
    Layout layout = Layout::Unknown;
    if (!open(folder, &db, &smsDir, &messageColumns, &layout))
        return false;
    if (layout == Layout::Normalised)
        return readNormalisedByChat(db, smsDir, messageColumns, visit);
    // The old layout's stores are small (iOS 5 and earlier), and their MMS
    // parts are matched by message row across the whole store.
    if (!readLegacy(db, smsDir, messageColumns))
        return false;
    countryCode = mostCommon(countries).toUpper();
    QVector<Message> batch;
    for (Chat &chat : chats) {
        batch.clear();
        for (int i : qAsConst(chat.messages))
            batch.append(messages.at(i));
        chat.messages.clear();
        if (!visit(&chat, batch))
            return stopped();
    }
    batch.clear();
    for (int i : qAsConst(withoutChat))
        batch.append(messages.at(i));
    withoutChat.clear();
    messages.clear();
    return batch.isEmpty() || visit(nullptr, batch) || stopped();
}

bool MessagesReaderPrivate::stopped()
{
    error = QStringLiteral("%1: reading stopped part-way").arg(databasePath);
    return false;
}

bool MessagesReaderPrivate::readNormalisedByChat(const SqliteSnapshot &db, const QString &smsDir,
                                                 const QSet<QString> &messageColumns,
                                                 const ChatVisitor &visit)
{
    const bool haveHandles = db.hasTable(QStringLiteral("handle"));
    readCountries(db, haveHandles);
    const QHash<qint64, int> chatIndex = readNormalisedChats(db, haveHandles);
    countryCode = mostCommon(countries).toUpper();
    for (Chat &c : chats) {
        if (c.participants.size() > 1)
            c.isGroup = true;
    }
    // The attachments are few beside the messages: held by message row while
    // the messages stream past.
    QHash<qint64, QVector<MessageAttachment>> attachments;
    if (!readNormalisedAttachments(db, smsDir, [&](qint64 message, const MessageAttachment &a) {
            attachments[message].append(a);
        }))
        return false;
    auto finish = [&](const Chat *chat, QVector<Message> &batch) {
        std::stable_sort(batch.begin(), batch.end(), earlier);
        for (Message &m : batch)
            m.attachments = attachments.value(m.id);
        QVector<int> members(batch.size());
        std::iota(members.begin(), members.end(), 0);
        linkConversation(batch, members, nullptr);
        return visit(chat, batch);
    };

    const QString select = normalisedMessageSelect(messageColumns, haveHandles);
    const QString from = normalisedMessageFrom(messageColumns, haveHandles);
    const bool joined = !chatIndex.isEmpty() && db.hasTable(QStringLiteral("chat_message_join"));
    QVector<Message> batch;
    if (joined) {
        // One pass in the order of the pages: SQLite sorts on disk where the
        // store is large, and only the conversation at hand is held.
        SqliteQuery query(db,
                          select + QStringLiteral(", cj.chat_id") + from
                              + QStringLiteral(" JOIN chat_message_join AS cj ON cj.message_id ="
                                               " m.ROWID ORDER BY cj.chat_id, m.ROWID"));
        const int chatColumn = NormalisedColumns;
        int current = -1;
        while (query.next()) {
            const auto found = chatIndex.constFind(query.integer(chatColumn));
            if (found == chatIndex.constEnd())
                continue;
            if (*found != current) {
                if (current >= 0 && !finish(&chats.at(current), batch))
                    return stopped();
                batch.clear();
                current = *found;
            }
            // A message joined to its conversation twice is shown once, as
            // read() does.
            if (batch.isEmpty() || batch.last().id != query.integer(0))
                batch.append(normalisedMessage(query));
        }
        if (failed(query))
            return false;
        if (current >= 0 && !finish(&chats.at(current), batch))
            return stopped();
        batch.clear();
    }
    SqliteQuery loose(db,
                      select + from
                          + (joined ? QStringLiteral(
                                 " LEFT JOIN (SELECT cj.message_id AS id FROM chat_message_join"
                                 " AS cj JOIN chat AS c ON c.ROWID = cj.chat_id) AS x ON x.id ="
                                 " m.ROWID WHERE x.id IS NULL")
                                    : QString())
                          + QStringLiteral(" ORDER BY m.ROWID"));
    while (loose.next())
        batch.append(normalisedMessage(loose));
    if (failed(loose))
        return false;
    return batch.isEmpty() || finish(nullptr, batch) || stopped();
}

void MessagesReaderPrivate::readCountries(const SqliteSnapshot &db, bool haveHandles)
{
    if (haveHandles && db.columns(QStringLiteral("handle")).contains(QStringLiteral("country"))) {
        SqliteQuery query(db, QStringLiteral("SELECT country FROM handle"));
        while (query.next())
            countries.append(query.text(0));
    }
}

bool MessagesReaderPrivate::readNormalised(const SqliteSnapshot &db, const QString &smsDir,
                                           const QSet<QString> &messageColumns)
{
    const bool haveHandles = db.hasTable(QStringLiteral("handle"));
    readCountries(db, haveHandles);

    // Messages, by row first; their order by date is settled after.
    if (!readNormalisedMessages(db, messageColumns, haveHandles))
        return false;
    const QHash<qint64, int> messageIndex = sortByDate();
    if (!readNormalisedAttachments(db, smsDir, [&](qint64 message, const MessageAttachment &a) {
            const auto found = messageIndex.constFind(message);
            if (found != messageIndex.constEnd())
                messages[*found].attachments.append(a);
        }))
        return false;
    if (!joinNormalisedChats(db, readNormalisedChats(db, haveHandles), messageIndex))
        return false;
    linkChats();
    return true;
}

QString MessagesReaderPrivate::normalisedMessageSelect(const QSet<QString> &messageColumns,
                                                       bool haveHandles)
{
    // After the basic columns come those of reactions, replies, edits and
    // message kinds, in the versions that have them; a preview's payload is
    // fetched only for links, as apps' payloads can be large.
    const bool handleJoin = haveHandles && messageColumns.contains(QStringLiteral("handle_id"));
    const bool haveBalloons = messageColumns.contains(QStringLiteral("balloon_bundle_id"));
    return QStringLiteral("SELECT m.ROWID, %1, %2, %3, %4, %5, %6, %7, %8")
               .arg(column(messageColumns, "m", "guid"), column(messageColumns, "m", "text"),
                    column(messageColumns, "m", "attributedBody"),
                    column(messageColumns, "m", "is_from_me", "0"),
                    column(messageColumns, "m", "service"),
                    column(messageColumns, "m", "date", "0"),
                    column(messageColumns, "m", "subject"),
                    handleJoin ? QStringLiteral("h.id") : QStringLiteral("NULL"))
        + QStringLiteral(", %1, %2, %3, %4, %5, %6, %7, %8, %9")
              .arg(column(messageColumns, "m", "associated_message_guid"),
                   column(messageColumns, "m", "associated_message_type", "0"),
                   column(messageColumns, "m", "associated_message_emoji"),
                   column(messageColumns, "m", "thread_originator_guid"),
                   column(messageColumns, "m", "date_edited", "0"),
                   column(messageColumns, "m", "date_retracted", "0"),
                   column(messageColumns, "m", "message_summary_info"),
                   column(messageColumns, "m", "is_audio_message", "0"),
                   column(messageColumns, "m", "balloon_bundle_id"))
        + QStringLiteral(", %1").arg(
            haveBalloons && messageColumns.contains(QStringLiteral("payload_data"))
                ? QStringLiteral("CASE WHEN m.balloon_bundle_id = '%1' THEN m.payload_data"
                                 " END")
                      .arg(QLatin1String(LinkBalloon))
                : QStringLiteral("NULL"));
}

QString MessagesReaderPrivate::normalisedMessageFrom(const QSet<QString> &messageColumns,
                                                     bool haveHandles)
{
    const bool handleJoin = haveHandles && messageColumns.contains(QStringLiteral("handle_id"));
    return QStringLiteral(" FROM message AS m")
        + (handleJoin ? QStringLiteral(" LEFT JOIN handle AS h ON h.ROWID = m.handle_id")
                      : QString());
}

Message MessagesReaderPrivate::normalisedMessage(const SqliteQuery &query)
{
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
    readKind(query, &m);
    return m;
}

bool MessagesReaderPrivate::readNormalisedMessages(const SqliteSnapshot &db,
                                                   const QSet<QString> &messageColumns,
                                                   bool haveHandles)
{
    SqliteQuery query(db,
                      normalisedMessageSelect(messageColumns, haveHandles)
                          + normalisedMessageFrom(messageColumns, haveHandles));
    if (!query.isValid()) {
        error = QStringLiteral("%1: %2").arg(databasePath, query.errorString());
        return false;
    }
    while (query.next())
        messages.append(normalisedMessage(query));
    if (query.failed()) {
        error = QStringLiteral("%1: %2").arg(databasePath, query.errorString());
        return false;
    }
    return true;
}

void MessagesReaderPrivate::readKind(const SqliteQuery &row, Message *m)
{
    const qint64 associatedType = row.integer(10);
    if (associatedType >= FirstReactionType
        && associatedType < FirstRemovalType + ReactionRangeSize) {
        const bool removal = associatedType >= FirstRemovalType;
        m->kind = removal ? MessageKind::ReactionRemoval : MessageKind::Reaction;
        MessageReaction &r = m->reaction;
        r.type = reactionType(associatedType - (removal ? FirstRemovalType : FirstReactionType));
        if (r.type == MessageReaction::Emoji)
            r.emoji = boundedEmoji(row.text(11));
        r.fromMe = m->fromMe;
        r.sender = m->sender;
        r.date = m->date;
        parseAssociatedGuid(row.text(9), &m->reactsToGuid, &r.part);
    }
    m->replyToGuid = row.text(12);
    m->dateEdited = appleTimeToUtc(row.integer(13));
    m->dateUnsent = appleTimeToUtc(row.integer(14));
    const MessageSummary summary =
        row.isNull(15) ? MessageSummary() : readMessageSummary(row.blob(15));
    m->unsent = row.integer(14) != 0 || summary.retracted;
    m->earlierTexts = summary.earlierTexts;
    // Taking a message back also stamps its edit date: that is no edit.
    m->edited =
        !m->earlierTexts.isEmpty() || ((row.integer(13) != 0 || summary.edited) && !m->unsent);
    if (m->kind != MessageKind::Ordinary)
        return;
    if (row.integer(16) != 0) {
        m->kind = MessageKind::Audio;
    } else if (row.text(17) == QLatin1String(LinkBalloon)) {
        m->kind = MessageKind::LinkPreview;
        if (!row.isNull(18))
            readLinkPayload(row.blob(18), &m->link.url, &m->link.title);
        // Without a preview the text is the link itself.
        if (m->link.url.isEmpty()) {
            QString text = m->text;
            text.remove(QChar(0xfffc));
            text = text.trimmed();
            if (!text.contains(QLatin1Char(' ')) && !text.contains(QLatin1Char('\n')))
                m->link.url = text.left(MaxLinkTextLength);
        }
    }
}

void MessagesReaderPrivate::linkConversation(QVector<Message> &messages,
                                             const QVector<int> &members, QVector<bool> *handled)
{
    QHash<QString, int> byGuid;
    byGuid.reserve(members.size());
    for (int i : members) {
        if (!messages.at(i).guid.isEmpty())
            byGuid.insert(messages.at(i).guid, i);
    }
    // Messages are in date order, so a removal meets the reactions before it.
    for (int i : members) {
        if (handled) {
            if (handled->at(i))
                continue;
            (*handled)[i] = true;
        }
        Message &m = messages[i];
        if (!m.replyToGuid.isEmpty())
            m.replyTo = byGuid.value(m.replyToGuid, -1);
        if (m.replyTo == i)
            m.replyTo = -1;
        if (m.kind == MessageKind::Ordinary) {
            QString text = m.text;
            text.remove(QChar(0xfffc));
            const bool stickers = !m.attachments.isEmpty()
                && std::all_of(m.attachments.cbegin(), m.attachments.cend(),
                               [](const MessageAttachment &a) { return a.sticker; });
            if (stickers && text.trimmed().isEmpty())
                m.kind = MessageKind::Sticker;
        }
        if (m.kind != MessageKind::Reaction && m.kind != MessageKind::ReactionRemoval)
            continue;
        m.reaction.message = i;
        const int target = m.reactsToGuid.isEmpty() ? -1 : byGuid.value(m.reactsToGuid, -1);
        if (target == i)
            continue;
        m.reactsTo = target;
        if (target < 0)
            continue;
        QVector<MessageReaction> &on = messages[target].reactions;
        if (m.kind == MessageKind::Reaction) {
            // A person keeps one reaction on a part: a newer one of any kind
            // takes the place of theirs, as the device shows it.
            for (int k = on.size() - 1; k >= 0; --k) {
                if (samePersonAndPart(on.at(k), m.reaction))
                    on.remove(k);
            }
            on.append(m.reaction);
            continue;
        }
        for (int k = on.size() - 1; k >= 0; --k) {
            if (sameReaction(on.at(k), m.reaction)) {
                on.remove(k);
                break;
            }
        }
    }
}

void MessagesReaderPrivate::linkChats()
{
    // Reactions and replies stay inside their conversation, as readByChat()
    // can only see one at a time.
    QVector<bool> handled(messages.size(), false);
    for (const Chat &c : qAsConst(chats))
        linkConversation(messages, c.messages, &handled);
    linkConversation(messages, withoutChat, &handled);
}

bool MessagesReaderPrivate::readNormalisedAttachments(const SqliteSnapshot &db,
                                                      const QString &smsDir,
                                                      const AttachmentSink &sink)
{
    const QSet<QString> attachmentColumns = db.columns(QStringLiteral("attachment"));
    if (attachmentColumns.isEmpty() || !db.hasTable(QStringLiteral("message_attachment_join")))
        return true;
    SqliteQuery query(db,
                      QStringLiteral("SELECT j.message_id, a.ROWID, %1, %2, %3, %4, %5, %6"
                                     " FROM message_attachment_join AS j"
                                     " JOIN attachment AS a ON a.ROWID = j.attachment_id"
                                     " ORDER BY j.message_id, a.ROWID")
                          .arg(column(attachmentColumns, "a", "filename"),
                               column(attachmentColumns, "a", "mime_type"),
                               column(attachmentColumns, "a", "transfer_name"),
                               column(attachmentColumns, "a", "uti"),
                               column(attachmentColumns, "a", "total_bytes", "0"),
                               column(attachmentColumns, "a", "is_sticker", "0")));
    while (query.next()) {
        MessageAttachment a;
        a.id = query.integer(1);
        a.deviceFileName = query.text(2);
        a.mimeType = query.text(3);
        a.name = query.text(4);
        if (a.name.isEmpty())
            a.name = a.deviceFileName.section(QLatin1Char('/'), -1);
        a.uti = query.text(5);
        a.size = query.integer(6);
        a.sticker = query.integer(7) != 0;
        a.path = resolveAttachment(smsDir, treeRoot, a.deviceFileName);
        sink(query.integer(0), a);
    }
    if (query.failed()) {
        error = QStringLiteral("%1: %2").arg(databasePath, query.errorString());
        return false;
    }
    return true;
}

QHash<qint64, int> MessagesReaderPrivate::readNormalisedChats(const SqliteSnapshot &db,
                                                              bool haveHandles)
{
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

    return chatIndex;
}

bool MessagesReaderPrivate::joinNormalisedChats(const SqliteSnapshot &db,
                                                const QHash<qint64, int> &chatIndex,
                                                const QHash<qint64, int> &messageIndex)
{
    QVector<bool> inChat(messages.size(), false);
    if (!chatIndex.isEmpty() && db.hasTable(QStringLiteral("chat_message_join"))) {
        SqliteQuery query(db, QStringLiteral("SELECT chat_id, message_id FROM chat_message_join"));
        joinRows(&query, chatIndex, messageIndex, &inChat);
        if (query.failed()) {
            error = QStringLiteral("%1: %2").arg(databasePath, query.errorString());
            return false;
        }
    }
    finishChats(inChat);
    return true;
}

MessagesReader::MessagesReader() : d(std::make_unique<MessagesReaderPrivate>()) { }

MessagesReader::~MessagesReader() = default;

bool MessagesReader::read(const QString &folder)
{
    d = std::make_unique<MessagesReaderPrivate>();
    if (d->read(folder))
        return true;
    // The error and path are copied out first, because replacing the private object destroys them
    // along with the partly read messages.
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

// Set before the database is opened, so after a failed read it still names the file that was
// tried.
QString MessagesReader::databasePath() const
{
    return d->databasePath;
}

bool MessagesReader::readByChat(const QString &folder, const ChatVisitor &visit)
{
    d = std::make_unique<MessagesReaderPrivate>();
    if (d->readByChat(folder, visit))
        return true;
    const QString error = d->error;
    const QString path = d->databasePath;
    d = std::make_unique<MessagesReaderPrivate>();
    d->error = error;
    d->databasePath = path;
    return false;
}

const QVector<Chat> &MessagesReader::chats() const
{
    return d->chats;
}

const QVector<Message> &MessagesReader::messages() const
{
    return d->messages;
}

// These are positions in messages() from the same read, not row ids. The next read() replaces both
// vectors, so positions and references from before it no longer apply.
const QVector<int> &MessagesReader::messagesWithoutChat() const
{
    return d->withoutChat;
}

QString MessagesReader::countryCode() const
{
    return d->countryCode;
}

} // namespace userdb
