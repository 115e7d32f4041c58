#ifndef USERDB_BACKUP_CRYPTO_P_H
#define USERDB_BACKUP_CRYPTO_P_H

#include "platform/userdb_global.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <atomic>
#include <memory>

namespace userdb {
namespace backupcrypto {

// The few primitives that encrypted device backups need, behind one small
// interface: the build picks an implementation over OpenSSL when it finds
// it, and otherwise one whose every call fails (isAvailable() false), so a
// build without OpenSSL still links and says why it cannot decrypt. The one
// exception is pbkdf2() over SHA-256, which every build has (without OpenSSL
// over Qt's SHA-256): the check of a switched-off password needs it.

USERDB_AUTOTEST_EXPORT bool isAvailable();
// The message a caller shows when isAvailable() is false.
USERDB_AUTOTEST_EXPORT QString unavailableReason();

// Frees what the cryptography keeps for the calling thread (OpenSSL's error
// queue among it), which would otherwise live until the thread ends: a
// host's thread can live long, and one that has just ended can still be
// freeing it when the process exits.
USERDB_AUTOTEST_EXPORT void releaseThreadState();

// Calls releaseThreadState() when the scope of a decrypting operation ends.
struct ThreadStateRelease
{
    ThreadStateRelease() = default;
    ~ThreadStateRelease() { releaseThreadState(); }
    Q_DISABLE_COPY(ThreadStateRelease)
};

enum class Digest { Sha1, Sha256 };
enum class Derivation { Ok, Canceled, Failed };

// The rounds of PBKDF2 between two looks at the cancel flag: a few tenths of
// a second at most on a slow machine.
constexpr quint32 SliceRounds = 100000;

// PBKDF2 (RFC 8018) with HMAC over digest. Runs in slices of SliceRounds
// rounds and reads cancel, when given, before each: a set flag ends it as
// Canceled however many rounds are left. Failed when rounds or keyLength is
// below 1 or the cryptography is unavailable. *key holds keyLength bytes on
// Ok and is wiped otherwise.
USERDB_AUTOTEST_EXPORT Derivation pbkdf2(Digest digest, const QByteArray &password,
                                         const QByteArray &salt, quint32 rounds, int keyLength,
                                         QByteArray *key,
                                         const std::atomic<bool> *cancel = nullptr);

// AES key wrap (RFC 3394, default initial value) with a 128-, 192- or
// 256-bit key-encryption key. unwrap() fails when the integrity check does
// not hold, which is how a wrong key shows.
USERDB_AUTOTEST_EXPORT bool aesUnwrap(const QByteArray &kek, const QByteArray &wrapped,
                                      QByteArray *key);
USERDB_AUTOTEST_EXPORT bool aesWrap(const QByteArray &kek, const QByteArray &key,
                                    QByteArray *wrapped);

// Cryptographically strong random bytes.
USERDB_AUTOTEST_EXPORT bool randomBytes(int count, QByteArray *bytes);

// AES-256-CBC with a zero initial value and no padding handling, fed in
// chunks whose lengths are multiples of 16 bytes: the caller strips or adds
// the padding, so memory stays flat however long the stream.
class USERDB_AUTOTEST_EXPORT CbcStream
{
public:
    enum class Direction { Encrypt, Decrypt };

    CbcStream();
    ~CbcStream(); // wipes the key schedule

    // False when key is not 32 bytes or the cipher is unavailable.
    bool start(Direction direction, const QByteArray &key);
    // Transforms length bytes (a multiple of 16) from in to out; in and out
    // may be the same buffer. False on a length that is not a whole number
    // of blocks or before start().
    bool update(const char *in, int length, char *out);

    static constexpr int BlockSize = 16;

private:
    Q_DISABLE_COPY(CbcStream)
    struct Context;
    std::unique_ptr<Context> m_context;
};

} // namespace backupcrypto
} // namespace userdb

#endif // USERDB_BACKUP_CRYPTO_P_H
