// The messages reader against fixture stores of several iOS generations,
// generated devices, a store whose rows live in its -wal, and a real store.

#include "conversation_fixture.h"
#include "sql_fixture.h"
#include "test_files.h"
#include "tools/sample_device/sample_device.h"

#include "readers/messages_reader.h"
#include "receiver/backup_receiver.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using namespace userdb;

namespace {

// An early layout without the columns for replies, edits and unsends, so a reader whose query
// names such a column without looking first would fail on this store.
const char OldSchema[] = R"(
CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL,
  country TEXT, service TEXT NOT NULL, uncanonicalized_id TEXT, UNIQUE (id, service));
CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,
  style INTEGER, state INTEGER, account_id TEXT, properties BLOB, chat_identifier TEXT,
  service_name TEXT, room_name TEXT, account_login TEXT, is_archived INTEGER DEFAULT 0,
  last_addressed_handle TEXT, display_name TEXT, group_id TEXT);
CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,
  text TEXT, replace INTEGER DEFAULT 0, service_center TEXT, handle_id INTEGER DEFAULT 0,
  subject TEXT, country TEXT, attributedBody BLOB, version INTEGER DEFAULT 0,
  type INTEGER DEFAULT 0, service TEXT, account TEXT, account_guid TEXT, error INTEGER DEFAULT 0,
  date INTEGER, date_read INTEGER, date_delivered INTEGER, is_delivered INTEGER DEFAULT 0,
  is_finished INTEGER DEFAULT 0, is_from_me INTEGER DEFAULT 0);
CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,
  created_date INTEGER DEFAULT 0, start_date INTEGER DEFAULT 0, filename TEXT, uti TEXT,
  mime_type TEXT, transfer_state INTEGER DEFAULT 0, is_outgoing INTEGER DEFAULT 0,
  user_info BLOB, transfer_name TEXT, total_bytes INTEGER DEFAULT 0);
CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER, UNIQUE(chat_id, handle_id));
CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER,
  PRIMARY KEY (chat_id, message_id));
CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER,
  UNIQUE(message_id, attachment_id));
)";

// A recent store: more columns, and no uti or total_bytes in the old place
// is assumed; message_date in the chat join.
const char NewSchema[] = R"(
CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL,
  country TEXT, service TEXT NOT NULL, uncanonicalized_id TEXT, person_centric_id TEXT,
  UNIQUE (id, service));
CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,
  style INTEGER, state INTEGER, account_id TEXT, properties BLOB, chat_identifier TEXT,
  service_name TEXT, room_name TEXT, account_login TEXT, is_archived INTEGER DEFAULT 0,
  last_addressed_handle TEXT, display_name TEXT, group_id TEXT, is_filtered INTEGER DEFAULT 0,
  successful_query INTEGER, engram_id TEXT, server_change_token TEXT,
  ck_sync_state INTEGER DEFAULT 0, original_group_id TEXT, is_recovered INTEGER DEFAULT 0);
CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,
  text TEXT, replace INTEGER DEFAULT 0, service_center TEXT, handle_id INTEGER DEFAULT 0,
  subject TEXT, country TEXT, attributedBody BLOB, version INTEGER DEFAULT 0,
  type INTEGER DEFAULT 0, service TEXT, account TEXT, account_guid TEXT, error INTEGER DEFAULT 0,
  date INTEGER, date_read INTEGER, date_delivered INTEGER, is_delivered INTEGER DEFAULT 0,
  is_finished INTEGER DEFAULT 0, is_from_me INTEGER DEFAULT 0, reply_to_guid TEXT,
  thread_originator_guid TEXT, date_edited INTEGER DEFAULT 0, date_retracted INTEGER DEFAULT 0,
  part_count INTEGER, was_detonated INTEGER DEFAULT 0, schedule_type INTEGER DEFAULT 0);
CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,
  created_date INTEGER DEFAULT 0, start_date INTEGER DEFAULT 0, filename TEXT, uti TEXT,
  mime_type TEXT, transfer_state INTEGER DEFAULT 0, is_outgoing INTEGER DEFAULT 0,
  user_info BLOB, transfer_name TEXT, total_bytes INTEGER DEFAULT 0, is_sticker INTEGER DEFAULT 0,
  original_guid TEXT UNIQUE NOT NULL, is_commsafety_sensitive INTEGER DEFAULT 0);
CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER, UNIQUE(chat_id, handle_id));
CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER,
  message_date INTEGER DEFAULT 0, PRIMARY KEY (chat_id, message_id));
CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER,
  UNIQUE(message_id, attachment_id));
CREATE TABLE chat_recoverable_message_join (chat_id INTEGER, message_id INTEGER,
  delete_date INTEGER, ck_sync_state INTEGER DEFAULT 0, PRIMARY KEY (chat_id, message_id));
CREATE TRIGGER after_delete_on_attachment AFTER DELETE ON attachment
BEGIN SELECT delete_attachment_path(OLD.filename); END;
)";

// 2017-07-10 22:24:50 UTC, in seconds after 2001-01-01.
constexpr qint64 BaseSeconds = 521418290;
// Relative to the SMS folder. The same path is used on disk below folder/SMS and in the database
// after the device's own prefix, so the reader has to translate one into the other.
const char PhotoPath[] = "Attachments/0a/10/4B2E6C1A-1111-4A2B-9C3D-0123456789AB/IMG_1.JPG";

// Writes folder/SMS/sms.db with two chats and five messages, one of them in
// no chat, and the one attachment file the backup holds.
bool writeStore(const QString &folder, bool recent, bool nanoseconds, QString *error)
{
    QDir().mkpath(folder + QLatin1String("/SMS/") + QFileInfo(QLatin1String(PhotoPath)).path());
    QFile photo(folder + QLatin1String("/SMS/") + QLatin1String(PhotoPath));
    if (!photo.open(QIODevice::WriteOnly) || photo.write("\xff\xd8\xff\xe0 jpeg") < 0)
        return false;
    photo.close();
    sqlfixture::Db db(folder + QLatin1String("/SMS/sms.db"));
    // Older systems count dates in seconds, later ones in nanoseconds from the same start.
    // 521418290 times 1000000000 is about 5.2e17 and fits in qint64.
    const qint64 unit = nanoseconds ? 1000000000 : 1;
    // The statements hang together with &&, so the first failure stops the rest and db.error() at
    // the end still speaks of it. The chat's style agrees with its guid: 45 is the character code
    // of the minus in the direct chat's guid, 43 that of the plus in the group's. Handle 1 takes
    // part in both chats.
    bool ok = db.exec(QString::fromLatin1(recent ? NewSchema : OldSchema))
        && db.exec(QStringLiteral(
            "INSERT INTO handle (ROWID, id, service) VALUES (1, '+15550001', 'SMS');"
            "INSERT INTO handle (ROWID, id, service) VALUES (2, 'a@example.com', 'iMessage');"
            "INSERT INTO chat (ROWID, guid, style, chat_identifier, service_name) VALUES"
            " (1, 'SMS;-;+15550001', 45, '+15550001', 'SMS');"
            "INSERT INTO chat (ROWID, guid, style, chat_identifier, service_name, display_name)"
            " VALUES (2, 'iMessage;+;chat123', 43, 'chat123', 'iMessage', 'Trip');"
            "INSERT INTO chat_handle_join VALUES (1, 1), (2, 1), (2, 2);"));
    // original_guid is NOT NULL without a default in the recent layout, so leaving it out would
    // make the insert fail.
    const QString attachmentColumns = recent ? QStringLiteral(", original_guid") : QString();
    struct Row
    {
        int id;
        int chat; // 0: none
        int handle;
        bool fromMe;
        const char *service;
        qint64 offset;
        QVariant text;
    };
    // Row 2 holds just U+FFFC, the placeholder character that stands where an attachment sits. Row
    // 3 is the owner writing to the group and has handle 0. Row 4 has no text in the recent
    // layout, where its attributed body is filled instead. Row 5 belongs to no chat. The offsets
    // are a minute apart, which fixtureStores() uses to work out the dates.
    const Row rows[] = {
        {1, 1, 1, false, "SMS", 0, QStringLiteral("Hello <b>")},
        {2, 1, 1, true, "SMS", 60, QString(QChar(0xfffc))},
        {3, 2, 0, true, "iMessage", 120, QStringLiteral("In the group")},
        {4, 2, 2, false, "iMessage", 180, recent ? QVariant() : QStringLiteral("Edited text")},
        {5, 0, 1, false, "SMS", 240, QStringLiteral("Lost")},
    };
    // Rows go in out of date order: the reader orders by date, not by row.
    for (const Row &r : {rows[1], rows[0], rows[2], rows[4], rows[3]}) {
        const qint64 date = (BaseSeconds + r.offset) * unit;
        // ok goes first, so no insert runs after a failure. The attributed body is filled for
        // message 4 of a recent store and NULL otherwise, which leaves just one source for each
        // text.
        ok = ok
            && db.run(QStringLiteral(
                          "INSERT INTO message (ROWID, guid, text, handle_id, service,"
                          " date, is_from_me, attributedBody) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                      {r.id, QStringLiteral("GUID-%1").arg(r.id), r.text, r.handle,
                       QString::fromLatin1(r.service), date, r.fromMe ? 1 : 0,
                       r.id == 4 && recent
                           ? QVariant(sqlfixture::attributedBody(QStringLiteral("Edited text")))
                           : QVariant()});
        // A chat of 0 gets no join row; that is what makes message 5 one without a chat.
        if (r.chat)
            ok = ok
                && db.run(QStringLiteral(
                              "INSERT INTO chat_message_join (chat_id, message_id) VALUES (?, ?)"),
                          {r.chat, r.id});
    }
    // Four names for four outcomes: a file that exists, no name at all, a name that climbs above
    // the folder with dot-dot steps, and a name whose file was not written. The first and the last
    // also show two prefixes a device uses for the same folder, ~ and /var/mobile.
    const struct
    {
        int id;
        int message;
        QVariant fileName;
    } attachments[] = {
        {1, 2, QStringLiteral("~/Library/SMS/") + QLatin1String(PhotoPath)},
        {2, 2, QVariant()},
        {3, 5, QStringLiteral("~/Library/SMS/Attachments/../../../../etc/passwd")},
        {4, 5, QStringLiteral("/var/mobile/Library/SMS/Attachments/ab/01/X/missing.png")},
    };
    for (const auto &a : attachments) {
        // The recent layout takes one more column and one more value. %1 and %2 add both or
        // neither, and the list of values has five or four entries to match; the three have to
        // change together.
        ok = ok
            && db.run(QStringLiteral("INSERT INTO attachment (ROWID, guid, filename, mime_type,"
                                     " transfer_name%1) VALUES (?, ?, ?, 'image/jpeg', ?%2)")
                          .arg(attachmentColumns, recent ? QStringLiteral(", ?") : QString()),
                      recent ? QVariantList {a.id, QStringLiteral("A%1").arg(a.id), a.fileName,
                                             QStringLiteral("name%1.jpg").arg(a.id),
                                             QStringLiteral("A%1").arg(a.id)}
                             : QVariantList {a.id, QStringLiteral("A%1").arg(a.id), a.fileName,
                                             QStringLiteral("name%1.jpg").arg(a.id)})
            && db.run(QStringLiteral("INSERT INTO message_attachment_join VALUES (?, ?)"),
                      {a.message, a.id});
    }
    if (!ok)
        *error = db.error();
    return ok;
}

// 2011-03-13 07:06:40 UTC, in seconds after 1970-01-01.
constexpr qint64 LegacyBase = 1300000000;
// 11323 days of 86400 seconds lie between the two starts, 31 years with eight leap days.
constexpr qint64 SecondsFrom1970To2001 = 978307200;
// The name is built from the message and the part: 3-1 is part 1 of message 3. No row written
// below gives this path, so the reader has to find the file by these two numbers.
const char PartPath[] = "Parts/3a/07/3-1.jpg";
const char MadridPhotoPath[] = "Attachments/0f/15/9D1C2B3A-0000-4000-8000-00000000000A/IMG_7.JPG";

// Writes folder/SMS/sms.db in the layout of iOS 4 (or 5, with iMessages)
// with three conversations, an MMS of text and a picture, a message whose
// conversation is gone, and the part files the backup holds.
bool writeLegacyStore(const QString &folder, bool withIMessage, QString *error)
{
    const QString sms = folder + QLatin1String("/SMS/");
    // The preview lies right beside the part and its name begins the same, so a search by prefix
    // alone could pick the wrong file.
    if (!fixture::writeFile(sms + QLatin1String(PartPath), "\xff\xd8\xff\xe0 part")
        || !fixture::writeFile(sms + QLatin1String("Parts/3a/07/3-1-preview.jpg"), "preview")
        || (withIMessage
            && !fixture::writeFile(sms + QLatin1String(MadridPhotoPath), "\xff\xd8\xff photo")))
        return false;
    sqlfixture::Db db(sms + QLatin1String("sms.db"));
    // The layout of iOS 4 or 5, as the sample generator writes it; its
    // trigger calls the device's own functions, so any write through a
    // reader fails.
    bool ok = db.exec(QString::fromUtf8(userdb::sampleLegacySmsSchema(withIMessage)))
        && db.exec(
            QStringLiteral("INSERT INTO msg_group (ROWID, type) VALUES (1, 0), (2, 0), (3, 0);"
                           "INSERT INTO group_member (group_id, address, country) VALUES"
                           " (1, '+33612345678', 'fr'), (2, '+33698765432', 'fr'), (3, "
                           "'friend@example.com', NULL);"));
    struct Row
    {
        int id;
        int group;
        const char *address;
        int flags;
        qint64 offset;
        QVariant text;
    };
    // The lowest bit of flags says who wrote: 3 is sent, 2 received. Message 3 has no text of its
    // own, since it is the MMS whose text is a piece. Message 4 names group 99, which has no row
    // in msg_group, and so ends up without a conversation.
    const Row rows[] = {
        {1, 1, "+33612345678", 2, 0, QStringLiteral("Salut")},
        {2, 1, "+33612345678", 3, 60, QStringLiteral("Bonjour")},
        {3, 2, "+33698765432", 2, 120, QVariant()},
        {4, 99, "+33600000000", 2, 180, QStringLiteral("Orphan")},
    };
    for (const Row &r : {rows[2], rows[0], rows[3], rows[1]}) {
        ok = ok
            && db.run(QStringLiteral("INSERT INTO message (ROWID, address, date, text, flags,"
                                     " group_id, country) VALUES (?, ?, ?, ?, ?, ?, 'fr')"),
                      {r.id, QString::fromLatin1(r.address), LegacyBase + r.offset, r.text, r.flags,
                       r.group});
    }
    // Message 3 is made of three pieces. The SMIL piece describes the layout and is neither text
    // nor attachment; the picture has NULL data because its bytes are in the part file; the text
    // is stored as UTF-8 bytes. The reader has to turn these into one text and one attachment.
    ok = ok
        && db.run(QStringLiteral("INSERT INTO msg_pieces (message_id, data, part_id, content_type,"
                                 " content_loc) VALUES (3, ?, 0, 'application/smil', 'mms.smil')"),
                  {QByteArray("<smil/>")})
        && db.run(QStringLiteral("INSERT INTO msg_pieces (message_id, data, part_id, content_type,"
                                 " content_loc) VALUES (3, NULL, 1, 'image/jpeg', 'IMG_0001.jpg')"))
        && db.run(QStringLiteral("INSERT INTO msg_pieces (message_id, data, part_id, content_type,"
                                 " content_loc) VALUES (3, ?, 2, 'text/plain', 'text_0.txt')"),
                  {QStringLiteral("Regarde ça").toUtf8()});
    if (withIMessage) {
        // iMessages count from 2001 although the SMS beside them count from 1970.
        const qint64 base = LegacyBase - SecondsFrom1970To2001;
        // Both iMessages have flags 0, so the direction must come from madrid_flags, where the
        // test's SQL looks at bit 32768: 36869 contains it and is sent, 12289 is smaller and is
        // received. Message 5 is dated 321693100 seconds after 2001.
        ok = ok
            && db.run(QStringLiteral(
                          "INSERT INTO message (ROWID, date, text, flags, group_id, is_madrid,"
                          " madrid_flags, madrid_handle, madrid_guid) VALUES"
                          " (5, ?, 'iMessage hi', 0, 3, 1, 12289, 'friend@example.com', 'G5'),"
                          " (6, ?, 'Back at you', 0, 3, 1, 36869, 'friend@example.com', 'G6')"),
                      {base + 300, base + 360})
            && db.run(QStringLiteral("INSERT INTO madrid_attachment (attachment_guid, filename,"
                                     " mime_type, total_bytes, transfer_name, message_id) VALUES"
                                     " ('A1', ?, 'image/jpeg', 12, 'IMG_7.JPG', 5)"),
                      {QStringLiteral("~/Library/SMS/") + QLatin1String(MadridPhotoPath)});
    }
    if (!ok)
        *error = db.error();
    return ok;
}

// The same four numbers are taken twice, once with SQL straight from the tables and once from the
// reader, and compared field by field. This way a store can be tested without knowing its content
// beforehand.
struct Counts
{
    qint64 chats;
    qint64 messages;
    qint64 attachments; // message-attachment pairs whose both rows exist
    qint64 messagesInNoChat;
};

// Rows that point nowhere have to be counted as the reader sees them. A join to a missing
// attachment or message is left out, and a message whose join names a chat that is gone counts as
// being in no chat.
Counts countWithSql(const QString &dbPath)
{
    sqlfixture::Db db(dbPath, true);
    return {db.count(QStringLiteral("SELECT count(*) FROM chat")),
            db.count(QStringLiteral("SELECT count(*) FROM message")),
            db.count(QStringLiteral("SELECT count(*) FROM message_attachment_join AS j"
                                    " WHERE j.attachment_id IN (SELECT ROWID FROM attachment)"
                                    " AND j.message_id IN (SELECT ROWID FROM message)")),
            db.count(QStringLiteral("SELECT count(*) FROM message WHERE ROWID NOT IN"
                                    " (SELECT message_id FROM chat_message_join WHERE chat_id IN"
                                    " (SELECT ROWID FROM chat))"))};
}

// Attachments are summed per message, so one that belongs to two messages counts twice, as its two
// join rows do in countWithSql().
Counts countWithReader(const MessagesReader &reader)
{
    qint64 attachments = 0;
    for (const Message &m : reader.messages())
        attachments += m.attachments.size();
    return {reader.chats().size(), reader.messages().size(), attachments,
            reader.messagesWithoutChat().size()};
}

} // namespace

// The declarations need not stand next to their rows: Qt Test finds the _data slot by name. The
// bodies of the last two slots come after the main macro, which works because they are declared
// here.
class tst_MessagesReader : public QObject
{
    Q_OBJECT

private slots:
    void fixtureStores_data();
    void fixtureStores();
    void legacyStores_data();
    void legacyStores();
    void generatedDevices_data();
    void generatedLegacyDevices_data();
    void generatedLegacyDevices();
    void generatedDevices();
    void rowsOnlyInTheWal();
    void conversationKinds_data();
    void newerReactionReplacesTheEarlier_data();
    void newerReactionReplacesTheEarlier();
    void conversationKinds();
    void realStore();
    void realStoreWithTextOnlyInAttributedBody();
    void readByChatMatchesRead_data();
    void readByChatMatchesRead();
    void failures_data();
    void failures();
    void storedNames_data();
    void storedNames();
};

// The two flags vary the layout and the unit of the dates. The middle row has the few columns of
// the first but the nanoseconds of the third, so the reader cannot take the unit from the layout.
void tst_MessagesReader::fixtureStores_data()
{
    QTest::addColumn<bool>("recent");
    QTest::addColumn<bool>("nanoseconds");
    QTest::newRow("iOS 9: seconds, few columns") << false << false;
    QTest::newRow("iOS 12: nanoseconds, few columns") << false << true;
    QTest::newRow("iOS 16: nanoseconds, text only in attributedBody") << true << true;
}

void tst_MessagesReader::fixtureStores()
{
    QFETCH(bool, recent);
    QFETCH(bool, nanoseconds);
    QTemporaryDir dir;
    QString error;
    QVERIFY2(writeStore(dir.path(), recent, nanoseconds, &error), qPrintable(error));
    const auto before = fixture::treeOf(dir.path());

    MessagesReader reader;
    QVERIFY2(reader.read(dir.path()), qPrintable(reader.errorString()));
    // Opening a database can change it or leave files beside it; the equal trees show that reading
    // does not.
    QCOMPARE(fixture::treeOf(dir.path()), before);

    QCOMPARE(reader.chats().size(), 2);
    const Chat &direct = reader.chats().at(0);
    const Chat &group = reader.chats().at(1);
    QCOMPARE(direct.participants, QStringList {QStringLiteral("+15550001")});
    QVERIFY(!direct.isGroup);
    QVERIFY(group.isGroup);
    QCOMPARE(group.displayName, QStringLiteral("Trip"));
    QCOMPARE(group.participants,
             (QStringList {QStringLiteral("+15550001"), QStringLiteral("a@example.com")}));

    const QVector<Message> &messages = reader.messages();
    QCOMPARE(messages.size(), 5);
    // Identifiers 1 to 5 and the minutes between the dates follow from the offsets 0, 60, 120, 180
    // and 240 in writeStore(). The stores in nanoseconds must give the same dates as the one in
    // seconds.
    for (int i = 0; i < messages.size(); ++i) {
        QCOMPARE(messages.at(i).id, qint64(i + 1));
        QCOMPARE(messages.at(i).date,
                 QDateTime(QDate(2017, 7, 10), QTime(22, 24, 50), Qt::UTC).addSecs(60 * i));
    }
    // These are positions in messages(), not row identifiers: messages 1 and 2 are at 0 and 1. A
    // position has a meaning only together with the list it was read with.
    QCOMPARE(direct.messages, (QVector<int> {0, 1}));
    QCOMPARE(group.messages, (QVector<int> {2, 3}));
    QCOMPARE(reader.messagesWithoutChat(), QVector<int> {4});

    QCOMPARE(messages.at(0).sender, QStringLiteral("+15550001"));
    QCOMPARE(messages.at(0).text, QStringLiteral("Hello <b>"));
    QCOMPARE(messages.at(0).service, QStringLiteral("SMS"));
    QVERIFY(messages.at(1).fromMe);
    // Row 2 has handle 1 although the owner sent it. There the handle is the other side, so the
    // sender has to be left empty.
    QVERIFY(messages.at(1).sender.isEmpty());
    // The owner's messages in a group carry handle 0.
    QVERIFY(messages.at(2).fromMe);
    QCOMPARE(messages.at(3).sender, QStringLiteral("a@example.com"));
    QCOMPARE(messages.at(3).text, QStringLiteral("Edited text"));
    // The older layout fills the text column for this message; the recent one leaves it NULL, and
    // the flag tells that the text came out of the attributed body.
    QCOMPARE(messages.at(3).textFromAttributedBody, recent);

    const QVector<MessageAttachment> &carried = messages.at(1).attachments;
    // An attachment without a file stays in the list with an empty path, so the count is two here
    // and a caller has to test path before using it.
    QCOMPARE(carried.size(), 2);
    QCOMPARE(carried.at(0).path,
             QDir::cleanPath(dir.path() + QLatin1String("/SMS/") + QLatin1String(PhotoPath)));
    QCOMPARE(carried.at(0).name, QStringLiteral("name1.jpg"));
    QVERIFY2(carried.at(1).path.isEmpty(), "a NULL file name is not in the backup");
    const QVector<MessageAttachment> &lost = messages.at(4).attachments;
    QCOMPARE(lost.size(), 2);
    QVERIFY2(lost.at(0).path.isEmpty(), "a name that climbs out of the folder is refused");
    QVERIFY2(lost.at(1).path.isEmpty(), "a file the backup does not hold");
    QCOMPARE(lost.at(1).deviceFileName,
             QStringLiteral("/var/mobile/Library/SMS/Attachments/ab/01/X/missing.png"));
}

// The expected date and direction are given as SQL expressions. They work on the raw columns, so
// the reader's conversion is checked against SQLite's and not against itself.
void tst_MessagesReader::legacyStores_data()
{
    QTest::addColumn<bool>("withIMessage");
    // The date the store means, in SQL of the test's own.
    QTest::addColumn<QString>("dateSql");
    QTest::addColumn<QString>("fromMeSql");
    QTest::newRow("iOS 4: SMS and MMS")
        << false << QStringLiteral("datetime(date, 'unixepoch')") << QStringLiteral("flags & 1");
    // In one table the iMessage rows count from 2001 and need 978307200 added, while the SMS rows
    // count from 1970. The direction differs as well: the value 32768 in madrid_flags for the one,
    // the lowest bit of flags for the other.
    QTest::newRow("iOS 5: SMS, MMS and iMessage")
        << true
        << QStringLiteral("CASE WHEN is_madrid THEN datetime(date + 978307200, 'unixepoch')"
                          " ELSE datetime(date, 'unixepoch') END")
        << QStringLiteral("CASE WHEN is_madrid THEN (madrid_flags & 32768) != 0"
                          " ELSE flags & 1 END");
}

void tst_MessagesReader::legacyStores()
{
    QFETCH(bool, withIMessage);
    QFETCH(QString, dateSql);
    QFETCH(QString, fromMeSql);
    QTemporaryDir dir;
    QString error;
    QVERIFY2(writeLegacyStore(dir.path(), withIMessage, &error), qPrintable(error));
    const auto before = fixture::treeOf(dir.path());

    MessagesReader reader;
    QVERIFY2(reader.read(dir.path()), qPrintable(reader.errorString()));
    QCOMPARE(fixture::treeOf(dir.path()), before);

    // The test's own connection is opened after the trees have been compared, so it cannot be what
    // changed them.
    sqlfixture::Db db(dir.path() + QLatin1String("/SMS/sms.db"), true);
    const QVector<Message> &messages = reader.messages();
    QCOMPARE(qint64(messages.size()), db.count(QStringLiteral("SELECT count(*) FROM message")));
    QDateTime previous;
    for (const Message &m : messages) {
        const QString where = QStringLiteral(" FROM message WHERE ROWID = %1").arg(m.id);
        // datetime() writes whole seconds in UTC in just this format. The text shows no time zone,
        // so the next check makes sure that the date itself is in UTC and not a local time that
        // happens to look alike.
        QCOMPARE(m.date.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                 db.texts(QStringLiteral("SELECT ") + dateSql + where).value(0));
        QCOMPARE(m.date.timeSpec(), Qt::UTC);
        QCOMPARE(qint64(m.fromMe), db.count(QStringLiteral("SELECT ") + fromMeSql + where));
        QVERIFY2(!previous.isValid() || previous <= m.date, "oldest first");
        previous = m.date;
    }

    QCOMPARE(qint64(reader.chats().size()),
             db.count(QStringLiteral("SELECT count(*) FROM msg_group")));
    // group_concat joins with commas, the same way the participants are joined below. The order by
    // group_id has to agree with the order of chats(), since the two are compared by position.
    QVector<QString> sqlMembers = db.texts(QStringLiteral(
        "SELECT group_concat(address) FROM group_member GROUP BY group_id ORDER BY group_id"));
    for (int i = 0; i < reader.chats().size(); ++i)
        QCOMPARE(reader.chats().at(i).participants.join(QLatin1Char(',')), sqlMembers.value(i));
    const Chat &direct = reader.chats().at(0);
    QCOMPARE(direct.identifier, QStringLiteral("+33612345678"));
    QCOMPARE(direct.messages.size(), 2);
    const Message &received = messages.at(direct.messages.at(0));
    const Message &sent = messages.at(direct.messages.at(1));
    QCOMPARE(received.text, QStringLiteral("Salut"));
    QCOMPARE(received.sender, QStringLiteral("+33612345678"));
    // This is 1300000000 seconds after 1970; read as seconds after 2001 it would fall in 2042.
    QCOMPARE(received.date, QDateTime(QDate(2011, 3, 13), QTime(7, 6, 40), Qt::UTC));
    QCOMPARE(received.service, QStringLiteral("SMS"));
    QVERIFY(sent.fromMe);
    QVERIFY2(sent.sender.isEmpty(), "the owner's own message has no sender");

    const Chat &mmsChat = reader.chats().at(1);
    QCOMPARE(mmsChat.messages.size(), 1);
    const Message &mms = messages.at(mmsChat.messages.at(0));
    // The text column is NULL; this comes from the text/plain piece. The SMIL piece is gone, so
    // the picture is the one attachment left.
    QCOMPARE(mms.text, QStringLiteral("Regarde ça"));
    QCOMPARE(mms.sender, QStringLiteral("+33698765432"));
    QCOMPARE(mms.attachments.size(), 1);
    QCOMPARE(mms.attachments.at(0).mimeType, QStringLiteral("image/jpeg"));
    // The shown name is the piece's content_loc, while the file is the one named after message and
    // part.
    QCOMPARE(mms.attachments.at(0).name, QStringLiteral("IMG_0001.jpg"));
    QCOMPARE(mms.attachments.at(0).path,
             QDir::cleanPath(dir.path() + QLatin1String("/SMS/") + QLatin1String(PartPath)));

    QCOMPARE(reader.messagesWithoutChat().size(), 1);
    QCOMPARE(messages.at(reader.messagesWithoutChat().at(0)).text, QStringLiteral("Orphan"));
    // The store says fr in small letters; the reader hands it out in capitals.
    QCOMPARE(reader.countryCode(), QStringLiteral("FR"));

    if (withIMessage) {
        const Chat &imessage = reader.chats().at(2);
        QCOMPARE(imessage.service, QStringLiteral("iMessage"));
        QCOMPARE(imessage.messages.size(), 2);
        const Message &in = messages.at(imessage.messages.at(0));
        // Taken as seconds after 1970, like the SMS beside it, the stored 321693100 would fall in
        // 1980.
        QCOMPARE(in.date, QDateTime(QDate(2011, 3, 13), QTime(7, 11, 40), Qt::UTC));
        QCOMPARE(in.sender, QStringLiteral("friend@example.com"));
        QCOMPARE(in.guid, QStringLiteral("G5"));
        QVERIFY(!in.fromMe);
        QCOMPARE(in.attachments.size(), 1);
        QCOMPARE(in.attachments.at(0).name, QStringLiteral("IMG_7.JPG"));
        QCOMPARE(
            in.attachments.at(0).path,
            QDir::cleanPath(dir.path() + QLatin1String("/SMS/") + QLatin1String(MadridPhotoPath)));
        QVERIFY(messages.at(imessage.messages.at(1)).fromMe);
    }
}

void tst_MessagesReader::generatedDevices_data()
{
    QTest::addColumn<QString>("version");
    QTest::newRow("iOS 9") << QStringLiteral("9.3.5");
    QTest::newRow("iOS 12") << QStringLiteral("12.5.7");
    QTest::newRow("iOS 16") << QStringLiteral("16.7.2");
    QTest::newRow("iOS 18") << QStringLiteral("18.1");
}

void tst_MessagesReader::generatedDevices()
{
    QFETCH(QString, version);
    QTemporaryDir dir;
    const QString library =
        sqlfixture::generatedLibrary(dir.filePath(QStringLiteral("image")), version, 5, 60, 12, 2);

    MessagesReader reader;
    QVERIFY2(reader.read(library), qPrintable(reader.errorString()));
    const Counts expected = countWithSql(library + QLatin1String("/SMS/sms.db"));
    const Counts actual = countWithReader(reader);
    QCOMPARE(actual.chats, expected.chats);
    QCOMPARE(actual.messages, expected.messages);
    QCOMPARE(actual.attachments, expected.attachments);
    QCOMPARE(actual.messagesInNoChat, expected.messagesInNoChat);
    // From iOS 16 on some messages keep their text only in the attributed body.
    qint64 fromBody = 0;
    for (const Message &m : reader.messages()) {
        if (m.textFromAttributedBody) {
            ++fromBody;
            QVERIFY(!m.text.isEmpty());
        }
    }
    sqlfixture::Db db(library + QLatin1String("/SMS/sms.db"), true);
    QCOMPARE(fromBody,
             db.count(QStringLiteral("SELECT count(*) FROM message WHERE text IS NULL"
                                     " AND attributedBody IS NOT NULL")));
    // Makes sure that the comparison above is about something: there must be such messages from
    // version 16 on, and none before. The major version is compared as a number, since as text 9
    // would come after 16.
    QCOMPARE(fromBody > 0, version.section(QLatin1Char('.'), 0, 0).toInt() >= 16);
    // Every attachment that the device holds is found; the others are not.
    for (const Message &m : reader.messages()) {
        for (const MessageAttachment &a : m.attachments) {
            // The part after the last /Library/SMS/ is the path inside the backup, whether the
            // device wrote ~ or /var/mobile in front.
            const QString relative = a.deviceFileName.section(QStringLiteral("/Library/SMS/"), -1);
            // Whether the file exists is found out without the reader, and path has to be filled
            // in exactly these cases. An attachment without a name does not count as held.
            const bool held = !a.deviceFileName.isEmpty()
                && QFileInfo(library + QLatin1String("/SMS/") + relative).isFile();
            QCOMPARE(!a.path.isEmpty(), held);
        }
    }
}

void tst_MessagesReader::generatedLegacyDevices_data()
{
    QTest::addColumn<QString>("version");
    QTest::newRow("iOS 4") << QStringLiteral("4.3.5");
    QTest::newRow("iOS 5") << QStringLiteral("5.1.1");
}

// The generator's stores of iOS 4 and 5, counted with SQL of the test's own:
// every MMS part beyond its text and every iMessage attachment is found,
// with its file.
void tst_MessagesReader::generatedLegacyDevices()
{
    QFETCH(QString, version);
    QTemporaryDir dir;
    const QString library =
        sqlfixture::generatedLibrary(dir.filePath(QStringLiteral("image")), version, 5, 60, 12, 2);
    const bool madrid = version.startsWith(QLatin1Char('5'));
    sqlfixture::Db db(library + QLatin1String("/SMS/sms.db"), true);
    const qint64 parts = db.count(
        QStringLiteral("SELECT count(*) FROM msg_pieces WHERE content_type NOT IN ('text/plain',"
                       " 'application/smil')"));
    // The madrid table is asked for in the iOS 5 store only; for iOS 4 its count is taken as 0
    // without a query.
    const qint64 madridFiles =
        madrid ? db.count(QStringLiteral("SELECT count(*) FROM madrid_attachment")) : 0;
    // 12 is a number handed to generatedLibrary() above. On iOS 5, MMS parts and iMessage
    // attachments share it, and the two checks below make sure that neither kind is missing.
    QCOMPARE(parts + madridFiles, qint64(12));
    QVERIFY(parts > 0);
    QCOMPARE(madridFiles > 0, madrid);

    MessagesReader reader;
    QVERIFY2(reader.read(library), qPrintable(reader.errorString()));
    const Counts actual = countWithReader(reader);
    QCOMPARE(actual.chats, db.count(QStringLiteral("SELECT count(*) FROM msg_group")));
    QCOMPARE(actual.messages, db.count(QStringLiteral("SELECT count(*) FROM message")));
    QCOMPARE(actual.attachments, parts + madridFiles);
    QCOMPARE(actual.messagesInNoChat, qint64(0));
    int services = 0;
    for (const Message &m : reader.messages()) {
        QVERIFY(!m.text.isEmpty());
        // One bit for iMessage and one for anything else, so that 3 says both kinds were met and 1
        // that there was no iMessage.
        services |= m.service == QLatin1String("iMessage") ? 2 : 1;
        for (const MessageAttachment &a : m.attachments)
            QVERIFY2(QFileInfo(a.path).isFile(), qPrintable(a.deviceFileName));
    }
    QCOMPARE(services, madrid ? 3 : 1);
}

// A backup of a running device can hold a database whose newest rows are still in the -wal. The
// reader has to see them and yet leave both files as they were.
void tst_MessagesReader::rowsOnlyInTheWal()
{
    QTemporaryDir work;
    QTemporaryDir tree;
    QString error;
    QVERIFY2(writeStore(work.path(), true, true, &error), qPrintable(error));
    QVERIFY(QDir().mkpath(tree.filePath(QStringLiteral("SMS"))));
    {
        // While this connection is open the new rows sit in the -wal only;
        // the copies taken now are what a backup of a live device holds.
        sqlfixture::Db db(work.filePath(QStringLiteral("SMS/sms.db")));
        // With automatic checkpoints off, SQLite leaves the new rows in the -wal instead of moving
        // them into sms.db on its own.
        QVERIFY(db.exec(QStringLiteral("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;")));
        // The date is 600000000 seconds in nanoseconds, which is in January 2020 and later than
        // the fixture's messages of 2017, so this one has to be the last.
        QVERIFY(db.exec(QStringLiteral(
            "INSERT INTO message (ROWID, guid, text, handle_id, service, date) VALUES"
            " (6, 'GUID-6', 'only in the wal', 1, 'SMS', 600000000000000000);"
            "INSERT INTO chat_message_join (chat_id, message_id) VALUES (1, 6);")));
        // The copies must be taken inside this block: when the last connection closes, SQLite
        // checkpoints the -wal and deletes it. The -shm is left behind, so the reader has to
        // manage without it.
        for (const char *name : {"sms.db", "sms.db-wal"})
            QVERIFY(QFile::copy(work.filePath(QStringLiteral("SMS/") + QLatin1String(name)),
                                tree.filePath(QStringLiteral("SMS/") + QLatin1String(name))));
    }
    sqlfixture::Db check(tree.filePath(QStringLiteral("SMS/sms.db")), true);
    QVERIFY2(QFileInfo(tree.filePath(QStringLiteral("SMS/sms.db-wal"))).size() > 0,
             "the fixture must keep its rows in the -wal");
    const auto before = fixture::treeOf(tree.path());

    MessagesReader reader;
    QVERIFY2(reader.read(tree.path()), qPrintable(reader.errorString()));
    QCOMPARE(reader.messages().size(), 6);
    QCOMPARE(reader.messages().last().text, QStringLiteral("only in the wal"));
    QCOMPARE(reader.chats().at(0).messages.size(), 3);
    QCOMPARE(fixture::treeOf(tree.path()), before);
}

void tst_MessagesReader::conversationKinds_data()
{
    QTest::addColumn<int>("generation");
    // The generations build on one another: the test asks with >= whether a feature is there, so
    // the values must rise with the system's version.
    QTest::newRow("iOS 10: reactions, audio, stickers, links") << int(convfixture::Ios10);
    QTest::newRow("iOS 14: replies") << int(convfixture::Ios14);
    QTest::newRow("iOS 16: edits and unsends") << int(convfixture::Ios16);
    QTest::newRow("iOS 18: emoji reactions") << int(convfixture::Ios18);
}

void tst_MessagesReader::conversationKinds()
{
    QFETCH(int, generation);
    QTemporaryDir dir;
    QString error;
    QVERIFY2(convfixture::writeStore(dir.path(), generation, &error), qPrintable(error));
    MessagesReader reader;
    QVERIFY2(reader.read(dir.path()), qPrintable(reader.errorString()));
    // Positions in messages() can vary between generations, so messages are looked up by their
    // guid, which is G and the row number.
    QHash<QString, int> at;
    for (int i = 0; i < reader.messages().size(); ++i)
        at.insert(reader.messages().at(i).guid, i);
    // An unknown guid gives position 0 and thus the first message without complaint. Messages 7
    // and 8 exist from iOS 16 on and are therefore asked for inside that condition.
    auto message = [&](int row) -> const Message & {
        return reader.messages().at(at.value(QStringLiteral("G%1").arg(row)));
    };
    QCOMPARE(reader.chats().size(), 1);
    QCOMPARE(reader.chats().at(0).displayName, QString::fromLatin1(convfixture::GroupName));

    // The like was taken back by the one who gave it; the love stays, and on
    // iOS 18 the emoji reaction beside it.
    const Message &asked = message(1);
    QCOMPARE(asked.kind, MessageKind::Ordinary);
    // The owner's love counts, and on iOS 18 an emoji too. The withdrawn like must vanish from
    // here, though the messages that gave and withdrew it stay in the list as messages 3 and 4.
    QCOMPARE(asked.reactions.size(), generation >= convfixture::Ios18 ? 2 : 1);
    QCOMPARE(asked.reactions.at(0).type, MessageReaction::Loved);
    QVERIFY(asked.reactions.at(0).fromMe);
    QVERIFY(asked.reactions.at(0).sender.isEmpty());
    // A reaction points back to the message that carried it, by position, and takes its date from
    // there.
    QCOMPARE(asked.reactions.at(0).message, at.value(QStringLiteral("G2")));
    QCOMPARE(asked.reactions.at(0).date, message(2).date);
    if (generation >= convfixture::Ios18) {
        QCOMPARE(asked.reactions.at(1).type, MessageReaction::Emoji);
        QCOMPARE(asked.reactions.at(1).emoji, QStringLiteral("\U0001F9D7"));
        QCOMPARE(asked.reactions.at(1).sender, QStringLiteral("+15550001"));
        QVERIFY(!asked.reactions.at(1).fromMe);
    }
    QCOMPARE(message(2).kind, MessageKind::Reaction);
    QCOMPARE(message(2).reactsTo, at.value(QStringLiteral("G1")));
    QCOMPARE(message(2).reactsToGuid, QStringLiteral("G1"));
    QCOMPARE(message(3).kind, MessageKind::Reaction);
    QCOMPARE(message(3).reaction.sender, QStringLiteral("b@example.com"));
    QCOMPARE(message(3).reaction.type, MessageReaction::Liked);
    QCOMPARE(message(4).kind, MessageKind::ReactionRemoval);
    QCOMPARE(message(4).reaction.type, MessageReaction::Liked);
    QCOMPARE(message(4).reactsTo, at.value(QStringLiteral("G1")));

    // An app balloon's reaction names the balloon; one about a message the
    // store lacks, or with a guid of no known form, is about nothing here.
    QCOMPARE(message(11).reactions.size(), 1);
    QCOMPARE(message(11).reactions.at(0).type, MessageReaction::Emphasized);
    QCOMPARE(message(13).kind, MessageKind::Reaction);
    // The guid is kept although no message has it; -1 in place of a position says that there is
    // nothing to go to. A caller must test for it before indexing.
    QCOMPARE(message(13).reactsToGuid, QStringLiteral("NOT-IN-STORE"));
    QCOMPARE(message(13).reactsTo, -1);
    QCOMPARE(message(14).kind, MessageKind::Reaction);
    // Nothing can be taken from a guid of unknown form, so even the guid stays empty. The message
    // is still known as a reaction.
    QCOMPARE(message(14).reactsToGuid, QString());
    QCOMPARE(message(14).reactsTo, -1);

    const Message &reply = message(6);
    QCOMPARE(reply.text, QStringLiteral("Me!"));
    QCOMPARE(reply.replyToGuid,
             generation >= convfixture::Ios14 ? QStringLiteral("G1") : QString());
    QCOMPARE(reply.replyTo, generation >= convfixture::Ios14 ? at.value(QStringLiteral("G1")) : -1);

    QCOMPARE(at.contains(QStringLiteral("G7")), generation >= convfixture::Ios16);
    if (generation >= convfixture::Ios16) {
        const Message &edited = message(7);
        QCOMPARE(edited.text, QStringLiteral("See you at 9"));
        QVERIFY(edited.edited);
        QVERIFY(!edited.unsent);
        QCOMPARE(edited.dateEdited, QDateTime(QDate(2023, 6, 1), QTime(10, 32), Qt::UTC));
        // The present text is not among the earlier ones, and these run from the oldest to the
        // newest.
        QCOMPARE(edited.earlierTexts,
                 QStringList({QStringLiteral("See you at 8"), QStringLiteral("See you at 8:30")}));
        const Message &unsent = message(8);
        // An unsent message stays in the list, empty, with the time of its withdrawal; it does not
        // count as edited.
        QVERIFY(unsent.unsent);
        QVERIFY(!unsent.edited);
        QVERIFY(unsent.text.isEmpty());
        QCOMPARE(unsent.dateUnsent, QDateTime(QDate(2023, 6, 1), QTime(10, 8), Qt::UTC));
    }
    for (const Message &m : reader.messages()) {
        if (m.guid != QLatin1String("G7") && m.guid != QLatin1String("G8")) {
            QVERIFY2(!m.edited && !m.unsent, qPrintable(m.guid));
            QVERIFY(m.earlierTexts.isEmpty());
        }
    }

    QCOMPARE(message(9).kind, MessageKind::Audio);
    QCOMPARE(message(9).attachments.size(), 1);
    QVERIFY(!message(9).attachments.at(0).path.isEmpty());
    QCOMPARE(message(10).kind, MessageKind::Sticker);
    // The kind of the message and the mark on its attachment are two things and both are set; the
    // audio message checks that the mark is not set for just any attachment.
    QVERIFY(message(10).attachments.at(0).sticker);
    QVERIFY(!message(9).attachments.at(0).sticker);
    QCOMPARE(message(11).kind, MessageKind::LinkPreview);
    QCOMPARE(message(11).link.url, QString::fromLatin1(convfixture::LinkUrl));
    QCOMPARE(message(11).link.title, QString::fromLatin1(convfixture::LinkTitle));
    // Belongs to the reaction seen at message 11 above: its target is written in the balloon's
    // form and still leads to the right message.
    QCOMPARE(message(12).reactsTo, at.value(QStringLiteral("G11")));
}

// A reaction is written as type, person and part. Going by the rows, 0 is the owner's love, 6 the
// emoji and 5 the new question mark, and the new one is listed last.
void tst_MessagesReader::newerReactionReplacesTheEarlier_data()
{
    QTest::addColumn<int>("handle"); // who reacts last, on "Who is coming?"
    QTest::addColumn<QString>("target"); // its associated_message_guid
    QTest::addColumn<QStringList>("reactions"); // on the message after it: type/who/part

    // Before it: the owner's love and +15550001's emoji (b's like was taken back).
    QTest::newRow("the same person: theirs is replaced")
        << 1 << "p:0/G1" << QStringList {"0/me/0", "5/+15550001/0"};
    // The part is the number between p: and the slash. Part 1 is another piece of the same
    // message, so nothing is replaced.
    QTest::newRow("the same person on another part: both stay")
        << 1 << "p:1/G1" << QStringList {"0/me/0", "6/+15550001/0", "5/+15550001/1"};
    QTest::newRow("another person: both stay")
        << 2 << "p:0/G1" << QStringList {"0/me/0", "6/+15550001/0", "5/b@example.com/0"};
    QTest::newRow("the owner: the love is replaced")
        << 0 << "p:0/G1" << QStringList {"6/+15550001/0", "5/me/0"};
}

// A person has one reaction on a part of a message: a newer one, of any
// kind, takes the place of theirs, as the device shows it.
void tst_MessagesReader::newerReactionReplacesTheEarlier()
{
    QFETCH(int, handle);
    QFETCH(QString, target);
    QFETCH(QStringList, reactions);
    QTemporaryDir dir;
    QString error;
    QVERIFY2(convfixture::writeStore(dir.path(), convfixture::Ios18, &error), qPrintable(error));
    {
        sqlfixture::Db db(dir.filePath(QStringLiteral("SMS/sms.db")));
        // Type 2005 is the new reaction, which comes out as type 5. Handle 0 makes it the owner's
        // own, so is_from_me follows from it. Row 20 has to be later than the reactions it meets,
        // since the newest wins.
        QVERIFY2(db.run(QStringLiteral(
                            "INSERT INTO message (ROWID, guid, text, handle_id, service, date,"
                            " is_from_me, associated_message_guid, associated_message_type)"
                            " VALUES (20, 'G20', 'Questioned', ?, 'iMessage', ?, ?, ?, 2005)"),
                        {handle, convfixture::minute(40), handle == 0 ? 1 : 0, target})
                     && db.exec(QStringLiteral("INSERT INTO chat_message_join VALUES (1, 20)")),
                 qPrintable(db.error()));
    }
    for (const bool byChat : {false, true}) {
        MessagesReader reader;
        QVector<Message> messages;
        if (byChat) {
            // The visitor gets the messages of one conversation at a time and returns true to go
            // on. Joining the lists works here because positions are not used afterwards.
            QVERIFY(reader.readByChat(dir.path(), [&](const Chat *, QVector<Message> &in) {
                messages += in;
                return true;
            }));
        } else {
            QVERIFY2(reader.read(dir.path()), qPrintable(reader.errorString()));
            messages = reader.messages();
        }
        QStringList got;
        for (const Message &m : qAsConst(messages)) {
            if (m.guid != QLatin1String("G1"))
                continue;
            for (const MessageReaction &r : m.reactions)
                got.append(QStringLiteral("%1/%2/%3")
                               .arg(int(r.type))
                               .arg(r.fromMe ? QStringLiteral("me") : r.sender)
                               .arg(r.part));
        }
        QCOMPARE(got, reactions);
    }
}

void tst_MessagesReader::realStore()
{
    const QString sample = QStringLiteral("ios13-sms/sms.db");
    if (fixture::realSample(sample).isEmpty())
        QSKIP("the shared real samples are not beside the project");
    const QString shared = QFileInfo(fixture::realSample(sample)).path();
    const QStringList sharedBefore = fixture::filesBelow(shared);
    QTemporaryDir dir;
    const QString copy = fixture::realSampleCopy(sample, dir.filePath(QStringLiteral("SMS")));
    QVERIFY(!copy.isEmpty());

    MessagesReader reader;
    QVERIFY2(reader.read(dir.path()), qPrintable(reader.errorString()));
    const Counts expected = countWithSql(copy);
    const Counts actual = countWithReader(reader);
    QCOMPARE(actual.chats, expected.chats);
    QCOMPARE(actual.messages, expected.messages);
    QCOMPARE(actual.attachments, expected.attachments);
    QCOMPARE(actual.messagesInNoChat, expected.messagesInNoChat);
    QCOMPARE(fixture::filesBelow(shared), sharedBefore);
    // The sample comes without its attachment files.
    for (const Message &m : reader.messages()) {
        for (const MessageAttachment &a : m.attachments)
            QVERIFY(a.path.isEmpty());
        QVERIFY(m.date.isValid());
        // The sample's messages are from 2019 and 2020. A wrong unit or a wrong starting year
        // would put the dates far outside.
        QVERIFY(m.date.date().year() >= 2019 && m.date.date().year() <= 2020);
    }
}

void tst_MessagesReader::realStoreWithTextOnlyInAttributedBody()
{
    // The real store has both columns; with text cleared, every message's
    // text must come from its attributed body alone.
    const QString sample = QStringLiteral("ios13-sms/sms.db");
    if (fixture::realSample(sample).isEmpty())
        QSKIP("the shared real samples are not beside the project");
    QTemporaryDir dir;
    // Here the copy lies directly in the folder, without SMS, so the reader is seen to accept that
    // as well.
    const QString copy = fixture::realSampleCopy(sample, dir.path());
    QVERIFY(!copy.isEmpty());
    QHash<qint64, QString> texts;
    {
        // The first reader and the writing connection end with this block, before the changed
        // store is read afresh.
        MessagesReader original;
        QVERIFY(original.read(dir.path()));
        for (const Message &m : original.messages())
            texts.insert(m.id, m.text);
        sqlfixture::Db db(copy);
        QVERIFY2(db.exec(QStringLiteral("UPDATE message SET text = NULL")), qPrintable(db.error()));
    }
    MessagesReader reader;
    QVERIFY2(reader.read(dir.path()), qPrintable(reader.errorString()));
    int decoded = 0;
    for (const Message &m : reader.messages()) {
        QCOMPARE(m.text, texts.value(m.id));
        decoded += m.textFromAttributedBody ? 1 : 0;
    }
    QVERIFY(decoded > 90);
}

namespace {

// What the message at index of messages shows, for comparing the two ways
// of reading a store; an index into messages is given as the guid it
// points at, since read() and readByChat() number their messages apart.
QString describe(const QVector<Message> &messages, int index)
{
    const Message &m = messages.at(index);
    // -1 becomes a dash and a position becomes @ with the guid found there, so a position that
    // leads to the wrong message shows up as a difference.
    const auto guidAt = [&messages](int i) {
        return i < 0 ? QStringLiteral("-") : QStringLiteral("@") + messages.at(i).guid;
    };
    QStringList files;
    for (const MessageAttachment &a : m.attachments)
        files.append(QStringLiteral("%1:%2:%3:%4").arg(a.id).arg(a.name, a.path).arg(a.sticker));
    const auto reaction = [&](const MessageReaction &r) {
        return QStringLiteral("%1/%2/%3/%4/%5/%6")
            .arg(int(r.type))
            .arg(r.emoji, r.fromMe ? QStringLiteral("me") : r.sender,
                 r.date.toString(Qt::ISODateWithMs))
            .arg(r.part)
            .arg(guidAt(r.message));
    };
    QStringList reactions;
    for (const MessageReaction &r : m.reactions)
        reactions.append(reaction(r));
    // The text goes in with the last arg() call of its piece. Several strings in one call are put
    // in at once, so a percent sign with a digit in a message is not taken for another place to
    // fill.
    return QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8")
               .arg(m.id)
               .arg(m.guid, m.date.toString(Qt::ISODateWithMs),
                    m.fromMe ? QStringLiteral("me") : m.sender, m.service, m.subject, m.text,
                    files.join(QLatin1Char(',')))
        + QStringLiteral("|kind %1|%2|about %3 %4|reactions %5|reply %6 %7")
              .arg(int(m.kind))
              .arg(m.kind == MessageKind::Ordinary ? QString() : reaction(m.reaction),
                   m.reactsToGuid, guidAt(m.reactsTo), reactions.join(QLatin1Char(',')),
                   m.replyToGuid, guidAt(m.replyTo))
        + QStringLiteral("|edited %1 %2 %3|unsent %4 %5|link %6 %7")
              .arg(m.edited)
              .arg(m.dateEdited.toString(Qt::ISODateWithMs), m.earlierTexts.join(QLatin1Char('/')))
              .arg(m.unsent)
              .arg(m.dateUnsent.toString(Qt::ISODateWithMs), m.link.url, m.link.title);
}

} // namespace

void tst_MessagesReader::readByChatMatchesRead_data()
{
    // The name decides how the store is made: fixture, legacy and kinds are written by the test,
    // and a name it does not know is taken as the path of a real sample.
    QTest::addColumn<QString>("store"); // fixture, legacy or the real sample's path
    QTest::newRow("iOS 9 fixture") << "fixture-9";
    QTest::newRow("iOS 16 fixture") << "fixture-16";
    QTest::newRow("iOS 5 store, read whole") << "legacy";
    QTest::newRow("real iOS 13 store") << "ios13-sms/sms.db";
    QTest::newRow("iOS 10 conversation kinds") << "kinds-10";
    QTest::newRow("iOS 18 conversation kinds") << "kinds-18";
    QTest::newRow("reactions and a reply from another conversation") << "kinds-crossed";
}

// One conversation at a time gives the conversations and messages that
// the whole store's read gives, in the same order, each message in every
// conversation it is joined to; none is held after its conversation.
void tst_MessagesReader::readByChatMatchesRead()
{
    QFETCH(QString, store);
    QTemporaryDir dir;
    QString error;
    if (store == QLatin1String("fixture-9") || store == QLatin1String("fixture-16")) {
        QVERIFY2(writeStore(dir.path(), store.endsWith(QLatin1String("16")), true, &error),
                 qPrintable(error));
    } else if (store == QLatin1String("legacy")) {
        QVERIFY2(writeLegacyStore(dir.path(), true, &error), qPrintable(error));
    } else if (store.startsWith(QLatin1String("kinds-"))) {
        const bool crossed = store == QLatin1String("kinds-crossed");
        // mid(6) cuts off the word kinds and its hyphen and leaves 10 or 18. For the crossed store
        // the number is not read and iOS 18 is used.
        QVERIFY2(convfixture::writeStore(
                     dir.path(), crossed ? convfixture::Ios18 : store.mid(6).toInt(), &error),
                 qPrintable(error));
        if (crossed) {
            // A second conversation whose reaction, removal and reply name
            // messages of the first; and one message in no conversation.
            sqlfixture::Db db(dir.filePath(QStringLiteral("SMS/sms.db")));
            // Message 20 reacts to G6 and 21 takes a love back from G1, both in chat 1; 22 replies
            // to G1; 23 reacts to G22 but has no join row. The four stand at successive minutes,
            // filled in for %1 to %4.
            QVERIFY2(
                db.exec(QStringLiteral(
                            "INSERT INTO chat VALUES (2, 'iMessage;-;+15550001', 45, '+15550001',"
                            " 'iMessage', NULL);"
                            "INSERT INTO chat_handle_join VALUES (2, 1);"
                            "INSERT INTO message (ROWID, guid, text, handle_id, service, date,"
                            " is_from_me, associated_message_guid, associated_message_type,"
                            " thread_originator_guid) VALUES"
                            " (20, 'G20', 'Loved “Me!”', 1, 'iMessage', %1, 0, 'p:0/G6', 2000,"
                            " NULL),"
                            " (21, 'G21', 'Removed a heart', 0, 'iMessage', %2, 1, 'p:0/G1', 3000, "
                            "NULL),"
                            " (22, 'G22', 'About that', 1, 'iMessage', %3, 0, NULL, 0, 'G1'),"
                            " (23, 'G23', 'Loose', 1, 'iMessage', %4, 0, 'p:0/G22', 2001, NULL);"
                            "INSERT INTO chat_message_join VALUES (2, 20), (2, 21), (2, 22);")
                            .arg(convfixture::minute(20))
                            .arg(convfixture::minute(21))
                            .arg(convfixture::minute(22))
                            .arg(convfixture::minute(23))),
                qPrintable(db.error()));
        }
    } else {
        if (fixture::realSample(store).isEmpty())
            QSKIP("the shared real samples are not beside the project");
        QVERIFY(!fixture::realSampleCopy(store, dir.filePath(QStringLiteral("SMS"))).isEmpty());
        // A message joined to two conversations and to one twice.
        sqlfixture::Db db(dir.filePath(QStringLiteral("SMS/sms.db")));
        // Takes a message of the first chat and joins it to the last one too. It then belongs to
        // both, and has to be described under each.
        QVERIFY2(db.exec(QStringLiteral(
                     "INSERT INTO chat_message_join (chat_id, message_id, message_date) SELECT "
                     "(SELECT max(ROWID) FROM chat), message_id, message_date FROM "
                     "chat_message_join WHERE chat_id = (SELECT min(ROWID) FROM chat) LIMIT 1")),
                 qPrintable(db.error()));
    }
    MessagesReader whole;
    QVERIFY2(whole.read(dir.path()), qPrintable(whole.errorString()));
    QHash<qint64, QStringList> expected;
    for (const Chat &c : whole.chats()) {
        for (int i : c.messages)
            expected[c.id].append(describe(whole.messages(), i));
    }
    QStringList expectedLoose;
    for (int i : whole.messagesWithoutChat())
        expectedLoose.append(describe(whole.messages(), i));
    if (store == QLatin1String("kinds-crossed")) {
        // Reactions and replies stay inside their conversation: those that
        // name another one's messages name nothing here, and take nothing
        // from it.
        for (const Message &m : whole.messages()) {
            // The added messages have numbers from 20 on; none of them may point anywhere.
            if (m.id >= 20) {
                QCOMPARE(m.reactsTo, -1);
                QCOMPARE(m.replyTo, -1);
            }
            // The owner's love and the emoji are both still there: the removal in message 21 comes
            // from another chat and must not take the love away.
            if (m.guid == QLatin1String("G1"))
                QCOMPARE(m.reactions.size(), 2);
            if (m.guid == QLatin1String("G6"))
                QVERIFY(m.reactions.isEmpty());
        }
        QCOMPARE(whole.messagesWithoutChat().size(), 1);
    }

    MessagesReader byChat;
    QHash<qint64, QStringList> actual;
    QStringList actualLoose;
    int calls = 0;
    bool chatsKnown = true;
    // The checks inside the visitor only collect results. QVERIFY leaves its function with a bare
    // return, which a lambda returning bool does not allow, so the verdicts are given after the
    // read.
    QVERIFY2(byChat.readByChat(dir.path(),
                               [&](const Chat *chat, QVector<Message> &messages) {
                                   ++calls;
                                   // Chats and country must be complete before the first
                                   // conversation is handed over, since a visitor may need them
                                   // while it works.
                                   chatsKnown = chatsKnown
                                       && byChat.chats().size() == whole.chats().size()
                                       && byChat.countryCode() == whole.countryCode();
                                   // A null chat stands for the messages in no conversation.
                                   QStringList &into = chat ? actual[chat->id] : actualLoose;
                                   if (chat && !into.isEmpty())
                                       return false; // a conversation comes once
                                   // Positions are counted from the start of this conversation's
                                   // list, which is why describe() gets that list and not
                                   // messages().
                                   for (int i = 0; i < messages.size(); ++i)
                                       into.append(describe(messages, i));
                                   return true;
                               }),
             qPrintable(byChat.errorString()));
    QVERIFY(calls > 0);
    QVERIFY(chatsKnown);
    QVERIFY(byChat.messages().isEmpty());
    // A call adds its chat to actual even if it brings no messages, while expected knows only
    // chats that have some. Equal sizes therefore rule out a surplus conversation, and the loop
    // after it a missing or differing one.
    QCOMPARE(actual.keys().size(), expected.keys().size());
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it)
        QCOMPARE(actual.value(it.key()), it.value());
    QCOMPARE(actualLoose, expectedLoose);
    for (int k = 0; k < whole.chats().size(); ++k) {
        QCOMPARE(byChat.chats().at(k).id, whole.chats().at(k).id);
        QCOMPARE(byChat.chats().at(k).participants, whole.chats().at(k).participants);
        QCOMPARE(byChat.chats().at(k).isGroup, whole.chats().at(k).isGroup);
        QCOMPARE(byChat.chats().at(k).service, whole.chats().at(k).service);
    }

    // A visitor that stops ends the read as a failure.
    MessagesReader stopped;
    QVERIFY(
        !stopped.readByChat(dir.path(), [](const Chat *, QVector<Message> &) { return false; }));
    QVERIFY(!stopped.errorString().isEmpty());
}

void tst_MessagesReader::failures_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("directory");
    // A null array means that no file is made, while the empty but non-null one further down makes
    // an empty file. failures() tells them apart with isNull().
    QTest::newRow("no store") << QByteArray() << false;
    QTest::newRow("a folder named sms.db") << QByteArray() << true;
    QTest::newRow("empty file") << QByteArray("") << false;
    QTest::newRow("not a database") << QByteArray(4096, 'x') << false;
    QTest::newRow("a database without messages") << QByteArray("CREATE TABLE other (a);") << false;
    // The table has the right name and a row in it, but none of the columns that the fixtures use.
    // The reader must say so, rather than report a store without messages.
    QTest::newRow("a message table of an unknown layout")
        << QByteArray("CREATE TABLE message (sender TEXT, body TEXT, sent_at INTEGER);"
                      "INSERT INTO message VALUES ('+15550001', 'hi', 1);")
        << false;
}

void tst_MessagesReader::failures()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, directory);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("sms.db"));
    if (directory) {
        QVERIFY(QDir().mkpath(path));
    } else if (content.startsWith("CREATE")) {
        sqlfixture::Db db(path);
        QVERIFY(db.exec(QString::fromLatin1(content)));
    } else if (!content.isNull()) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    MessagesReader reader;
    QVERIFY(!reader.read(dir.path()));
    QVERIFY(!reader.errorString().isEmpty());
    QVERIFY(reader.messages().isEmpty());
    if (QByteArray(QTest::currentDataTag()).contains("unknown layout"))
        QVERIFY2(reader.errorString().contains(QLatin1String("layout is not supported")),
                 qPrintable(reader.errorString()));
}

// main() comes from this macro, and test slots may be defined after it because the class above
// declares them.
QTEST_GUILESS_MAIN(tst_MessagesReader)
// An attachment the device names in a way the host cannot hold is found
// where the receiver stored it.
void tst_MessagesReader::storedNames_data()
{
    QTest::addColumn<QString>("deviceName");
    // On Windows con and aux are devices whatever extension follows, as a file or as a folder.
    QTest::newRow("reserved name") << QStringLiteral("Attachments/01/a/con.jpg");
    QTest::newRow("reserved folder") << QStringLiteral("Attachments/01/aux/x.png");
    QTest::newRow("characters Windows refuses") << QStringLiteral("Attachments/01/a/<b>:\"|?*.png");
    // Windows drops dots and spaces at the end of a name, so the file would end up under another
    // name than the one asked for.
    QTest::newRow("trailing dot and space") << QStringLiteral("Attachments/01/b. /x.");
    QTest::newRow("control character") << QStringLiteral("Attachments/01/a/tab\tname.png");
}

// Stores a file the way the receiver does, then reads a store that names it as the device does.
// Receiver and reader must change a name in the same way; if one side's rule is altered alone, the
// attachment is no longer found.
void tst_MessagesReader::storedNames()
{
    QFETCH(QString, deviceName);
    QTemporaryDir dir;
    AllDBBackupCB receiver;
    receiver.setOutputDir(dir.path());
    // The test asks the receiver for the path instead of writing it down, so the rule for
    // replacing characters may change freely as long as both sides follow it.
    const QString stored =
        receiver.targetPath(QStringLiteral("/var/mobile/Library/SMS/") + deviceName);
    QVERIFY(!stored.isEmpty());
    // This also makes the SMS folder, which no other step does and which the database below needs.
    QVERIFY(fixture::writeFile(stored, "bytes"));
    sqlfixture::Db db(dir.path() + QLatin1String("/SMS/sms.db"));
    // A very small store: no chats, no handles, and few columns in the tables it has. The reader
    // has to get the message and its attachment from this much.
    QVERIFY2(db.exec(QStringLiteral(R"(
CREATE TABLE message (ROWID INTEGER PRIMARY KEY, guid TEXT, text TEXT, date INTEGER);
CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY, guid TEXT, filename TEXT);
CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER);
INSERT INTO message VALUES (1, 'G1', 'x', 0);
INSERT INTO message_attachment_join VALUES (1, 1);
)"))
                 && db.run(QStringLiteral("INSERT INTO attachment VALUES (1, 'A1', ?)"),
                           {QStringLiteral("~/Library/SMS/") + deviceName}),
             qPrintable(db.error()));

    MessagesReader reader;
    QVERIFY2(reader.read(dir.path()), qPrintable(reader.errorString()));
    QCOMPARE(reader.messages().size(), 1);
    QCOMPARE(reader.messages().at(0).attachments.size(), 1);
    QCOMPARE(reader.messages().at(0).attachments.at(0).path, QDir::cleanPath(stored));
}

#include "tst_messages_reader.moc"
