#ifndef USERDB_BACKUP_KEYBAG_P_H
#define USERDB_BACKUP_KEYBAG_P_H

#include "platform/backup/backup_crypto_p.h"
#include "platform/userdb_global.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <atomic>

namespace userdb {

// The key bag of an encrypted backup (Manifest.plist's BackupKeyBag): a
// run of tag, big-endian length, value records. The first records describe
// the bag and how the password becomes the passcode key (SALT, ITER and,
// since iOS 10.2, DPSL and DPIC for a first PBKDF2-SHA256 step); each later
// UUID opens one protection class, whose key (WPKY) is wrapped with the
// passcode key. Every length and value is checked: the bag comes from a
// folder on disk and may be anything.
class USERDB_AUTOTEST_EXPORT BackupKeybag
{
public:
    enum class Unlock { Ok, WrongPassword, Canceled, Failed };

    // The most rounds a bag may ask for, per step. Devices from iOS 10.2 on
    // write DPIC 10,000,000 (PBKDF2-SHA256) and ITER 10,000 (PBKDF2-SHA1);
    // older ones only ITER, 10,000 as well. Twice the device's first step
    // leaves room for a raise while a hostile bag holds the host for
    // seconds, not minutes; the second step is cheap at any allowed count.
    static constexpr quint32 MaxFirstStepRounds = 20000000;
    static constexpr quint32 MaxRounds = 10000000;

    BackupKeybag() = default;
    ~BackupKeybag(); // wipes the unwrapped class keys

    // False, with *error saying what is wrong, on a malformed bag.
    bool parse(const QByteArray &data, QString *error);

    // Derives the passcode key from password (UTF-8) and unwraps every class
    // key wrapped with it. WrongPassword when an unwrap fails its integrity
    // check; Canceled when cancel was set during the derivation, which then
    // ends within one slice of rounds; Failed (with *error) when nothing can
    // be unwrapped at all or the cryptography is unavailable. The derived key
    // is wiped before it returns.
    Unlock unlock(const QByteArray &password, QString *error,
                  const std::atomic<bool> *cancel = nullptr);

    // Unwraps a key stored as a 4-byte little-endian protection class
    // followed by the key wrapped with that class's key (ManifestKey, a
    // file's EncryptionKey). False, with *error, when the blob is malformed
    // or the class is not in the bag or not unlocked.
    bool unwrapClassedKey(const QByteArray &blob, QByteArray *key, QString *error) const;

    bool isUnlocked() const { return m_unlocked; }
    quint32 iterations() const { return m_iterations; }
    quint32 firstStepIterations() const { return m_dpIterations; }

    // Makes a bag as a device does when its backup password is set: fresh
    // random keys for classes, each wrapped with the key that password
    // derives with the given rounds. *classKeys receives the unwrapped keys,
    // which the device keeps to encrypt its backups.
    static bool create(const QByteArray &password, quint32 firstStepRounds, quint32 rounds,
                       const QList<quint32> &classes, QByteArray *bag,
                       QMap<quint32, QByteArray> *classKeys, QString *error);

private:
    Q_DISABLE_COPY(BackupKeybag)

    struct ClassKey
    {
        quint32 wrap = 0;
        quint32 keyType = 0;
        QByteArray wrappedKey;
        QByteArray key; // unwrapped, once unlocked
    };

    bool read(const QByteArray &data, QString *error);
    static backupcrypto::Derivation derive(const QByteArray &password, const QByteArray &dpSalt,
                                           quint32 dpRounds, const QByteArray &salt, quint32 rounds,
                                           QByteArray *passcodeKey,
                                           const std::atomic<bool> *cancel);

    QByteArray m_salt;
    quint32 m_iterations = 0;
    QByteArray m_dpSalt;
    quint32 m_dpIterations = 0;
    QMap<quint32, ClassKey> m_classes;
    bool m_unlocked = false;
};

} // namespace userdb

#endif // USERDB_BACKUP_KEYBAG_P_H
