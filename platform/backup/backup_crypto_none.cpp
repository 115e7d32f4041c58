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

bool pbkdf2Sha256(const QByteArray &, const QByteArray &, int, int, QByteArray *)
{
    return false;
}

bool pbkdf2Sha1(const QByteArray &, const QByteArray &, int, int, QByteArray *)
{
    return false;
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
