#ifndef USERDB_BACKUP_PASSWORD_P_H
#define USERDB_BACKUP_PASSWORD_P_H

#include "platform/userdb_global.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonValue>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <optional>

namespace userdb {

// The key-derivation rounds of the key bag a device makes when its backup
// password is set: a first PBKDF2-SHA256 step, then PBKDF2-SHA1. The
// defaults are a real device's; tests set small ones to stay fast.
struct BackupKeyRounds
{
    quint32 firstStep = 10000000;
    quint32 second = 10000;
};

// A simulated device's backup password as it is kept: a random salt and the
// SHA-256 of the salt followed by the UTF-8 password. The password itself is
// never stored. Beside it the device keeps what a real one keeps to encrypt
// its backups: the key bag (class keys wrapped with the password's key) and
// the class keys themselves, as its secure storage would. fromPassword() and
// toJson() are exported for the sample-device generator, which lives outside
// the library.
class BackupPasswordHash
{
public:
    // Hashes password under a fresh salt from the system's secure source and
    // makes a key bag for it with rounds. Without cryptography in the build
    // there is no key bag: such a device cannot make encrypted backups.
    USERDB_EXPORT static BackupPasswordHash fromPassword(const QString &password,
                                                         const BackupKeyRounds &rounds = {});

    // Reads the "backupPassword" value of device.json: null or absent means
    // no password. False, with *error set, when the value is malformed.
    static bool fromJson(const QJsonValue &value, std::optional<BackupPasswordHash> *hash,
                         QString *error);
    USERDB_EXPORT QJsonValue toJson() const;

    // Compares in constant time, so the answer's timing says nothing about
    // how much of a guess was right.
    bool matches(const QString &password) const;

    // The key bag of the device's encrypted backups; empty when it has none.
    QByteArray keybag() const { return m_keybag; }
    // The key of protection class protectionClass; empty when unknown.
    QByteArray classKey(quint32 protectionClass) const
    {
        return m_classKeys.value(protectionClass);
    }

private:
    BackupPasswordHash(const QByteArray &salt, const QByteArray &sha256);
    static QByteArray digest(const QByteArray &salt, const QString &password);

    QByteArray m_salt;
    QByteArray m_sha256;
    QByteArray m_keybag;
    QMap<quint32, QByteArray> m_classKeys;
};

} // namespace userdb

#endif // USERDB_BACKUP_PASSWORD_P_H
