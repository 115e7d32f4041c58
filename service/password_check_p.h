#ifndef USERDB_PASSWORD_CHECK_P_H
#define USERDB_PASSWORD_CHECK_P_H

// Not part of the public API: what a record keeps to tell the right backup
// password from a wrong one without keeping the password.

#include "platform/userdb_global.h"

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <optional>

namespace userdb {

// PBKDF2-HMAC-SHA256 of a password under a random salt (backupcrypto's
// derivation, present in every build). The rounds are those of the first
// step of a device's key bag since iOS 10.2, so a guess costs no less here
// than against the key bag of an encrypted backup on the same disk.
class USERDB_AUTOTEST_EXPORT PasswordCheck
{
public:
    static constexpr quint32 DeviceRounds = 10000000;
    // DeviceRounds, unless USERDB_PASSWORD_CHECK_ROUNDS names others (1 to
    // MaxRounds): test suites make many records and want them quick.
    static quint32 defaultRounds();
    // A check read back asking for more is refused rather than run for hours.
    static constexpr quint32 MaxRounds = 100000000;

    enum class Verdict { Matches, DoesNotMatch };

    // Derives password under a fresh salt from the system's secure source.
    // Fails, with *error, only when the derivation does.
    static std::optional<PasswordCheck> make(const QString &password, QString *error,
                                             quint32 rounds = defaultRounds());
    // The check that toJson() wrote; nothing when the value is absent or
    // malformed (a record of an earlier version holds none).
    static std::optional<PasswordCheck> fromJson(const QJsonValue &value);
    QJsonObject toJson() const;

    // Compares in constant time.
    Verdict check(const QString &password) const;

private:
    PasswordCheck(const QByteArray &salt, quint32 rounds, const QByteArray &digest);
    static QByteArray derive(const QString &password, const QByteArray &salt, quint32 rounds);

    QByteArray m_salt;
    quint32 m_rounds;
    QByteArray m_digest;
};

} // namespace userdb

#endif // USERDB_PASSWORD_CHECK_P_H
