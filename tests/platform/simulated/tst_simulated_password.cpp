#include "log_capture.h"
#include "sample_device_fixture.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

using fixture::RecordingCallback;
using fixture::RegisteredDevice;

class tst_SimulatedPassword : public QObject
{
    Q_OBJECT

private slots:
    void changePasswordFollowsTheContract_data();
    void changePasswordFollowsTheContract();
    void forcedAnswerChangesNothing();
    void otherSessionsSeeTheNewState();
    void writeBackKeepsOtherSettings();

private:
    // A device with no files and, unless password is empty, encrypted
    // backups; device.json written by hand in the documented format.
    static QString makeDevice(const QString &folder, const QString &password);
    static QByteArray sha256(const QByteArray &salt, const QString &password)
    {
        return QCryptographicHash::hash(salt + password.toUtf8(), QCryptographicHash::Sha256);
    }
};

QString tst_SimulatedPassword::makeDevice(const QString &folder, const QString &password)
{
    QDir().mkpath(folder + QStringLiteral("/root/var/mobile"));
    QJsonObject json {{"name", "Locked phone"}, {"productVersion", "12.1"}};
    if (!password.isEmpty()) {
        const QByteArray salt = QByteArray::fromHex("00112233445566778899aabbccddeeff");
        json.insert(QStringLiteral("backupPassword"),
                    QJsonObject {{"salt", QString::fromLatin1(salt.toHex())},
                                 {"sha256", QString::fromLatin1(sha256(salt, password).toHex())}});
    }
    fixture::writeDeviceJsonText(folder, QJsonDocument(json).toJson());
    return folder;
}

void tst_SimulatedPassword::changePasswordFollowsTheContract_data()
{
    QTest::addColumn<QString>("initial"); // empty: encryption off
    QTest::addColumn<QString>("oldPassword");
    QTest::addColumn<QString>("newPassword");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("after");

    const QString secret = QStringLiteral("s3cret");
    const QString other = QStringLiteral("an0ther");
    QTest::newRow("probe, encryption off") << ""
                                           << ""
                                           << "" << 0 << "";
    QTest::newRow("probe, encryption on") << secret << ""
                                          << "" << -2 << secret;
    QTest::newRow("set a first password") << ""
                                          << "" << other << 0 << other;
    QTest::newRow("set while one is set") << secret << "" << other << -2 << secret;
    QTest::newRow("remove with the right one") << secret << secret << "" << 0 << "";
    QTest::newRow("remove with a wrong one") << secret << other << "" << -2 << secret;
    QTest::newRow("remove with a prefix") << secret << "s3cre"
                                          << "" << -2 << secret;
    QTest::newRow("remove differs in case") << secret << "S3CRET"
                                            << "" << -2 << secret;
    QTest::newRow("change with the right one") << secret << secret << other << 0 << other;
    QTest::newRow("change with a wrong one") << secret << other << "x" << -2 << secret;
    QTest::newRow("remove while none is set") << "" << secret << "" << -2 << "";
    QTest::newRow("change while none is set") << "" << secret << other << -2 << "";
    QTest::newRow("non-ASCII password")
        << QStringLiteral("pässwörd 密码") << QStringLiteral("pässwörd 密码") << "" << 0 << "";
}

void tst_SimulatedPassword::changePasswordFollowsTheContract()
{
    QFETCH(QString, initial);
    QFETCH(QString, oldPassword);
    QFETCH(QString, newPassword);
    QFETCH(int, answer);
    QFETCH(QString, after);

    QTemporaryDir tmp;
    const QString image = makeDevice(tmp.filePath(QStringLiteral("image")), initial);
    RegisteredDevice device(image);
    LogCapture log;
    {
        DeviceBackupService service;
        QCOMPARE(service.connect(device.utf8().constData(), false), 0);
        QCOMPARE(service.changePassword(oldPassword, newPassword), answer);
    }

    // The state persists: a new connection sees it.
    DeviceBackupService reopened;
    QCOMPARE(reopened.connect(device.utf8().constData(), false), 0);
    QCOMPARE(reopened.changePassword(QString(), QString()), after.isEmpty() ? 0 : -2);
    RecordingCallback callback;
    if (!after.isEmpty())
        QCOMPARE(reopened.startBackup(tmp.filePath(QStringLiteral("backup")), &callback), 1);

    const QByteArray text = [&] {
        QFile f(image + QStringLiteral("/device.json"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    const QJsonValue stored =
        QJsonDocument::fromJson(text).object().value(QStringLiteral("backupPassword"));
    if (after.isEmpty()) {
        QVERIFY(stored.isNull() || stored.isUndefined());
    } else {
        const QByteArray salt =
            QByteArray::fromHex(stored[QStringLiteral("salt")].toString().toLatin1());
        QVERIFY(salt.size() >= 16);
        QCOMPARE(stored[QStringLiteral("sha256")].toString().toLatin1(),
                 sha256(salt, after).toHex());
        QVERIFY(!text.contains(after.toUtf8()));
        QCOMPARE(reopened.changePassword(after, QString()), 0);
    }
    for (const QString &password : {initial, oldPassword, newPassword}) {
        if (!password.isEmpty())
            QVERIFY2(!log.dump().contains(password), qPrintable(log.dump()));
    }
}

void tst_SimulatedPassword::forcedAnswerChangesNothing()
{
    QTemporaryDir tmp;
    const QString image = makeDevice(tmp.filePath(QStringLiteral("image")), QStringLiteral("pw"));
    fixture::setFaults(image, {{"changePassword", -9}});
    RegisteredDevice device(image);
    DeviceBackupService service;
    QCOMPARE(service.connect(device.utf8().constData(), false), 0);
    QCOMPARE(service.changePassword(QString(), QString()), -2); // the probe tells the truth
    QCOMPARE(service.changePassword(QStringLiteral("pw"), QString()), -9);
    QCOMPARE(service.changePassword(QStringLiteral("wrong"), QStringLiteral("x")), -9);
    QCOMPARE(service.changePassword(QString(), QString()), -2);

    fixture::setFaults(image, {{"changePassword", 0}});
    DeviceBackupService second;
    QCOMPARE(second.connect(device.utf8().constData(), false), 0);
    QCOMPARE(second.changePassword(QStringLiteral("pw"), QString()), 0);
    // Said yes, did nothing: the backup still needs a password.
    RecordingCallback callback;
    QCOMPARE(second.startBackup(tmp.filePath(QStringLiteral("backup")), &callback), 1);
}

void tst_SimulatedPassword::otherSessionsSeeTheNewState()
{
    QTemporaryDir tmp;
    const QString image = fixture::makeImage(tmp.filePath(QStringLiteral("image")));
    RegisteredDevice device(image);
    DeviceBackupService first, second;
    QCOMPARE(first.connect(device.utf8().constData(), false), 0);
    QCOMPARE(second.connect(device.utf8().constData(), false), 0);
    QCOMPARE(first.changePassword(QString(), QStringLiteral("pw")), 0);
    QCOMPARE(second.changePassword(QString(), QString()), -2);
    RecordingCallback callback;
    QCOMPARE(second.startBackup(tmp.filePath(QStringLiteral("backup")), &callback), 1);
    QCOMPARE(callback.begins.load(), 0);
    QCOMPARE(second.changePassword(QStringLiteral("pw"), QString()), 0);
    QCOMPARE(first.startBackup(tmp.filePath(QStringLiteral("backup")), &callback), 0);
    QVERIFY(callback.begins.load() > 0);
}

void tst_SimulatedPassword::writeBackKeepsOtherSettings()
{
    QTemporaryDir tmp;
    const QString image = makeDevice(tmp.filePath(QStringLiteral("image")), QString());
    fixture::patchDeviceJson(image, {{"order", "reverse"}, {"hostNotes", QJsonObject {{"a", 1}}}});
    RegisteredDevice device(image);
    DeviceBackupService service;
    QCOMPARE(service.connect(device.utf8().constData(), false), 0);
    QCOMPARE(service.changePassword(QString(), QStringLiteral("pw")), 0);
    const QJsonObject json = fixture::readDeviceJson(image);
    QCOMPARE(json.value(QStringLiteral("name")).toString(), QStringLiteral("Locked phone"));
    QCOMPARE(json.value(QStringLiteral("order")).toString(), QStringLiteral("reverse"));
    QCOMPARE(json.value(QStringLiteral("hostNotes")).toObject().value(QStringLiteral("a")).toInt(),
             1);
    QVERIFY(json.value(QStringLiteral("backupPassword")).isObject());
    QVERIFY(QDir(image).entryList(QDir::Files | QDir::Hidden)
            == QStringList {QStringLiteral("device.json")});
}

QTEST_GUILESS_MAIN(tst_SimulatedPassword)
#include "tst_simulated_password.moc"
