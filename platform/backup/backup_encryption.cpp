#include "platform/backup/backup_encryption_p.h"
#include "platform/secret_wipe_p.h"

#include <QtCore/QFile>
#include <QtCore/QSaveFile>
#include <QtCore/QtEndian>

namespace userdb {

namespace {

constexpr int Block = backupcrypto::CbcStream::BlockSize;

} // namespace

bool BackupFileEncryptor::start(const QByteArray &key)
{
    m_pending.clear();
    return m_cipher.start(backupcrypto::CbcStream::Direction::Encrypt, key);
}

bool BackupFileEncryptor::update(const char *data, int length, QByteArray *out)
{
    m_pending.append(data, length);
    // With 20 bytes pending, whole is 16 and 4 bytes stay for the next call; with 15 it is 0 and
    // *out is left alone.
    const int whole = m_pending.size() - m_pending.size() % Block;
    if (whole == 0)
        return true;
    const int at = out->size();
    out->resize(at + whole);
    const bool ok = m_cipher.update(m_pending.constData(), whole, out->data() + at);
    m_pending.remove(0, whole);
    return ok;
}

bool BackupFileEncryptor::finish(QByteArray *out)
{
    const int pad = Block - m_pending.size() % Block;
    m_pending.append(QByteArray(pad, char(pad)));
    const int at = out->size();
    out->resize(at + m_pending.size());
    const bool ok = m_cipher.update(m_pending.constData(), m_pending.size(), out->data() + at);
    wipe(&m_pending);
    return ok;
}

bool wrapClassedKey(quint32 protectionClass, const QByteArray &classKey, const QByteArray &key,
                    QByteArray *blob)
{
    QByteArray wrapped;
    if (!backupcrypto::aesWrap(classKey, key, &wrapped))
        return false;
    char head[4];
    qToLittleEndian<quint32>(protectionClass, head);
    *blob = QByteArray(head, 4) + wrapped;
    return true;
}

bool unwrapClassedKey(quint32 protectionClass, const QByteArray &classKey, const QByteArray &blob,
                      QByteArray *key)
{
    if (blob.size() <= 4 || qFromLittleEndian<quint32>(blob.constData()) != protectionClass)
        return false;
    if (backupcrypto::aesUnwrap(classKey, blob.mid(4), key))
        return true;
    wipe(key);
    return false;
}

bool encryptFile(const QString &plainPath, const QString &encryptedPath, const QByteArray &key,
                 QString *error)
{
    QFile in(plainPath);
    // QSaveFile puts the data under encryptedPath only at commit(), so an early return leaves a
    // file already there as it was.
    QSaveFile out(encryptedPath);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot encrypt %1").arg(plainPath);
        return false;
    }
    BackupFileEncryptor encryptor;
    if (!encryptor.start(key)) {
        *error = QStringLiteral("cannot encrypt %1: %2")
                     .arg(plainPath,
                          backupcrypto::isAvailable() ? QStringLiteral("the cipher failed")
                                                      : backupcrypto::unavailableReason());
        return false;
    }
    QByteArray chunk(1024 * 1024, Qt::Uninitialized);
    QByteArray cipher;
    for (;;) {
        const qint64 n = in.read(chunk.data(), chunk.size());
        if (n < 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(plainPath, in.errorString());
            return false;
        }
        cipher.clear();
        const bool ok = n == 0 ? encryptor.finish(&cipher)
                               : encryptor.update(chunk.constData(), int(n), &cipher);
        if (!ok || out.write(cipher) != cipher.size()) {
            *error = QStringLiteral("cannot write %1: %2").arg(encryptedPath, out.errorString());
            return false;
        }
        if (n == 0)
            break;
    }
    if (!out.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(encryptedPath, out.errorString());
        return false;
    }
    return true;
}

bool decryptFile(const QString &encryptedPath, const QString &plainPath, const QByteArray &key,
                 QString *error)
{
    QFile in(encryptedPath);
    QSaveFile out(plainPath);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot decrypt %1").arg(encryptedPath);
        return false;
    }
    const qint64 total = in.size();
    if (total < Block || total % Block != 0) {
        *error = QStringLiteral("%1 is not whole cipher blocks").arg(encryptedPath);
        return false;
    }
    backupcrypto::CbcStream cipher;
    if (!cipher.start(backupcrypto::CbcStream::Direction::Decrypt, key)) {
        *error = QStringLiteral("cannot decrypt %1: %2")
                     .arg(encryptedPath,
                          backupcrypto::isAvailable() ? QStringLiteral("the cipher failed")
                                                      : backupcrypto::unavailableReason());
        return false;
    }
    QByteArray chunk(1024 * 1024, Qt::Uninitialized);
    qint64 done = 0;
    while (done < total) {
        const qint64 n = in.read(chunk.data(), qMin<qint64>(chunk.size(), total - done));
        if (n <= 0 || n % Block != 0) {
            *error = QStringLiteral("cannot read %1: %2").arg(encryptedPath, in.errorString());
            return false;
        }
        if (!cipher.update(chunk.constData(), int(n), chunk.data())) {
            *error = QStringLiteral("cannot decrypt %1").arg(encryptedPath);
            return false;
        }
        done += n;
        qint64 keep = n;
        if (done == total) {
            // The last block ends in its padding: 1 to 16 bytes, each its count.
            const int pad = quint8(chunk.at(int(n) - 1));
            bool padded = pad >= 1 && pad <= Block;
            for (int i = 1; padded && i <= pad; ++i)
                padded = quint8(chunk.at(int(n) - i)) == pad;
            if (!padded) {
                wipe(&chunk);
                *error = QStringLiteral("%1 does not decrypt with this key").arg(encryptedPath);
                return false;
            }
            keep -= pad;
        }
        if (out.write(chunk.constData(), keep) != keep) {
            *error = QStringLiteral("cannot write %1: %2").arg(plainPath, out.errorString());
            return false;
        }
    }
    wipe(&chunk);
    if (!out.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(plainPath, out.errorString());
        return false;
    }
    return true;
}

} // namespace userdb
