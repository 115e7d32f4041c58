/*
 * Plays the device end of a connection in tests, over a Unix socket pair whose other end becomes
 * the host's transport. sendPlist, sendFrame and sendRaw build on one another and end in write();
 * recvPlist reads a length and then a body through recvExact(). Both ends of that path choose TLS
 * or plain by whether m_ssl is set, and spend from the same pace bucket. ScriptedPeer runs a
 * script against such a socket on its own thread. Plist builders for the scripts and a log sink
 * that a thread can wait on complete the kit.
 */
#include "peer_socket.h"

#include "platform/log.h"
#include "platform/usb/no_sigpipe_p.h"

#include <mutex>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace userdb;
using namespace userdb::usb;

namespace {

// Also true on a hangup or a socket error, which poll reports unasked; the read that follows tells
// data from the end of the stream.
bool waitReadable(int fd, int timeoutMs)
{
    pollfd p {fd, POLLIN, 0};
    for (;;) {
        const int rc = ::poll(&p, 1, timeoutMs);
        if (rc > 0)
            return true;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

// A paced link lends this much ahead and lets a write run this far behind
// before it waits: about 2 ms at a USB 2 cable's rate, few enough pauses to
// keep the waits' own cost small against the bytes.
constexpr double PaceBurstBytes = 64 * 1024;

} // namespace

void PeerSocket::Pace::setRate(qint64 bytesPerSecond)
{
    m_rate = bytesPerSecond > 0 ? double(bytesPerSecond) : 0;
    m_tokens = 0;
    m_refilled = std::chrono::steady_clock::now();
}

void PeerSocket::Pace::take(size_t n)
{
    // Read before the sleep below, so the time slept counts as idle at the next call and pays off
    // the debt.
    const auto now = std::chrono::steady_clock::now();
    const double idle = std::chrono::duration<double>(now - m_refilled).count();
    // At 1,000,000 bytes a second, a 65,536-byte piece after 10 ms idle takes a zero balance to
    // -55,536, still within the burst. Another piece straight after it reaches -121,072 and sleeps
    // about 0.12 s.
    m_tokens = std::min(PaceBurstBytes, m_tokens + idle * m_rate) - double(n);
    m_refilled = now;
    // A sleep that overshoots comes back as tokens at the next take, so
    // the rate over the whole link stays the one asked for.
    if (m_tokens < -PaceBurstBytes)
        std::this_thread::sleep_for(std::chrono::duration<double>(-m_tokens / m_rate));
}

PeerSocket::PeerSocket()
{
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
        m_host = fds[0];
        m_device = fds[1];
    }
}

// Owns deviceFd from here on. Marking the host end as taken keeps the destructor from closing it.
PeerSocket::PeerSocket(int deviceFd) : m_device(deviceFd), m_hostTaken(true) { }

PeerSocket::~PeerSocket()
{
    close();
    if (m_ssl)
        SSL_free(m_ssl);
    if (m_device >= 0)
        ::close(m_device);
    if (!m_hostTaken && m_host >= 0)
        ::close(m_host);
}

std::unique_ptr<Transport> PeerSocket::takeHostTransport()
{
    // The destructor no longer closes m_host after this. Call it once, since a second call would
    // build another transport on the same descriptor.
    m_hostTaken = true;
    return std::make_unique<SocketTransport>(m_host, true);
}

bool PeerSocket::write(const char *data, size_t length)
{
    // Paced, a large write goes in pieces, each waiting for its turn.
    const size_t most = m_pace.active() ? size_t(PaceBurstBytes) : length;
    size_t done = 0;
    while (done < length) {
        size_t sent = 0;
        // SSL_write has no counterpart to the MSG_NOSIGNAL of the plain path, hence the guard. The
        // 1 MiB cap keeps the length within the int it takes.
        if (m_ssl) {
            NoSigpipe guard;
            const int n = SSL_write(m_ssl, data + done,
                                    int(qMin(qMin(length - done, most), size_t(1) << 20)));
            if (n <= 0)
                return false;
            sent = size_t(n);
        } else {
            const ssize_t n =
                ::send(m_device, data + done, qMin(length - done, most), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            sent = size_t(n);
        }
        done += sent;
        if (m_pace.active())
            m_pace.take(sent);
    }
    return true;
}

bool PeerSocket::sendRaw(const QByteArray &bytes)
{
    if (!m_oddWrites)
        return write(bytes.constData(), size_t(bytes.size()));
    // m_oddStep carries over between calls, so each message is cut elsewhere. A first message of
    // 10 bytes goes as 1, 5 and 4; the next one starts with the 127-byte piece.
    static const size_t pieces[] = {1, 5, 13, 127, 1021, 4093, 16381, 3};
    size_t at = 0;
    while (at < size_t(bytes.size())) {
        const size_t n =
            qMin(pieces[m_oddStep++ % (sizeof pieces / sizeof *pieces)], size_t(bytes.size()) - at);
        if (!write(bytes.constData() + at, n))
            return false;
        at += n;
    }
    return true;
}

bool PeerSocket::acceptTls(SSL_CTX *context)
{
    m_ssl = SSL_new(context);
    if (!m_ssl || SSL_set_fd(m_ssl, m_device) != 1)
        return false;
    NoSigpipe guard;
    return SSL_accept(m_ssl) == 1;
}

bool PeerSocket::leaveTls(int timeoutMs)
{
    if (!m_ssl)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool notified = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // Bytes that OpenSSL has already decrypted no longer make the socket readable, so poll is
        // asked only when none are pending.
        if (left <= 0
            || (SSL_pending(m_ssl) == 0 && !waitReadable(m_device, static_cast<int>(left))))
            break;
        char c;
        NoSigpipe guard;
        const int got = SSL_read(m_ssl, &c, 1);
        if (got > 0)
            break;
        const int error = SSL_get_error(m_ssl, got);
        if (error == SSL_ERROR_WANT_READ)
            continue;
        // OpenSSL reports a received close_notify as SSL_ERROR_ZERO_RETURN. A stream that ends
        // without one gives another error and so returns false.
        notified = error == SSL_ERROR_ZERO_RETURN;
        break;
    }
    // Freed without SSL_shutdown(), which would write a notice of our own.
    SSL_free(m_ssl);
    m_ssl = nullptr;
    return notified;
}

bool PeerSocket::sendFrame(const QByteArray &body)
{
    // The length counts the body alone: 300 bytes are announced as 00 00 01 2c. Header and body
    // form one buffer, so odd writes may cut across both.
    return sendRaw(be32(static_cast<uint32_t>(body.size())) + body);
}

bool PeerSocket::sendPlist(plist_t node, bool xml)
{
    // Takes the node over, so it is freed even when the send fails; the caller must not use it
    // again.
    PlistPtr owned(node);
    return sendFrame(xml ? toXml(node) : toBinary(node));
}

bool PeerSocket::recvExact(QByteArray *out, int n, int timeoutMs)
{
    out->clear();
    // One deadline covers all n bytes, so a host that trickles them cannot stretch the wait. After
    // a failure, out holds whatever had arrived.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out->size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        const bool buffered = m_ssl && SSL_pending(m_ssl) > 0;
        if (left <= 0 || (!buffered && !waitReadable(m_device, static_cast<int>(left))))
            return false;
        char buffer[65536];
        if (m_ssl) {
            // A TLS read writes too (an alert once the host has gone).
            NoSigpipe guard;
            // Asks for no more than is still missing, so the start of the next frame stays unread
            // for the next call.
            const int got =
                SSL_read(m_ssl, buffer, int(qMin<size_t>(sizeof buffer, size_t(n - out->size()))));
            if (got <= 0) {
                if (SSL_get_error(m_ssl, got) == SSL_ERROR_WANT_READ)
                    continue;
                return false;
            }
            out->append(buffer, got);
            if (m_pace.active())
                m_pace.take(size_t(got));
            continue;
        }
        const ssize_t got =
            ::recv(m_device, buffer, qMin<size_t>(sizeof buffer, size_t(n - out->size())), 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out->append(buffer, static_cast<int>(got));
        if (m_pace.active())
            m_pace.take(size_t(got));
    }
    return true;
}

PlistPtr PeerSocket::recvPlist(int timeoutMs)
{
    QByteArray header;
    if (!recvExact(&header, 4, timeoutMs))
        return PlistPtr();
    const auto *u = reinterpret_cast<const unsigned char *>(header.constData());
    // A length with its top bit set turns negative (ff ff ff ff becomes -1) and is refused below,
    // as is zero, before a body is awaited.
    const int length =
        int((uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | u[3]);
    QByteArray body;
    if (length <= 0 || !recvExact(&body, length, timeoutMs))
        return PlistPtr();
    return parsePlist(body.constData(), static_cast<size_t>(body.size()));
}

bool PeerSocket::atEnd(int timeoutMs)
{
    if (!waitReadable(m_device, timeoutMs))
        return false;
    char c;
    if (m_ssl) {
        NoSigpipe guard;
        return SSL_read(m_ssl, &c, 1) <= 0;
    }
    return ::recv(m_device, &c, 1, 0) == 0;
}

void PeerSocket::close()
{
    // Only shuts the stream down, which wakes a thread blocked on it. The descriptor stays open
    // until the destructor, so its number cannot be reused under that thread.
    if (m_device >= 0)
        ::shutdown(m_device, SHUT_RDWR);
}

// m_thread is declared last, so the socket, the mutex and the failure list exist before the script
// can touch them.
ScriptedPeer::ScriptedPeer(Script script) : m_thread([this, script] { script(*this); }) { }

ScriptedPeer::~ScriptedPeer()
{
    // Must come before the join, or a script waiting in a read would hold the destructor until its
    // timeout.
    m_socket.close();
    join();
}

void ScriptedPeer::join()
{
    // The check lets a test join early and the destructor join again.
    if (m_thread.joinable())
        m_thread.join();
}

void ScriptedPeer::fail(const QString &what)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failures.append(what);
}

QStringList ScriptedPeer::failures() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failures;
}

// Appending hands each item to the array, so freeing the root frees them all; callers must not
// free the items themselves.
plist_t plArray(std::initializer_list<plist_t> items)
{
    plist_t a = plist_new_array();
    for (plist_t item : items)
        plist_array_append_item(a, item);
    return a;
}

plist_t dl(const char *command, std::initializer_list<plist_t> rest)
{
    plist_t a = plist_new_array();
    plist_array_append_item(a, plist_new_string(command));
    for (plist_t item : rest)
        plist_array_append_item(a, item);
    return a;
}

plist_t plString(const char *text)
{
    return plist_new_string(text);
}

plist_t plUint(uint64_t value)
{
    return plist_new_uint(value);
}

plist_t plDict(std::initializer_list<std::pair<const char *, plist_t>> items)
{
    plist_t d = plist_new_dict();
    for (const auto &item : items)
        plist_dict_set_item(d, item.first, item.second);
    return d;
}

QByteArray be32(uint32_t v)
{
    QByteArray out(4, '\0');
    out[0] = char((v >> 24) & 0xff);
    out[1] = char((v >> 16) & 0xff);
    out[2] = char((v >> 8) & 0xff);
    out[3] = char(v & 0xff);
    return out;
}

QString dlCommand(plist_t message)
{
    return stringValue(arrayItem(message, 0)).value_or(QString());
}

LogWatcher::LogWatcher()
{
    userdb::setLogSink(&LogWatcher::sink, this);
}

LogWatcher::~LogWatcher()
{
    // Clears the sink instead of restoring an earlier one, so the lifetimes of two watchers must
    // not overlap.
    userdb::setLogSink(nullptr, nullptr);
}

void LogWatcher::sink(void *context, const char *, int, const char *text)
{
    auto *self = static_cast<LogWatcher *>(context);
    {
        std::lock_guard<std::mutex> lock(self->m_mutex);
        self->m_lines.append(QString::fromLocal8Bit(text));
    }
    self->m_changed.notify_all();
}

bool LogWatcher::waitFor(const QString &text, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // The condition is tested before the first wait and over all lines kept so far, so a line
    // logged before the call counts too.
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const QString &line : m_lines) {
            if (line.contains(text))
                return true;
        }
        return false;
    });
}

QString LogWatcher::dump() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_lines.join(QLatin1Char('\n'));
}
