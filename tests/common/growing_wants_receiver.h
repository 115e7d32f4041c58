#ifndef USERDB_TESTS_GROWING_WANTS_RECEIVER_H
#define USERDB_TESTS_GROWING_WANTS_RECEIVER_H

#include "receiver/backup_receiver.h"

#include <QtCore/QFile>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <sqlite3.h>

#include <atomic>

// A receiver that keeps the wanted files only and whose wants grow while a
// backup runs, as a host's that takes an attachment only once the messages
// database it gets lists it: the files in later are unwanted until sms.db
// has come in this receiver's backup (never, without wantedOnceSmsDbCame).
// So a backup that builds on an earlier one, left without those files,
// learns only at its end that it needs them.
class GrowingWantsReceiver : public AllDBBackupCB
{
public:
    GrowingWantsReceiver(const QString &out, QSet<QString> later, bool wantedOnceSmsDbCame)
        : m_later(std::move(later)), m_wantedOnceSmsDbCame(wantedOnceSmsDbCame)
    {
        setOutputDir(out);
        setWantedFilesOnly(true);
    }

    QString targetPath(const QString &devicePath) override
    {
        if (m_later.contains(devicePath) && !(m_wantedOnceSmsDbCame && m_smsDbCame.load()))
            return QString();
        return AllDBBackupCB::targetPath(devicePath);
    }
    int onFileBegin(const QString &devicePath, const QString &localPath) override
    {
        note(devicePath);
        return AllDBBackupCB::onFileBegin(devicePath, localPath);
    }
    int onFilePlaced(const QString &devicePath, const QString &localPath) override
    {
        note(devicePath);
        return AllDBBackupCB::onFilePlaced(devicePath, localPath);
    }

private:
    void note(const QString &devicePath)
    {
        if (devicePath == QLatin1String("/var/mobile/Library/SMS/sms.db"))
            m_smsDbCame.store(true);
    }

    const QSet<QString> m_later;
    const bool m_wantedOnceSmsDbCame;
    std::atomic<bool> m_smsDbCame {false};
};

// Changes a message in the sms.db below an image's root (the phone got a
// day older), its log folded in. False when the database cannot be changed.
inline bool editSmsDatabase(const QString &root)
{
    sqlite3 *db = nullptr;
    const QByteArray path =
        QFile::encodeName(root + QLatin1String("/var/mobile/Library/SMS/sms.db"));
    const bool ok =
        sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK
        && sqlite3_exec(db,
                        "UPDATE message SET text = 'Edited since' WHERE ROWID = (SELECT MIN(ROWID) "
                        "FROM message)",
                        nullptr, nullptr, nullptr)
            == SQLITE_OK
        && sqlite3_changes(db) == 1
        && sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr)
            == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

#endif // USERDB_TESTS_GROWING_WANTS_RECEIVER_H
