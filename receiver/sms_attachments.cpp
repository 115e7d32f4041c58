#include "receiver/sms_attachments_p.h"

#include "platform/log.h"
#include "platform/sql_utils.h"

#include <sqlite3.h>

namespace userdb {

const char smsAttachmentQuery[] =
    "select m.rowid, a.rowid, a.filename, a.mime_type from attachment as a inner join "
    "message_attachment_join as maj on a.rowid = maj.attachment_id inner join message as m "
    "on m.rowid = maj.message_id order by a.rowid";

QStringList querySmsAttachments(const QString &dbPath, const char *sql, bool *complete)
{
    if (complete)
        *complete = false;
    QStringList keys;
    sqlite3 *db = nullptr;
    if (SqlUtils::openSqlite(dbPath, &db) != 0) {
        Log("BAKSER", 1, "can not open sms DB !");
        return keys;
    }
    sqlite3_stmt *statement = nullptr;
    if (SqlUtils::prepareSqlite(db, sql, -1, &statement, nullptr) != 0) {
        Log("BAKSER", 1, "sqlite3 prepare error !");
        sqlite3_finalize(statement);
        sqlite3_close(db);
        return keys;
    }

    // The file names are written as the device sees them, either from the
    // home folder ("~/Library/SMS/...") or in full ("/var/mobile/Library/SMS/...").
    const QString marker = QStringLiteral("/Library/SMS/");
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, 2));
        const int length = sqlite3_column_bytes(statement, 2);
        if (!text || length <= 0)
            continue;
        const QString fileName = QString::fromUtf8(text, length);
        const int at = fileName.lastIndexOf(marker);
        if (at < 0)
            continue;
        QString rest = fileName.mid(at + marker.size());
        QString subDir;
        const int k = rest.lastIndexOf(QLatin1Char('/'));
        if (k > 0) {
            subDir = rest.left(k);
            rest = rest.mid(k + 1);
        }
        if (!rest.isEmpty())
            keys.append((subDir + QLatin1Char('/') + rest).toLower());
    }
    // A database that breaks off part-way still tells which attachments to
    // wait for up to there; the log says that the list may be short.
    if (rc != SQLITE_DONE)
        Log("BAKSER", 1, "sqlite3 step error %d, attachment list may be incomplete !", rc);
    else if (complete)
        *complete = true;

    sqlite3_finalize(statement);
    sqlite3_close(db);
    return keys;
}

} // namespace userdb
