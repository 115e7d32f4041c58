#ifndef USERDB_BACKUP_PASSWORD_P_H
#define USERDB_BACKUP_PASSWORD_P_H

#include "platform/userdb_global.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonValue>
#include <QtCore/QString>

#include <optional>

namespace userdb {

// A simulated device's backup password as it is kept: a random salt and the
// SHA-256 of the salt followed by the UTF-8 password. The password itself is
// never stored. fromPassword() and toJson() are exported for the sample-device
// generator, which lives outside the library.
class BackupPasswordHash
{
public:
    // Hashes password under a fresh salt from the system's secure source.
    USERDB_EXPORT static BackupPasswordHash fromPassword(const QString &password);

    // Reads the "backupPassword" value of device.json: null or absent means
    // no password. False, with *error set, when the value is malformed.
    static bool fromJson(const QJsonValue &value, std::optional<BackupPasswordHash> *hash,
                         QString *error);
    USERDB_EXPORT QJsonValue toJson() const;

    // Compares in constant time, so the answer's timing says nothing about
    // how much of a guess was right.
    bool matches(const QString &password) const;

private:
    BackupPasswordHash(const QByteArray &salt, const QByteArray &sha256);
    static QByteArray digest(const QByteArray &salt, const QString &password);

    QByteArray m_salt;
    QByteArray m_sha256;
};

} // namespace userdb

#endif // USERDB_BACKUP_PASSWORD_P_H
