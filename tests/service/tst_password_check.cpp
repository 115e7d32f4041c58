#include "platform/backup/backup_crypto_p.h"
#include "service/password_check_p.h"

#include <QtCore/QJsonArray>
#include <QtTest/QtTest>

using userdb::PasswordCheck;

// The check a switch-off record keeps of the password it will set back: the
// standard derivation in every build, a fresh salt each time, and a record
// that says anything else holds no check.
class tst_PasswordCheck : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void derivationIsTheStandardOne_data();
    void derivationIsTheStandardOne();
    void tellsTheRightPasswordFromOthers();
    void malformedChecksAreNone_data();
    void malformedChecksAreNone();
};

void tst_PasswordCheck::initTestCase()
{
    // A device's rounds take seconds a check; the comparisons are the same
    // at fewer.
    qputenv("USERDB_PASSWORD_CHECK_ROUNDS", "1000");
}

void tst_PasswordCheck::derivationIsTheStandardOne_data()
{
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("salt");
    QTest::addColumn<int>("rounds");
    QTest::addColumn<QByteArray>("expected");

    // RFC 7914 section 11, the two PBKDF2-HMAC-SHA256 vectors.
    QTest::newRow("one round, two blocks")
        << QByteArray("passwd") << QByteArray("salt") << 1
        << QByteArray("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                      "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
    QTest::newRow("80000 rounds")
        << QByteArray("Password") << QByteArray("NaCl") << 80000
        << QByteArray("4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
                      "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d");
    // A key longer than a SHA-256 block is hashed first.
    QTest::newRow("password longer than a block")
        << QByteArray(100, 'x') << QByteArray("salt") << 3
        << QByteArray("59bfa49750dd5462ce38370a1e7abe0736ff334cf1c2f0d84f23a03435d660d1");
    QTest::newRow("UTF-8 password, no salt, part of a block")
        << QString::fromUtf8("p\xc3\xa4ssw\xc3\xb6rd").toUtf8() << QByteArray() << 2
        << QByteArray("78571f3f24a1f8318d329f35ffa3b3163ed10629");
}

void tst_PasswordCheck::derivationIsTheStandardOne()
{
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, salt);
    QFETCH(int, rounds);
    QFETCH(QByteArray, expected);

    QByteArray key;
    QVERIFY(userdb::backupcrypto::pbkdf2(userdb::backupcrypto::Digest::Sha256, password, salt,
                                         quint32(rounds), expected.size() / 2, &key)
            == userdb::backupcrypto::Derivation::Ok);
    QCOMPARE(key.toHex(), expected);
    QVERIFY(userdb::backupcrypto::pbkdf2(userdb::backupcrypto::Digest::Sha256, password, salt, 0,
                                         32, &key)
            != userdb::backupcrypto::Derivation::Ok);
}

void tst_PasswordCheck::tellsTheRightPasswordFromOthers()
{
    const QString password = QStringLiteral("s3cret-Backup-pw");
    QString error;
    const std::optional<PasswordCheck> made = PasswordCheck::make(password, &error);
    QVERIFY2(made, qPrintable(error));
    const QJsonObject json = made->toJson();
    QCOMPARE(json.value(QStringLiteral("rounds")).toDouble(),
             double(PasswordCheck::defaultRounds()));
    QVERIFY(!QJsonDocument(json).toJson().contains(password.toUtf8()));

    const std::optional<PasswordCheck> read = PasswordCheck::fromJson(json);
    QVERIFY(read);
    QCOMPARE(read->check(password), PasswordCheck::Verdict::Matches);
    for (const QString &other :
         {QStringLiteral("s3cret-Backup-pW"), QStringLiteral("s3cret-Backup-pw "), QString(),
          QStringLiteral("s3cret-Backup-p")})
        QCOMPARE(read->check(other), PasswordCheck::Verdict::DoesNotMatch);

    // A fresh salt each time: two checks of one password differ.
    const std::optional<PasswordCheck> again = PasswordCheck::make(password, &error, 10);
    QVERIFY(again);
    QVERIFY(again->toJson().value(QStringLiteral("salt")) != json.value(QStringLiteral("salt")));
    QCOMPARE(again->check(password), PasswordCheck::Verdict::Matches);
}

void tst_PasswordCheck::malformedChecksAreNone_data()
{
    QTest::addColumn<QJsonValue>("value");

    const QString salt = QStringLiteral("00112233445566778899aabbccddeeff");
    const QString digest = QString(64, QLatin1Char('a'));
    const auto check = [&](const QJsonValue &kind, const QJsonValue &rounds, const QJsonValue &s,
                           const QJsonValue &d) {
        return QJsonValue(QJsonObject {{QStringLiteral("kind"), kind},
                                       {QStringLiteral("rounds"), rounds},
                                       {QStringLiteral("salt"), s},
                                       {QStringLiteral("digest"), d}});
    };
    const QJsonValue kind = QStringLiteral("pbkdf2-hmac-sha256");
    QTest::newRow("absent") << QJsonValue(QJsonValue::Undefined);
    QTest::newRow("not an object") << QJsonValue(QStringLiteral("abc"));
    QTest::newRow("another kind") << check(QStringLiteral("sha256"), 10, salt, digest);
    QTest::newRow("no rounds") << check(kind, QJsonValue(), salt, digest);
    QTest::newRow("zero rounds") << check(kind, 0, salt, digest);
    QTest::newRow("fractional rounds") << check(kind, 10.5, salt, digest);
    QTest::newRow("rounds past the cap")
        << check(kind, double(PasswordCheck::MaxRounds) + 1, salt, digest);
    QTest::newRow("salt not hex") << check(kind, 10, QString(32, QLatin1Char('z')), digest);
    QTest::newRow("salt short") << check(kind, 10, salt.left(30), digest);
    QTest::newRow("digest with a space")
        << check(kind, 10, salt, QStringLiteral(" ") + digest.left(62));
    QTest::newRow("digest an array") << check(kind, 10, salt, QJsonArray {1, 2});
}

void tst_PasswordCheck::malformedChecksAreNone()
{
    QFETCH(QJsonValue, value);
    QVERIFY(!PasswordCheck::fromJson(value));
}

QTEST_GUILESS_MAIN(tst_PasswordCheck)
#include "tst_password_check.moc"
