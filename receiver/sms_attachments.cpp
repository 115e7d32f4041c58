#include "receiver/sms_attachments_p.h"

#include "platform/categories_p.h"
#include "platform/log.h"
#include "platform/sql_snapshot_p.h"
#include "platform/sql_utils_p.h"

#include <QtCore/QFile>

#include <sqlite3.h>

namespace userdb {

namespace {

// iOS 6 and later: every attachment a message carries, through the join.
const char JoinedAttachmentQuery[] =
    "select m.rowid, a.rowid, a.filename, a.mime_type from attachment as a inner join "
    "message_attachment_join as maj on a.rowid = maj.attachment_id inner join message as m "
    "on m.rowid = maj.message_id order by a.rowid";
// iOS 5: an iMessage's attachments name their message themselves.
const char MadridAttachmentQuery[] =
    "select a.message_id, a.rowid, a.filename, a.mime_type from madrid_attachment as a "
    "order by a.rowid";
// iOS 4 and 5 keep an MMS's parts in msg_pieces and their files below
// ~/Library/SMS/Parts under names the store does not hold: whether any part
// is more than the text or the layout that the row carries itself.
const char UnnamedPartQuery[] =
    "select 1 from msg_pieces where lower(coalesce(content_type, '')) not like 'text/plain%' "
    "and lower(coalesce(content_type, '')) not like 'application/smil%' limit 1";

} // namespace

QString smsRelativePath(const QString &fileName)
{
    // The SMS folder as named from the home folder, "~/Library/SMS/".
    const QString marker = QString::fromLatin1(Categories::SmsDb.deviceFolder)
                               .mid(int(qstrlen(Categories::MobileHome)));
    const int at = fileName.lastIndexOf(marker);
    if (at < 0)
        return QString();
    return fileName.mid(at + marker.size());
}

namespace {

bool hasTable(sqlite3 *db, const char *name)
{
    sqlite3_stmt *statement = nullptr;
    const bool found =
        SqlUtils::prepareSqlite(db, "select 1 from sqlite_master where type = 'table' and name = ?",
                                -1, &statement, nullptr)
            == 0
        && sqlite3_bind_text(statement, 1, name, -1, SQLITE_STATIC) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW;
    sqlite3_finalize(statement);
    return found;
}

// Whether the store holds MMS parts whose files it does not name. A store
// that cannot tell is taken to hold some: waiting costs less than a part
// missed.
bool hasUnnamedParts(sqlite3 *db)
{
    sqlite3_stmt *statement = nullptr;
    if (SqlUtils::prepareSqlite(db, UnnamedPartQuery, -1, &statement, nullptr) != 0) {
        sqlite3_finalize(statement);
        return true;
    }
    const int rc = sqlite3_step(statement);
    sqlite3_finalize(statement);
    return rc != SQLITE_DONE;
}

// Appends the attachments that sql lists; true when every row was read.
bool readAttachments(sqlite3 *db, const char *sql, QVector<ListedAttachment> *listed)
{
    sqlite3_stmt *statement = nullptr;
    if (SqlUtils::prepareSqlite(db, sql, -1, &statement, nullptr) != 0) {
        Log("BAKSER", 1, "sqlite3 prepare error !");
        sqlite3_finalize(statement);
        return false;
    }

    const QString smsFolder = QLatin1String(Categories::SmsDb.deviceFolder);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, 2));
        const int length = sqlite3_column_bytes(statement, 2);
        if (!text || length <= 0)
            continue;
        const QString part = smsRelativePath(QString::fromUtf8(text, length));
        if (part.isNull())
            continue;
        QString rest = part;
        QString subDir;
        const int k = rest.lastIndexOf(QLatin1Char('/'));
        if (k > 0) {
            subDir = rest.left(k);
            rest = rest.mid(k + 1);
        }
        if (!rest.isEmpty())
            listed->append({(subDir + QLatin1Char('/') + rest).toLower(), smsFolder + part});
    }
    // A database that breaks off part-way still tells which attachments to
    // wait for up to there; the log says that the list may be short.
    if (rc != SQLITE_DONE)
        Log("BAKSER", 1, "sqlite3 step error %d, attachment list may be incomplete !", rc);
    sqlite3_finalize(statement);
    return rc == SQLITE_DONE;
}

// Every attachment the store lists, whatever its generation. A store with
// none of the generations' tables is read as the newest, whose query then
// fails: such a list is never whole.
QVector<ListedAttachment> readAllAttachments(sqlite3 *db, bool *complete, bool *unnamedParts)
{
    QVector<ListedAttachment> listed;
    const bool madrid = hasTable(db, "madrid_attachment");
    const bool pieces = hasTable(db, "msg_pieces");
    bool whole = true;
    if (hasTable(db, "attachment") || (!madrid && !pieces))
        whole = readAttachments(db, JoinedAttachmentQuery, &listed);
    if (whole && madrid)
        whole = readAttachments(db, MadridAttachmentQuery, &listed);
    *unnamedParts = pieces && hasUnnamedParts(db);
    *complete = whole;
    return listed;
}

} // namespace

QVector<ListedAttachment> querySmsAttachments(const QString &dbPath, const QString &walPath,
                                              bool *complete, bool *unnamedParts)
{
    bool readWhole = false;
    bool unnamed = false;
    if (!complete)
        complete = &readWhole;
    if (!unnamedParts)
        unnamedParts = &unnamed;
    *complete = false;
    *unnamedParts = false;
    // A private copy of the database and its log keeps the originals byte
    // for byte and alone in their folder.
    SqliteSnapshot snapshot;
    bool opened = snapshot.open(dbPath, walPath);
    bool withoutLog = false;
    if (!opened && snapshot.failure() == SqliteSnapshot::CopyFailed) {
        Log("BAKSER", 1, "can not copy the sms DB with its -wal, reading it without !");
        opened = snapshot.open(dbPath, QString());
        withoutLog = true;
    }
    if (!opened) {
        Log("BAKSER", 1, "can not open sms DB !");
        return QVector<ListedAttachment>();
    }
    QVector<ListedAttachment> listed =
        readAllAttachments(snapshot.handle(), complete, unnamedParts);
    // Rows only the log holds are missing from such a list: it is never
    // the whole list.
    if (withoutLog)
        *complete = false;
    return listed;
}

bool isWalModeDatabase(const QString &path)
{
    // Bytes 18 and 19 of the header are the file format's write and read
    // versions: 2 for write-ahead logging, 1 for a rollback journal.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray header = file.read(20);
    return header.size() == 20 && header.startsWith(QByteArrayLiteral("SQLite format 3\0"))
        && header.at(18) == 2 && header.at(19) == 2;
}

} // namespace userdb
