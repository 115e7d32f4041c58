#include "platform/backup/backup_crypto_p.h"

// The build found no OpenSSL: encrypted backups cannot be opened, and every
// caller learns so from isAvailable() before it asks for anything else. Only
// PBKDF2-HMAC-SHA256 is here, over Qt's SHA-256, so that the check of a
// switched-off backup password is as slow to guess in every build.

#include "platform/secret_wipe_p.h"

#include <QtCore/QCryptographicHash>

namespace userdb {
namespace backupcrypto {

namespace {

constexpr int Sha256Block = 64;
constexpr int Sha256Bytes = 32;

// HMAC-SHA256 (RFC 2104) with the pads already made from the key.
QByteArray hmac(const QByteArray &innerPad, const QByteArray &outerPad, const QByteArray &message)
{
    QCryptographicHash inner(QCryptographicHash::Sha256);
    inner.addData(innerPad);
    inner.addData(message);
    QByteArray innerDigest = inner.result();
    QCryptographicHash outer(QCryptographicHash::Sha256);
    outer.addData(outerPad);
    outer.addData(innerDigest);
    wipe(&innerDigest);
    return outer.result();
}

} // namespace

bool isAvailable()
{
    return false;
}

QString unavailableReason()
{
    return QStringLiteral("built without backup decryption");
}

void releaseThreadState() { }

Derivation pbkdf2(Digest digest, const QByteArray &password, const QByteArray &salt, quint32 rounds,
                  int keyLength, QByteArray *key, const std::atomic<bool> *cancel)
{
    wipe(key);
    // Only the password check's digest: the key bag's SHA-1 step has no use
    // where nothing can be decrypted.
    if (digest != Digest::Sha256 || rounds < 1 || keyLength < 1)
        return Derivation::Failed;
    QByteArray shortKey = password.size() > Sha256Block
        ? QCryptographicHash::hash(password, QCryptographicHash::Sha256)
        : password;
    shortKey.append(QByteArray(Sha256Block - shortKey.size(), '\0'));
    QByteArray innerPad(Sha256Block, Qt::Uninitialized);
    QByteArray outerPad(Sha256Block, Qt::Uninitialized);
    for (int i = 0; i < Sha256Block; ++i) {
        innerPad[i] = char(shortKey[i] ^ 0x36);
        outerPad[i] = char(shortKey[i] ^ 0x5c);
    }
    wipe(&shortKey);
    Derivation outcome = Derivation::Ok;
    QByteArray derived;
    for (quint32 block = 1; derived.size() < keyLength && outcome == Derivation::Ok; ++block) {
        QByteArray counted = salt;
        counted.append(char(block >> 24)).append(char(block >> 16));
        counted.append(char(block >> 8)).append(char(block));
        QByteArray u = hmac(innerPad, outerPad, counted);
        QByteArray t = u;
        for (quint32 round = 1; round < rounds; ++round) {
            if (round % SliceRounds == 0 && cancel && cancel->load()) {
                outcome = Derivation::Canceled;
                break;
            }
            const QByteArray next = hmac(innerPad, outerPad, u);
            wipe(&u);
            u = next;
            for (int i = 0; i < Sha256Bytes; ++i)
                t[i] = char(t[i] ^ u[i]);
        }
        derived.append(t);
        wipe(&u);
        wipe(&t);
    }
    wipe(&innerPad);
    wipe(&outerPad);
    if (outcome == Derivation::Ok)
        *key = derived.left(keyLength);
    wipe(&derived);
    return outcome;
}

bool aesUnwrap(const QByteArray &, const QByteArray &, QByteArray *)
{
    return false;
}

bool aesWrap(const QByteArray &, const QByteArray &, QByteArray *)
{
    return false;
}

bool randomBytes(int, QByteArray *)
{
    return false;
}

struct CbcStream::Context
{
};

CbcStream::CbcStream() = default;

CbcStream::~CbcStream() = default;

bool CbcStream::start(Direction, const QByteArray &)
{
    return false;
}

bool CbcStream::update(const char *, int, char *)
{
    return false;
}

} // namespace backupcrypto
} // namespace userdb
