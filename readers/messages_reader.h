#ifndef USERDB_MESSAGES_READER_H
#define USERDB_MESSAGES_READER_H

#include "platform/userdb_global.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <functional>
#include <memory>

namespace userdb {

// A file that a message carries.
struct MessageAttachment
{
    qint64 id = 0; // the attachment's row
    QString name; // the name the sender gave it, else the last part of its file name
    QString mimeType; // may be empty (audio messages have none)
    QString uti;
    qint64 size = 0; // as the store records it
    QString deviceFileName; // the file name as the store holds it; may be empty
    // Absolute local path of the file in the output tree; empty when the
    // backup did not hold it (kept in iCloud, offloaded, never downloaded,
    // a file name that points outside the messages folder, or a file reached
    // through a link that leaves the output tree).
    QString path;
    bool sticker = false; // a sticker, as the store marks it
};

// A reaction that someone placed on a message.
struct MessageReaction
{
    enum Type { Loved, Liked, Disliked, Laughed, Emphasized, Questioned, Emoji, Other };
    Type type = Other;
    QString emoji; // for Emoji: the emoji as stored
    bool fromMe = false;
    // The reacting address; empty for the owner's own and when the store
    // does not say.
    QString sender;
    QDateTime date; // UTC; invalid when the store holds none
    int part = 0; // the part of the message reacted to (its text, an attachment)
    int message = -1; // the reaction's own index (see Message::reactsTo)
};

// What a message is, beyond a text with attachments.
enum class MessageKind {
    Ordinary,
    // A reaction to another message (Message::reaction, reactsTo); it is
    // listed on that message's reactions unless taken back.
    Reaction,
    // Takes back the same person's earlier reaction of the same type.
    ReactionRemoval,
    Audio, // a recorded voice message, the sound its attachment
    Sticker, // a sticker, the picture its attachment
    LinkPreview, // a link with its preview (Message::link)
};

// The link a link-preview message shows; either may be empty.
struct LinkPreview
{
    QString url;
    QString title;
};

// One message.
struct Message
{
    qint64 id = 0; // the message's row
    QString guid;
    bool fromMe = false;
    // The sender's address (phone number or e-mail address) for received
    // messages; empty for the owner's own and when the store does not say.
    QString sender;
    QString service; // "SMS", "iMessage", ... as stored
    QDateTime date; // UTC; invalid when the store holds none
    // As stored: seconds after 1970-01-01 in the SMS of iOS 5 and earlier,
    // else seconds or nanoseconds after 2001-01-01.
    qint64 rawDate = 0;
    QString subject;
    // The text, taken from the attributed body when the text column is
    // empty (edited messages, mentions and links since iOS 16). Attachments
    // sit in it as U+FFFC.
    QString text;
    bool textFromAttributedBody = false;
    QVector<MessageAttachment> attachments;

    MessageKind kind = MessageKind::Ordinary;
    // For a reaction or its removal: its type, who, when and which part.
    MessageReaction reaction;
    // For a reaction or its removal: the guid of the message it is about,
    // and that message's index in MessagesReader::messages() (in the
    // conversation's messages for readByChat()), -1 when its conversation
    // does not hold it.
    QString reactsToGuid;
    int reactsTo = -1;
    // The reactions on this message that were not taken back, oldest first.
    QVector<MessageReaction> reactions;
    // For a reply: the guid of the message that began the thread, and its
    // index as for reactsTo, -1 when its conversation does not hold it.
    QString replyToGuid;
    int replyTo = -1;
    // Edited after it was sent: when, and the texts it had before, oldest
    // first, where the store keeps them.
    bool edited = false;
    QDateTime dateEdited;
    QStringList earlierTexts;
    // Taken back by its sender (all or some of its parts); when, if known.
    bool unsent = false;
    QDateTime dateUnsent;
    LinkPreview link;
};

// A conversation.
struct Chat
{
    qint64 id = 0; // the chat's row
    QString guid;
    QString identifier; // the other side's address, or the group's room name
    QString displayName; // the name the user gave a group; often empty
    QString service;
    bool isGroup = false;
    QStringList participants; // addresses, in row order
    QVector<int> messages; // indexes into MessagesReader::messages(), oldest first
};

class MessagesReaderPrivate;

// Called by MessagesReader::readByChat() with one conversation's messages,
// oldest first; chat is null for the messages that belong to no
// conversation. The messages may be moved from. Returns false to stop.
using ChatVisitor = std::function<bool(const Chat *chat, QVector<Message> &messages)>;

// Reads the conversations of a message store (sms.db, with its -wal when
// there is one) for display and export. The store's files are left exactly
// as they are. Both layouts are read: the normalised one of iOS 6 and later
// and the one of iOS 5 and earlier (msg_group, msg_pieces); columns that
// some iOS version lacks are probed for, not assumed.
class USERDB_EXPORT MessagesReader
{
public:
    MessagesReader();
    ~MessagesReader();

    // Reads the store below folder: an output tree (folder/SMS/sms.db) or a
    // folder that holds sms.db itself; attachments are looked up below the
    // folder that holds the store. Fails, with errorString() set, when
    // there is no store, it cannot be read or its layout is not one this
    // reader knows; earlier results are dropped. Reactions and replies are
    // tied to the messages of their own conversation only.
    bool read(const QString &folder);
    // Reads the same store as read(), but hands each conversation to visit
    // as soon as its messages are read and keeps none of them, so that the
    // memory follows the largest conversation instead of the whole store.
    // chats() and countryCode() are set before the first call; each Chat's
    // messages stay empty and messages() holds nothing. A message in two
    // conversations comes with each. Stores of iOS 5 and earlier are read
    // whole first. Fails as read() does, and when visit answers false.
    bool readByChat(const QString &folder, const ChatVisitor &visit);
    QString errorString() const;
    // The store that read() used.
    QString databasePath() const;

    // Every chat, by row.
    const QVector<Chat> &chats() const;
    // Every message, oldest first (rows without a date last).
    const QVector<Message> &messages() const;
    // Indexes into messages() of messages that belong to no chat.
    const QVector<int> &messagesWithoutChat() const;
    // The country the store most often records for its addresses, as an
    // upper-case ISO 3166 code ("FR"): the region national phone numbers
    // are written for on this device. Empty when the store records none.
    QString countryCode() const;

private:
    Q_DISABLE_COPY(MessagesReader)
    std::unique_ptr<MessagesReaderPrivate> d;
};

} // namespace userdb

#endif // USERDB_MESSAGES_READER_H
