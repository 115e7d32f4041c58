#include "platform/backup/backup_crypto_p.h"
#include "platform/secret_wipe_p.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QtCore/QtEndian>

#include <cstring>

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
    // Without this flag EVP_CipherInit_ex() refuses a wrap cipher, so it has to be set first.
    EVP_CIPHER_CTX_set_flags(context.get(), EVP_CIPHER_CTX_FLAG_WRAP_ALLOW);
    if (EVP_CipherInit_ex(context.get(), cipher, nullptr, bytes(kek), nullptr, encrypt ? 1 : 0)
        != 1)
        return false;
    // Room for both directions: wrapping adds 8 bytes and unwrapping removes 8, so a 32-byte key
    // becomes 40 bytes and comes back as 32. The resize() below cuts the array to what was
    // written.
    QByteArray result(in.size() + 16, Qt::Uninitialized);
    int length = 0;
    int tail = 0;
    // Unwrapping fails here when the check value inside the data does not match, which is how a
    // wrong kek shows; out is then left as it was.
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

struct DigestContextFree
{
    void operator()(EVP_MD_CTX *context) const { EVP_MD_CTX_free(context); }
};
using DigestContextPtr = std::unique_ptr<EVP_MD_CTX, DigestContextFree>;

// HMAC (RFC 2104) with the keyed inner and outer states computed once and
// copied for each message: a derivation's millions of rounds then cost two
// digest blocks each, as OpenSSL's own PBKDF2 does. Written over the digest
// interface because the HMAC context is deprecated in OpenSSL 3 and the MAC
// interface that replaces it does not exist in 1.1.
class Hmac
{
public:
    bool start(const EVP_MD *md, const QByteArray &key)
    {
        m_inner.reset(EVP_MD_CTX_new());
        m_outer.reset(EVP_MD_CTX_new());
        m_work.reset(EVP_MD_CTX_new());
        const int blockSize = EVP_MD_block_size(md);
        m_length = EVP_MD_size(md);
        if (!m_inner || !m_outer || !m_work || blockSize <= 0 || blockSize > MaxBlock
            || m_length <= 0 || m_length > EVP_MAX_MD_SIZE)
            return false;
        unsigned char pad[MaxBlock] = {};
        bool ok = true;
        if (key.size() > blockSize) {
            unsigned int length = 0;
            ok = EVP_Digest(key.constData(), size_t(key.size()), pad, &length, md, nullptr) == 1;
        } else if (!key.isEmpty()) {
            std::memcpy(pad, key.constData(), size_t(key.size()));
        }
        for (int i = 0; i < blockSize; ++i)
            pad[i] ^= 0x36;
        ok = ok && EVP_DigestInit_ex(m_inner.get(), md, nullptr) == 1
            && EVP_DigestUpdate(m_inner.get(), pad, size_t(blockSize)) == 1;
        for (int i = 0; i < blockSize; ++i)
            pad[i] ^= 0x36 ^ 0x5c;
        ok = ok && EVP_DigestInit_ex(m_outer.get(), md, nullptr) == 1
            && EVP_DigestUpdate(m_outer.get(), pad, size_t(blockSize)) == 1;
        OPENSSL_cleanse(pad, sizeof pad);
        return ok;
    }

    int length() const { return m_length; }

    // Writes length() bytes to out, which may be data itself.
    bool mac(const unsigned char *data, int size, unsigned char *out)
    {
        unsigned char inner[EVP_MAX_MD_SIZE];
        const bool ok = EVP_MD_CTX_copy_ex(m_work.get(), m_inner.get()) == 1
            && EVP_DigestUpdate(m_work.get(), data, size_t(size)) == 1
            && EVP_DigestFinal_ex(m_work.get(), inner, nullptr) == 1
            && EVP_MD_CTX_copy_ex(m_work.get(), m_outer.get()) == 1
            && EVP_DigestUpdate(m_work.get(), inner, size_t(m_length)) == 1
            && EVP_DigestFinal_ex(m_work.get(), out, nullptr) == 1;
        OPENSSL_cleanse(inner, sizeof inner);
        return ok;
    }

private:
    static constexpr int MaxBlock = 128;
    DigestContextPtr m_inner;
    DigestContextPtr m_outer;
    DigestContextPtr m_work;
    int m_length = 0;
};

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

Derivation pbkdf2(Digest digest, const QByteArray &password, const QByteArray &salt, quint32 rounds,
                  int keyLength, QByteArray *key, const std::atomic<bool> *cancel)
{
    wipe(key);
    if (rounds < 1 || keyLength < 1)
        return Derivation::Failed;
    Hmac hmac;
    if (!hmac.start(digest == Digest::Sha256 ? EVP_sha256() : EVP_sha1(), password))
        return Derivation::Failed;
    const int hashLength = hmac.length();
    QByteArray result(keyLength, Qt::Uninitialized);
    QByteArray block = salt + QByteArray(4, Qt::Uninitialized);
    unsigned char u[EVP_MAX_MD_SIZE];
    unsigned char t[EVP_MAX_MD_SIZE];
    Derivation outcome = Derivation::Ok;
    for (int done = 0, index = 1; outcome == Derivation::Ok && done < keyLength; ++index) {
        qToBigEndian<quint32>(quint32(index), block.data() + salt.size());
        if (!hmac.mac(bytes(block), block.size(), u)) {
            outcome = Derivation::Failed;
            break;
        }
        std::memcpy(t, u, size_t(hashLength));
        for (quint32 round = 1; round < rounds; ++round) {
            if (round % SliceRounds == 0 && cancel && cancel->load()) {
                outcome = Derivation::Canceled;
                break;
            }
            if (!hmac.mac(u, hashLength, u)) {
                outcome = Derivation::Failed;
                break;
            }
            for (int i = 0; i < hashLength; ++i)
                t[i] ^= u[i];
        }
        const int take = qMin(hashLength, keyLength - done);
        std::memcpy(result.data() + done, t, size_t(take));
        done += take;
    }
    OPENSSL_cleanse(u, sizeof u);
    OPENSSL_cleanse(t, sizeof t);
    if (outcome == Derivation::Ok && cancel && cancel->load())
        outcome = Derivation::Canceled;
    if (outcome == Derivation::Ok)
        *key = result;
    wipe(&result);
    return outcome;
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
    // Dropped first, so that after a failed start() update() returns false instead of going on
    // with the old key.
    m_context.reset();
    // EVP_CipherInit_ex() is given no key length and would read 32 bytes whatever the array holds.
    if (key.size() != 32)
        return false;
    auto context = std::make_unique<Context>();
    context->cipher.reset(EVP_CIPHER_CTX_new());
    static const unsigned char zeroIv[BlockSize] = {};
    // With padding off, the output is as long as the input and no block is held back, so the
    // stream needs no final call.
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
    // Only whole blocks are taken: with AES's 16-byte blocks, 4096 bytes pass and 4100 are
    // refused, as 4 would be left over.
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
