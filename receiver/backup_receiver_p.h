#ifndef USERDB_BACKUP_RECEIVER_P_H
#define USERDB_BACKUP_RECEIVER_P_H

// Not part of the public API: the state of the backup receivers.

#include "platform/categories_p.h"
#include "receiver/sms_attachments_p.h"

#include <QtCore/QFile>
#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

#include <functional>
#include <mutex>
#include <vector>

class UserDBBackupCBPrivate
{
public:
    QFile m_file; // the file being written
    QString m_outDir;
    QString m_localPath;
    QString m_devicePath;
    // A chunk of the open file was not written whole: the file is not kept.
    bool m_bWriteFailed = false;
    // The file being booked was put whole at its local path by the backend.
    bool m_bPlaced = false;
    // Files outside the output tree are dropped rather than kept locally.
    bool m_bWantedOnly = false;

    // Guards m_finished and the m_unstored* members: the backup thread changes them while
    // any thread asks.
    mutable std::mutex m_finishedMutex;
    // Case-folded names of the finished categories. Only membership is ever
    // asked, so a set tells at once however often a category is booked.
    QSet<QString> m_finished;
    // Case-folded names of the categories the device holds nothing of.
    QSet<QString> m_notOnDevice;
    struct Unstored
    {
        QString category; // case-folded
        UnstoredFile file;
    };
    // The files that could not be stored, in the order they failed.
    QVector<Unstored> m_unstored;
    // Their device paths: a backup may list a million absent files, and
    // each is booked once without a walk through the others.
    QSet<QString> m_unstoredPaths;
    // How many of them each case-folded category has.
    QHash<QString, int> m_unstoredPerCategory;
};

class AllDBBackupCBPrivate
{
public:
    // Reads the attachment list of the stored SMS database, with its -wal
    // when that has been stored too; false when the list cannot be read.
    // Called with m_smsMutex held, so it logs nothing.
    bool readSmsDatabase();
    // Sets m_bAllAttachments once nothing listed is pending and the list is
    // known whole. Called with m_smsMutex held.
    void checkAttachments();

    // Guards the SMS bookkeeping below, which the backup thread changes
    // while any thread may ask for the attachment report.
    mutable std::mutex m_smsMutex;
    // Keys of every SMS-folder file stored, whenever it came: a database
    // read again (its -wal arrived) is matched against all of them.
    QSet<QString> m_storedSmsKeys;
    // The attachments the SMS database lists, each key once, in row order.
    QVector<userdb::ListedAttachment> m_listed;
    // Keys listed and not stored yet.
    QSet<QString> m_pendingAttachments;
    // Device paths of the listed files the backup did not hold, once it ended.
    QStringList m_missingAttachments;
    // Where the SMS database and its write-ahead log are in the output tree.
    QString m_smsDbPath;
    QString m_smsWalPath;
    // The output root whose three category folders have all been made: a
    // file of no category then costs no look-up at all.
    QString m_categoryFoldersRoot;
    // Reused by every copy into the output tree.
    std::vector<char> m_copyBuffer;
    // Set by targetPath(): the category whose folder the latest path named,
    // and why it cannot be stored there (empty when it can, or when it
    // names no file).
    QString m_targetCategory;
    QString m_targetFailure;
    // The device's iOS major version; 0 when unknown.
    int m_majorVersion = 0;
    bool m_bSmsDbDone = false;
    // The SMS database's attachment list could be read whole: without it
    // the attachments to wait for are unknown, and SMS is never complete.
    bool m_bSmsListRead = false;
    // The SMS database is in write-ahead-log mode: its newest rows may be in
    // a -wal file still to come.
    bool m_bSmsWalExpected = false;
    // The SMS database holds MMS parts whose files it does not name (iOS 4
    // and 5): SMS is complete only with the whole backup.
    bool m_bSmsUnnamedParts = false;
    bool m_bAllAttachments = false;
    // One database of a category, with the write-ahead log that a database
    // in that mode may have beside it.
    struct Store
    {
        bool stored = false;
        // Its header says write-ahead-log mode: its newest rows may be in a
        // -wal file still to come.
        bool walExpected = false;
        bool walStored = false;
        // Where the database is in the output tree, and its device path.
        QString storedPath;
        QString devicePath;
        // The quick check's verdict on the database with its log: unknown
        // again whenever either is stored anew, so each version is checked
        // once however many files come after it.
        enum class Verdict { Unchecked, Sound, Damaged };
        Verdict verdict = Verdict::Unchecked;
        // The database is on the unstored list as damaged.
        bool bookedDamaged = false;

        // Books a file at the top of the category folder: the database
        // (named name) or its log; devicePath is the file's.
        void book(const QString &fileName, const QString &name, const QString &storedPath,
                  const QString &devicePath);
        // Whether the database is in whole: with its log, when it has one,
        // or once the backup has ended without one.
        bool isWhole(bool backupEnded) const
        {
            return stored && (!walExpected || walStored || backupEnded);
        }
    };
    // The stores of each category, in the order of userdb::Categories::All and
    // of each category's stores. The SMS database is followed by the
    // attachment bookkeeping above instead.
    std::vector<std::vector<Store>> m_stores = initialStores();
    static std::vector<std::vector<Store>> initialStores();
    // Whether every store group of the category at index is complete: by its
    // first store, or by an alternative that the device's version uses. With
    // sound given, a store counts only when sound(its index) also says so;
    // it is asked only of a store that would decide its group.
    bool storesWhole(int index, const std::function<bool(int)> &sound = {}) const;
    bool m_bBackupEnded = false;
    // The device paths of the databases the backup's manifest lists, once a
    // backend has told them (m_bHeldKnown). The backup's thread only.
    QSet<QString> m_held;
    bool m_bHeldKnown = false;
};

#endif // USERDB_BACKUP_RECEIVER_P_H
