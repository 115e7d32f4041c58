#include "platform/backup/backup_crypto_p.h"

#include <QtTest/QtTest>

#include <thread>

#include <openssl/evp.h>

using userdb::backupcrypto::Derivation;
using userdb::backupcrypto::Digest;
using userdb::backupcrypto::SliceRounds;

Q_DECLARE_METATYPE(Digest)

namespace {

// What OpenSSL's own PBKDF2 answers, the reference the sliced derivation
// must equal.
QByteArray reference(Digest digest, const QByteArray &password, const QByteArray &salt,
                     quint32 rounds, int keyLength)
{
    QByteArray key(keyLength, '\0');
    if (PKCS5_PBKDF2_HMAC(password.constData(), password.size(),
                          reinterpret_cast<const unsigned char *>(salt.constData()), salt.size(),
                          int(rounds), digest == Digest::Sha256 ? EVP_sha256() : EVP_sha1(),
                          keyLength, reinterpret_cast<unsigned char *>(key.data()))
        != 1)
        qFatal("OpenSSL's PBKDF2 failed");
    return key;
}

} // namespace

// The derivation the key bag uses, computed in slices so that a cancel is
// seen between them, against OpenSSL's PBKDF2 and the published vectors.
class tst_BackupPbkdf2 : public QObject
{
    Q_OBJECT

private slots:
    void equalsOpenSsl_data();
    void equalsOpenSsl();
    void publishedVectors();
    void refusesWhatIsNoDerivation_data();
    void refusesWhatIsNoDerivation();
    void cancelEndsItAtOnce();
};

void tst_BackupPbkdf2::equalsOpenSsl_data()
{
    QTest::addColumn<Digest>("digest");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<quint32>("rounds");
    QTest::addColumn<int>("keyLength");

    const QByteArray salt20(20, '\x9c');
    const QByteArray salt32 =
        QByteArray::fromHex("0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0");
    // Longer than a digest block (64 bytes): HMAC hashes it first.
    const QByteArray longPassword(100, 'p');
    QTest::newRow("SHA-256, one round") << Digest::Sha256 << QByteArray("pw") << salt32 << 1u << 32;
    QTest::newRow("SHA-1, one round") << Digest::Sha1 << QByteArray("pw") << salt20 << 1u << 32;
    QTest::newRow("SHA-1, a device's second step, two blocks")
        << Digest::Sha1 << QByteArray(32, '\x42') << salt20 << 10000u << 32;
    QTest::newRow("SHA-256, a slice less one")
        << Digest::Sha256 << QByteArray("pw") << salt20 << (SliceRounds - 1) << 32;
    QTest::newRow("SHA-256, one slice")
        << Digest::Sha256 << QByteArray("pw") << salt20 << SliceRounds << 32;
    QTest::newRow("SHA-256, a slice and one")
        << Digest::Sha256 << QByteArray("pw") << salt20 << (SliceRounds + 1) << 32;
    QTest::newRow("SHA-1, two slices and a half")
        << Digest::Sha1 << QByteArray("G0lemine-M5!") << salt32 << (SliceRounds * 5 / 2) << 32;
    QTest::newRow("SHA-256, password longer than a block")
        << Digest::Sha256 << longPassword << salt20 << 3u << 32;
    QTest::newRow("SHA-1, password of exactly a block")
        << Digest::Sha1 << QByteArray(64, 'b') << salt20 << 3u << 20;
    QTest::newRow("SHA-256, empty password")
        << Digest::Sha256 << QByteArray() << salt20 << 5u << 32;
    QTest::newRow("SHA-256, empty salt")
        << Digest::Sha256 << QByteArray("pw") << QByteArray() << 5u << 32;
    QTest::newRow("SHA-256, key of three blocks and a part")
        << Digest::Sha256 << QByteArray("pw") << QByteArray(64, 's') << 7u << 100;
    QTest::newRow("SHA-1, key shorter than a block")
        << Digest::Sha1 << QByteArray("pw") << salt20 << 7u << 5;
    QTest::newRow("password with a zero byte")
        << Digest::Sha256 << QByteArray("a\0b", 3) << salt20 << 9u << 32;
}

void tst_BackupPbkdf2::equalsOpenSsl()
{
    QFETCH(Digest, digest);
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, salt);
    QFETCH(quint32, rounds);
    QFETCH(int, keyLength);
    QByteArray key;
    const std::atomic<bool> cancel {false};
    QCOMPARE(userdb::backupcrypto::pbkdf2(digest, password, salt, rounds, keyLength, &key, &cancel),
             Derivation::Ok);
    QCOMPARE(key.toHex(), reference(digest, password, salt, rounds, keyLength).toHex());
}

void tst_BackupPbkdf2::publishedVectors()
{
    // RFC 6070 (PBKDF2-HMAC-SHA1) and RFC 7914 section 11 (PBKDF2-HMAC-SHA256).
    QByteArray key;
    QCOMPARE(userdb::backupcrypto::pbkdf2(Digest::Sha1, "password", "salt", 2, 20, &key),
             Derivation::Ok);
    QCOMPARE(key.toHex(), QByteArray("ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"));
    QCOMPARE(userdb::backupcrypto::pbkdf2(Digest::Sha1, "passwordPASSWORDpassword",
                                          "saltSALTsaltSALTsaltSALTsaltSALTsalt", 4096, 25, &key),
             Derivation::Ok);
    QCOMPARE(key.toHex(), QByteArray("3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038"));
    QCOMPARE(userdb::backupcrypto::pbkdf2(Digest::Sha256, "Password", "NaCl", 80000, 64, &key),
             Derivation::Ok);
    QCOMPARE(key.toHex(),
             QByteArray("4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
                        "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"));
}

void tst_BackupPbkdf2::refusesWhatIsNoDerivation_data()
{
    QTest::addColumn<quint32>("rounds");
    QTest::addColumn<int>("keyLength");
    QTest::newRow("no rounds") << 0u << 32;
    QTest::newRow("no key") << 10u << 0;
    QTest::newRow("negative key length") << 10u << -4;
}

void tst_BackupPbkdf2::refusesWhatIsNoDerivation()
{
    QFETCH(quint32, rounds);
    QFETCH(int, keyLength);
    QByteArray key("left over");
    QCOMPARE(userdb::backupcrypto::pbkdf2(Digest::Sha256, "pw", "salt", rounds, keyLength, &key),
             Derivation::Failed);
    QVERIFY(key.isEmpty());
}

void tst_BackupPbkdf2::cancelEndsItAtOnce()
{
    // Far more rounds than any bag may ask for: only the cancel can end it
    // within the test's time.
    const quint32 endless = 4000000000u;
    std::atomic<bool> cancel {true};
    QByteArray key("left over");
    QCOMPARE(userdb::backupcrypto::pbkdf2(Digest::Sha256, "pw", "salt", endless, 32, &key, &cancel),
             Derivation::Canceled);
    QVERIFY(key.isEmpty());

    cancel = false;
    QSemaphore started;
    Derivation outcome = Derivation::Ok;
    std::thread worker([&] {
        started.release();
        outcome =
            userdb::backupcrypto::pbkdf2(Digest::Sha1, "pw", "salt", endless, 32, &key, &cancel);
    });
    started.acquire();
    QElapsedTimer timer;
    timer.start();
    cancel = true;
    worker.join();
    QCOMPARE(outcome, Derivation::Canceled);
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(key.isEmpty());
}

QTEST_GUILESS_MAIN(tst_BackupPbkdf2)
#include "tst_backup_pbkdf2.moc"
