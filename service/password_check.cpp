#include "service/password_check_p.h"

#include "platform/backup/backup_crypto_p.h"
#include "platform/secret_wipe_p.h"

#include <QtCore/QRandomGenerator>

namespace userdb {

namespace {

constexpr int SaltBytes = 16;
constexpr int DigestBytes = 32;
const char Kind[] = "pbkdf2-hmac-sha256";

QByteArray fromHex(const QJsonValue &value, int size)
{
    const QByteArray text = value.toString().toLatin1();
    const QByteArray bytes = QByteArray::fromHex(text);
    // fromHex() skips what is not a hex digit: the round trip must hold.
    return bytes.size() == size && bytes.toHex() == text.toLower() ? bytes : QByteArray();
}

} // namespace

PasswordCheck::PasswordCheck(const QByteArray &salt, quint32 rounds, const QByteArray &digest)
    : m_salt(salt), m_rounds(rounds), m_digest(digest)
{ }

quint32 PasswordCheck::defaultRounds()
{
    bool ok = false;
    const qint64 named = qEnvironmentVariable("USERDB_PASSWORD_CHECK_ROUNDS").toLongLong(&ok);
    return ok && named >= 1 && named <= qint64(MaxRounds) ? quint32(named) : DeviceRounds;
}

QByteArray PasswordCheck::derive(const QString &password, const QByteArray &salt, quint32 rounds)
{
    QByteArray utf8 = password.toUtf8();
    QByteArray digest;
    const bool ok =
        backupcrypto::pbkdf2(backupcrypto::Digest::Sha256, utf8, salt, rounds, DigestBytes, &digest)
        == backupcrypto::Derivation::Ok;
    wipe(&utf8);
    return ok ? digest : QByteArray();
}

std::optional<PasswordCheck> PasswordCheck::make(const QString &password, QString *error,
                                                 quint32 rounds)
{
    QByteArray salt(SaltBytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(salt.data()),
                                          SaltBytes / int(sizeof(quint32)));
    const QByteArray digest = derive(password, salt, rounds);
    if (digest.isEmpty()) {
        *error = QStringLiteral("the password cannot be derived");
        return std::nullopt;
    }
    return PasswordCheck(salt, rounds, digest);
}

std::optional<PasswordCheck> PasswordCheck::fromJson(const QJsonValue &value)
{
    const QJsonObject object = value.toObject();
    if (object.value(QLatin1String("kind")).toString() != QLatin1String(Kind))
        return std::nullopt;
    const double rounds = object.value(QLatin1String("rounds")).toDouble(0);
    const QByteArray salt = fromHex(object.value(QLatin1String("salt")), SaltBytes);
    const QByteArray digest = fromHex(object.value(QLatin1String("digest")), DigestBytes);
    if (!(rounds >= 1 && rounds <= MaxRounds) || rounds != double(quint32(rounds)) || salt.isEmpty()
        || digest.isEmpty())
        return std::nullopt;
    return PasswordCheck(salt, quint32(rounds), digest);
}

QJsonObject PasswordCheck::toJson() const
{
    return QJsonObject {
        {QStringLiteral("kind"), QLatin1String(Kind)},
        {QStringLiteral("rounds"), double(m_rounds)},
        {QStringLiteral("salt"), QString::fromLatin1(m_salt.toHex())},
        {QStringLiteral("digest"), QString::fromLatin1(m_digest.toHex())},
    };
}

PasswordCheck::Verdict PasswordCheck::check(const QString &password) const
{
    const QByteArray candidate = derive(password, m_salt, m_rounds);
    if (candidate.size() != m_digest.size())
        return Verdict::DoesNotMatch;
    unsigned char difference = 0;
    for (int i = 0; i < candidate.size(); ++i)
        difference |= static_cast<unsigned char>(candidate[i] ^ m_digest[i]);
    return difference == 0 ? Verdict::Matches : Verdict::DoesNotMatch;
}

} // namespace userdb
