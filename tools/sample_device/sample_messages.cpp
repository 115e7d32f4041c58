/*
 * Fills the simulated device's message store from the sample options, together with the attachment
 * files its rows name. One entry point opens the database and picks the layout by major iOS
 * version: the tables of iOS 4 and 5, or the normalised ones assembled from column lists that grew
 * per release. Each handle, message and attachment draws from a random stream of its own, keyed by
 * purpose and index, so results depend on the seed and not on what was drawn before. Handles and
 * chats go in first, because messages refer to them by row ids computed from loop counters.
 * Database and file errors are kept in two objects, and the main loops test both.
 */
#include "tools/sample_device/sample_device_p.h"
#include "tools/sample_device/sample_media_p.h"
#include "tools/sample_device/sample_sqlite_p.h"

#include <QtCore/QStringList>

#include <algorithm>
#include <vector>

namespace userdb {

namespace {

// First argument of SampleWriter::stream(); the second is the index of the handle, message or
// attachment. Both layouts use the same numbers. Changing one changes the data an existing seed
// produces.
enum Purpose : quint64 {
    HandleStream = 0x11,
    ChatStream = 0x12,
    MessageStream = 0x13,
    AttachmentStream = 0x14
};

constexpr const char *SmsDbPath = SamplePaths::SmsDb;
constexpr const char *SmsDir = SamplePaths::SmsDir;
constexpr qint64 NanosPerSecond = 1000000000;
// Values of chat.style. They equal the ASCII codes of '+' and '-', the signs the chat guids carry
// between their semicolons: ";+;" for a group, ";-;" for a single handle.
constexpr int GroupStyle = 43;
constexpr int DirectStyle = 45;

// A column list that grew with the iOS versions: every entry is added from
// its version on, so each sample has the columns of its own release.
struct VersionedColumns
{
    // The first major iOS version that has these columns; a part is used when version >= since.
    // The lists below all begin with a part for 6, the lowest version smsSchema() is called with.
    int since;
    const char *columns;
};

// Builds one CREATE TABLE statement from the parts that apply to version, in the order listed,
// then the table constraints. For "handle", version 12 gives the columns of 6 and the UNIQUE
// clause; version 13 puts person_centric_id between them. At least one part must apply, or the
// statement would have no columns.
QByteArray createTable(const char *table, std::initializer_list<VersionedColumns> parts,
                       const char *constraints, int version)
{
    QByteArray sql = QByteArray("CREATE TABLE ") + table + " (";
    bool first = true;
    for (const VersionedColumns &part : parts) {
        if (version < part.since)
            continue;
        // The separator depends on what was already emitted, not on the position in the list, so a
        // skipped part leaves no stray comma.
        if (!first)
            sql += ", ";
        sql += part.columns;
        first = false;
    }
    // SQLite accepts table constraints only after the last column definition, so they are added
    // once the loop is done. Null and an empty string both mean that there are none.
    if (constraints && *constraints)
        sql += QByteArray(", ") + constraints;
    return sql + ");\n";
}

// The tables of sms.db as the given iOS release has them (see
// docs/simulated-device.md for the versions each column came with).
QByteArray smsSchema(int version)
{
    // The pieces are concatenated into one script that the caller runs in a single exec(). Tables
    // may refer to tables created further down, but an index needs its table to exist already,
    // which fixes the order of the blocks.
    QByteArray sql = R"(
CREATE TABLE _SqliteDatabaseProperties (key TEXT, value TEXT, UNIQUE(key));
CREATE TABLE deleted_messages (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, guid TEXT NOT NULL);
)";
    // The pair (id, service) is unique, not id alone. writeSampleMessages() meets this by giving a
    // person at most one handle.
    sql += createTable(
        "handle",
        {{6,
          "ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL, country TEXT,"
          " service TEXT NOT NULL, uncanonicalized_id TEXT"},
         {13, "person_centric_id TEXT"}},
        "UNIQUE (id, service)", version);
    sql += createTable(
        "chat",
        {{6,
          "ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, style INTEGER,"
          " state INTEGER, account_id TEXT, properties BLOB, chat_identifier TEXT,"
          " service_name TEXT, room_name TEXT, account_login TEXT,"
          " is_archived INTEGER DEFAULT 0, last_addressed_handle TEXT, display_name TEXT,"
          " group_id TEXT"},
         {9, "is_filtered INTEGER DEFAULT 0, successful_query INTEGER"},
         {10,
          "engram_id TEXT, server_change_token TEXT, ck_sync_state INTEGER DEFAULT 0,"
          " original_group_id TEXT, last_read_message_timestamp INTEGER DEFAULT 0"},
         {11,
          "sr_server_change_token TEXT, sr_ck_sync_state INTEGER DEFAULT 0,"
          " cloudkit_record_id TEXT DEFAULT NULL, sr_cloudkit_record_id TEXT DEFAULT NULL,"
          " last_addressed_sim_id TEXT DEFAULT NULL"},
         {14, "is_blackholed INTEGER DEFAULT 0"},
         {16, "syndication_date INTEGER DEFAULT 0, syndication_type INTEGER DEFAULT 0"},
         {17, "is_recovered INTEGER DEFAULT 0"}},
        nullptr, version);
    // The INSERT in writeSampleMessages() names only columns of the first part, so one statement
    // serves all versions from 6 on. The associated_message columns of reactions come with part 10
    // and are filled by a separate UPDATE.
    sql += createTable(
        "message",
        {{6,
          "ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, text TEXT,"
          " replace INTEGER DEFAULT 0, service_center TEXT, handle_id INTEGER DEFAULT 0,"
          " subject TEXT, country TEXT, attributedBody BLOB, version INTEGER DEFAULT 0,"
          " type INTEGER DEFAULT 0, service TEXT, account TEXT, account_guid TEXT,"
          " error INTEGER DEFAULT 0, date INTEGER, date_read INTEGER, date_delivered INTEGER,"
          " is_delivered INTEGER DEFAULT 0, is_finished INTEGER DEFAULT 0,"
          " is_emote INTEGER DEFAULT 0, is_from_me INTEGER DEFAULT 0,"
          " is_empty INTEGER DEFAULT 0, is_delayed INTEGER DEFAULT 0,"
          " is_auto_reply INTEGER DEFAULT 0, is_prepared INTEGER DEFAULT 0,"
          " is_read INTEGER DEFAULT 0, is_system_message INTEGER DEFAULT 0,"
          " is_sent INTEGER DEFAULT 0, has_dd_results INTEGER DEFAULT 0,"
          " is_service_message INTEGER DEFAULT 0, is_forward INTEGER DEFAULT 0,"
          " was_downgraded INTEGER DEFAULT 0, is_archive INTEGER DEFAULT 0,"
          " cache_has_attachments INTEGER DEFAULT 0, cache_roomnames TEXT,"
          " was_data_detected INTEGER DEFAULT 0, was_deduplicated INTEGER DEFAULT 0,"
          " is_audio_message INTEGER DEFAULT 0, is_played INTEGER DEFAULT 0,"
          " date_played INTEGER, item_type INTEGER DEFAULT 0, other_handle INTEGER DEFAULT 0,"
          " group_title TEXT, group_action_type INTEGER DEFAULT 0,"
          " share_status INTEGER DEFAULT 0, share_direction INTEGER DEFAULT 0"},
         {9,
          "is_expirable INTEGER DEFAULT 0, expire_state INTEGER DEFAULT 0,"
          " message_action_type INTEGER DEFAULT 0, message_source INTEGER DEFAULT 0"},
         {10,
          "associated_message_guid TEXT, associated_message_type INTEGER DEFAULT 0,"
          " balloon_bundle_id TEXT, payload_data BLOB, expressive_send_style_id TEXT,"
          " associated_message_range_location INTEGER DEFAULT 0,"
          " associated_message_range_length INTEGER DEFAULT 0,"
          " time_expressive_send_played INTEGER DEFAULT 0, message_summary_info BLOB"},
         {11,
          "ck_sync_state INTEGER DEFAULT 0, ck_record_id TEXT DEFAULT NULL,"
          " ck_record_change_tag TEXT DEFAULT NULL, destination_caller_id TEXT DEFAULT NULL,"
          " sr_ck_sync_state INTEGER DEFAULT 0, sr_ck_record_id TEXT DEFAULT NULL,"
          " sr_ck_record_change_tag TEXT DEFAULT NULL"},
         {13, "is_corrupt INTEGER DEFAULT 0"},
         {14,
          "reply_to_guid TEXT DEFAULT NULL, sort_id INTEGER DEFAULT 0,"
          " is_spam INTEGER DEFAULT 0, has_unseen_mention INTEGER DEFAULT 0,"
          " thread_originator_guid TEXT DEFAULT NULL,"
          " thread_originator_part TEXT DEFAULT NULL"},
         {15,
          "syndication_ranges TEXT DEFAULT NULL, synced_syndication_ranges TEXT DEFAULT NULL,"
          " was_delivered_quietly INTEGER DEFAULT 0, did_notify_recipient INTEGER DEFAULT 0"},
         {16,
          "date_retracted INTEGER DEFAULT 0, date_edited INTEGER DEFAULT 0,"
          " was_detonated INTEGER DEFAULT 0, part_count INTEGER"}},
        nullptr, version);
    // original_guid, from 11 on, is NOT NULL and has no default, so an insert that leaves it out
    // fails on those versions. is_sticker, from 10 on, does have a default.
    sql += createTable(
        "attachment",
        {{6,
          "ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,"
          " created_date INTEGER DEFAULT 0, start_date INTEGER DEFAULT 0, filename TEXT,"
          " uti TEXT, mime_type TEXT, transfer_state INTEGER DEFAULT 0,"
          " is_outgoing INTEGER DEFAULT 0, user_info BLOB, transfer_name TEXT,"
          " total_bytes INTEGER DEFAULT 0"},
         {10,
          "is_sticker INTEGER DEFAULT 0, sticker_user_info BLOB, attribution_info BLOB,"
          " hide_attachment INTEGER DEFAULT 0"},
         {11,
          "ck_sync_state INTEGER DEFAULT 0, ck_server_change_token_blob BLOB,"
          " ck_record_id TEXT, original_guid TEXT UNIQUE NOT NULL,"
          " sr_ck_sync_state INTEGER DEFAULT 0, sr_ck_server_change_token_blob BLOB,"
          " sr_ck_record_id TEXT"},
         {17,
          "is_commsafety_sensitive INTEGER DEFAULT 0,"
          " preview_generation_state INTEGER DEFAULT 0"}},
        nullptr, version);
    sql += R"(
CREATE TABLE chat_handle_join (chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,
  handle_id INTEGER REFERENCES handle (ROWID) ON DELETE CASCADE, UNIQUE(chat_id, handle_id));
)";
    // message_date repeats the date of the message row. Its default is 0, so whoever inserts a
    // join row from iOS 11 on has to supply the date.
    sql += createTable("chat_message_join",
                       {{6,
                         "chat_id INTEGER REFERENCES chat (ROWID) ON DELETE CASCADE,"
                         " message_id INTEGER REFERENCES message (ROWID) ON DELETE CASCADE"},
                        {11, "message_date INTEGER DEFAULT 0"}},
                       "PRIMARY KEY (chat_id, message_id)", version);
    // The indexes in this block are on message, chat and the join tables, so it has to come after
    // the createTable() calls above.
    sql += R"(
CREATE TABLE message_attachment_join (message_id INTEGER REFERENCES message (ROWID)
  ON DELETE CASCADE, attachment_id INTEGER REFERENCES attachment (ROWID) ON DELETE CASCADE,
  UNIQUE(message_id, attachment_id));
CREATE TABLE sync_deleted_messages (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE,
  guid TEXT NOT NULL, recordID TEXT);
CREATE TABLE sync_deleted_chats (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE,
  guid TEXT NOT NULL, recordID TEXT, timestamp INTEGER);
CREATE TABLE sync_deleted_attachments (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE,
  guid TEXT NOT NULL, recordID TEXT);
CREATE TABLE kvtable (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, key TEXT UNIQUE NOT NULL,
  value BLOB NOT NULL);
CREATE INDEX message_idx_handle ON message(handle_id, date);
CREATE INDEX message_idx_date ON message(date);
CREATE INDEX message_idx_is_read ON message(is_read, is_from_me, is_finished);
CREATE INDEX chat_message_join_idx_message_id_only ON chat_message_join(message_id);
CREATE INDEX message_attachment_join_idx_message_id ON message_attachment_join(message_id);
CREATE INDEX message_attachment_join_idx_attachment_id
  ON message_attachment_join(attachment_id);
CREATE INDEX chat_handle_join_idx_handle_id ON chat_handle_join(handle_id);
CREATE INDEX chat_idx_identifier ON chat(chat_identifier);
INSERT INTO _SqliteDatabaseProperties VALUES ('_ClientVersion', '14006');
INSERT INTO _SqliteDatabaseProperties VALUES ('_UniqueIdentifier', 'A3C5E9F1-7B2D-4C6E-8A0B-1D3F5E7A9C2B');
)";
    // This index names message_date, a column chat_message_join lacks before 11; creating it there
    // would be an SQL error.
    if (version >= 11)
        sql += "CREATE INDEX chat_message_join_idx_message_date_id_chat_id"
               " ON chat_message_join(chat_id, message_date, message_id);\n";
    // This table and the two recoverable ones below are created for the layout's sake and stay
    // empty: the generator puts no rows in them.
    if (version >= 13)
        sql += "CREATE TABLE message_processing_task (ROWID INTEGER PRIMARY KEY AUTOINCREMENT,"
               " guid TEXT NOT NULL, task_flags INTEGER NOT NULL);\n";
    if (version >= 16)
        sql += "CREATE TABLE chat_recoverable_message_join (chat_id INTEGER REFERENCES chat"
               " (ROWID) ON DELETE CASCADE, message_id INTEGER REFERENCES message (ROWID) ON"
               " DELETE CASCADE, delete_date INTEGER, ck_sync_state INTEGER DEFAULT 0,"
               " PRIMARY KEY (chat_id, message_id));\n";
    if (version >= 17)
        sql += "CREATE TABLE recoverable_message_part (chat_id INTEGER REFERENCES chat (ROWID)"
               " ON DELETE CASCADE, message_id INTEGER REFERENCES message (ROWID) ON DELETE"
               " CASCADE, part_index INTEGER, delete_date INTEGER, part_text BLOB NOT NULL,"
               " ck_sync_state INTEGER DEFAULT 0, PRIMARY KEY (chat_id, message_id,"
               " part_index));\n";
    return sql;
}

// Real stores carry triggers that call the messaging app's own SQL
// functions. They are created last, after the rows: any later write through
// plain SQLite fails with "no such function", as it does on a real copy.
const char SmsTriggers[] = R"(
CREATE TRIGGER after_delete_on_attachment AFTER DELETE ON attachment
BEGIN SELECT delete_attachment_path(OLD.filename); END;
CREATE TRIGGER before_delete_on_attachment BEFORE DELETE ON attachment
BEGIN SELECT before_delete_attachment_path(OLD.ROWID, OLD.guid); END;
CREATE TRIGGER after_insert_on_message_attachment_join AFTER INSERT ON message_attachment_join
BEGIN UPDATE message SET cache_has_attachments = 1 WHERE message.ROWID = NEW.message_id; END;
CREATE TRIGGER after_delete_on_message_attachment_join AFTER DELETE ON message_attachment_join
BEGIN DELETE FROM attachment WHERE attachment.ROWID = OLD.attachment_id
  AND (SELECT 1 FROM message_attachment_join WHERE attachment_id = OLD.attachment_id LIMIT 1)
  IS NULL; END;
CREATE TRIGGER after_delete_on_chat AFTER DELETE ON chat
BEGIN SELECT delete_chat_background_before_deleting_chat(OLD.guid); END;
)";
// From iOS 11 on, chat_message_join keeps a copy of each message's date.
const char SmsDateTrigger[] = R"(
CREATE TRIGGER update_message_date_after_update_on_message AFTER UPDATE OF date ON message
BEGIN UPDATE chat_message_join SET message_date = NEW.date
  WHERE message_id = NEW.ROWID AND message_date != NEW.date; END;
)";

// One type of file an attachment can be: the name pattern, the type identifiers stored in its row,
// and how often it is picked. attachmentBytes() chooses the content from mime, or from uti when
// mime is null.
struct AttachmentKind
{
    const char *name; // %1 is a four-digit number
    const char *uti;
    const char *mime; // null: audio messages have none
    // A share relative to the other entries of Kinds, not a percentage. The weights there add up
    // to 70, so a plain JPEG comes up 30 times in 70.
    int weight;
};

// pickKind() walks this table in order, so reordering entries or changing weights changes what a
// given seed yields. The names are UTF-8, and one has no %1, which the callers test for before
// they fill in a number.
const AttachmentKind Kinds[] = {
    {"IMG_%1.JPG", "public.jpeg", "image/jpeg", 30},
    {"IMG_%1.PNG", "public.png", "image/png", 12},
    {"IMG_%1.MOV", "com.apple.quicktime-movie", "video/quicktime", 8},
    {"Audio Message.caf", "com.apple.coreaudio-format", nullptr, 6},
    {"Contact Card %1.vcf", "public.vcard", "text/vcard", 4},
    {"Café menu %1.jpeg", "public.jpeg", "image/jpeg", 4},
    {"Screenshot 2019-03-05 at 12.26.%1.png", "public.png", "image/png", 4},
    {"X#%1.JPG", "public.jpeg", "image/jpeg", 2},
};

// One attachment in ten is a HEIC picture, as iPhones take them from iOS 11 on.
const AttachmentKind HeicKind = {"IMG_%1.HEIC", "public.heic", "image/heic", 0};
constexpr int FirstHeicVersion = 11;

// Weighted choice: draws a number below the sum of the weights and subtracts weights until it
// falls inside one. A draw of 45 becomes 15 after the first entry and 3 after the second, which is
// below 8, so the movie is chosen. HeicKind is not in the table and cannot come from here.
const AttachmentKind &pickKind(SeededRandom &random)
{
    int total = 0;
    for (const AttachmentKind &k : Kinds)
        total += k.weight;
    int pick = int(random.bounded(quint64(total)));
    for (const AttachmentKind &k : Kinds) {
        if (pick < k.weight)
            return k;
        pick -= k.weight;
    }
    // The draw is below the total, so the loop has already returned; this line is there because
    // the function needs a value on each path.
    return Kinds[0];
}

// Makes the content of one attachment, continuing the caller's random stream. Pictures are real
// image files and a contact card is real text, while movies and audio have only a matching start
// followed by noise. number is used for the card's name alone.
QByteArray attachmentBytes(const AttachmentKind &kind, int number, SeededRandom &random)
{
    // A null mime becomes an empty array, which matches none of the comparisons below, so audio
    // messages reach the branch at the end that looks at uti.
    const QByteArray mime = kind.mime ? QByteArray(kind.mime) : QByteArray();
    const QByteArray uti(kind.uti);
    if (mime == "image/jpeg")
        return SampleMedia::jpeg(2048 + int(random.bounded(30000)), random);
    if (mime == "image/png") {
        // A square with sides of 32 to 191 pixels.
        const int side = 32 + int(random.bounded(160));
        return SampleMedia::png(side, side, random);
    }
    if (mime == "text/vcard")
        return QStringLiteral("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Card %1\r\nTEL:+1 555 0100\r\n"
                              "END:VCARD\r\n")
            .arg(number)
            .toUtf8();
    if (mime == "image/heic")
        return SampleMedia::heic(int(4096 + random.bounded(60000)), random);
    // Movies and audio: the container's magic, then noise.
    QByteArray head;
    // Both headers contain zero bytes, so their lengths, 8 and 12, are passed explicitly; without
    // them QByteArray would stop at the first zero. The second literal is split in two because 'f'
    // is a hexadecimal digit, and "\x18f" would be read as one escape.
    if (uti == "com.apple.coreaudio-format")
        head = QByteArray("caff\x00\x01\x00\x00", 8);
    else
        head = QByteArray("\x00\x00\x00\x18"
                          "ftypqt  ",
                          12);
    // The size is between 4096 and 64095 bytes, well above the header's. The array can start
    // uninitialized because fill() covers all of it; the header then overwrites the first bytes
    // without changing the size.
    QByteArray bytes(int(4096 + random.bounded(60000)), Qt::Uninitialized);
    random.fill(bytes.data(), bytes.size());
    bytes.replace(0, head.size(), head);
    return bytes;
}

// The classic reactions (tapbacks), associated_message_type 2000 + index; a
// removal is the same type + 1000. Their text is what devices without
// reactions show.
struct Reaction
{
    const char *added;
    const char *removed;
};
// The index here is the offset added to the type numbers, so the order is fixed: "Laughed at" has
// index 3, giving 2003 when added and 3003 when removed. writeSampleMessages() picks an index
// modulo 6, which has to match the number of entries.
const Reaction Reactions[] = {
    {"Loved", "Removed a heart from"},
    {"Liked", "Removed a like from"},
    {"Disliked", "Removed a dislike from"},
    {"Laughed at", "Removed a laugh from"},
    {"Emphasized", "Removed an exclamation from"},
    {"Questioned", "Removed a question mark from"},
};
constexpr int FirstReactionType = 2000;
constexpr int RemovalOffset = 1000;
// associated_message_guid and its type came with iOS 10.
constexpr int FirstReactionVersion = 10;

// What a chat's next reaction may name: its latest message, and its latest
// reaction still in place, which a removal takes back.
struct ChatTail
{
    // Empty until the chat has its first ordinary message; no reaction is made before that.
    QString guid;
    QString quoted; // empty for a message of attachments only
    int reaction = -1; // index in Reactions, -1 for none in place
    // Copies taken when the reaction was made. guid and quoted may since have moved on to a newer
    // message, while a removal must still name the one that was reacted to.
    QString reactedGuid;
    QString reactedQuoted;
    // The sender of the reaction, so that its removal is written as coming from the same side and
    // the same handle.
    bool reactionFromMe = false;
    int reactionHandle = 0;
};

// Puts the quoted text in curly quotes after the verb, as in: Loved “Hello”. An empty quote stands
// for a message of attachments and gives "Loved an attachment".
QString reactionText(const char *verb, const QString &quoted)
{
    return QString::fromUtf8(verb)
        + (quoted.isEmpty() ? QStringLiteral(" an attachment")
                            : QStringLiteral(" \u201c") + quoted + QStringLiteral("\u201d"));
}

} // namespace

// Assembles the archive by hand from fixed byte runs around the text. Only the string's length and
// its bytes vary; the rest is the same for any text, the empty one included.
QByteArray sampleAttributedBody(const QString &text)
{
    // The archive's header, the class chain of an NSAttributedString and of
    // its NSString, then the string's bytes as a "+" value, then the
    // (empty) attributes.
    QByteArray b("\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84", 22);
    // Class names in the archive are preceded by their length in one byte: 0x12 is 18, the length
    // of this name.
    b += "\x12NSAttributedString";
    // The length of 32 is given explicitly since the run contains zero bytes, at which a plain C
    // string would end. It has to be kept in step with any change to the literal.
    b += QByteArray("\x00\x84\x84\x08NSObject\x00\x85\x92\x84\x84\x84\x08NSString\x01\x94\x84\x01+",
                    32);
    const QByteArray utf8 = text.toUtf8();
    // The length counts UTF-8 bytes, not characters. Below 128 it is a single byte; a larger
    // single byte could be mistaken for the 0x81 and 0x82 marks that introduce the longer forms.
    if (utf8.size() < 0x80) {
        b += char(utf8.size());
    } else if (utf8.size() < 0x8000) {
        // Two bytes follow the mark, low byte first: a text of 300 bytes, 0x012c, is written as 81
        // 2c 01.
        b += '\x81';
        b += char(utf8.size() & 0xff);
        b += char((utf8.size() >> 8) & 0xff);
    } else {
        // Four bytes follow the mark, low byte first: 40000 bytes, 0x9c40, are written as 82 40 9c
        // 00 00.
        b += '\x82';
        for (int i = 0; i < 4; ++i)
            b += char((utf8.size() >> (8 * i)) & 0xff);
    }
    b += utf8;
    b += QByteArray(
        "\x86\x84\x02iI\x01\x01\x92\x84\x84\x84\x0cNSDictionary\x00\x94\x84\x01i\x00\x86\x86", 32);
    return b;
}

namespace {

// The store of iOS 4: addresses and direction on the message, conversations
// in msg_group and group_member, an MMS's parts in msg_pieces. Its trigger
// calls a function of the device's, as the device's own do.
const char LegacySmsSchema[] = R"(
CREATE TABLE _SqliteDatabaseProperties (key TEXT, value TEXT, UNIQUE(key));
CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, address TEXT, date INTEGER,
  text TEXT, flags INTEGER, replace INTEGER, svc_center TEXT, group_id INTEGER,
  association_id INTEGER, height INTEGER, UIFlags INTEGER, version INTEGER, subject TEXT,
  country TEXT, headers BLOB, recipients BLOB, read INTEGER);
CREATE TABLE msg_group (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, type INTEGER,
  newest_message INTEGER, unread_count INTEGER, hash INTEGER);
CREATE TABLE group_member (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, group_id INTEGER,
  address TEXT, country TEXT);
CREATE TABLE msg_pieces (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, message_id INTEGER,
  data BLOB, part_id INTEGER, preview_part INTEGER, content_type TEXT, height INTEGER,
  version INTEGER, flags INTEGER, content_id TEXT, content_loc TEXT, headers BLOB);
CREATE INDEX message_group_index ON message(group_id, ROWID);
CREATE INDEX pieces_message_index ON msg_pieces(message_id);
INSERT INTO _SqliteDatabaseProperties VALUES ('_ClientVersion', '7');
)";

// iOS 5 adds iMessage to the same tables: madrid columns on the message and
// a table of its attachments, named as later stores name theirs.
const char LegacyMadridAdditions[] = R"(
ALTER TABLE message ADD COLUMN madrid_attributedBody BLOB;
ALTER TABLE message ADD COLUMN madrid_handle TEXT;
ALTER TABLE message ADD COLUMN madrid_version INTEGER;
ALTER TABLE message ADD COLUMN madrid_guid TEXT;
ALTER TABLE message ADD COLUMN madrid_type INTEGER;
ALTER TABLE message ADD COLUMN madrid_roomname TEXT;
ALTER TABLE message ADD COLUMN madrid_service TEXT;
ALTER TABLE message ADD COLUMN madrid_account TEXT;
ALTER TABLE message ADD COLUMN madrid_flags INTEGER;
ALTER TABLE message ADD COLUMN madrid_attachmentInfo BLOB;
ALTER TABLE message ADD COLUMN madrid_url TEXT;
ALTER TABLE message ADD COLUMN madrid_error INTEGER;
ALTER TABLE message ADD COLUMN is_madrid INTEGER;
ALTER TABLE message ADD COLUMN madrid_date_read INTEGER;
ALTER TABLE message ADD COLUMN madrid_date_delivered INTEGER;
CREATE TABLE madrid_attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT,
  attachment_guid TEXT, created_date INTEGER, start_date INTEGER, filename TEXT,
  mime_type TEXT, total_bytes INTEGER, transfer_state INTEGER, is_outgoing INTEGER,
  user_info BLOB, transfer_name TEXT, message_id INTEGER);
CREATE TABLE madrid_chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, style INTEGER,
  state INTEGER, account_id TEXT, properties BLOB, chat_identifier TEXT, service_name TEXT,
  guid TEXT, room_name TEXT, account_login TEXT, participants BLOB, last_read_message_timestamp
  INTEGER, last_addressed_handle TEXT);
)";

// The trigger calls read(), which plain SQLite does not have. It fires on DELETE only, so the
// generator can still insert messages after creating it, whereas deleting one through plain SQLite
// fails.
const char LegacySmsTrigger[] = R"(
CREATE TRIGGER delete_message AFTER DELETE ON message WHEN NOT read(old.flags)
BEGIN UPDATE msg_group SET unread_count = unread_count - 1 WHERE ROWID = old.group_id; END;
)";

// Seconds between 1970-01-01 and 2001-01-01: SMS dates count from the
// first, iMessage dates from the second.
constexpr qint64 UnixToMacSeconds = 978307200;
// madrid_flags of a sent and of a received iMessage, as iOS 5 wrote them.
constexpr int MadridSentFlags = 36869;
constexpr int MadridReceivedFlags = 12289;

// The message store of iOS 4 and 5: one conversation (msg_group) per
// handle, SMS and, on iOS 5, iMessages in the same table. An SMS that
// carries attachments is an MMS: a text part and one part per file, the
// file below Library/SMS/Parts named <message>-<part>; an iMessage's files
// are rows of madrid_attachment below Library/SMS/Attachments.
bool writeLegacySampleMessages(SampleWriter &writer, SampleDatabase &db, int version)
{
    // The caller has opened db; this function adds schema and rows and closes it. The version is
    // below 6, and anything below 5 gets the layout of iOS 4.
    const SampleDeviceOptions &options = writer.options();
    const bool madrid = version >= 5;
    db.exec(sampleLegacySmsSchema(madrid).constData());
    // The number of conversations grows slowly with the messages: 200 messages give 3 + 200 / 25 =
    // 11. It never exceeds the number of messages or 3000, and is 0 when there are no messages, in
    // which case the message loop that draws from it does not run.
    const int handles = options.messages == 0
        ? 0
        : std::max(1, std::min({options.messages, 3 + options.messages / 25, 3000}));
    QStringList addresses;
    {
        const auto group =
            db.prepare("INSERT INTO msg_group (ROWID, type, newest_message, unread_count, hash)"
                       " VALUES (?, 0, 0, 0, ?)");
        const auto member =
            db.prepare("INSERT INTO group_member (group_id, address, country) VALUES (?, ?, 'us')");
        for (int h = 0; h < handles && db.ok(); ++h) {
            SeededRandom random = writer.stream(HandleStream, quint64(h));
            // Handles past the contacts, and one in seven among them, belong to strangers. A
            // stranger's person index is moved up by options.contacts, so it is outside the
            // contacts' range and no index is used twice: with 25 contacts, handle 6 is person 31
            // and handle 30 is person 55.
            const bool stranger = h >= options.contacts || h % 7 == 6;
            const SamplePerson p = samplePerson(writer, stranger ? options.contacts + h : h);
            // The list is indexed from 0 while group ids start at 1: the address of group h + 1 is
            // addresses.at(h).
            addresses.append(p.phoneE164);
            group->row({h + 1, qint64(random.next() % 2000000000)});
            member->row({h + 1, p.phoneE164});
        }
    }
    // The statements end before the database closes.
    {
        // The madrid columns exist only in the iOS 5 layout, so a statement naming them cannot be
        // prepared on iOS 4. Both forms store read as 1, which agrees with the unread_count of 0
        // given to the groups.
        const auto message = madrid
            ? db.prepare(
                "INSERT INTO message (ROWID, address, date, text, flags, group_id, country,"
                " read, is_madrid, madrid_handle, madrid_guid, madrid_flags, madrid_service)"
                " VALUES (?, ?, ?, ?, ?, ?, 'us', 1, ?, ?, ?, ?, ?)")
            : db.prepare(
                "INSERT INTO message (ROWID, address, date, text, flags, group_id, country,"
                " read) VALUES (?, ?, ?, ?, ?, ?, 'us', 1)");
        const auto piece = db.prepare(
            "INSERT INTO msg_pieces (message_id, data, part_id, preview_part, content_type,"
            " content_loc, version, flags) VALUES (?, ?, ?, 0, ?, ?, 0, 0)");
        // Null on iOS 4, where the table does not exist. No message is an iMessage there, so the
        // code that would use the statement is not reached.
        const auto madridAttachment = madrid
            ? db.prepare("INSERT INTO madrid_attachment (attachment_guid, created_date, start_date,"
                         " filename, mime_type, total_bytes, transfer_state, is_outgoing,"
                         " transfer_name, message_id) VALUES (?, ?, ?, ?, ?, ?, 5, ?, ?, ?)")
            : nullptr;
        const qint64 firstDate = 1293840000; // 2011-01-01
        const qint64 span = 2LL * 365 * 24 * 3600;
        // The next attachment not yet given to a message. It only moves forward, so the
        // attachments of message m are the range from its value before the loop below to its value
        // after it.
        int nextAttachment = 0;
        int listed = 0;
        for (int m = 0; m < options.messages && db.ok() && writer.ok(); ++m) {
            SeededRandom random = writer.stream(MessageStream, quint64(m));
            const qint64 rowid = m + 1;
            const int h = int(random.bounded(quint64(handles)));
            const bool fromMe = random.bounded(2) == 0;
            // The draw takes place on iOS 5 only, so with the same seed the values drawn after it
            // differ between the two versions.
            const bool iMessage = madrid && random.bounded(3) == 0;
            // Messages are spread evenly over two years, with up to ten minutes of jitter. For 200
            // messages the step is 315360 seconds, a little over three and a half days; with very
            // many messages the jitter can exceed the step, so dates need not rise with the row
            // ids.
            const qint64 seconds =
                firstDate + span * m / std::max(1, options.messages) + qint64(random.bounded(600));
            const int first = nextAttachment;
            // Attachment k belongs to message index k * messages / attachments, rounded down. With
            // 200 messages and 20 attachments, attachment 3 goes to index 30; with 2 messages and
            // 5 attachments the first carries three and the second two. The product is taken in 64
            // bits, and the first test also keeps a count of 0 from being divided by.
            while (nextAttachment < options.attachments
                   && qint64(nextAttachment) * options.messages / options.attachments == m)
                ++nextAttachment;
            const QString text = samplePhrase(random);
            const bool mms = !iMessage && nextAttachment > first;
            // An MMS's text is one of its parts; the message row carries none.
            const QVariant rowText = mms ? QVariant() : QVariant(text);
            // An iMessage row has no address and flags of 0: its address is in madrid_handle and
            // its direction in madrid_flags. Its date counts from 2001, so 1293840000 is stored as
            // 315532800, while SMS rows in the same table keep 1970-based dates. A reader has to
            // look at is_madrid first.
            if (!madrid)
                message->row({rowid, addresses.at(h), seconds, rowText, fromMe ? 3 : 2, h + 1});
            else if (iMessage)
                message->row({rowid, QVariant(), seconds - UnixToMacSeconds, rowText, 0, h + 1, 1,
                              addresses.at(h), SampleWriter::uuid(random),
                              fromMe ? MadridSentFlags : MadridReceivedFlags,
                              QStringLiteral("iMessage")});
            else
                message->row({rowid, addresses.at(h), seconds, rowText, fromMe ? 3 : 2, h + 1, 0,
                              QVariant(), QVariant(), 0, QVariant()});
            // The text is part 0, with its bytes in the row itself; the files are numbered from 1.
            if (mms) {
                piece->row({rowid, text.toUtf8(), 0, QStringLiteral("text/plain"),
                            QStringLiteral("text_0.txt")});
            }
            for (int k = first; k < nextAttachment && writer.ok(); ++k) {
                SeededRandom a = writer.stream(AttachmentStream, quint64(k));
                const AttachmentKind &kind = pickKind(a);
                // Gives 1000 to 9999, so four digits at all times. Numbers repeat after 9000
                // attachments, and what keeps the files apart is the message and part number or
                // the UUID in their paths.
                const int number = 1000 + k % 9000;
                // QString::arg() prints a warning when the string has no place marker, so names
                // without one are taken as they are.
                const QString name = QString::fromUtf8(kind.name).contains(QLatin1String("%1"))
                    ? QString::fromUtf8(kind.name).arg(number, 4, 10, QLatin1Char('0'))
                    : QString::fromUtf8(kind.name);
                // The content is made before it is known whether the file will be written, because
                // the row records its size in either case and the path is drawn from the same
                // stream afterwards.
                const QByteArray bytes = attachmentBytes(kind, k, a);
                const QString mime =
                    kind.mime ? QString::fromUtf8(kind.mime) : QStringLiteral("audio/x-caf");
                if (mms) {
                    const int part = k - first + 1;
                    // Takes what follows the last dot, since a name may contain several:
                    // "Screenshot 2019-03-05 at 12.26.1000.png" gives "png".
                    const QString extension = name.section(QLatin1Char('.'), -1).toLower();
                    // The row id and part number make the name unique: the first file of message
                    // 31 ends in 31-1.jpg if it is a JPEG. The two folder levels are a hexadecimal
                    // number below 256 and a decimal one below 16.
                    const QString relative = QStringLiteral("Parts/%1/%2/%3-%4.%5")
                                                 .arg(a.bounded(256), 2, 16, QLatin1Char('0'))
                                                 .arg(a.bounded(16), 2, 10, QLatin1Char('0'))
                                                 .arg(rowid)
                                                 .arg(part)
                                                 .arg(extension);
                    if (!writer.writeFile(QLatin1String(SmsDir) + relative, bytes))
                        break;
                    // data stays null because the content is in the file just written; content_loc
                    // keeps the original name, which the path does not contain.
                    piece->row({rowid, QVariant(), part, mime, name});
                    // The rest of the loop is for iMessages. Files of an MMS are therefore not
                    // counted in listed, and missingAttachmentsPercent does not apply to them.
                    continue;
                }
                const QString relative = QStringLiteral("Attachments/%1/%2/%3/%4")
                                             .arg(a.bounded(256), 2, 16, QLatin1Char('0'))
                                             .arg(a.bounded(16), 2, 10, QLatin1Char('0'))
                                             .arg(SampleWriter::uuid(a), name);
                // The same share of listed files as in later stores is not on
                // the device.
                const int percent = options.missingAttachmentsPercent;
                // True whenever the running percentage passes a whole number, which spreads the
                // absent files evenly. At 25 percent that is each fourth one: 3 * 25 / 100 is 0
                // and 4 * 25 / 100 is 1. At 0 none is absent, at 100 all are.
                const bool absent = (listed + 1) * percent / 100 > listed * percent / 100;
                ++listed;
                if (!absent && !writer.writeFile(QLatin1String(SmsDir) + relative, bytes))
                    break;
                if (madridAttachment)
                    madridAttachment->row({SampleWriter::uuid(a), seconds - UnixToMacSeconds,
                                           seconds - UnixToMacSeconds,
                                           QStringLiteral("~/Library/SMS/") + relative, mime,
                                           bytes.size(), fromMe ? 1 : 0, name, rowid});
            }
        }
    }
    if (!db.close())
        return writer.fail(db.error());
    return writer.ok();
}

} // namespace

// Joins the scripts in the order they depend on each other: the iOS 5 additions alter the message
// table the first script creates, and the trigger comes last.
QByteArray sampleLegacySmsSchema(bool withIMessage)
{
    return QByteArray(LegacySmsSchema) + (withIMessage ? LegacyMadridAdditions : "")
        + LegacySmsTrigger;
}

// Creates the message store for the image's iOS version and the attachment files it lists. With no
// messages the store still gets its tables and triggers, but no handles, chats or attachments.
// Returns false after a failure, with the reason kept in writer; files written before that stay in
// place.
bool writeSampleMessages(SampleWriter &writer)
{
    const SampleDeviceOptions &options = writer.options();
    // SQLite creates a missing database file but not a missing folder, so the folder has to be
    // there before open().
    if (!writer.makeParent(QLatin1String(SmsDbPath)))
        return false;
    SampleDatabase db(writer.hostPath(QLatin1String(SmsDbPath)));
    if (!db.open())
        return writer.fail(db.error());
    // A major version of 0, meaning unknown, is kept out of this branch and gets the iOS 6 layout
    // below. The older layouts return here, before the write-ahead log is set up.
    if (writer.majorVersion() > 0 && writer.majorVersion() < 6)
        return writeLegacySampleMessages(writer, db, writer.majorVersion());
    // The normalised layout came with iOS 6; an image of no known version gets it.
    const int version = std::max(6, writer.majorVersion());
    db.useWal(options.seed ^ 0x5353);
    db.exec(smsSchema(version).constData());
    // From iOS 11 on, message dates count nanoseconds.
    const qint64 unit = version >= 11 ? NanosPerSecond : 1;
    // The newest messages, with their attachments, live only in the -wal
    // file, as on a device whose store has not been checkpointed lately.
    const int inLogOnly = std::min(std::max(1, options.messages / 10), 2000);
    // The message index at which the loop checkpoints. With 200 messages inLogOnly is 20 and this
    // is 180, so rows 181 to 200 are written after the checkpoint. The log's share is one message
    // in ten, at least 1 and at most 2000.
    const int logFrom = std::max(0, options.messages - inLogOnly);

    // Handles: most are contacts' numbers or addresses, some are strangers.
    const int handles = options.messages == 0
        ? 0
        : std::max(1, std::min({options.messages, 3 + options.messages / 25, 3000}));
    // One-to-one chats, one per handle, and a group chat for every ten.
    const int groups = handles >= 3 ? std::max(1, handles / 10) : 0;
    // Chat ids 1 to handles are the one-to-one chats, each with the same id as its handle; groups
    // follow from handles + 1. With 200 messages that is 11 handles, 1 group and 12 chats. The
    // message loop relies on this numbering to tell groups apart and to find the handle of a chat.
    const int chats = handles + groups;
    {
        const auto handle = db.prepare("INSERT INTO handle (ROWID, id, country, service,"
                                       " uncanonicalized_id) VALUES (?, ?, 'us', ?, ?)");
        // successful_query exists from iOS 9 on. It is set by a literal, so both statements take
        // the same ten values and the row() calls need not know the version.
        const auto chat = db.prepare(
            version >= 9
                ? "INSERT INTO chat (ROWID, guid, style, state, account_id, chat_identifier,"
                  " service_name, room_name, account_login, display_name, group_id,"
                  " successful_query) VALUES (?, ?, ?, 3, ?, ?, ?, ?, ?, ?, ?, 1)"
                : "INSERT INTO chat (ROWID, guid, style, state, account_id, chat_identifier,"
                  " service_name, room_name, account_login, display_name, group_id)"
                  " VALUES (?, ?, ?, 3, ?, ?, ?, ?, ?, ?, ?)");
        // The members of a group are drawn at random and may repeat, which the UNIQUE clause of
        // the table would reject; OR IGNORE drops the repeats.
        const auto chatHandle =
            db.prepare("INSERT OR IGNORE INTO chat_handle_join (chat_id, handle_id) VALUES (?, ?)");
        // Index 0 of the chat stream is reserved for the account shared by all chats; groups use
        // index g + 1.
        SeededRandom accountRandom = writer.stream(ChatStream, 0);
        const QString account = SampleWriter::uuid(accountRandom);
        for (int h = 0; h < handles && db.ok(); ++h) {
            SeededRandom random = writer.stream(HandleStream, quint64(h));
            // Each contact has at most one handle, so (id, service) stays unique.
            const bool stranger = h >= options.contacts || h % 7 == 6;
            const SamplePerson p = samplePerson(writer, stranger ? options.contacts + h : h);
            // About one contact in five is reached by mail address. Such a handle is always
            // iMessage, as SMS needs a phone number, but the service is drawn regardless, so later
            // draws from the stream do not shift.
            const bool byMail = !stranger && random.bounded(5) == 0;
            const QString service =
                random.bounded(3) == 0 ? QStringLiteral("SMS") : QStringLiteral("iMessage");
            const QString id = byMail ? p.email : p.phoneE164;
            handle->row({h + 1, id, byMail ? QStringLiteral("iMessage") : service, QVariant()});
            const QString chatService = byMail ? QStringLiteral("iMessage") : service;
            // The guid is the service, ";-;" and the handle's id. It must be unique in the table,
            // which holds because no two handles share a person.
            chat->row({h + 1, chatService + QLatin1String(";-;") + id, DirectStyle,
                       QStringLiteral("p:0"), id, chatService, QVariant(),
                       QStringLiteral("E:") + account, QVariant(), SampleWriter::uuid(random)});
            chatHandle->row({h + 1, h + 1});
        }
        for (int g = 0; g < groups && db.ok(); ++g) {
            SeededRandom random = writer.stream(ChatStream, quint64(g) + 1);
            const QString room = QStringLiteral("chat%1").arg(random.next() % 1000000000000000ULL);
            const int chatId = handles + g + 1;
            // A group has no handle to be named after, so the generated room name serves as
            // identifier, as room_name and in the guid. Groups with an even index have a display
            // name, "Group 1", "Group 3" and so on; the others have null.
            chat->row({chatId, QStringLiteral("iMessage;+;") + room, GroupStyle,
                       QStringLiteral("p:0"), room, QStringLiteral("iMessage"), room,
                       QStringLiteral("E:") + account,
                       g % 2 == 0 ? QVariant(QStringLiteral("Group %1").arg(g + 1)) : QVariant(),
                       SampleWriter::uuid(random)});
            // Two to four draws; the group can have fewer members than that when a handle is drawn
            // twice.
            const int members = 2 + int(random.bounded(3));
            for (int m = 0; m < members; ++m)
                chatHandle->row({chatId, 1 + int(random.bounded(quint64(handles)))});
        }
    }

    {
        const auto message = db.prepare(
            "INSERT INTO message (ROWID, guid, text, handle_id, service, account, account_guid,"
            " date, date_read, date_delivered, is_delivered, is_finished, is_from_me,"
            " is_read, is_sent, cache_has_attachments, cache_roomnames, is_audio_message,"
            " attributedBody)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1, 1, ?, ?, ?, ?, ?, ?, ?)");
        const auto chatMessage = db.prepare(
            version >= 11 ? "INSERT INTO chat_message_join (chat_id, message_id, message_date)"
                            " VALUES (?, ?, ?)"
                          : "INSERT INTO chat_message_join (chat_id, message_id) VALUES (?, ?)");
        // Columns that came later are filled in by the versions that have them.
        const QByteArray attachmentSql =
            QByteArray(
                "INSERT INTO attachment (ROWID, guid, created_date, start_date, filename, uti,"
                " mime_type, transfer_state, is_outgoing, transfer_name, total_bytes")
            + (version >= 10 ? ", is_sticker" : "") + (version >= 11 ? ", original_guid" : "")
            + ") VALUES (?, ?, ?, ?, ?, ?, ?, 5, ?, ?, ?" + (version >= 10 ? ", ?" : "")
            + (version >= 11 ? ", ?" : "") + ")";
        // The columns that depend on the version come last in the statement, so an older release
        // takes the same values cut short: 12 from iOS 11 on, 11 on iOS 10 and 10 before that.
        const auto attachment = db.prepare(attachmentSql.constData());
        const auto join = db.prepare(
            "INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?, ?)");
        const bool reactions = version >= FirstReactionVersion;
        // A separate UPDATE because the columns do not exist before iOS 10. It is null there, and
        // so is the tail pointer below, which keeps reacts false and this statement unused.
        const auto reaction = reactions
            ? db.prepare("UPDATE message SET associated_message_guid = ?,"
                         " associated_message_type = ?, associated_message_range_length = ?"
                         " WHERE ROWID = ?")
            : nullptr;
        std::vector<ChatTail> tails(reactions ? size_t(chats) : 0);

        // Counted from 2001, unlike the SMS dates of the older layout. It stays in seconds here
        // and is multiplied by unit for the message rows.
        const qint64 firstDate = 473299200; // 2016-01-01
        const qint64 span = 3LL * 365 * 24 * 3600;
        int nextAttachment = 0;
        int listed = 0;
        for (int m = 0; m < options.messages && db.ok() && writer.ok(); ++m) {
            // Done before the row is inserted, so the rows up to here are in the main database
            // file and this message is the first of those written after it.
            if (m == logFrom)
                db.checkpoint();
            SeededRandom random = writer.stream(MessageStream, quint64(m));
            const qint64 rowid = m + 1;
            const int chatIndex = int(random.bounded(quint64(chats)));
            const bool group = chatIndex >= handles;
            bool fromMe = random.bounded(2) == 0;
            // In a one-to-one chat the handle is the other person in both directions, and its id
            // equals the chat's. A sent group message has no single counterpart and gets 0, the
            // column's default.
            int handleId =
                group ? (fromMe ? 0 : 1 + int(random.bounded(quint64(handles)))) : chatIndex + 1;
            const qint64 seconds =
                firstDate + span * m / std::max(1, options.messages) + qint64(random.bounded(600));
            const qint64 date = seconds * unit;
            // Attachments k go to message 1 + k * messages / attachments, so
            // they spread over the history and a message may carry several.
            int first = nextAttachment;
            while (nextAttachment < options.attachments
                   && qint64(nextAttachment) * options.messages / options.attachments == m)
                ++nextAttachment;
            const int carried = nextAttachment - first;
            QString text = samplePhrase(random);
            // Each attachment is represented in the text by one object replacement character,
            // U+FFFC. Half of these messages have a phrase after them; the others consist of the
            // placeholders alone.
            if (carried > 0)
                text = QString(carried, QChar(0xfffc)) + (random.bounded(2) ? text : QString());
            const QString guid = SampleWriter::uuid(random);
            // About one message in ten is a reaction to the chat's latest
            // message; one reaction in five takes back the chat's latest one
            // still in place, as its sender.
            ChatTail *tail = reactions ? &tails[size_t(chatIndex)] : nullptr;
            // Indices ending in 9 react, unless the message carries attachments or the chat has no
            // ordinary message yet. Indices 49, 99 and so on remove a reaction instead, and add
            // one when the chat has none in place.
            const bool reacts = tail && carried == 0 && m % 10 == 9 && !tail->guid.isEmpty();
            const bool removes = reacts && m % 50 == 49 && tail->reaction >= 0;
            QString reactedGuid;
            int reactionType = 0;
            int reactedLength = 0;
            if (removes) {
                // Names the message that was reacted to, which need not be the latest in the chat.
                // The sender drawn above is replaced by the reaction's own.
                reactedGuid = tail->reactedGuid;
                reactionType = FirstReactionType + RemovalOffset + tail->reaction;
                text = reactionText(Reactions[tail->reaction].removed, tail->reactedQuoted);
                reactedLength = int(tail->reactedQuoted.size());
                fromMe = tail->reactionFromMe;
                handleId = tail->reactionHandle;
                // Clears the reaction so that it is not taken back twice. The chat's latest
                // message stays known and can receive a new one.
                tail->reaction = -1;
            } else if (reacts) {
                // Goes through the six reactions in turn: message index 39 gives 3, so "Laughed
                // at" with type 2003.
                const int kind = int((m / 10) % 6);
                reactedGuid = tail->guid;
                reactionType = FirstReactionType + kind;
                text = reactionText(Reactions[kind].added, tail->quoted);
                // The length of the quoted text in UTF-16 units, 0 for a message with attachments.
                reactedLength = int(tail->quoted.size());
                // Replaces a reaction made earlier in this chat, so a later removal concerns the
                // newest one only.
                tail->reaction = kind;
                tail->reactedGuid = tail->guid;
                tail->reactedQuoted = tail->quoted;
                tail->reactionFromMe = fromMe;
                tail->reactionHandle = handleId;
            } else if (tail) {
                // Only ordinary messages get here, so a reaction never names another reaction. The
                // fields of a reaction in place are left alone and can still be used by a removal.
                tail->guid = guid;
                tail->quoted = carried > 0 ? QString() : text;
            }
            // From iOS 16 on, edited messages keep their text only in the
            // attributed body: one plain message in eight here.
            const bool bodyOnly = version >= 16 && carried == 0 && !reacts && m % 8 == 5;
            // The values of a braced list are evaluated from left to right, so the draws for the
            // service and the UUID keep their order. A group skips the service draw and is always
            // iMessage. Offsets such as the two seconds until delivery are multiplied by unit, to
            // hold for seconds and nanoseconds alike.
            message->row(
                {rowid, guid, bodyOnly ? QVariant() : QVariant(text), handleId,
                 group || random.bounded(3) ? QStringLiteral("iMessage") : QStringLiteral("SMS"),
                 QStringLiteral("e:"), SampleWriter::uuid(random), date,
                 fromMe ? 0 : date + 60 * unit, fromMe ? date + 2 * unit : 0, fromMe ? 1 : 0,
                 fromMe ? 1 : 0, fromMe ? 1 : 0, carried > 0 ? 1 : 0,
                 group ? QVariant(QStringLiteral("chat")) : QVariant(), 0,
                 bodyOnly ? QVariant(sampleAttributedBody(text)) : QVariant()});
            if (reacts)
                reaction->row(
                    {QStringLiteral("p:0/") + reactedGuid, reactionType, reactedLength, rowid});
            // The join row takes the same date, in the same unit, as the message. The trigger
            // created at the end follows later changes of a date but does not fill in inserted
            // rows.
            if (version >= 11)
                chatMessage->row({chatIndex + 1, rowid, date});
            else
                chatMessage->row({chatIndex + 1, rowid});

            for (int k = first; k < nextAttachment && writer.ok(); ++k) {
                SeededRandom a = writer.stream(AttachmentStream, quint64(k));
                const AttachmentKind &picked = pickKind(a);
                // The kind is drawn first and then overridden, so the rest of the stream is the
                // same whether or not the version has HEIC pictures. Stickers have indices ending
                // in 4 and these end in 7, so the two never meet.
                const AttachmentKind &kind =
                    version >= FirstHeicVersion && k % 10 == 7 ? HeicKind : picked;
                const int number = 1000 + k % 9000;
                // Stickers (from iOS 10 on) are kept in the sticker cache, not
                // with the attachments.
                const bool sticker = version >= 10 && k % 10 == 4;
                QString name = QString::fromUtf8(kind.name).contains(QLatin1String("%1"))
                    ? QString::fromUtf8(kind.name).arg(number, 4, 10, QLatin1Char('0'))
                    : QString::fromUtf8(kind.name);
                QString relative;
                if (sticker) {
                    // Replaces the name drawn from the kind. Attachment 4 becomes
                    // sticker_1004.png, in a cache folder named by 16 hexadecimal digits and
                    // sticker_1004.
                    const QString base = QStringLiteral("sticker_%1").arg(number);
                    name = base + QLatin1String(".png");
                    relative = QStringLiteral("StickerCache/%1-%2/%3")
                                   .arg(a.next(), 16, 16, QLatin1Char('0'))
                                   .arg(base, name);
                } else {
                    // The UUID folder keeps files with equal names apart, such as the audio
                    // messages, whose name has no number.
                    relative = QStringLiteral("Attachments/%1/%2/%3/%4")
                                   .arg(a.bounded(256), 2, 16, QLatin1Char('0'))
                                   .arg(a.bounded(16), 2, 10, QLatin1Char('0'))
                                   .arg(SampleWriter::uuid(a), name);
                }
                // Made even when no file will be written, because total_bytes in the row records
                // the size all the same.
                const QByteArray bytes =
                    sticker ? SampleMedia::png(64, 64, a) : attachmentBytes(kind, k, a);
                // One row in thirty-three has no file name: the file was never
                // downloaded, or lives only in the cloud.
                const bool noPath = k % 33 == 32;
                // A chosen share of the listed files is not on the device
                // (offloaded, kept in the cloud): spread evenly over the list.
                const int percent = options.missingAttachmentsPercent;
                // The percentage is of rows that have a file name, so those without one neither
                // count nor can be absent. At 30 percent the 4th, 7th and 10th of the first ten
                // are left out.
                const bool absent =
                    !noPath && (listed + 1) * percent / 100 > listed * percent / 100;
                if (!noPath)
                    ++listed;
                // The file is written before its row, so a failed write leaves no row naming it.
                // An absent file still gets its row, with path and size.
                if (!noPath && !absent
                    && !writer.writeFile(QLatin1String(SmsDir) + relative, bytes))
                    break;
                // Most rows name the file from the home folder; older rows
                // carry the absolute device path.
                const QVariant filename = noPath ? QVariant()
                    : k % 4 == 3                 ? QVariant(QLatin1String(SmsDir) + relative)
                                 : QVariant(QStringLiteral("~/Library/SMS/") + relative);
                // This is the attachment's own identifier and hides the message's guid inside the
                // loop. From iOS 11 on it is stored as original_guid too.
                const QString guid = SampleWriter::uuid(a);
                const QVariant uti =
                    sticker ? QStringLiteral("public.png") : QString::fromUtf8(kind.uti);
                const QVariant mime = sticker ? QVariant(QStringLiteral("image/png"))
                    : kind.mime               ? QVariant(QString::fromUtf8(kind.mime))
                                              : QVariant();
                // The attachment's dates are in seconds on all versions, while the message dates
                // turn to nanoseconds from iOS 11 on. The branches differ only in the values at
                // the end, matching the statement prepared above.
                if (version >= 11)
                    attachment->row({k + 1, guid, seconds, seconds, filename, uti, mime,
                                     fromMe ? 1 : 0, name, bytes.size(), sticker ? 1 : 0, guid});
                else if (version >= 10)
                    attachment->row({k + 1, guid, seconds, seconds, filename, uti, mime,
                                     fromMe ? 1 : 0, name, bytes.size(), sticker ? 1 : 0});
                else
                    attachment->row({k + 1, guid, seconds, seconds, filename, uti, mime,
                                     fromMe ? 1 : 0, name, bytes.size()});
                join->row({rowid, k + 1});
            }
        }
    }
    // The trigger on message_attachment_join that sets cache_has_attachments did not exist while
    // the rows went in, which is why the message rows set that column themselves.
    db.exec(SmsTriggers);
    // The trigger writes message_date, a column chat_message_join has only from iOS 11 on.
    if (version >= 11)
        db.exec(SmsDateTrigger);
    // The statements above live in inner blocks and are gone by now. A failed attachment file only
    // ends the loops, so the writer's own state is what reports it, after the database has been
    // closed.
    if (!db.close())
        return writer.fail(db.error());
    return writer.ok();
}

} // namespace userdb
