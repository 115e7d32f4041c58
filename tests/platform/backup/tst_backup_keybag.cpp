#include "platform/backup/backup_crypto_p.h"
#include "platform/backup/backup_keybag_p.h"

#include <QtCore/QtEndian>
#include <QtTest/QtTest>

#include <thread>

using userdb::BackupKeybag;

namespace {

constexpr quint32 FastRounds = 10;

struct Record
{
    QByteArray tag;
    QByteArray value;
};

QByteArray number(quint32 value)
{
    char bytes[4];
    qToBigEndian<quint32>(value, bytes);
    return QByteArray(bytes, 4);
}

QList<Record> split(const QByteArray &bag)
{
    QList<Record> records;
    int at = 0;
    while (at + 8 <= bag.size()) {
        const quint32 length = qFromBigEndian<quint32>(bag.constData() + at + 4);
        records.append({bag.mid(at, 4), bag.mid(at + 8, int(length))});
        at += 8 + int(length);
    }
    return records;
}

QByteArray join(const QList<Record> &records)
{
    QByteArray bag;
    for (const Record &r : records)
        bag += r.tag + number(quint32(r.value.size())) + r.value;
    return bag;
}

// A valid bag with classes 2 and 4 under password "secret".
QByteArray validBag(QMap<quint32, QByteArray> *keys = nullptr)
{
    QByteArray bag;
    QMap<quint32, QByteArray> classKeys;
    QString error;
    if (!BackupKeybag::create("secret", FastRounds, FastRounds, {2, 4}, &bag, &classKeys, &error))
        qFatal("cannot make a key bag: %s", qPrintable(error));
    if (keys)
        *keys = classKeys;
    return bag;
}

// The bag with the first record of tag (after skip matches) changed by edit;
// an empty result of edit drops the record.
QByteArray editRecord(const QByteArray &bag, const QByteArray &tag, int skip,
                      const std::function<QByteArray(const QByteArray &)> &edit)
{
    QList<Record> records = split(bag);
    for (int i = 0; i < records.size(); ++i) {
        if (records[i].tag != tag || skip-- > 0)
            continue;
        const QByteArray value = edit(records[i].value);
        if (value.isNull())
            records.removeAt(i);
        else
            records[i].value = value;
        break;
    }
    return join(records);
}

int recordOffset(const QByteArray &bag, const QByteArray &tag)
{
    int at = 0;
    while (at + 8 <= bag.size()) {
        if (bag.mid(at, 4) == tag)
            return at;
        at += 8 + int(qFromBigEndian<quint32>(bag.constData() + at + 4));
    }
    qFatal("no record %s", tag.constData());
}

QByteArray classedKey(quint32 protectionClass, const QByteArray &classKey, const QByteArray &key)
{
    QByteArray wrapped;
    if (!userdb::backupcrypto::aesWrap(classKey, key, &wrapped))
        qFatal("cannot wrap a key");
    char head[4];
    qToLittleEndian<quint32>(protectionClass, head);
    return QByteArray(head, 4) + wrapped;
}

} // namespace

class tst_BackupKeybag : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void unlocksWithTheRightPasswordOnly();
    void malformedBagsAreRefused_data();
    void malformedBagsAreRefused();
    void classedKeys_data();
    void classedKeys();
    void cryptoVectors();
    void devicesRoundsAreAccepted_data();
    void devicesRoundsAreAccepted();
    void cancelDuringDerivation_data();
    void cancelDuringDerivation();
};

void tst_BackupKeybag::initTestCase()
{
    if (!userdb::backupcrypto::isAvailable())
        QSKIP("this build has no backup decryption: it was built without OpenSSL");
}

void tst_BackupKeybag::unlocksWithTheRightPasswordOnly()
{
    QMap<quint32, QByteArray> classKeys;
    const QByteArray bag = validBag(&classKeys);
    QString error;

    BackupKeybag wrong;
    QVERIFY2(wrong.parse(bag, &error), qPrintable(error));
    QCOMPARE(wrong.unlock("Secret", &error), BackupKeybag::Unlock::WrongPassword);
    QVERIFY(!wrong.isUnlocked());

    BackupKeybag right;
    QVERIFY(right.parse(bag, &error));
    QCOMPARE(right.iterations(), FastRounds);
    QCOMPARE(right.unlock("secret", &error), BackupKeybag::Unlock::Ok);
    const QByteArray fileKey(32, '\x5a');
    QByteArray unwrapped;
    QVERIFY2(right.unwrapClassedKey(classedKey(4, classKeys.value(4), fileKey), &unwrapped, &error),
             qPrintable(error));
    QCOMPARE(unwrapped, fileKey);
}

void tst_BackupKeybag::malformedBagsAreRefused_data()
{
    QTest::addColumn<QByteArray>("bag");
    QTest::addColumn<QString>("message");

    const QByteArray bag = validBag();
    const auto drop = [](const QByteArray &) { return QByteArray(); };
    QTest::newRow("empty") << QByteArray() << "no SALT";
    QTest::newRow("header cut short")
        << bag.left(bag.size() - split(bag).last().value.size() - 5) << "inside a record header";
    QTest::newRow("value cut short") << bag.left(bag.size() - 3) << "claims 40 bytes, 37 are left";
    QByteArray oversized = bag;
    qToBigEndian<quint32>(0x7fffffff, oversized.data() + recordOffset(bag, "SALT") + 4);
    QTest::newRow("oversized length") << oversized << "claims 2147483647 bytes";
    QTest::newRow("ITER of 3 bytes")
        << editRecord(bag, "ITER", 0, [](const QByteArray &v) { return v.left(3); })
        << "ITER has 3 bytes instead of 4";
    QTest::newRow("ITER zero") << editRecord(bag, "ITER", 0, [](const QByteArray &) {
        return number(0);
    }) << "asks for 0 derivation rounds";
    QTest::newRow("DPIC of billions")
        << editRecord(bag, "DPIC", 0, [](const QByteArray &) { return number(0xffffffffu); })
        << "asks for 4294967295 derivation rounds";
    QTest::newRow("DPIC just past the cap") << editRecord(bag, "DPIC", 0, [](const QByteArray &) {
        return number(BackupKeybag::MaxFirstStepRounds + 1);
    }) << "asks for 20000001 derivation rounds";
    QTest::newRow("DPIC of a hundred million")
        << editRecord(bag, "DPIC", 0, [](const QByteArray &) { return number(100000000); })
        << "asks for 100000000 derivation rounds";
    QTest::newRow("ITER just past the cap") << editRecord(bag, "ITER", 0, [](const QByteArray &) {
        return number(BackupKeybag::MaxRounds + 1);
    }) << "asks for 10000001 derivation rounds";
    QTest::newRow("UUID of 15 bytes")
        << editRecord(bag, "UUID", 1, [](const QByteArray &v) { return v.left(15); })
        << "UUID has 15 bytes instead of 16";
    QTest::newRow("no SALT") << editRecord(bag, "SALT", 0, drop) << "no SALT or ITER";
    QTest::newRow("DPSL without DPIC")
        << editRecord(bag, "DPIC", 0, drop) << "one of DPSL and DPIC";
    QTest::newRow("class without a key") << editRecord(bag, "WPKY", 0, drop) << "has no WPKY";
    QTest::newRow("class without a number") << editRecord(bag, "CLAS", 1, drop) << "has no CLAS";
    QTest::newRow("wrapped key of 39 bytes")
        << editRecord(bag, "WPKY", 1, [](const QByteArray &v) { return v.left(39); })
        << "has 39 bytes instead of 40";
    QTest::newRow("class twice") << editRecord(bag, "CLAS", 1, [](const QByteArray &) {
        return number(2);
    }) << "lists protection class 2 twice";
    QList<Record> records = split(bag);
    while (records.size() > 10)
        records.removeLast();
    QTest::newRow("no classes") << join(records) << "holds no class keys";
}

void tst_BackupKeybag::malformedBagsAreRefused()
{
    QFETCH(QByteArray, bag);
    QFETCH(QString, message);
    BackupKeybag keybag;
    QString error;
    QVERIFY(!keybag.parse(bag, &error));
    QVERIFY2(error.contains(message), qPrintable(error));
    QCOMPARE(keybag.unlock("secret", &error), BackupKeybag::Unlock::Failed);
}

void tst_BackupKeybag::classedKeys_data()
{
    QTest::addColumn<QByteArray>("bag");
    QTest::addColumn<QByteArray>("blob");
    QTest::addColumn<QString>("message");

    QMap<quint32, QByteArray> classKeys;
    const QByteArray bag = validBag(&classKeys);
    const QByteArray key(32, '\x11');
    const QByteArray good = classedKey(2, classKeys.value(2), key);
    QTest::newRow("unknown class") << bag << classedKey(42, classKeys.value(2), key)
                                   << "protection class 42 is not in the backup's key bag";
    QTest::newRow("other class's key") << bag << classedKey(4, classKeys.value(2), key)
                                       << "a key of protection class 4 does not unwrap";
    QTest::newRow("too short") << bag << good.left(43) << "43 bytes instead of 44";
    QTest::newRow("too long") << bag << good + 'x' << "45 bytes instead of 44";
    QTest::newRow("empty") << bag << QByteArray() << "0 bytes instead of 44";
}

void tst_BackupKeybag::classedKeys()
{
    QFETCH(QByteArray, bag);
    QFETCH(QByteArray, blob);
    QFETCH(QString, message);
    BackupKeybag keybag;
    QString error;
    QVERIFY(keybag.parse(bag, &error));
    QByteArray key;
    QVERIFY(!keybag.unwrapClassedKey(blob, &key, &error));
    QCOMPARE(keybag.unlock("secret", &error), BackupKeybag::Unlock::Ok);
    QVERIFY(!keybag.unwrapClassedKey(blob, &key, &error));
    QVERIFY2(error.contains(message), qPrintable(error));
    QVERIFY(key.isEmpty());
}

void tst_BackupKeybag::cryptoVectors()
{
    // RFC 3394 section 4.6: a 256-bit key wrapped with a 256-bit key.
    const QByteArray kek =
        QByteArray::fromHex("000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    const QByteArray key =
        QByteArray::fromHex("00112233445566778899AABBCCDDEEFF000102030405060708090A0B0C0D0E0F");
    const QByteArray expected = QByteArray::fromHex(
        "28C9F404C4B810F4CBCCB35CFB87F8263F5786E2D80ED326CBC7F0E71A99F43BFB988B9B7A02DD21");
    QByteArray wrapped, unwrapped;
    QVERIFY(userdb::backupcrypto::aesWrap(kek, key, &wrapped));
    QCOMPARE(wrapped, expected);
    QVERIFY(userdb::backupcrypto::aesUnwrap(kek, wrapped, &unwrapped));
    QCOMPARE(unwrapped, key);
    wrapped[5] = char(wrapped[5] ^ 1);
    QVERIFY(!userdb::backupcrypto::aesUnwrap(kek, wrapped, &unwrapped));

    // RFC 6070: PBKDF2-HMAC-SHA1, "password", "salt", 2 rounds.
    using userdb::backupcrypto::Derivation;
    using userdb::backupcrypto::Digest;
    QByteArray derived;
    QCOMPARE(userdb::backupcrypto::pbkdf2(Digest::Sha1, "password", "salt", 2, 20, &derived),
             Derivation::Ok);
    QCOMPARE(derived.toHex(), QByteArray("ea6c014dc72d6f8ccd1ed92ace1d41f0d8de8957"));
    QCOMPARE(userdb::backupcrypto::pbkdf2(Digest::Sha256, "password", "salt", 0, 32, &derived),
             Derivation::Failed);
}

void tst_BackupKeybag::devicesRoundsAreAccepted_data()
{
    QTest::addColumn<quint32>("firstStep");
    QTest::addColumn<quint32>("rounds");
    QTest::newRow("iOS 10.2 and later") << 10000000u << 10000u;
    // By value: an exported class's constants are not imported data.
    QTest::newRow("at both caps") << quint32(BackupKeybag::MaxFirstStepRounds)
                                  << quint32(BackupKeybag::MaxRounds);
}

// Only parsed: the derivation of a device's rounds takes seconds.
void tst_BackupKeybag::devicesRoundsAreAccepted()
{
    QFETCH(quint32, firstStep);
    QFETCH(quint32, rounds);
    QByteArray bag =
        editRecord(validBag(), "DPIC", 0, [&](const QByteArray &) { return number(firstStep); });
    bag = editRecord(bag, "ITER", 0, [&](const QByteArray &) { return number(rounds); });
    BackupKeybag keybag;
    QString error;
    QVERIFY2(keybag.parse(bag, &error), qPrintable(error));
    QCOMPARE(keybag.firstStepIterations(), firstStep);
    QCOMPARE(keybag.iterations(), rounds);

    // A bag of iOS 10.1 and older has the SHA-1 step alone.
    const auto drop = [](const QByteArray &) { return QByteArray(); };
    QVERIFY2(keybag.parse(editRecord(editRecord(bag, "DPIC", 0, drop), "DPSL", 0, drop), &error),
             qPrintable(error));
    QCOMPARE(keybag.firstStepIterations(), 0u);
}

void tst_BackupKeybag::cancelDuringDerivation_data()
{
    QTest::addColumn<QByteArray>("step");
    QTest::newRow("in the SHA-256 step") << QByteArray("DPIC");
    QTest::newRow("in the SHA-1 step") << QByteArray("ITER");
}

// A bag at the caps holds the host for many seconds; a cancel from another
// thread ends the unlock within a slice, as canceled and not as a wrong
// password, and leaves nothing unwrapped.
void tst_BackupKeybag::cancelDuringDerivation()
{
    QFETCH(QByteArray, step);
    const quint32 most = step == "DPIC" ? quint32(BackupKeybag::MaxFirstStepRounds)
                                        : quint32(BackupKeybag::MaxRounds);
    const QByteArray bag =
        editRecord(validBag(), step, 0, [&](const QByteArray &) { return number(most); });
    BackupKeybag keybag;
    QString error;
    QVERIFY2(keybag.parse(bag, &error), qPrintable(error));

    std::atomic<bool> cancel {false};
    QSemaphore started;
    BackupKeybag::Unlock outcome = BackupKeybag::Unlock::Ok;
    QString why;
    std::thread worker([&] {
        started.release();
        outcome = keybag.unlock("secret", &why, &cancel);
    });
    started.acquire();
    QElapsedTimer timer;
    timer.start();
    cancel = true;
    worker.join();
    QCOMPARE(outcome, BackupKeybag::Unlock::Canceled);
    QVERIFY2(why.contains(QLatin1String("canceled")), qPrintable(why));
    QVERIFY2(timer.elapsed() < 10000, qPrintable(QString::number(timer.elapsed())));
    QVERIFY(!keybag.isUnlocked());
    QByteArray key;
    QVERIFY(!keybag.unwrapClassedKey(classedKey(2, QByteArray(32, 'k'), QByteArray(32, 'f')), &key,
                                     &error));
}

QTEST_GUILESS_MAIN(tst_BackupKeybag)
#include "tst_backup_keybag.moc"
