#ifndef USERDB_TESTS_WAL_DATABASE_H
#define USERDB_TESTS_WAL_DATABASE_H

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QString>

#include <sqlite3.h>

// The two files of a database in write-ahead-log mode, caught while it is
// open, as a device backup catches them: the rows of inMain are in the main
// file, those of inWal only in the log.
struct WalDatabase
{
    QByteArray main;
    QByteArray wal;

    // Builds it in the scratch file path (which must not exist); either SQL
    // text may be empty. False on any SQLite failure.
    bool build(const QString &path, const char *inMain, const char *inWal)
    {
        sqlite3 *db = nullptr;
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr)
            != SQLITE_OK) {
            sqlite3_close(db);
            return false;
        }
        auto exec = [db](const char *sql) {
            return !sql || sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
        };
        bool ok = exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0") && exec(inMain)
            && exec("PRAGMA wal_checkpoint(TRUNCATE)") && exec(inWal);
        if (ok) {
            QFile mainFile(path);
            QFile walFile(path + QStringLiteral("-wal"));
            ok = mainFile.open(QIODevice::ReadOnly) && walFile.open(QIODevice::ReadOnly);
            main = mainFile.readAll();
            wal = walFile.readAll();
        }
        // Closing checkpoints the log into the main file; the copies above
        // keep the state before that.
        sqlite3_close(db);
        return ok && !main.isEmpty() && (!inWal || !wal.isEmpty());
    }
};

#endif // USERDB_TESTS_WAL_DATABASE_H
