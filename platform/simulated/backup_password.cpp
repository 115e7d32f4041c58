/*
 * Keeps a backup password as a salted SHA-256 digest, with an optional key bag and class keys for
 * encrypted backups. fromPassword() creates all of these from a new password, toJson() and
 * fromJson() carry them to and from a JSON value, and matches() checks a password by hashing it
 * again with the stored salt. Both creation and checking go through digest(), so they agree on how
 * salt and password are combined.
 */
#include "platform/simulated/backup_password_p.h"

#include "platform/backup/backup_keybag_p.h"
#include "platform/log.h"
#include "platform/secret_wipe_p.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonObject>
#include <QtCore/QRandomGenerator>

namespace userdb {

namespace {

// Must stay a multiple of four, because the salt is filled as 32-bit words: 16 bytes are four of
// them.
constexpr int SaltBytes = 16;
constexpr int DigestBytes = 32;

// An empty string passes, so callers check the length themselves. The check is needed because
// QByteArray::fromHex() skips invalid characters instead of failing.
bool isHex(const QString &text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F')))
            return false;
    }
    return true;
}

} // namespace

BackupPasswordHash::BackupPasswordHash(const QByteArray &salt, const QByteArray &sha256)
    : m_salt(salt), m_sha256(sha256)
{ }

// Hashes the salt bytes, then the password in UTF-8. Changing the order or the encoding would stop
// stored digests from matching. Only the UTF-8 copy made here is wiped, not the caller's string.
QByteArray BackupPasswordHash::digest(const QByteArray &salt, const QString &password)
{
    QByteArray utf8 = password.toUtf8();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(salt);
    hash.addData(utf8);
    wipe(&utf8);
    return hash.result();
}

// A failure to create the key bag is only logged: the returned hash can still check passwords.
BackupPasswordHash BackupPasswordHash::fromPassword(const QString &password,
                                                    const BackupKeyRounds &rounds)
{
    QByteArray salt(SaltBytes, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(salt.data()),
                                          SaltBytes / int(sizeof(quint32)));
    BackupPasswordHash hash(salt, digest(salt, password));
    // The classes a device's backup key bag holds; files use 3, Manifest.db 4.
    const QList<quint32> classes {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    QByteArray utf8 = password.toUtf8();
    QString error;
    if (!BackupKeybag::create(utf8, rounds.firstStep, rounds.second, classes, &hash.m_keybag,
                              &hash.m_classKeys, &error))
        Log("SIMDEV", 1, "No key bag for the backup password, so no encrypted backups: %s",
            error.toLocal8Bit().constData());
    wipe(&utf8);
    return hash;
}

// An absent or null value succeeds and leaves hash empty, meaning no password. Bad input fails and
// leaves it empty too, because the result is stored only after every check has passed.
bool BackupPasswordHash::fromJson(const QJsonValue &value, std::optional<BackupPasswordHash> *hash,
                                  QString *error)
{
    hash->reset();
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isObject()) {
        *error = QStringLiteral("\"backupPassword\" must be null or an object");
        return false;
    }
    const QJsonObject object = value.toObject();
    const QJsonValue salt = object.value(QLatin1String("salt"));
    const QJsonValue sha = object.value(QLatin1String("sha256"));
    if (!salt.isString() || !sha.isString()) {
        *error = QStringLiteral("\"backupPassword\" needs the strings \"salt\" and \"sha256\"");
        return false;
    }
    const QString saltHex = salt.toString();
    const QString shaHex = sha.toString();
    // Two digits make a byte, so an odd count is refused; any other length above zero is accepted,
    // not only that of SaltBytes.
    if (saltHex.isEmpty() || saltHex.size() % 2 != 0 || !isHex(saltHex)) {
        *error = QStringLiteral("\"backupPassword\".\"salt\" is not hex bytes");
        return false;
    }
    if (shaHex.size() != DigestBytes * 2 || !isHex(shaHex)) {
        *error = QStringLiteral("\"backupPassword\".\"sha256\" is not 64 hex digits");
        return false;
    }
    BackupPasswordHash result(QByteArray::fromHex(saltHex.toLatin1()),
                              QByteArray::fromHex(shaHex.toLatin1()));
    // The key bag and class keys are optional: an image written by hand, or
    // before the device kept them, simply cannot make encrypted backups.
    const QJsonValue keybag = object.value(QLatin1String("keybag"));
    const QJsonValue classKeys = object.value(QLatin1String("classKeys"));
    // One of the two alone is an error, since the missing one is neither a string nor an object.
    if (!keybag.isUndefined() || !classKeys.isUndefined()) {
        if (!keybag.isString() || !classKeys.isObject()) {
            *error = QStringLiteral("\"backupPassword\" needs \"keybag\" as a string and "
                                    "\"classKeys\" as an object");
            return false;
        }
        result.m_keybag = QByteArray::fromBase64(keybag.toString().toLatin1());
        const QJsonObject keys = classKeys.toObject();
        for (auto it = keys.begin(); it != keys.end(); ++it) {
            bool isNumber = false;
            const uint protectionClass = it.key().toUInt(&isNumber);
            const QString hex = it.value().toString();
            // An entry such as "3" with 64 digits gives class 3 a 32-byte key. A value that is not
            // a string reads as empty and fails the length test.
            if (!isNumber || hex.size() != 64 || !isHex(hex)) {
                *error = QStringLiteral("\"backupPassword\".\"classKeys\" needs class numbers "
                                        "with 64 hex digits each");
                return false;
            }
            result.m_classKeys.insert(protectionClass, QByteArray::fromHex(hex.toLatin1()));
        }
    }
    hash->emplace(result);
    return true;
}

// The class keys are written only along with a key bag, as fromJson() accepts both or neither.
// JSON names are strings, so class 3 becomes "3".
QJsonValue BackupPasswordHash::toJson() const
{
    QJsonObject object;
    object.insert(QLatin1String("salt"), QString::fromLatin1(m_salt.toHex()));
    object.insert(QLatin1String("sha256"), QString::fromLatin1(m_sha256.toHex()));
    if (!m_keybag.isEmpty()) {
        object.insert(QLatin1String("keybag"), QString::fromLatin1(m_keybag.toBase64()));
        QJsonObject keys;
        for (auto it = m_classKeys.begin(); it != m_classKeys.end(); ++it)
            keys.insert(QString::number(it.key()), QString::fromLatin1(it.value().toHex()));
        object.insert(QLatin1String("classKeys"), keys);
    }
    return object;
}

// Differences are gathered over all bytes without an early exit, so the time taken does not show
// how many leading bytes agree. Equal bytes XOR to 0, while 0x5a and 0x5b leave a 1 that later
// bytes cannot clear.
bool BackupPasswordHash::matches(const QString &password) const
{
    const QByteArray candidate = digest(m_salt, password);
    if (candidate.size() != m_sha256.size())
        return false;
    unsigned char difference = 0;
    for (int i = 0; i < candidate.size(); ++i)
        difference |= static_cast<unsigned char>(candidate[i] ^ m_sha256[i]);
    return difference == 0;
}

} // namespace userdb
