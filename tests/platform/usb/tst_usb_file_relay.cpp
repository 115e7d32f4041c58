// The file relay: the device's answer read so that a refusal is logged in
// its own words, and the archive stream read to its end without loss.

#include "peer_socket.h"

#include "log_capture.h"

#include "platform/usb/channel_session_p.h"
#include "platform/usb/file_relay_reply_p.h"

#include <QtTest/QtTest>

#include <cstdlib>
#include <thread>

using namespace userdb;
using namespace userdb::usb;

Q_DECLARE_METATYPE(userdb::usb::FileRelayReply::Kind)

class tst_UsbFileRelay : public QObject
{
    Q_OBJECT

private slots:
    void replies_data();
    void replies();
    void archiveStreamArrivesWhole();
};

void tst_UsbFileRelay::replies_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<FileRelayReply::Kind>("kind");
    QTest::addColumn<QString>("logged");
    auto xml = [](plist_t node) {
        const QByteArray out = toXml(node);
        plist_free(node);
        return out;
    };
    QTest::newRow("acknowledged") << xml(plDict({{"Status", plString("Acknowledged")}}))
                                  << FileRelayReply::Acknowledged << QString();
    QTest::newRow("permission denied (iOS 8 and later)")
        << xml(plDict({{"Error", plString("PermissionDenied")}, {"Goodbye", plist_new_bool(1)}}))
        << FileRelayReply::Refused
        << QStringLiteral("The device refused the file relay: PermissionDenied (iOS 8 and later "
                          "serve it only with a diagnostics profile installed)");
    QTest::newRow("staging empty")
        << xml(plDict({{"Error", plString("StagingEmpty")}})) << FileRelayReply::Refused
        << QStringLiteral("The device refused the file relay: StagingEmpty (the device found "
                          "nothing to send)");
    auto binary = [](plist_t node) {
        const QByteArray out = toBinary(node);
        plist_free(node);
        return out;
    };
    QTest::newRow("unknown error, control characters stripped")
        << binary(plDict({{"Error", plString("Odd\x1b[31mError")}})) << FileRelayReply::Refused
        << QStringLiteral("The device refused the file relay: Odd?[31mError");
    QTest::newRow("something else")
        << xml(plDict({{"Status", plString("Busy")}})) << FileRelayReply::Other << QString();
    QTest::newRow("not a property list")
        << QByteArray("garbage!") << FileRelayReply::Other << QString();
}

void tst_UsbFileRelay::replies()
{
    QFETCH(QByteArray, reply);
    QFETCH(FileRelayReply::Kind, kind);
    QFETCH(QString, logged);
    LogCapture log;
    const FileRelayReply r = FileRelayReply::read(reply.constData(), size_t(reply.size()));
    QCOMPARE(r.kind, kind);
    r.log();
    if (logged.isEmpty())
        QVERIFY(log.lines().isEmpty());
    else
        QVERIFY2(log.contains(QStringLiteral("USBDEV"), 2, logged), qPrintable(log.dump()));
}

void tst_UsbFileRelay::archiveStreamArrivesWhole()
{
    PeerSocket peer;
    ChannelSession session(peer.takeHostTransport(), 5000, 5000);
    QByteArray seen;
    session.setMessageObserver(
        [&seen](const char *data, size_t length) { seen = QByteArray(data, int(length)); });
    QByteArray archive;
    for (int i = 0; i < 300000; ++i)
        archive.append(char(i * 7));

    std::thread device([&] {
        PlistPtr request = peer.recvPlist();
        if (arraySize(dictItem(request.get(), "Sources")) != 1)
            return;
        peer.sendPlist(plDict({{"Status", plString("Acknowledged")}}), true);
        peer.sendRaw(archive);
        peer.close();
    });
    plist_t request = plDict({{"Sources", plArray({plString("UserDatabases")})}});
    const QByteArray bytes = toBinary(request);
    plist_free(request);
    QCOMPARE(session.sendMsg(bytes.constData(), bytes.size()), bytes.size());
    char *reply = nullptr;
    const int length = session.recvMsg(&reply);
    QVERIFY(length > 0);
    QCOMPARE(FileRelayReply::read(reply, size_t(length)).kind, FileRelayReply::Acknowledged);
    QCOMPARE(seen, QByteArray(reply, length));
    std::free(reply);

    QByteArray received;
    char buffer[8192];
    int n = 0;
    while ((n = session.recv(buffer, sizeof buffer)) > 0)
        received.append(buffer, n);
    device.join();
    QCOMPARE(n, 0); // the end of the stream, not an error
    QCOMPARE(received, archive);
}

QTEST_GUILESS_MAIN(tst_UsbFileRelay)
#include "tst_usb_file_relay.moc"
