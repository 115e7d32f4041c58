#ifndef USERDB_SERVICE_ENCRYPTED_BACKUP_WRITER_P_H
#define USERDB_SERVICE_ENCRYPTED_BACKUP_WRITER_P_H

#include "receiver/backup_receiver.h"

namespace userdb {

// Keeps an encrypted backup as the device sends it: every file at its local
// path in the backup folder, nothing copied anywhere, since its bytes are
// ciphertext until the whole backup is there to be decrypted.
// With wants set (the extraction keeps the wanted files only), a file the
// extraction's receiver has no use for is not kept: a backend that can tell
// where a file comes from leaves it unwritten, and one that names it at its
// begin gets FileSkipped.
class EncryptedBackupWriter : public UserDBBackupCB
{
public:
    explicit EncryptedBackupWriter(UserDBBackupCB *wants) : m_wants(wants) { }
    QString targetPath(const QString &) override { return QString(); }
    bool shouldSkip(const QString &, const QString &) override { return false; }
    // A file the backend has put in place already is just what is wanted.
    bool takesPlacedFiles() const override { return true; }
    int onFilePlaced(const QString &, const QString &) override { return FileAccepted; }
    bool dropsUnseen(const QString &devicePath) override
    {
        return m_wants && !devicePath.isEmpty() && m_wants->dropsUnseen(devicePath);
    }
    bool dropsUnseenFiles() const override { return m_wants && m_wants->dropsUnseenFiles(); }
    int onFileBegin(const QString &devicePath, const QString &localPath) override
    {
        if (dropsUnseen(devicePath))
            return FileSkipped;
        return UserDBBackupCB::onFileBegin(devicePath, localPath);
    }

private:
    UserDBBackupCB *const m_wants;
};

} // namespace userdb

#endif // USERDB_SERVICE_ENCRYPTED_BACKUP_WRITER_P_H
