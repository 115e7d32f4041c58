/*
 * Changes an existing sample image in place, as use of the device would: it adds messages with
 * attachments, renames a contact and removes the newest notes. changeSampleDevice checks the
 * options and runs the steps asked for in that order, sharing one SampleWriter for paths and
 * errors and one random stream for the first two. Each step works through StoreEdit, which opens a
 * database, holds one transaction and remembers the first error until commit. Stores are committed
 * one by one, so a step that fails does not undo the steps before it.
 */
#include "tools/sample_device/sample_device.h"
#include "tools/sample_device/sample_device_p.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QVariant>

#include <initializer_list>

#include <sqlite3.h>

namespace userdb {

namespace {

enum Purpose : quint64 { ChangeStream = 0xc4 };

// One existing store, changed in a single transaction. A store in
// write-ahead-log mode keeps its log on close, as the generator leaves it:
// the change lives in the -wal file as on a device in use.
class StoreEdit
{
public:
    // Leaves the object either in an open transaction or with an error set. A missing file is
    // caught first to give a clearer message than SQLite's.
    explicit StoreEdit(const QString &path) : m_path(path)
    {
        if (!QFileInfo(path).isFile()) {
            m_error = QStringLiteral("%1 is not in the image").arg(path);
            return;
        }
        // Without the CREATE flag SQLite does not make a new database. A failed open usually still
        // yields a handle, which fail() reads for its message and the destructor closes.
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, SQLITE_OPEN_READWRITE,
                            nullptr)
            != SQLITE_OK) {
            fail("cannot open");
            return;
        }
        // By default, closing the last connection copies the log into the database and deletes the
        // -wal file.
        sqlite3_db_config(m_db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        // IMMEDIATE takes the write lock now, so a store in use elsewhere is reported here and not
        // halfway through the edits.
        exec("BEGIN IMMEDIATE");
    }
    // Closing without a commit rolls the transaction back, which is how an early return drops its
    // changes. After commit() the handle is null, and closing null does nothing.
    ~StoreEdit() { sqlite3_close(m_db); }

    bool exec(const char *sql)
    {
        if (!ok())
            return false;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            return fail(sql);
        return true;
    }
    // Runs sql with values bound in order (a string as text, a number as
    // an integer); answers the first column of its first row, 0 without one.
    qint64 run(const char *sql, std::initializer_list<QVariant> values = {})
    {
        // After the first error every call does nothing and answers 0, so callers can chain
        // statements and look at the result of commit() alone.
        if (!ok())
            return 0;
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) != SQLITE_OK) {
            fail(sql);
            return 0;
        }
        int index = 1;
        for (const QVariant &value : values) {
            // SQLITE_TRANSIENT makes SQLite copy the text, since utf8 is destroyed at the end of
            // this branch. Values other than strings go through toLongLong, so an invalid variant
            // is bound as 0 and not as NULL.
            if (value.type() == QVariant::String) {
                const QByteArray utf8 = value.toString().toUtf8();
                sqlite3_bind_text(statement, index++, utf8.constData(), utf8.size(),
                                  SQLITE_TRANSIENT);
            } else {
                sqlite3_bind_int64(statement, index++, value.toLongLong());
            }
        }
        qint64 answer = 0;
        // One step completes an INSERT, UPDATE or DELETE; of a query only the first row is read.
        // The error text is taken before finalize, while it still belongs to this statement.
        const int step = sqlite3_step(statement);
        if (step == SQLITE_ROW)
            answer = sqlite3_column_int64(statement, 0);
        else if (step != SQLITE_DONE)
            fail(sql);
        sqlite3_finalize(statement);
        return answer;
    }
    // Must be the last call, as the handle is gone afterwards. An earlier error makes exec refuse
    // the COMMIT, and the destructor then rolls back.
    bool commit()
    {
        if (!exec("COMMIT"))
            return false;
        const int closed = sqlite3_close(m_db);
        m_db = nullptr;
        if (closed != SQLITE_OK)
            m_error = QStringLiteral("%1: cannot close it").arg(m_path);
        return ok();
    }
    bool ok() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }

private:
    Q_DISABLE_COPY(StoreEdit)
    bool fail(const char *what)
    {
        // Keeps the first error, the likely cause of later ones. The three-argument arg() fills
        // all places in one pass, so a percent sign in the SQL is not taken for a place.
        if (m_error.isEmpty())
            m_error = QStringLiteral("%1: %2 (%3)")
                          .arg(m_path, QString::fromUtf8(what),
                               QString::fromUtf8(m_db ? sqlite3_errmsg(m_db) : "no database"));
        return false;
    }

    QString m_path;
    sqlite3 *m_db = nullptr;
    QString m_error;
};

bool addMessages(SampleWriter &writer, const SampleChangeOptions &options, SeededRandom &random)
{
    StoreEdit sms(writer.hostPath(QLatin1String(SamplePaths::SmsDb)));
    if (sms.run("SELECT COUNT(*) FROM sqlite_master WHERE name = 'chat_message_join'") == 0)
        return writer.fail(QStringLiteral(
            "the image's message store is of iOS 5 or earlier, to which no messages are added"));
    // New messages follow the newest one, in its conversation and the same
    // date unit (nanoseconds from iOS 11 on).
    const qint64 chat = sms.run("SELECT chat_id FROM chat_message_join ORDER BY message_id DESC "
                                "LIMIT 1");
    const qint64 handle = sms.run("SELECT handle_id FROM message ORDER BY ROWID DESC LIMIT 1");
    qint64 date = sms.run("SELECT IFNULL(MAX(date), 0) FROM message");
    // Seconds since 2001 are around 500000000 and nanoseconds around 500000000000000000, so the
    // limit lies far from both. An empty table gives date 0 and therefore seconds.
    const qint64 unit = date > 100000000000LL ? 1000000000LL : 1;
    const auto hasColumn = [&sms](const char *table, const char *column) {
        return sms.run("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?",
                       {QString::fromLatin1(table), QString::fromLatin1(column)})
            > 0;
    };
    const bool originalGuid = hasColumn("attachment", "original_guid");
    const bool datedJoin = hasColumn("chat_message_join", "message_date");
    for (int m = 0; m < options.messages && sms.ok() && writer.ok(); ++m) {
        date += 60 * unit;
        const bool carries = m < options.attachments;
        // One attachment for each message, with the last message taking what is left: 3 messages
        // and 5 attachments give 1, 1 and 3, while 3 messages and 2 attachments give 1, 1 and 0.
        const int carried = carries ? (m + 1 == options.messages ? options.attachments - m : 1) : 0;
        // The text starts with one U+FFFC, the object replacement character, for each attachment.
        const QString text = QString(carried, QChar(0xfffc)) + samplePhrase(random);
        const bool fromMe = m % 2 == 0;
        sms.run("INSERT INTO message (guid, text, handle_id, service, account, account_guid, date,"
                " date_read, date_delivered, is_delivered, is_finished, is_from_me, is_read,"
                " is_sent, cache_has_attachments)"
                " VALUES (?, ?, ?, 'iMessage', 'e:', ?, ?, ?, ?, 1, 1, ?, ?, ?, 0)",
                {SampleWriter::uuid(random), text, handle, SampleWriter::uuid(random), date,
                 fromMe ? 0 : date + 60 * unit, fromMe ? date + 2 * unit : 0, int(fromMe),
                 int(fromMe), int(fromMe)});
        // Has to be read before the next insert on this connection replaces it.
        const qint64 message = sms.run("SELECT last_insert_rowid()");
        if (datedJoin)
            sms.run("INSERT INTO chat_message_join (chat_id, message_id, message_date)"
                    " VALUES (?, ?, ?)",
                    {chat, message, date});
        else
            sms.run("INSERT INTO chat_message_join (chat_id, message_id) VALUES (?, ?)",
                    {chat, message});
        for (int a = 0; a < carried && sms.ok(); ++a) {
            const int number = 9000 + int(random.bounded(1000));
            const QString name = QStringLiteral("IMG_%1.MOV").arg(number);
            // Draws of 171 and 11 give "Attachments/ab/11/", then a uuid folder that keeps equal
            // file names apart.
            const QString relative = QStringLiteral("Attachments/%1/%2/%3/%4")
                                         .arg(random.bounded(256), 2, 16, QLatin1Char('0'))
                                         .arg(random.bounded(16), 2, 10, QLatin1Char('0'))
                                         .arg(SampleWriter::uuid(random), name);
            // A QuickTime movie's header, then noise: as large as asked.
            const QByteArray head("\x00\x00\x00\x14"
                                  "ftypqt  ",
                                  12);
            // Files are not part of the transaction: a failure here drops the new rows, but files
            // already written stay. A size below 12 bytes cuts the header short.
            if (!writer.writeRandomFile(QLatin1String(SamplePaths::SmsDir) + relative, head,
                                        options.attachmentBytes, random))
                return false;
            // Attachment dates are in seconds even where message dates are in nanoseconds.
            const qint64 seconds = date / unit;
            // From iOS 11 on each row keeps its first guid too, never null.
            const QString guid = SampleWriter::uuid(random);
            // Both statements share one value list. The second has seven places, so SQLite rejects
            // the eighth binding, which run() does not check, and the row is unaffected.
            sms.run(originalGuid
                        ? "INSERT INTO attachment (guid, created_date, start_date, filename, uti,"
                          " mime_type, transfer_state, is_outgoing, transfer_name, total_bytes,"
                          " original_guid) VALUES (?, ?, ?, ?, 'com.apple.quicktime-movie',"
                          " 'video/quicktime', 5, ?, ?, ?, ?)"
                        : "INSERT INTO attachment (guid, created_date, start_date, filename, uti,"
                          " mime_type, transfer_state, is_outgoing, transfer_name, total_bytes)"
                          " VALUES (?, ?, ?, ?, 'com.apple.quicktime-movie', 'video/quicktime',"
                          " 5, ?, ?, ?)",
                    {guid, seconds, seconds, QStringLiteral("~/Library/SMS/") + relative,
                     int(fromMe), name, options.attachmentBytes, guid});
            const qint64 attachment = sms.run("SELECT last_insert_rowid()");
            // Its trigger marks the message as carrying attachments.
            sms.run("INSERT INTO message_attachment_join (message_id, attachment_id) VALUES (?, ?)",
                    {message, attachment});
        }
    }
    if (!sms.commit())
        return writer.fail(sms.error());
    return true;
}

bool editContact(SampleWriter &writer, SeededRandom &random)
{
    StoreEdit book(writer.hostPath(QLatin1String(SamplePaths::AddressBook)));
    // The count keeps the offset below within the table; OFFSET counts rows, so gaps in the row
    // ids do not matter. A store that failed to open also answers 0, and commit() then reports
    // why.
    const qint64 people = book.run("SELECT COUNT(*) FROM ABPerson");
    if (people > 0)
        book.run("UPDATE ABPerson SET First = ? WHERE ROWID = (SELECT ROWID FROM ABPerson "
                 "ORDER BY ROWID LIMIT 1 OFFSET ?)",
                 {QStringLiteral("Renamed %1").arg(random.bounded(1000)),
                  qint64(random.bounded(quint64(people)))});
    if (!book.commit())
        return writer.fail(book.error());
    return true;
}

bool removeNote(SampleWriter &writer)
{
    // Each store the image holds loses its newest note; an image without
    // notes has none to lose.
    const QString legacy = writer.hostPath(QLatin1String(SamplePaths::Notes));
    // Checked first because StoreEdit treats a missing file as an error.
    if (QFileInfo::exists(legacy)) {
        StoreEdit notes(legacy);
        // The highest key counts as the newest. An empty table gives 0, and the commit still
        // succeeds.
        const qint64 note = notes.run("SELECT IFNULL(MAX(Z_PK), 0) FROM ZNOTE");
        notes.run("DELETE FROM ZNOTEBODY WHERE ZOWNER = ?", {note});
        notes.run("DELETE FROM ZNOTE WHERE Z_PK = ?", {note});
        if (!notes.commit())
            return writer.fail(notes.error());
    }
    const QString modern = writer.hostPath(QLatin1String(SamplePaths::NoteStore));
    if (QFileInfo::exists(modern)) {
        StoreEdit store(modern);
        // The table holds other kinds of objects too; rows with ZNOTEDATA set are the ones taken
        // for notes.
        const qint64 note = store.run("SELECT IFNULL(MAX(Z_PK), 0) FROM ZICCLOUDSYNCINGOBJECT "
                                      "WHERE ZNOTEDATA IS NOT NULL");
        store.run("DELETE FROM ZICNOTEDATA WHERE ZNOTE = ?", {note});
        // Also removes the objects that refer to the note, which would otherwise point to a
        // deleted row.
        store.run("DELETE FROM ZICCLOUDSYNCINGOBJECT WHERE Z_PK = ? OR ZNOTE = ?", {note, note});
        if (!store.commit())
            return writer.fail(store.error());
    }
    return true;
}

} // namespace

bool changeSampleDevice(const QString &imageDir, const SampleChangeOptions &options, QString *error)
{
    QString ignored;
    QString &why = error ? *error : ignored;
    why.clear();
    if (options.messages < 0 || options.attachments < 0 || options.attachmentBytes < 0) {
        why = QStringLiteral("counts and sizes cannot be negative");
        return false;
    }
    if (options.attachments > 0 && options.messages == 0) {
        why = QStringLiteral("attachments need at least one new message to belong to");
        return false;
    }
    // makeSampleDevice writes device.json as its last step, so an image whose generation stopped
    // earlier is turned away here.
    if (!QFileInfo(imageDir + QLatin1String("/device.json")).isFile()) {
        why = QStringLiteral("%1 is not a device image (it has no device.json)").arg(imageDir);
        return false;
    }
    // Only the seed is carried over; the writer's other options keep their defaults and do not
    // describe the image.
    SampleDeviceOptions seeded;
    seeded.seed = options.seed;
    SampleWriter writer(imageDir + QLatin1String("/root"), seeded);
    // Equal seeds and options repeat the same draws, uuids and attachment paths included, so a
    // second round of attachments on one image needs another seed. The contact picked also depends
    // on how much addMessages drew before it.
    SeededRandom random = writer.stream(ChangeStream);
    if ((options.messages > 0 && !addMessages(writer, options, random))
        || (options.editContact && !editContact(writer, random))
        || (options.removeNote && !removeNote(writer))) {
        why = writer.error();
        return false;
    }
    return true;
}

} // namespace userdb
