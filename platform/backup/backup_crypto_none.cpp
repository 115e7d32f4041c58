#include "platform/backup/backup_crypto_p.h"

// The build found no OpenSSL: encrypted backups cannot be opened, and every
// caller learns so from isAvailable() before it asks for anything else.

namespace userdb {
namespace backupcrypto {

bool isAvailable()
{
    return false;
}

QString unavailableReason()
{
    return QStringLiteral("built without backup decryption");
}

void releaseThreadState() { }

Derivation pbkdf2(Digest, const QByteArray &, const QByteArray &, quint32, int, QByteArray *key,
                  const std::atomic<bool> *)
{
    wipe(key);
    return Derivation::Failed;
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
