#ifndef USERDB_TESTS_CONVERSATION_FIXTURE_H
#define USERDB_TESTS_CONVERSATION_FIXTURE_H

// A message store of one group conversation holding a message of each kind
// the device writes beyond plain texts (reactions added and taken back, an
// emoji reaction, a reply, an edit with its history, an unsent message, a
// voice message, a sticker, a link preview), each only in the generations
// whose columns it needs, for the reader and export tests. A test that
// includes this links SQLite and libplist itself.

#include "sql_fixture.h"

#include "platform/plist/plist_p.h"

#include <QtCore/QFileInfo>

namespace convfixture {

// The store generations, by the columns they add to message.
enum Generation {
    Ios10 = 10, // reactions, balloons and their payloads, summary info, audio, stickers
    Ios14 = 14, // replies
    Ios16 = 16, // edits and unsends
    Ios18 = 18, // emoji reactions
};

// 2023-06-01 10:00:00 UTC, in nanoseconds after 2001-01-01.
constexpr qint64 BaseNanoseconds = 707306400LL * 1000000000LL;
inline qint64 minute(int n)
{
    return BaseNanoseconds + qint64(n) * 60 * 1000000000LL;
}

const char AudioPath[] = "Attachments/aa/10/AUDIO-1/Audio Message.caf";
const char StickerPath[] = "Attachments/bb/11/STICKER-1/sticker.png";
const char LinkUrl[] = "https://example.org/north-route";
const char LinkTitle[] = "The north route";
const char GroupName[] = "Climbing trip";

// message_summary_info of a message edited twice: part 0 had these texts,
// the last the one it shows now.
inline QByteArray editSummary(const QStringList &versions)
{
    userdb::PlistPtr root(plist_new_dict());
    plist_t edits = plist_new_dict();
    plist_t part = plist_new_array();
    for (int i = 0; i < versions.size(); ++i) {
        plist_t version = plist_new_dict();
        const QByteArray body = sqlfixture::attributedBody(versions.at(i));
        plist_dict_set_item(version, "t", plist_new_data(body.constData(), uint64_t(body.size())));
        plist_dict_set_item(version, "d", plist_new_uint(uint64_t(minute(30 + i))));
        plist_array_append_item(part, version);
    }
    plist_dict_set_item(edits, "0", part);
    plist_dict_set_item(root.get(), "ec", edits);
    plist_t editedParts = plist_new_array();
    plist_array_append_item(editedParts, plist_new_uint(0));
    plist_dict_set_item(root.get(), "ep", editedParts);
    return userdb::toBinary(root.get());
}

// message_summary_info of a message whose only part was taken back.
inline QByteArray unsendSummary()
{
    userdb::PlistPtr root(plist_new_dict());
    plist_t parts = plist_new_array();
    plist_array_append_item(parts, plist_new_uint(0));
    plist_dict_set_item(root.get(), "rp", parts);
    plist_dict_set_item(root.get(), "ec", plist_new_dict());
    return userdb::toBinary(root.get());
}

// A link preview's payload_data: a keyed archive whose metadata object holds
// the title and a URL object.
inline QByteArray linkPayload(const QString &url, const QString &title)
{
    userdb::PlistPtr root(plist_new_dict());
    plist_t objects = plist_new_array();
    plist_array_append_item(objects, plist_new_string("$null"));
    plist_t top = plist_new_dict();
    plist_dict_set_item(top, "richLinkMetadata", plist_new_uid(2));
    plist_array_append_item(objects, top);
    plist_t metadata = plist_new_dict();
    plist_dict_set_item(metadata, "title", plist_new_uid(3));
    plist_dict_set_item(metadata, "URL", plist_new_uid(4));
    plist_array_append_item(objects, metadata);
    plist_array_append_item(objects, plist_new_string(title.toUtf8().constData()));
    plist_t nsurl = plist_new_dict();
    plist_dict_set_item(nsurl, "NS.base", plist_new_uid(0));
    plist_dict_set_item(nsurl, "NS.relative", plist_new_uid(5));
    plist_array_append_item(objects, nsurl);
    plist_array_append_item(objects, plist_new_string(url.toUtf8().constData()));
    plist_dict_set_item(root.get(), "$objects", objects);
    plist_t topRef = plist_new_dict();
    plist_dict_set_item(topRef, "root", plist_new_uid(1));
    plist_dict_set_item(root.get(), "$top", topRef);
    plist_dict_set_item(root.get(), "$archiver", plist_new_string("NSKeyedArchiver"));
    return userdb::toBinary(root.get());
}

inline QString messageColumns(int generation)
{
    QString columns = QStringLiteral(
        "ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL, text TEXT,"
        " handle_id INTEGER DEFAULT 0, subject TEXT, attributedBody BLOB, service TEXT,"
        " date INTEGER, is_from_me INTEGER DEFAULT 0, associated_message_guid TEXT,"
        " associated_message_type INTEGER DEFAULT 0, balloon_bundle_id TEXT, payload_data BLOB,"
        " message_summary_info BLOB, is_audio_message INTEGER DEFAULT 0");
    if (generation >= Ios14)
        columns += QStringLiteral(", reply_to_guid TEXT, thread_originator_guid TEXT,"
                                  " thread_originator_part TEXT");
    if (generation >= Ios16)
        columns += QStringLiteral(", date_edited INTEGER DEFAULT 0,"
                                  " date_retracted INTEGER DEFAULT 0");
    if (generation >= Ios18)
        columns += QStringLiteral(", associated_message_emoji TEXT");
    return columns;
}

// Writes folder/SMS/sms.db of the generation, with the audio and sticker
// files the backup holds. Handles: 1 is +15550001, 2 is b@example.com.
inline bool writeStore(const QString &folder, int generation, QString *error)
{
    for (const char *path : {AudioPath, StickerPath}) {
        const QString file = folder + QLatin1String("/SMS/") + QLatin1String(path);
        if (!QDir().mkpath(QFileInfo(file).path()))
            return false;
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly) || f.write("\x89PNG\r\n\x1a\n") < 0)
            return false;
    }
    sqlfixture::Db db(folder + QLatin1String("/SMS/sms.db"));
    bool ok = db.exec(
        QStringLiteral(
            "CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL,"
            "  country TEXT, service TEXT NOT NULL);"
            "CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,"
            "  style INTEGER, chat_identifier TEXT, service_name TEXT, display_name TEXT);"
            "CREATE TABLE message (%1);"
            "CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE,"
            "  filename TEXT, uti TEXT, mime_type TEXT, transfer_name TEXT,"
            "  total_bytes INTEGER DEFAULT 0, is_sticker INTEGER DEFAULT 0);"
            "CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER);"
            "CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER);"
            "CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER);"
            "INSERT INTO handle VALUES (1, '+15550001', 'us', 'iMessage'),"
            " (2, 'b@example.com', 'us', 'iMessage');"
            "INSERT INTO chat VALUES (1, 'iMessage;+;chat77', 43, 'chat77', 'iMessage', '%2');"
            "INSERT INTO chat_handle_join VALUES (1, 1), (1, 2);")
            .arg(messageColumns(generation), QLatin1String(GroupName)));

    struct Row
    {
        int id;
        int handle; // 0: the owner's
        QVariant text;
        int minute;
        QString associatedGuid;
        int associatedType;
        QVariantMap more; // further columns, by name
        int since; // the first generation that has this message
    };
    const QVariant none;
    const QVector<Row> rows = {
        {1, 1, QStringLiteral("Who is coming?"), 0, {}, 0, {}, Ios10},
        {2, 0, QStringLiteral("Loved \u201cWho is coming?\u201d"), 1, "p:0/G1", 2000, {}, Ios10},
        {3, 2, QStringLiteral("Liked \u201cWho is coming?\u201d"), 2, "p:0/G1", 2001, {}, Ios10},
        {4,
         2,
         QStringLiteral("Removed a like from \u201cWho is coming?\u201d"),
         3,
         "p:0/G1",
         3001,
         {},
         Ios10},
        {5, 1, none, 4, "p:0/G1", 2006, {{"associated_message_emoji", "\U0001F9D7"}}, Ios18},
        {6, 0, QStringLiteral("Me!"), 5, {}, 0, {{"thread_originator_guid", "G1"}}, Ios10},
        {7,
         0,
         none,
         6,
         {},
         0,
         {{"attributedBody", sqlfixture::attributedBody(QStringLiteral("See you at 9"))},
          {"date_edited", minute(32)},
          {"message_summary_info",
           editSummary({QStringLiteral("See you at 8"), QStringLiteral("See you at 8:30"),
                        QStringLiteral("See you at 9")})}},
         Ios16},
        {8,
         0,
         none,
         7,
         {},
         0,
         {{"date_edited", minute(8)},
          {"date_retracted", minute(8)},
          {"message_summary_info", unsendSummary()}},
         Ios16},
        {9, 1, QString(QChar(0xfffc)), 9, {}, 0, {{"is_audio_message", 1}}, Ios10},
        {10, 2, QString(QChar(0xfffc)), 10, {}, 0, {}, Ios10},
        {11,
         1,
         QString::fromLatin1(LinkUrl),
         11,
         {},
         0,
         {{"balloon_bundle_id", "com.apple.messages.URLBalloonProvider"},
          {"payload_data",
           linkPayload(QString::fromLatin1(LinkUrl), QString::fromLatin1(LinkTitle))}},
         Ios10},
        {12, 2, QStringLiteral("Emphasized a link"), 12, "bp:G11", 2004, {}, Ios10},
        {13, 1, QStringLiteral("Liked a message"), 13, "p:0/NOT-IN-STORE", 2001, {}, Ios10},
        {14, 1, QStringLiteral("Laughed"), 14, "p:x/G1", 2003, {}, Ios10},
    };
    for (const Row &r : rows) {
        if (generation < r.since)
            continue;
        QStringList names = {QStringLiteral("ROWID"),
                             QStringLiteral("guid"),
                             QStringLiteral("text"),
                             QStringLiteral("handle_id"),
                             QStringLiteral("service"),
                             QStringLiteral("date"),
                             QStringLiteral("is_from_me"),
                             QStringLiteral("associated_message_guid"),
                             QStringLiteral("associated_message_type")};
        QVariantList values = {r.id,
                               QStringLiteral("G%1").arg(r.id),
                               r.text,
                               r.handle,
                               QStringLiteral("iMessage"),
                               minute(r.minute),
                               r.handle == 0 ? 1 : 0,
                               r.associatedGuid.isEmpty() ? none : r.associatedGuid,
                               r.associatedType};
        // A generation without a column writes the message without it.
        for (auto it = r.more.constBegin(); it != r.more.constEnd(); ++it) {
            if (!messageColumns(generation).contains(it.key() + QLatin1Char(' ')))
                continue;
            names.append(it.key());
            values.append(it.value());
        }
        QStringList marks;
        for (int i = 0; i < names.size(); ++i)
            marks.append(QStringLiteral("?"));
        ok = ok
            && db.run(QStringLiteral("INSERT INTO message (%1) VALUES (%2)")
                          .arg(names.join(QLatin1Char(',')), marks.join(QLatin1Char(','))),
                      values)
            && db.run(QStringLiteral("INSERT INTO chat_message_join VALUES (1, ?)"), {r.id});
    }
    ok = ok
        && db.exec(
            QStringLiteral(
                "INSERT INTO attachment VALUES (1, 'A1', '~/Library/SMS/%1',"
                " 'com.apple.coreaudio-format', NULL, 'Audio Message.caf', 8, 0),"
                " (2, 'A2', '~/Library/SMS/%2', 'public.png', 'image/png', 'sticker.png', 8, 1);"
                "INSERT INTO message_attachment_join VALUES (9, 1), (10, 2);")
                .arg(QLatin1String(AudioPath), QLatin1String(StickerPath)));
    if (!ok && error)
        *error = db.error();
    return ok;
}

} // namespace convfixture

#endif // USERDB_TESTS_CONVERSATION_FIXTURE_H
