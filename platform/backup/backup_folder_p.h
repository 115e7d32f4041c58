#ifndef USERDB_BACKUP_FOLDER_P_H
#define USERDB_BACKUP_FOLDER_P_H

#include "platform/userdb_global.h"

#include "platform/backup/backup_keybag_p.h"

#include <QtCore/QByteArray>
#include <QtCore/QFileDevice>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <atomic>
#include <functional>
#include <memory>

class QFile;
class QIODevice;
class QTemporaryDir;

namespace userdb {

// Reads the backup folder of one device (Info.plist, Manifest.plist,
// Manifest.db, xx/fileID files), encrypted or not. The folder is outside
// input: every record of its manifest is checked before it is used, and a
// file is opened only as a regular file below the folder.
//
// An encrypted backup is opened with its password: the key bag is unlocked
// once, Manifest.db is decrypted into a private temporary folder (never
// beside the backup) that goes with this object, and each file is decrypted
// in chunks as it is read. Nothing in the folder is ever written.
class USERDB_AUTOTEST_EXPORT BackupFolderReader
{
public:
    enum class Status {
        Ok,
        NotABackup, // no manifest: not the folder of one device's backup
        Unsupported, // a Manifest.mbdb backup of iOS 9 or older
        NeedPassword, // encrypted, and no password given
        WrongPassword,
        Canceled, // cancel was set while the password key was derived
        Failed, // unreadable or damaged, or no cryptography in this build
    };

    struct Entry
    {
        QString fileId;
        QString domain;
        QString relativePath;
        QString devicePath; // empty when the domain is unknown
        // From the manifest record; -1 when it has none, or when it is left
        // to readFile() (Records::OnRead).
        qint64 size = -1;
        QByteArray encryptionKey; // class and wrapped key; encrypted backups only
        // With Records::OnRead, the manifest record as stored, valid only
        // during the visit: readFile() reads the size and key from it.
        QByteArray record;
    };

    // When the visit sees each file's size and key.
    enum class Records {
        Parsed, // in the entry, for every file
        // Only for the files handed to readFile(): a walk that reads a few
        // files of many does not parse the records of the rest.
        OnRead,
    };

    explicit BackupFolderReader(const QString &folder);
    ~BackupFolderReader(); // removes the decrypted manifest and wipes the keys

    // Reads the folder's manifest; password (UTF-8) is used only when the
    // backup is encrypted. cancel, when given, is read during the password
    // key's derivation, the one step that can take long. On anything but Ok,
    // *error says why.
    Status open(const QByteArray &password, QString *error,
                const std::atomic<bool> *cancel = nullptr);

    bool isEncrypted() const { return m_encrypted; }
    // The readable Manifest.db: the folder's own (read through the file
    // opened without links), a private copy of it with its -wal, or the
    // decrypted copy.
    QString manifestPath() const { return m_manifestPath; }

    // Visits the regular files of the manifest in domain and path order;
    // visit answers false to stop early. Records with malformed names are
    // counted in *refused and left out. False, with *error, when the
    // manifest cannot be read.
    //
    // With wanted not empty only the files it names are visited, and
    // counted: every file that it names and a few that it does not, looked
    // up through the manifest's indexes.
    struct Wanted
    {
        // Device paths that hold one of these (absolute, see
        // BackupFormat::rowsContaining()).
        QStringList pathFragments;
        // Rows of these file IDs (lower case), whatever their names.
        QStringList fileIds;
    };
    bool forEachFile(const std::function<bool(const Entry &)> &visit, quint64 *refused,
                     QString *error, Records records = Records::Parsed,
                     const Wanted &wanted = Wanted()) const;

    // What made readFile() fail.
    enum class ReadFailure {
        Absent, // the manifest lists the file, the folder does not hold it
        Damaged, // not a regular file, unreadable, or not of its recorded size
        Undecryptable, // no usable key, or the bytes do not decrypt
        Output, // out did not take the bytes
    };

    // Writes the file's content, decrypted when the backup is, to out. False,
    // with *error and, when given, *failure, when the stored file is missing,
    // not a regular file, not of its recorded size, or does not decrypt, or
    // out fails; out may then hold part of it. *permissions, when given, gets
    // the stored file's.
    bool readFile(const Entry &entry, QIODevice *out, QString *error,
                  ReadFailure *failure = nullptr,
                  QFileDevice::Permissions *permissions = nullptr) const;

    // Reads the size and the wrapped key of a manifest record (the "file"
    // column) into entry, as readFile() does; for a maker of backups that
    // reads its own records back. What the record lacks is left as it was.
    static void parseRecord(const QByteArray &record, Entry *entry);

private:
    Q_DISABLE_COPY(BackupFolderReader)

    bool openPlainManifest(const QString &manifestDb, QString *error);
    Status openEncrypted(const QByteArray &bag, const QByteArray &manifestKey,
                         const QByteArray &password, QString *error,
                         const std::atomic<bool> *cancel);
    // Decrypts in to out, cut to plainSize (from the padding when negative).
    // *unpadded tells that the stream had no padding block to check: none
    // readable when plainSize is negative, or none left by a plainSize equal
    // to the stored size.
    // *failure, when given, tells a fault of out from one of the stream.
    bool decryptStream(QIODevice *in, qint64 plainSize, const QByteArray &key, QIODevice *out,
                       QString *error, bool *unpadded, ReadFailure *failure = nullptr) const;

    QString m_folder;
    QString m_manifestPath;
    bool m_encrypted = false;
    bool m_manifestHasLog = false; // the private copy at m_manifestPath has its -wal
    BackupKeybag m_keybag;
    std::unique_ptr<QTemporaryDir> m_scratch;
    // The folder's own Manifest.db, opened without links, when it has no log
    // to read with it; null when m_manifestPath is a private copy.
    std::unique_ptr<QFile> m_manifestFile;
};

} // namespace userdb

#endif // USERDB_BACKUP_FOLDER_P_H
