// Framing of messages and raw bytes between host and device: exact reads,
// the size cap, the end of the stream told apart from errors, deadlines,
// interrupting a blocked read or send, a device that leaves, and the
// contract's answers on top.

#include "peer_socket.h"

#include "platform/device_service.h"
#include "platform/usb/channel_session_p.h"
#include "platform/usb/message_channel_p.h"
#include "platform/usb/socket_transport_p.h"

#include <QtTest/QtTest>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace userdb;
using namespace userdb::usb;

Q_DECLARE_METATYPE(userdb::usb::IoStatus)

namespace {

// Hands out a fixed byte string in pieces of a given size, so a frame is
// split across reads exactly as the test wants; then the end of the stream.
class PieceTransport : public Transport
{
public:
    PieceTransport(QByteArray data, int piece) : m_data(std::move(data)), m_piece(piece) { }

    IoStatus send(const char *data, size_t length, int) override
    {
        sent.append(data, int(length));
        return IoStatus::Ok;
    }
    IoStatus receive(char *buffer, size_t max, int, size_t *received) override
    {
        *received = 0;
        if (m_at >= m_data.size())
            return IoStatus::Closed;
        const int n = int(qMin<size_t>(max, size_t(qMin(m_piece, int(m_data.size()) - m_at))));
        memcpy(buffer, m_data.constData() + m_at, size_t(n));
        m_at += n;
        *received = size_t(n);
        return IoStatus::Ok;
    }
    void interrupt() override { }

    int consumed() const { return m_at; }
    QByteArray sent;

private:
    QByteArray m_data;
    int m_piece;
    int m_at = 0;
};

// Waits for all the bytes asked for, and drops what it had taken when its
// wait ends early, as reads over TLS do.
class WholeReadTransport : public Transport
{
public:
    explicit WholeReadTransport(std::unique_ptr<Transport> inner) : m_inner(std::move(inner)) { }
    IoStatus send(const char *data, size_t length, int timeoutMs) override
    {
        return m_inner->send(data, length, timeoutMs);
    }
    IoStatus receive(char *buffer, size_t max, int timeoutMs, size_t *received) override
    {
        *received = 0;
        while (*received < max) {
            size_t n = 0;
            const IoStatus st =
                m_inner->receive(buffer + *received, max - *received, timeoutMs, &n);
            if (st != IoStatus::Ok) {
                *received = 0;
                return st;
            }
            *received += n;
        }
        return IoStatus::Ok;
    }
    void interrupt() override { m_inner->interrupt(); }

private:
    std::unique_ptr<Transport> m_inner;
};

QByteArray frame(const QByteArray &body)
{
    return be32(uint32_t(body.size())) + body;
}

QByteArray received(const MessageBuffer &m)
{
    return QByteArray(m.data.get(), int(m.size));
}

const Wait AtOnce {1000, 0, {}};

// A blocking channel call on a thread of its own. finish() waits up to
// timeoutMs for it, interrupts the channel if it is still blocked, and
// answers whether it ended by itself.
class Background
{
public:
    Background(MessageChannel &channel, std::function<IoStatus()> call)
        : m_channel(channel), m_thread([this, call] {
              m_status = call();
              m_done = true;
          })
    { }
    ~Background() { finish(0); }

    bool finish(int timeoutMs)
    {
        if (!m_thread.joinable())
            return m_ended;
        m_ended = QTest::qWaitFor([this] { return m_done.load(); }, timeoutMs);
        if (!m_ended)
            m_channel.interrupt();
        m_thread.join();
        return m_ended;
    }
    IoStatus status() const { return m_status; }

private:
    MessageChannel &m_channel;
    std::atomic<bool> m_done {false};
    bool m_ended = false;
    IoStatus m_status = IoStatus::Ok;
    std::thread m_thread;
};

IoStatus receiveWithoutDeadline(MessageChannel &channel)
{
    MessageBuffer m;
    return channel.receiveMessage(&m, Wait {NoDeadline, 0, {}});
}

} // namespace

class tst_UsbChannel : public QObject
{
    Q_OBJECT

private slots:
    void framesSplitAcrossReads_data();
    void framesSplitAcrossReads();
    void zeroLengthMessage();
    void lengthAboveCapIsRefusedBeforeTheBody();
    void endOfStream_data();
    void endOfStream();
    void sendFramesTheMessage();
    void pushedBackBytesComeFirst();
    void quietPeerTimesOutAfterTheHint();
    void pauseInsideAFrameIsWaitedOut();
    void stallInsideAFrameEndsAtTheStallDeadline();
    void interruptWakesABlockedRead();
    void messageAboveTheOldCapArrivesWhole();
    void announcedLengthCostsNoMemoryUntilSent();
    void stopLeavesAQuietLinkUsable_data();
    void stopLeavesAQuietLinkUsable();
    void deviceThatLeftIsNoticedWhileQuiet_data();
    void deviceThatLeftIsNoticedWhileQuiet();
    void sendWaitsForTheDevice_data();
    void sendWaitsForTheDevice();
    void sessionAnswersFollowTheContract();
    void blockingScopePutsTheModeBack_data();
    void blockingScopePutsTheModeBack();
};

void tst_UsbChannel::framesSplitAcrossReads_data()
{
    QTest::addColumn<int>("piece");
    QTest::newRow("1-byte reads") << 1;
    QTest::newRow("2-byte reads") << 2;
    QTest::newRow("3-byte reads") << 3;
    QTest::newRow("whole") << 4096;
}

void tst_UsbChannel::framesSplitAcrossReads()
{
    QFETCH(int, piece);
    const QByteArray first("bplist00-first-message");
    const QByteArray second(300, 'x');
    PieceTransport transport(frame(first) + frame(second), piece);
    MessageChannel channel(&transport);
    MessageBuffer m;
    QCOMPARE(channel.receiveMessage(&m, AtOnce), IoStatus::Ok);
    QCOMPARE(received(m), first);
    QCOMPARE(channel.receiveMessage(&m, AtOnce), IoStatus::Ok);
    QCOMPARE(received(m), second);
    QCOMPARE(channel.receiveMessage(&m, AtOnce), IoStatus::Closed);
}

void tst_UsbChannel::zeroLengthMessage()
{
    PieceTransport transport(frame(QByteArray()) + frame("after"), 4096);
    MessageChannel channel(&transport);
    MessageBuffer m;
    QCOMPARE(channel.receiveMessage(&m, AtOnce), IoStatus::Ok);
    QCOMPARE(m.size, size_t(0));
    QVERIFY(!m.data);
    QCOMPARE(channel.receiveMessage(&m, AtOnce), IoStatus::Ok);
    QCOMPARE(received(m), QByteArray("after"));
}

void tst_UsbChannel::lengthAboveCapIsRefusedBeforeTheBody()
{
    PieceTransport transport(be32(0xfffffff0u) + QByteArray(64, 'y'), 4096);
    MessageChannel channel(&transport, 1024);
    MessageBuffer m;
    QCOMPARE(channel.receiveMessage(&m, AtOnce), IoStatus::Oversize);
    QVERIFY(!m.data);
    QCOMPARE(transport.consumed(), 4); // not one byte of the body was asked for

    PieceTransport out(QByteArray(), 1);
    MessageChannel sender(&out, 16);
    QCOMPARE(sender.sendMessage(QByteArray(17, 'z').constData(), 17), IoStatus::Oversize);
    QVERIFY(out.sent.isEmpty());
}

void tst_UsbChannel::endOfStream_data()
{
    QTest::addColumn<QByteArray>("stream");
    QTest::addColumn<IoStatus>("expected");
    QTest::newRow("before a message") << QByteArray() << IoStatus::Closed;
    QTest::newRow("inside the length") << QByteArray("\0\0", 2) << IoStatus::Error;
    QTest::newRow("inside the body") << (be32(10) + "abc") << IoStatus::Error;
}

void tst_UsbChannel::endOfStream()
{
    QFETCH(QByteArray, stream);
    QFETCH(IoStatus, expected);
    PieceTransport transport(stream, 1);
    MessageChannel channel(&transport);
    MessageBuffer m;
    QCOMPARE(channel.receiveMessage(&m, AtOnce), expected);
    QVERIFY(!m.data);
}

void tst_UsbChannel::sendFramesTheMessage()
{
    PeerSocket peer;
    auto transport = peer.takeHostTransport();
    MessageChannel channel(transport.get());
    const QByteArray big(200 * 1024, 'b'); // beyond the one-write size
    QCOMPARE(channel.sendMessage("hello", 5), IoStatus::Ok);
    std::thread sender([&] { channel.sendMessage(big.constData(), size_t(big.size())); });
    QByteArray got;
    QVERIFY(peer.recvExact(&got, 9));
    QCOMPARE(got, frame("hello"));
    QVERIFY(peer.recvExact(&got, 4 + big.size()));
    sender.join();
    QCOMPARE(got, frame(big));
}

void tst_UsbChannel::pushedBackBytesComeFirst()
{
    PieceTransport transport(QByteArray("msg"), 4096);
    MessageChannel channel(&transport);
    channel.pushBack(be32(3).constData(), 4);
    MessageBuffer m;
    QCOMPARE(channel.receiveMessage(&m, AtOnce), IoStatus::Ok);
    QCOMPARE(received(m), QByteArray("msg"));
}

void tst_UsbChannel::quietPeerTimesOutAfterTheHint()
{
    PeerSocket peer;
    auto transport = peer.takeHostTransport();
    MessageChannel channel(transport.get());
    int hints = 0;
    MessageBuffer m;
    QCOMPARE(channel.receiveMessage(&m, Wait {300, 50, [&] { ++hints; }}), IoStatus::Timeout);
    QCOMPARE(hints, 1);
    // Nothing was lost: a message that comes later is read whole.
    QVERIFY(peer.sendFrame("late"));
    QCOMPARE(channel.receiveMessage(&m, AtOnce), IoStatus::Ok);
    QCOMPARE(received(m), QByteArray("late"));
}

void tst_UsbChannel::pauseInsideAFrameIsWaitedOut()
{
    PeerSocket peer;
    auto transport = peer.takeHostTransport();
    MessageChannel channel(transport.get(), MessageChannel::DefaultMaxMessage, 10000);
    // The pause is the case under test, not a synchronisation: the frame
    // must come out whole whatever the order.
    std::thread device([&] {
        peer.sendRaw(be32(6) + "par");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peer.sendRaw("tly");
    });
    MessageBuffer m;
    const IoStatus st = channel.receiveMessage(&m, Wait {10000, 0, {}});
    device.join();
    QCOMPARE(st, IoStatus::Ok);
    QCOMPARE(received(m), QByteArray("partly"));
}

void tst_UsbChannel::stallInsideAFrameEndsAtTheStallDeadline()
{
    PeerSocket peer;
    auto transport = peer.takeHostTransport();
    MessageChannel channel(transport.get(), MessageChannel::DefaultMaxMessage, 100);
    QVERIFY(peer.sendRaw(be32(6) + "par"));
    MessageBuffer m;
    QCOMPARE(channel.receiveMessage(&m, Wait {10000, 0, {}}), IoStatus::Timeout);
    QVERIFY(!m.data);
}

void tst_UsbChannel::interruptWakesABlockedRead()
{
    PeerSocket peer;
    auto transport = peer.takeHostTransport();
    MessageChannel channel(transport.get());
    std::atomic<bool> done {false};
    IoStatus st = IoStatus::Ok;
    std::thread reader([&] {
        MessageBuffer m;
        st = channel.receiveMessage(&m, Wait {60000, 0, {}});
        done = true;
    });
    channel.interrupt();
    QTRY_VERIFY_WITH_TIMEOUT(done.load(), 20000);
    reader.join();
    QCOMPARE(st, IoStatus::Interrupted);
    // Later calls fail at once too.
    QCOMPARE(channel.sendMessage("x", 1), IoStatus::Interrupted);
}

void tst_UsbChannel::messageAboveTheOldCapArrivesWhole()
{
    // The final move of a device with more than a million files is a
    // message of a few hundred megabytes; this one is above the 64 MiB a
    // fixed cap once allowed.
    PeerSocket peer;
    auto transport = peer.takeHostTransport();
    MessageChannel channel(transport.get());
    QByteArray big(65 * 1024 * 1024 + 3, '\0');
    for (int i = 0; i < big.size(); i += 4093)
        big[i] = char(i / 4093);
    std::thread device([&] { peer.sendFrame(big); });
    MessageBuffer m;
    const IoStatus st = channel.receiveMessage(&m, Wait {NoDeadline, 0, {}});
    device.join();
    QCOMPARE(st, IoStatus::Ok);
    QCOMPARE(m.size, size_t(big.size()));
    QVERIFY(received(m) == big);
}

void tst_UsbChannel::announcedLengthCostsNoMemoryUntilSent()
{
    // A frame that announces a gigabyte and ends after a few bytes: the
    // read fails, and (under the sanitizers' allocator limits) no gigabyte
    // was ever asked for.
    PieceTransport transport(be32(1024u * 1024u * 1024u) + "only this", 4096);
    MessageChannel channel(&transport);
    MessageBuffer m;
    QCOMPARE(channel.receiveMessage(&m, AtOnce), IoStatus::Error);
    QVERIFY(!m.data);
}

void tst_UsbChannel::stopLeavesAQuietLinkUsable_data()
{
    QTest::addColumn<bool>("insideAFrame");
    QTest::addColumn<bool>("intact");
    QTest::newRow("device quiet between messages") << false << true;
    // A read that waits for all of its bytes (as over TLS) can only be
    // ended by shutting the connection down.
    QTest::newRow("device stalled inside a frame") << true << false;
}

void tst_UsbChannel::stopLeavesAQuietLinkUsable()
{
    QFETCH(bool, insideAFrame);
    QFETCH(bool, intact);
    PeerSocket peer;
    WholeReadTransport transport(peer.takeHostTransport());
    MessageChannel channel(&transport);
    if (insideAFrame)
        QVERIFY(peer.sendRaw(be32(100) + "partial"));
    Background reader(channel, [&channel] { return receiveWithoutDeadline(channel); });
    // The reader is then inside the transport: waiting for the next byte in
    // a slice longer than the grace, or for bytes that are on their way.
    QTest::qWait(50);
    channel.requestStop(100);
    QVERIFY(reader.finish(10000));
    QCOMPARE(reader.status(), IoStatus::Interrupted);
    QCOMPARE(channel.isIntact(), intact);
    if (intact) {
        // A goodbye can still go out.
        QCOMPARE(channel.sendMessage("bye", 3), IoStatus::Ok);
        QByteArray got;
        QVERIFY(peer.recvExact(&got, 7));
        QCOMPARE(got, frame("bye"));
    }
}

void tst_UsbChannel::deviceThatLeftIsNoticedWhileQuiet_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::newRow("between messages") << QByteArray();
    // The rest of the frame is being read, by a read that waits for all of
    // its bytes.
    QTest::newRow("inside a frame") << QByteArray(be32(100) + "partial");
}

void tst_UsbChannel::deviceThatLeftIsNoticedWhileQuiet()
{
    QFETCH(QByteArray, sent);
    PeerSocket peer;
    WholeReadTransport transport(peer.takeHostTransport());
    MessageChannel channel(&transport);
    std::atomic<int> asked {0};
    LinkWatch watch;
    watch.sliceMs = 20;
    watch.livenessMs = 50;
    watch.alive = [&asked] { return ++asked < 3; };
    channel.setWatch(watch);
    if (!sent.isEmpty())
        QVERIFY(peer.sendRaw(sent));
    // No deadline: only the device leaving ends the wait.
    Background reader(channel, [&channel] { return receiveWithoutDeadline(channel); });
    QVERIFY(reader.finish(10000));
    QCOMPARE(reader.status(), IoStatus::Gone);
    QCOMPARE(asked.load(), 3);
}

void tst_UsbChannel::sendWaitsForTheDevice_data()
{
    QTest::addColumn<bool>("deviceReads");
    QTest::addColumn<IoStatus>("expected");
    // The socket is full when the send starts: it waits until the device
    // takes what it holds, without a deadline.
    QTest::newRow("device slow to take what it is sent") << true << IoStatus::Ok;
    QTest::newRow("stop while the device takes nothing") << false << IoStatus::Interrupted;
}

void tst_UsbChannel::sendWaitsForTheDevice()
{
    QFETCH(bool, deviceReads);
    QFETCH(IoStatus, expected);
    int fds[2] = {-1, -1};
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    PeerSocket devicePeer(fds[1]);
    // Fills the host's side until the socket takes nothing more.
    ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    const QByteArray chunk(4096, 'f');
    qint64 queued = 0;
    for (ssize_t n; (n = ::send(fds[0], chunk.constData(), size_t(chunk.size()), 0)) > 0;)
        queued += n;
    SocketTransport transport(fds[0], true);
    MessageChannel channel(&transport);
    Background sender(channel, [&channel] { return channel.sendMessage("after", 5); });
    QTest::qWait(300);
    QByteArray got;
    if (deviceReads)
        devicePeer.recvExact(&got, int(queued) + 9, 5000);
    else
        channel.requestStop(100);
    QVERIFY(sender.finish(10000));
    QCOMPARE(sender.status(), expected);
    if (deviceReads)
        QCOMPARE(got.mid(int(queued)), frame("after"));
}

void tst_UsbChannel::sessionAnswersFollowTheContract()
{
    PeerSocket peer;
    ChannelSession session(peer.takeHostTransport(), 200, 200);
    QCOMPARE(session.sendMsg("ping", 4), 4);
    QByteArray got;
    QVERIFY(peer.recvExact(&got, 8));
    QCOMPARE(got, frame("ping"));

    QVERIFY(peer.sendFrame("pong"));
    char *buffer = nullptr;
    QCOMPARE(session.recvMsg(&buffer), 4);
    QCOMPARE(QByteArray(buffer, 4), QByteArray("pong"));
    std::free(buffer); // as DeviceService::freeBuffer does: the buffer is malloc'd

    QCOMPARE(session.recvMsg(&buffer), int(DeviceTimedOut));
    QVERIFY(!buffer);

    QVERIFY(peer.sendRaw("raw bytes"));
    char raw[64];
    QCOMPARE(session.recv(raw, sizeof raw), 9);
    QCOMPARE(QByteArray(raw, 9), QByteArray("raw bytes"));
    peer.close();
    QCOMPARE(session.recv(raw, sizeof raw), 0);
    QCOMPARE(session.recvMsg(&buffer), 0);
    QVERIFY(!buffer);
}

void tst_UsbChannel::blockingScopePutsTheModeBack_data()
{
    QTest::addColumn<bool>("nonBlocking");
    QTest::newRow("a non-blocking socket, as libusbmuxd hands one over") << true;
    QTest::newRow("a blocking socket") << false;
}

void tst_UsbChannel::blockingScopePutsTheModeBack()
{
    QFETCH(bool, nonBlocking);
    int fds[2];
    QCOMPARE(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const auto isNonBlocking = [&] { return (::fcntl(fds[0], F_GETFL) & O_NONBLOCK) != 0; };
    if (nonBlocking)
        QCOMPARE(::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK), 0);
    {
        const userdb::usb::BlockingSocketScope blocking(fds[0]);
        QVERIFY(!isNonBlocking());
    }
    QCOMPARE(isNonBlocking(), nonBlocking);
    ::close(fds[0]);
    ::close(fds[1]);
}

QTEST_GUILESS_MAIN(tst_UsbChannel)
#include "tst_usb_channel.moc"
