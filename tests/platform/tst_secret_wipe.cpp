/*
 * Checks that userdb::wipe clears raw memory exactly within the given length, empties Qt and
 * standard containers, leaves other holders of a shared value alone, and accepts null and empty
 * input.
 */
#include "platform/secret_wipe_p.h"

#include <QtTest/QtTest>

#include <cstring>
#include <string>

class tst_SecretWipe : public QObject
{
    Q_OBJECT

private slots:
    void rawBufferIsZeroedWithinItsLength_data();
    void rawBufferIsZeroedWithinItsLength();
    void containersAreEmptied();
    void sharedCopyKeepsItsSecret();
    void nullAndEmptyAreAccepted();
};

void tst_SecretWipe::rawBufferIsZeroedWithinItsLength_data()
{
    QTest::addColumn<int>("length");
    QTest::newRow("one byte") << 1;
    QTest::newRow("a key") << 32;
    QTest::newRow("odd length") << 45;
}

void tst_SecretWipe::rawBufferIsZeroedWithinItsLength()
{
    QFETCH(int, length);
    // Guard bytes either side show that the wipe stays within its buffer.
    char buffer[64];
    std::memset(buffer, 's', sizeof buffer);
    // The wipe starts 4 bytes in, so length 45 covers indexes 4 to 48 and the guards are 3 and 49.
    // A row's length may be 59 at most, or the second guard falls outside the 64 bytes.
    userdb::wipe(buffer + 4, size_t(length));
    QCOMPARE(buffer[3], 's');
    for (int i = 4; i < 4 + length; ++i)
        QCOMPARE(int(buffer[i]), 0);
    QCOMPARE(buffer[4 + length], 's');
}

void tst_SecretWipe::containersAreEmptied()
{
    QByteArray bytes("correct horse battery staple");
    userdb::wipe(&bytes);
    QVERIFY(bytes.isEmpty());

    QString text = QStringLiteral("pässwörd");
    userdb::wipe(&text);
    QVERIFY(text.isEmpty());

    std::string line = "typed at the terminal";
    userdb::wipe(&line);
    QVERIFY(line.empty());
}

void tst_SecretWipe::sharedCopyKeepsItsSecret()
{
    // A caller that wipes its copy must not take the secret from another
    // holder that still needs it (the job keeps the password the host gave).
    const QByteArray heldBytes("1234");
    // Qt copies share one buffer until one of them is written, so zeroing that buffer in place
    // would clear heldBytes as well.
    QByteArray copyBytes = heldBytes;
    userdb::wipe(&copyBytes);
    QCOMPARE(heldBytes, QByteArray("1234"));

    const QString heldText = QStringLiteral("1234");
    QString copyText = heldText;
    userdb::wipe(&copyText);
    QCOMPARE(heldText, QStringLiteral("1234"));
}

void tst_SecretWipe::nullAndEmptyAreAccepted()
{
    userdb::wipe(nullptr, 16);
    // The casts pick the overload; a bare nullptr would fit several of them.
    userdb::wipe(static_cast<QByteArray *>(nullptr));
    userdb::wipe(static_cast<QString *>(nullptr));
    userdb::wipe(static_cast<std::string *>(nullptr));
    QByteArray nullBytes;
    userdb::wipe(&nullBytes);
    QVERIFY(nullBytes.isEmpty());
    QString nullText;
    userdb::wipe(&nullText);
    QVERIFY(nullText.isEmpty());
    std::string empty;
    userdb::wipe(&empty);
    QVERIFY(empty.empty());
}

QTEST_GUILESS_MAIN(tst_SecretWipe)
#include "tst_secret_wipe.moc"
