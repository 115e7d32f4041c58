#include "platform/backup/backup_crypto_p.h"
#include "platform/backup/backup_keybag_p.h"
#include "platform/secret_wipe_p.h"

#include <QtCore/QtEndian>

namespace userdb {

namespace {

constexpr int KeyBytes = 32;
// AES key wrap adds 8 bytes for its integrity check, so a 32-byte key is stored as 40.
constexpr int WrappedKeyBytes = KeyBytes + 8;
constexpr int UuidBytes = 16;
constexpr int MaxSaltBytes = 64;
// WRAP bits: 1 the device's own key, 2 the passcode key. Only the second
// can be undone away from the device.
constexpr quint32 WrappedWithPasscode = 2;
constexpr quint32 WrappedWithDevice = 1;
constexpr quint32 SymmetricKeyType = 0;

// Serves the error messages: bytes outside printable ASCII become a question mark, so a damaged
// tag cannot put control characters into the text.
QString tagName(const char *tag)
{
    QString name;
    for (int i = 0; i < 4; ++i) {
        const uchar c = uchar(tag[i]);
        name += (c >= 0x20 && c < 0x7f) ? QChar(c) : QLatin1Char('?');
    }
    return name;
}

bool readNumber(const QByteArray &value, const QString &tag, quint32 *number, QString *error)
{
    if (value.size() != 4) {
        *error = QStringLiteral("key bag record %1 has %2 bytes instead of 4")
                     .arg(tag)
                     .arg(value.size());
        return false;
    }
    *number = qFromBigEndian<quint32>(value.constData());
    return true;
}

bool checkRounds(quint32 rounds, quint32 most, const QString &tag, QString *error)
{
    if (rounds < 1 || rounds > most) {
        *error =
            QStringLiteral("key bag record %1 asks for %2 derivation rounds").arg(tag).arg(rounds);
        return false;
    }
    return true;
}

bool checkSalt(const QByteArray &salt, const QString &tag, QString *error)
{
    if (salt.isEmpty() || salt.size() > MaxSaltBytes) {
        *error =
            QStringLiteral("key bag record %1 has a salt of %2 bytes").arg(tag).arg(salt.size());
        return false;
    }
    return true;
}

// A record is a 4-byte tag, a 4-byte big-endian length and the value, so ITER with its number
// takes 12 bytes. tag must point to at least 4 characters.
void appendRecord(QByteArray *bag, const char *tag, const QByteArray &value)
{
    bag->append(tag, 4);
    char length[4];
    qToBigEndian<quint32>(quint32(value.size()), length);
    bag->append(length, 4);
    bag->append(value);
}

QByteArray number(quint32 value)
{
    char bytes[4];
    qToBigEndian<quint32>(value, bytes);
    return QByteArray(bytes, 4);
}

} // namespace

BackupKeybag::~BackupKeybag()
{
    for (ClassKey &entry : m_classes)
        wipe(&entry.key);
}

// After a failure m_classes is empty, which makes unlock() refuse the bag as not read.
bool BackupKeybag::parse(const QByteArray &data, QString *error)
{
    if (read(data, error))
        return true;
    // A bag read in part must not be half usable.
    m_classes.clear();
    m_salt.clear();
    m_dpSalt.clear();
    return false;
}

bool BackupKeybag::read(const QByteArray &data, QString *error)
{
    m_salt.clear();
    m_iterations = 0;
    m_dpSalt.clear();
    m_dpIterations = 0;
    m_classes.clear();
    m_unlocked = false;

    bool sawBagUuid = false;
    bool inClass = false;
    bool haveIterations = false;
    bool haveDpIterations = false;
    quint32 classId = 0;
    bool haveClassId = false;
    ClassKey current;

    const auto finishClass = [&]() -> bool {
        if (!inClass)
            return true;
        if (!haveClassId || current.wrappedKey.isEmpty()) {
            *error = QStringLiteral("a class entry of the key bag has no %1")
                         .arg(haveClassId ? QStringLiteral("WPKY") : QStringLiteral("CLAS"));
            return false;
        }
        if (m_classes.contains(classId)) {
            *error = QStringLiteral("the key bag lists protection class %1 twice").arg(classId);
            return false;
        }
        if ((current.wrap & WrappedWithPasscode) && current.wrappedKey.size() != WrappedKeyBytes) {
            *error =
                QStringLiteral("the wrapped key of protection class %1 has %2 bytes instead of %3")
                    .arg(classId)
                    .arg(current.wrappedKey.size())
                    .arg(WrappedKeyBytes);
            return false;
        }
        m_classes.insert(classId, current);
        current = ClassKey();
        haveClassId = false;
        return true;
    };

    int at = 0;
    while (at < data.size()) {
        if (data.size() - at < 8) {
            *error = QStringLiteral("the key bag ends inside a record header at byte %1").arg(at);
            return false;
        }
        const char *tagBytes = data.constData() + at;
        const QString tag = tagName(tagBytes);
        const quint32 length = qFromBigEndian<quint32>(data.constData() + at + 4);
        at += 8;
        if (length > quint32(data.size() - at)) {
            *error = QStringLiteral("key bag record %1 claims %2 bytes, %3 are left")
                         .arg(tag)
                         .arg(length)
                         .arg(data.size() - at);
            return false;
        }
        const QByteArray value = data.mid(at, int(length));
        at += int(length);

        const QByteArray key(tagBytes, 4);
        if (key == "UUID") {
            if (value.size() != UuidBytes) {
                *error = QStringLiteral("key bag record UUID has %1 bytes instead of 16")
                             .arg(value.size());
                return false;
            }
            // The first UUID names the bag, each later one opens a class.
            if (sawBagUuid) {
                if (!finishClass())
                    return false;
                inClass = true;
            }
            sawBagUuid = true;
        } else if (inClass) {
            if (key == "CLAS") {
                if (!readNumber(value, tag, &classId, error))
                    return false;
                haveClassId = true;
            } else if (key == "WRAP") {
                if (!readNumber(value, tag, &current.wrap, error))
                    return false;
            } else if (key == "KTYP") {
                if (!readNumber(value, tag, &current.keyType, error))
                    return false;
            } else if (key == "WPKY") {
                current.wrappedKey = value;
            }
        } else if (key == "SALT") {
            if (!checkSalt(value, tag, error))
                return false;
            m_salt = value;
        } else if (key == "ITER") {
            if (!readNumber(value, tag, &m_iterations, error)
                || !checkRounds(m_iterations, BackupKeybag::MaxRounds, tag, error))
                return false;
            haveIterations = true;
        } else if (key == "DPSL") {
            if (!checkSalt(value, tag, error))
                return false;
            m_dpSalt = value;
        } else if (key == "DPIC") {
            if (!readNumber(value, tag, &m_dpIterations, error)
                || !checkRounds(m_dpIterations, BackupKeybag::MaxFirstStepRounds, tag, error))
                return false;
            haveDpIterations = true;
        }
        // Other records (VERS, TYPE, HMCK, DPWT, PBKY, ...) do not matter
        // for opening the bag with a password.
    }
    if (!finishClass())
        return false;
    if (m_salt.isEmpty() || !haveIterations) {
        *error = QStringLiteral("the key bag has no SALT or ITER");
        return false;
    }
    if (m_dpSalt.isEmpty() != !haveDpIterations) {
        *error = QStringLiteral("the key bag has only one of DPSL and DPIC");
        return false;
    }
    if (m_classes.isEmpty()) {
        *error = QStringLiteral("the key bag holds no class keys");
        return false;
    }
    return true;
}

backupcrypto::Derivation BackupKeybag::derive(const QByteArray &password, const QByteArray &dpSalt,
                                              quint32 dpRounds, const QByteArray &salt,
                                              quint32 rounds, QByteArray *passcodeKey,
                                              const std::atomic<bool> *cancel)
{
    using backupcrypto::Derivation;
    using backupcrypto::Digest;
    // Since iOS 10.2 the password first goes through PBKDF2-SHA256 with the
    // DPSL salt; older bags have only the SHA-1 step.
    if (dpSalt.isEmpty())
        return backupcrypto::pbkdf2(Digest::Sha1, password, salt, rounds, KeyBytes, passcodeKey,
                                    cancel);
    QByteArray first;
    Derivation outcome =
        backupcrypto::pbkdf2(Digest::Sha256, password, dpSalt, dpRounds, KeyBytes, &first, cancel);
    if (outcome == Derivation::Ok)
        outcome =
            backupcrypto::pbkdf2(Digest::Sha1, first, salt, rounds, KeyBytes, passcodeKey, cancel);
    wipe(&first);
    return outcome;
}

BackupKeybag::Unlock BackupKeybag::unlock(const QByteArray &password, QString *error,
                                          const std::atomic<bool> *cancel)
{
    if (!backupcrypto::isAvailable()) {
        *error = backupcrypto::unavailableReason();
        return Unlock::Failed;
    }
    if (m_classes.isEmpty()) {
        *error = QStringLiteral("no key bag has been read");
        return Unlock::Failed;
    }
    QByteArray passcodeKey;
    switch (
        derive(password, m_dpSalt, m_dpIterations, m_salt, m_iterations, &passcodeKey, cancel)) {
    case backupcrypto::Derivation::Ok:
        break;
    case backupcrypto::Derivation::Canceled:
        *error = QStringLiteral("the password key's derivation was canceled");
        return Unlock::Canceled;
    case backupcrypto::Derivation::Failed:
        *error = QStringLiteral("the password key cannot be derived");
        return Unlock::Failed;
    }
    int unwrapped = 0;
    Unlock result = Unlock::Ok;
    for (ClassKey &entry : m_classes) {
        if (!(entry.wrap & WrappedWithPasscode) || (entry.wrap & WrappedWithDevice)
            || entry.keyType != SymmetricKeyType)
            continue;
        QByteArray key;
        if (!backupcrypto::aesUnwrap(passcodeKey, entry.wrappedKey, &key)
            || key.size() != KeyBytes) {
            wipe(&key);
            result = Unlock::WrongPassword;
            break;
        }
        entry.key = key;
        wipe(&key);
        ++unwrapped;
    }
    wipe(&passcodeKey);
    if (result == Unlock::Ok && unwrapped == 0) {
        *error = QStringLiteral("no class key of the key bag is wrapped with the password");
        result = Unlock::Failed;
    }
    if (result != Unlock::Ok) {
        for (ClassKey &entry : m_classes)
            wipe(&entry.key);
        if (result == Unlock::WrongPassword)
            *error = QStringLiteral("the backup password is wrong");
        return result;
    }
    m_unlocked = true;
    return Unlock::Ok;
}

bool BackupKeybag::unwrapClassedKey(const QByteArray &blob, QByteArray *key, QString *error) const
{
    if (blob.size() != 4 + WrappedKeyBytes) {
        *error = QStringLiteral("a wrapped key has %1 bytes instead of %2")
                     .arg(blob.size())
                     .arg(4 + WrappedKeyBytes);
        return false;
    }
    const quint32 protectionClass = qFromLittleEndian<quint32>(blob.constData());
    const auto entry = m_classes.constFind(protectionClass);
    if (entry == m_classes.constEnd()) {
        *error = QStringLiteral("protection class %1 is not in the backup's key bag")
                     .arg(protectionClass);
        return false;
    }
    if (entry->key.isEmpty()) {
        *error = QStringLiteral("the key of protection class %1 is not open").arg(protectionClass);
        return false;
    }
    if (!backupcrypto::aesUnwrap(entry->key, blob.mid(4), key) || key->size() != KeyBytes) {
        wipe(key);
        *error =
            QStringLiteral("a key of protection class %1 does not unwrap").arg(protectionClass);
        return false;
    }
    return true;
}

bool BackupKeybag::create(const QByteArray &password, quint32 firstStepRounds, quint32 rounds,
                          const QList<quint32> &classes, QByteArray *bag,
                          QMap<quint32, QByteArray> *classKeys, QString *error)
{
    if (!backupcrypto::isAvailable()) {
        *error = backupcrypto::unavailableReason();
        return false;
    }
    QByteArray bagUuid, salt, dpSalt, hmck;
    if (!backupcrypto::randomBytes(UuidBytes, &bagUuid) || !backupcrypto::randomBytes(20, &salt)
        || !backupcrypto::randomBytes(20, &dpSalt) || !backupcrypto::randomBytes(40, &hmck)) {
        *error = QStringLiteral("no random bytes for a key bag");
        return false;
    }
    QByteArray passcodeKey;
    if (derive(password, dpSalt, firstStepRounds, salt, rounds, &passcodeKey, nullptr)
        != backupcrypto::Derivation::Ok) {
        *error = QStringLiteral("the password key cannot be derived");
        return false;
    }
    QByteArray out;
    appendRecord(&out, "VERS", number(4));
    appendRecord(&out, "TYPE", number(1)); // a backup bag
    appendRecord(&out, "UUID", bagUuid);
    appendRecord(&out, "HMCK", hmck);
    appendRecord(&out, "WRAP", number(0));
    appendRecord(&out, "SALT", salt);
    appendRecord(&out, "ITER", number(rounds));
    appendRecord(&out, "DPWT", number(1));
    appendRecord(&out, "DPIC", number(firstStepRounds));
    appendRecord(&out, "DPSL", dpSalt);
    QMap<quint32, QByteArray> keys;
    bool ok = true;
    for (const quint32 protectionClass : classes) {
        QByteArray uuid, key, wrapped;
        ok = backupcrypto::randomBytes(UuidBytes, &uuid)
            && backupcrypto::randomBytes(KeyBytes, &key)
            && backupcrypto::aesWrap(passcodeKey, key, &wrapped);
        if (!ok) {
            wipe(&key);
            break;
        }
        appendRecord(&out, "UUID", uuid);
        appendRecord(&out, "CLAS", number(protectionClass));
        appendRecord(&out, "WRAP", number(WrappedWithPasscode));
        appendRecord(&out, "KTYP", number(SymmetricKeyType));
        appendRecord(&out, "WPKY", wrapped);
        keys.insert(protectionClass, key);
        wipe(&key);
    }
    wipe(&passcodeKey);
    if (!ok) {
        for (QByteArray &key : keys)
            wipe(&key);
        *error = QStringLiteral("cannot make the class keys of a key bag");
        return false;
    }
    *bag = out;
    *classKeys = keys;
    return true;
}

} // namespace userdb
