#ifndef USERDB_TESTS_RECEIVER_FIXTURE_H
#define USERDB_TESTS_RECEIVER_FIXTURE_H

#include "platform/device_service.h"
#include "test_files.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <sqlite3.h>

// Feeds one file through the callback interface the way a backup does:
// begin, the bytes in chunks, end. Answers what begin answered.
inline int deliver(DeviceBackupService::BackupCallback &receiver, const QString &devicePath,
                   const QString &localPath, const QByteArray &content, int chunk = 4096)
{
    const int begin = receiver.onFileBegin(devicePath, localPath);
    if (begin != 0)
        return begin;
    for (int at = 0; at < content.size(); at += chunk) {
        const int n = qMin(chunk, content.size() - at);
        receiver.onFileData(content.constData() + at, n);
    }
    receiver.onFileEnd();
    return 0;
}

// A backup folder and an output root in a fresh temporary folder. Local
// names are numbered, as a backup library names files by its own scheme.
class BackupFolders
{
public:
    BackupFolders()
    {
        m_ok = m_tmp.isValid() && QDir().mkpath(backupDir()) && QDir().mkpath(outDir());
    }
    bool isValid() const { return m_ok; }
    QString root() const { return m_tmp.path(); }
    // Deep enough that "../../../x" from a category folder stays inside root().
    QString outDir() const { return m_tmp.path() + QStringLiteral("/a/b/out"); }
    QString backupDir() const { return m_tmp.path() + QStringLiteral("/backup"); }
    QString nextLocalPath() { return backupDir() + QLatin1Char('/') + QString::number(m_next++); }

    // Every regular file below root(), as paths relative to it.
    QStringList allFiles() const
    {
        QStringList files;
        QDirIterator it(root(), QDir::Files | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            files.append(QDir(root()).relativeFilePath(it.next()));
        files.sort();
        return files;
    }

private:
    QTemporaryDir m_tmp;
    bool m_ok = false;
    int m_next = 0;
};

using fixture::readAll;
using fixture::writeFile;

inline bool execSql(sqlite3 *db, const char *sql)
{
    return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

// An SMS database with one message per attachment row; a null QString in
// fileNames gives a row whose filename is NULL. With extraRows, each
// message carries a long text so that the tables span many pages.
inline bool makeSmsDatabase(const QString &path, const QStringList &fileNames, bool wal = false,
                            int extraRows = 0)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
        != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    bool ok = (!wal || execSql(db, "PRAGMA journal_mode=WAL"))
        && execSql(db,
                   "CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT,"
                   " text TEXT);"
                   "CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT,"
                   " guid TEXT, filename TEXT, mime_type TEXT);"
                   "CREATE TABLE message_attachment_join (message_id INTEGER,"
                   " attachment_id INTEGER, UNIQUE(message_id, attachment_id));"
                   "BEGIN");
    sqlite3_stmt *message = nullptr;
    sqlite3_stmt *attachment = nullptr;
    sqlite3_stmt *join = nullptr;
    ok = ok
        && sqlite3_prepare_v2(db, "INSERT INTO message (guid, text) VALUES (?, ?)", -1, &message,
                              nullptr)
            == SQLITE_OK
        && sqlite3_prepare_v2(db,
                              "INSERT INTO attachment (guid, filename, mime_type)"
                              " VALUES (?, ?, 'image/jpeg')",
                              -1, &attachment, nullptr)
            == SQLITE_OK
        && sqlite3_prepare_v2(db, "INSERT INTO message_attachment_join VALUES (?, ?)", -1, &join,
                              nullptr)
            == SQLITE_OK;
    const QByteArray longText(800, 'm');
    for (int i = 0; ok && i < fileNames.size() + extraRows; ++i) {
        const QByteArray guid = QByteArray::number(i);
        sqlite3_bind_text(message, 1, guid.constData(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(message, 2, longText.constData(), extraRows ? -1 : 1, SQLITE_TRANSIENT);
        ok = sqlite3_step(message) == SQLITE_DONE;
        sqlite3_reset(message);
        if (!ok || i >= fileNames.size())
            continue;
        const sqlite3_int64 messageId = sqlite3_last_insert_rowid(db);
        const QByteArray name = fileNames.at(i).toUtf8();
        sqlite3_bind_text(attachment, 1, guid.constData(), -1, SQLITE_TRANSIENT);
        if (fileNames.at(i).isNull())
            sqlite3_bind_null(attachment, 2);
        else
            sqlite3_bind_text(attachment, 2, name.constData(), name.size(), SQLITE_TRANSIENT);
        ok = sqlite3_step(attachment) == SQLITE_DONE;
        sqlite3_reset(attachment);
        sqlite3_bind_int64(join, 1, messageId);
        sqlite3_bind_int64(join, 2, sqlite3_last_insert_rowid(db));
        ok = ok && sqlite3_step(join) == SQLITE_DONE;
        sqlite3_reset(join);
    }
    sqlite3_finalize(message);
    sqlite3_finalize(attachment);
    sqlite3_finalize(join);
    ok = ok && execSql(db, "COMMIT");
    return sqlite3_close(db) == SQLITE_OK && ok;
}

#endif // USERDB_TESTS_RECEIVER_FIXTURE_H
