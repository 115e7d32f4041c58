// Feeds a large backup through AllDBBackupCB and prints the time of every
// slice of files, to show that the cost per file stays flat as the backup
// goes on.
//
//   bench_receiver [files] [attachments] [folder]
//
// Defaults: 200000 files, 50000 of them SMS attachments listed by the SMS
// database, in a temporary folder (a folder given is used and left behind).

#include "receiver/backup_receiver.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <sqlite3.h>

#include <cstdio>

namespace {

// Both makeSmsDatabase and main build names here, so a delivered attachment matches its row in the
// database. The first folder is i % 256 in two hex digits, the second i % 16 in decimal: 300 gives
// Attachments/2c/12/IMG_300.JPG.
QString attachmentName(int i)
{
    return QStringLiteral("Attachments/%1/%2/IMG_%3.JPG")
        .arg(i % 256, 2, 16, QLatin1Char('0'))
        .arg(i % 16)
        .arg(i);
}

// Fills the attachment table row by row, then derives messages and joins from it. The file at path
// must not already hold these tables, since CREATE TABLE would fail and the result be false. After
// a failed step COMMIT is not reached, and closing the database rolls the inserts back.
bool makeSmsDatabase(const QString &path, int attachments)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) != SQLITE_OK)
        return false;
    // The closing BEGIN leaves a transaction open until the COMMIT further down; without it each
    // insert would be a transaction of its own, with its own sync to disk.
    bool ok = sqlite3_exec(db,
                           "CREATE TABLE message (ROWID INTEGER PRIMARY KEY, text TEXT);"
                           "CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY, filename TEXT,"
                           " mime_type TEXT);"
                           "CREATE TABLE message_attachment_join (message_id INTEGER,"
                           " attachment_id INTEGER);"
                           "BEGIN",
                           nullptr, nullptr, nullptr)
        == SQLITE_OK;
    sqlite3_stmt *insert = nullptr;
    ok = ok
        && sqlite3_prepare_v2(db,
                              "INSERT INTO attachment VALUES (?1, ?2, 'image/jpeg');"
                              "",
                              -1, &insert, nullptr)
            == SQLITE_OK;
    for (int i = 0; ok && i < attachments; ++i) {
        const QByteArray name = ("~/Library/SMS/" + attachmentName(i)).toUtf8();
        sqlite3_bind_int(insert, 1, i + 1);
        // name lives for one pass only while the binding outlasts sqlite3_reset, so SQLite is told
        // to take its own copy.
        sqlite3_bind_text(insert, 2, name.constData(), name.size(), SQLITE_TRANSIENT);
        ok = sqlite3_step(insert) == SQLITE_DONE;
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ok = ok
        && sqlite3_exec(db,
                        "INSERT INTO message SELECT ROWID, 'm' FROM attachment;"
                        "INSERT INTO message_attachment_join SELECT ROWID, ROWID FROM attachment;"
                        "COMMIT",
                        nullptr, nullptr, nullptr)
            == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// A non-zero result from onFileBegin ends the delivery there: neither data nor an end follows.
// Otherwise the whole content goes in one onFileData call.
void deliver(AllDBBackupCB &receiver, const QString &devicePath, const QString &localPath,
             const QByteArray &content)
{
    if (receiver.onFileBegin(devicePath, localPath) != 0)
        return;
    receiver.onFileData(content.constData(), content.size());
    receiver.onFileEnd();
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int files = args.size() > 1 ? args.at(1).toInt() : 200000;
    const int attachments = args.size() > 2 ? args.at(2).toInt() : 50000;
    QTemporaryDir tmp;
    const QString root = args.size() > 3 ? args.at(3) : tmp.path();
    const QString backupDir = root + QStringLiteral("/backup");
    const QString outDir = root + QStringLiteral("/out");
    // Four places go to the two address book files, the notes and sms.db; the rest must be enough
    // for the attachments.
    if (files < attachments + 4 || !QDir().mkpath(backupDir)) {
        std::fprintf(stderr,
                     "usage: bench_receiver [files >= attachments + 4] [attachments] [folder]\n");
        return 2;
    }
    const QString smsDbSource = root + QStringLiteral("/sms-source.db");
    if (!makeSmsDatabase(smsDbSource, attachments)) {
        std::fprintf(stderr, "cannot build the SMS database\n");
        return 1;
    }
    // Held in memory, so that reading it from disk is not part of the timed loop.
    const QByteArray smsDb = readAll(smsDbSource);

    AllDBBackupCB receiver;
    receiver.setOutputDir(outDir);
    const QString sms = QStringLiteral("/var/mobile/Library/SMS/");
    const QByteArray content(512, 'x');
    // The SMS database comes a quarter of the way in, so that both the
    // attachments seen before it and those after it are booked.
    const int smsDbAt = files / 4;
    // At least 1, as it is used as a divisor: 200000 files give ten slices of 20000, and 5 files
    // give slices of 1.
    const int slice = qMax(1, files / 10);
    // Attachment n falls due at file n * files / attachments, every fourth file by default. One
    // whose place is taken by a fixed file waits for the next free one: attachment 0 is due at
    // file 0 and sent as file 3. The products are 64-bit because 50000 * 200000 overflows an int.
    int nextAttachment = 0;
    QElapsedTimer total;
    QElapsedTimer timer;
    total.start();
    timer.start();
    std::printf("%10s %12s %14s\n", "files", "slice ms", "us per file");
    for (int i = 0; i < files; ++i) {
        const QString local = backupDir + QLatin1Char('/') + QString::number(i % 1000);
        if (i == 0)
            deliver(receiver, "/var/mobile/Library/AddressBook/AddressBook.sqlitedb", local,
                    content);
        else if (i == 1)
            deliver(receiver, "/var/mobile/Library/AddressBook/AddressBookImages.sqlitedb", local,
                    content);
        else if (i == 2)
            deliver(receiver, "/var/mobile/Library/Notes/notes.sqlite", local, content);
        else if (i == smsDbAt)
            deliver(receiver, sms + QStringLiteral("sms.db"), local, smsDb);
        // Attachments spread evenly over the backup.
        else if (nextAttachment < attachments
                 && qint64(nextAttachment) * files <= qint64(i) * attachments)
            deliver(receiver, sms + attachmentName(nextAttachment++), local, content);
        else
            deliver(receiver,
                    QStringLiteral("/var/mobile/Media/DCIM/%1/IMG_%2.JPG").arg(i % 100).arg(i),
                    local, content);
        if ((i + 1) % slice == 0) {
            // restart reads and resets the timer in one step, so printing counts towards the next
            // slice. 500 ms over 20000 files prints as 25.0 us.
            const qint64 ms = timer.restart();
            std::printf("%10d %12lld %14.1f\n", i + 1, ms, 1000.0 * ms / slice);
        }
    }
    // Sent after the loop, so it counts in the total but in no slice.
    deliver(receiver, sms + QStringLiteral("sms.db-wal"), backupDir + QStringLiteral("/wal"),
            content);
    std::printf("total %lld ms; %d attachments delivered; SMS %s\n", total.elapsed(),
                nextAttachment,
                receiver.isCategoryFinished(QStringLiteral("SMS")) ? "complete" : "incomplete");
    return receiver.isCategoryFinished(QStringLiteral("SMS")) ? 0 : 1;
}
