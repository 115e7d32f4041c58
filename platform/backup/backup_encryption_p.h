#ifndef USERDB_BACKUP_ENCRYPTION_P_H
#define USERDB_BACKUP_ENCRYPTION_P_H

#include "platform/backup/backup_crypto_p.h"
#include "platform/userdb_global.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace userdb {

// Encrypts a stream the way an encrypted backup stores a file: AES-256-CBC
// with a zero initial value and PKCS#7 padding, fed in chunks of any length.
// For makers of encrypted backups (the simulated device); readers use
// BackupFolderReader.
class USERDB_AUTOTEST_EXPORT BackupFileEncryptor
{
public:
    bool start(const QByteArray &key);
    // Appends the ciphertext of the whole blocks so far to *out; a partial
    // block waits for more data or for finish().
    bool update(const char *data, int length, QByteArray *out);
    // Appends the last block, padded; the stream is then done.
    bool finish(QByteArray *out);

private:
    backupcrypto::CbcStream m_cipher;
    QByteArray m_pending;
};

// The stored form of a key: the 4-byte little-endian protection class, then
// key wrapped with that class's key.
USERDB_AUTOTEST_EXPORT bool wrapClassedKey(quint32 protectionClass, const QByteArray &classKey,
                                           const QByteArray &key, QByteArray *blob);

// Opens a blob that wrapClassedKey() made with classKey; false when its class
// is not protectionClass or it does not unwrap (another key).
USERDB_AUTOTEST_EXPORT bool unwrapClassedKey(quint32 protectionClass, const QByteArray &classKey,
                                             const QByteArray &blob, QByteArray *key);

// Writes the encryption of the file at plainPath to encryptedPath.
USERDB_AUTOTEST_EXPORT bool encryptFile(const QString &plainPath, const QString &encryptedPath,
                                        const QByteArray &key, QString *error);
// Writes the decryption of what encryptFile() made to plainPath, its padding
// checked and taken off. For a maker that reads back its own files (the
// simulated device its earlier Manifest.db); fails, with *error set, on a
// wrong key or a stream that is not whole blocks with valid padding.
USERDB_AUTOTEST_EXPORT bool decryptFile(const QString &encryptedPath, const QString &plainPath,
                                        const QByteArray &key, QString *error);

} // namespace userdb

#endif // USERDB_BACKUP_ENCRYPTION_P_H
