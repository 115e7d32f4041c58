#ifndef USERDB_TESTS_USB_PEER_SOCKET_H
#define USERDB_TESTS_USB_PEER_SOCKET_H

#include "platform/plist/plist_p.h"
#include "platform/usb/socket_transport_p.h"

#include <mutex>
#include <QtCore/QByteArray>
#include <QtCore/QStringList>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <thread>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

// The device end of a socket pair whose host end is a real SocketTransport.
// Every read waits at most timeoutMs, so a peer never outlives its test.
class PeerSocket
{
public:
    PeerSocket();
    // Takes a connected socket as the device side; there is no host side.
    explicit PeerSocket(int deviceFd);
    ~PeerSocket();

    std::unique_ptr<userdb::usb::Transport> takeHostTransport();

    bool sendRaw(const QByteArray &bytes);
    bool sendFrame(const QByteArray &body);
    // Sends the plist as one framed message (binary unless xml) and frees it.
    bool sendPlist(plist_t node, bool xml = false);
    // Exactly n bytes, or false on a timeout or the end of the stream.
    bool recvExact(QByteArray *out, int n, int timeoutMs = 10000);
    userdb::PlistPtr recvPlist(int timeoutMs = 10000);
    // The host's end of the stream arrived (nothing more, no error).
    bool atEnd(int timeoutMs = 10000);
    // Ends the device side: the host sees the end of the stream.
    void close();

    // Runs the device side of a TLS handshake; every later read and write
    // goes through it. The host's close_notify ends the stream like a close.
    bool acceptTls(SSL_CTX *context);
    // Goes back to plain on the same connection the way a lockdown host
    // leaves TLS at StopSession: it sends a close_notify and waits for none,
    // so the device reads that notice and answers nothing (an answer would
    // reach the host as plain bytes). False when the stream ended or data
    // came instead of the notice; the connection is plain either way.
    bool leaveTls(int timeoutMs = 10000);
    bool isTls() const { return m_ssl != nullptr; }
    // Writes in pieces of odd sizes that never line up with the frames, as
    // devices do.
    void setOddWrites(bool odd) { m_oddWrites = odd; }
    // Moves at most bytesPerSecond both ways from now on, as a cable does
    // (0: as fast as the other side takes them).
    void paceTo(qint64 bytesPerSecond) { m_pace.setRate(bytesPerSecond); }

    int deviceFd() const { return m_device; }

private:
    Q_DISABLE_COPY(PeerSocket)
    // A token bucket: bytes spend tokens that come back at the rate, up to
    // a small burst, so the link pauses between writes as a slow cable
    // does and idle time is not saved up for later. One bucket for both
    // ways, as a USB 2 link carries one transfer at a time.
    class Pace
    {
    public:
        void setRate(qint64 bytesPerSecond);
        bool active() const { return m_rate > 0; }
        // Spends n bytes' tokens, waiting first when the link is behind.
        void take(size_t n);

    private:
        double m_rate = 0; // bytes per second
        double m_tokens = 0;
        std::chrono::steady_clock::time_point m_refilled {};
    };
    bool write(const char *data, size_t length);
    int m_host = -1;
    int m_device = -1;
    bool m_hostTaken = false;
    SSL *m_ssl = nullptr;
    bool m_oddWrites = false;
    size_t m_oddStep = 0;
    Pace m_pace;
};

// A PeerSocket whose device side runs a script on a thread of its own.
// Script failures are collected for the test thread to check; the
// destructor closes the socket and joins the thread.
class ScriptedPeer
{
public:
    using Script = std::function<void(ScriptedPeer &)>;
    explicit ScriptedPeer(Script script);
    ~ScriptedPeer();

    PeerSocket &io() { return m_socket; }
    std::unique_ptr<userdb::usb::Transport> takeHostTransport()
    {
        return m_socket.takeHostTransport();
    }
    // For the script: records a broken expectation.
    void fail(const QString &what);
    QStringList failures() const;
    // Waits for the script to end.
    void join();

private:
    Q_DISABLE_COPY(ScriptedPeer)
    PeerSocket m_socket;
    mutable std::mutex m_mutex;
    QStringList m_failures;
    std::thread m_thread;
};

// Property-list building for the scripts.
plist_t plArray(std::initializer_list<plist_t> items);
plist_t plString(const char *text);
plist_t plUint(uint64_t value);
plist_t plDict(std::initializer_list<std::pair<const char *, plist_t>> items);
QByteArray be32(uint32_t value);
// A device-link message: the command, then the other items.
plist_t dl(const char *command, std::initializer_list<plist_t> rest);
// First item of a received device-link message, empty if none.
QString dlCommand(plist_t message);

// Collects log lines like LogCapture, with a lock that ThreadSanitizer
// sees, for tests whose peer threads wait for a line.
class LogWatcher
{
public:
    LogWatcher();
    ~LogWatcher();
    // True once a line containing text has been logged, waiting up to timeoutMs.
    bool waitFor(const QString &text, int timeoutMs = 10000);
    QString dump() const;

private:
    Q_DISABLE_COPY(LogWatcher)
    static void sink(void *context, const char *tag, int level, const char *text);
    mutable std::mutex m_mutex; // guards m_lines
    std::condition_variable m_changed;
    QStringList m_lines;
};

#endif // USERDB_TESTS_USB_PEER_SOCKET_H
