#include "platform/backup/backup_crypto_p.h"
#include "platform/secret_wipe_p.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace userdb {
namespace backupcrypto {

namespace {

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

unsigned char *bytes(QByteArray *data)
{
    return reinterpret_cast<unsigned char *>(data->data());
}

const EVP_CIPHER *wrapCipher(int kekLength)
{
    switch (kekLength) {
    case 16:
        return EVP_aes_128_wrap();
    case 24:
        return EVP_aes_192_wrap();
    case 32:
        return EVP_aes_256_wrap();
    default:
        return nullptr;
    }
}

struct CipherContextFree
{
    void operator()(EVP_CIPHER_CTX *context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// One RFC 3394 wrap or unwrap: the input is whole, so update and final run
// back to back.
bool keyWrap(bool encrypt, const QByteArray &kek, const QByteArray &in, QByteArray *out)
{
    const EVP_CIPHER *cipher = wrapCipher(kek.size());
    // The wrap works on 64-bit blocks and needs at least two of them.
    if (!cipher || in.size() < 16 || in.size() % 8 != 0)
        return false;
    CipherContextPtr context(EVP_CIPHER_CTX_new());
    if (!context)
        return false;
    EVP_CIPHER_CTX_set_flags(context.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (EVP_CipherInit_ex(context.get(), cipher, nullptr, bytes(kek), nullptr, encrypt ? 1 : 0)
        != 1)
        return false;
    QByteArray result(in.size() + 16, Qt::Uninitialized);
    int length = 0;
    int tail = 0;
    const bool ok =
        EVP_CipherUpdate(context.get(), bytes(&result), &length, bytes(in), in.size()) == 1
        && EVP_CipherFinal_ex(context.get(), bytes(&result) + length, &tail) == 1;
    if (!ok) {
        wipe(&result);
        return false;
    }
    result.resize(length + tail);
    *out = result;
    wipe(&result);
    return true;
}

} // namespace

bool isAvailable()
{
    return true;
}

QString unavailableReason()
{
    return QString();
}

void releaseThreadState()
{
    ERR_clear_error();
    OPENSSL_thread_stop();
}

bool pbkdf2Sha256(const QByteArray &password, const QByteArray &salt, int rounds, int keyLength,
                  QByteArray *key)
{
    if (rounds < 1 || keyLength < 1)
        return false;
    key->resize(keyLength);
    if (PKCS5_PBKDF2_HMAC(password.constData(), password.size(), bytes(salt), salt.size(), rounds,
                          EVP_sha256(), keyLength, bytes(key))
        != 1) {
        wipe(key);
        return false;
    }
    return true;
}

bool pbkdf2Sha1(const QByteArray &password, const QByteArray &salt, int rounds, int keyLength,
                QByteArray *key)
{
    if (rounds < 1 || keyLength < 1)
        return false;
    key->resize(keyLength);
    if (PKCS5_PBKDF2_HMAC(password.constData(), password.size(), bytes(salt), salt.size(), rounds,
                          EVP_sha1(), keyLength, bytes(key))
        != 1) {
        wipe(key);
        return false;
    }
    return true;
}

bool aesUnwrap(const QByteArray &kek, const QByteArray &wrapped, QByteArray *key)
{
    return keyWrap(false, kek, wrapped, key);
}

bool aesWrap(const QByteArray &kek, const QByteArray &key, QByteArray *wrapped)
{
    return keyWrap(true, kek, key, wrapped);
}

bool randomBytes(int count, QByteArray *data)
{
    if (count < 0)
        return false;
    data->resize(count);
    return count == 0 || RAND_bytes(bytes(data), count) == 1;
}

struct CbcStream::Context
{
    CipherContextPtr cipher;
};

CbcStream::CbcStream() = default;

CbcStream::~CbcStream() = default; // EVP_CIPHER_CTX_free() clears the key schedule

bool CbcStream::start(Direction direction, const QByteArray &key)
{
    m_context.reset();
    if (key.size() != 32)
        return false;
    auto context = std::make_unique<Context>();
    context->cipher.reset(EVP_CIPHER_CTX_new());
    static const unsigned char zeroIv[BlockSize] = {};
    if (!context->cipher
        || EVP_CipherInit_ex(context->cipher.get(), EVP_aes_256_cbc(), nullptr, bytes(key), zeroIv,
                             direction == Direction::Encrypt ? 1 : 0)
            != 1
        || EVP_CIPHER_CTX_set_padding(context->cipher.get(), 0) != 1)
        return false;
    m_context = std::move(context);
    return true;
}

bool CbcStream::update(const char *in, int length, char *out)
{
    if (!m_context || length < 0 || length % BlockSize != 0)
        return false;
    if (length == 0)
        return true;
    int written = 0;
    return EVP_CipherUpdate(m_context->cipher.get(), reinterpret_cast<unsigned char *>(out),
                            &written, reinterpret_cast<const unsigned char *>(in), length)
        == 1
        && written == length;
}

} // namespace backupcrypto
} // namespace userdb
