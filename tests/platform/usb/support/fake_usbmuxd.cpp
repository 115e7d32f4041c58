/*
 * Plays the usbmuxd daemon and the devices behind it on a UNIX socket, so that a host can list
 * devices and reach their services without hardware. acceptLoop() gives an accepted connection a
 * thread in serveClient(), which answers daemon packets until a successful Connect turns the
 * socket into the byte stream of one device service. The lockdown service hands out the ports that
 * the host connects to next, and the backup itself is left to the device's agent. The threads
 * share the event log, the failures, the open sockets and the notification observers under
 * m_mutex. start() must succeed before a host connects, and stop() wakes and joins the threads.
 * PeerHarness ties one device, its agent and the daemon together and points the host at the
 * socket.
 */
#include "fake_usbmuxd.h"

#include "test_certificates.h"

#include <mutex>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// Every descriptor the peer's threads make is made here. The number one
// gets may be one that the library's Qt file objects closed inside
// libQt5Core, whose close ThreadSanitizer does not see, so it takes the
// reuse for a race on the descriptor; scripts/tsan.supp names these two.
Q_NEVER_INLINE int peerDuplicate(int fd)
{
    return ::dup(fd);
}

Q_NEVER_INLINE int peerAccept(int listening)
{
    return ::accept(listening, nullptr, nullptr);
}

} // namespace

using namespace userdb;
using namespace userdb::usb;

namespace {

// Connect accepts these ports only. The host learns the last four from the lockdown StartService
// answers, so a new service needs a port here, a case there and a branch in serveClient().
constexpr uint16_t LockdownPort = 62078;
constexpr uint16_t BackupPort = 49001;
constexpr uint16_t NotificationPort = 49002;
constexpr uint16_t FilePort = 49003;
constexpr uint16_t FileRelayPort = 49004;
constexpr int IoTimeoutMs = 10000;

// Goes through unsigned char because a plain char may be signed, and a byte from 0x80 up would
// then spread ones over the higher bits. The bytes 10 01 00 00 give 0x110, which is 272.
uint32_t le32(const char *p)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return uint32_t(u[0]) | (uint32_t(u[1]) << 8) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 24);
}

// The low word comes first; p must have 8 readable bytes.
uint64_t le64(const char *p)
{
    return uint64_t(le32(p)) | (uint64_t(le32(p + 4)) << 32);
}

// Appends the lowest byte first whatever the machine's own byte order: 48 goes out as 30 00 00 00.
void putLe32(QByteArray *out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out->append(char((v >> (8 * i)) & 0xff));
}

void putLe64(QByteArray *out, uint64_t v)
{
    putLe32(out, uint32_t(v & 0xffffffffu));
    putLe32(out, uint32_t(v >> 32));
}

// One daemon packet: header, then an XML plist.
bool readMuxPacket(PeerSocket &io, uint32_t *tag, PlistPtr *body)
{
    QByteArray header;
    if (!io.recvExact(&header, 16, IoTimeoutMs))
        return false;
    // The length at offset 0 counts the 16 header bytes too, and the tag at offset 12 is what the
    // answer has to carry back.
    const uint32_t length = le32(header.constData());
    *tag = le32(header.constData() + 12);
    // Below 16 the unsigned subtraction further down would wrap to a huge size; the upper limit of
    // 1 MiB bounds the buffer and keeps the cast to int in range.
    if (length < 16 || length > 1024 * 1024)
        return false;
    QByteArray payload;
    if (!io.recvExact(&payload, int(length - 16), IoTimeoutMs))
        return false;
    *body = parsePlist(payload.constData(), size_t(payload.size()));
    // A payload that is no plist counts as a failed read, which ends serveClient()'s loop and so
    // the conversation.
    return bool(*body);
}

// Takes ownership of body and frees it whether or not the send succeeds, so callers pass a
// dictionary made on the spot and must not touch it afterwards.
bool sendMuxPacket(PeerSocket &io, uint32_t tag, plist_t body)
{
    PlistPtr owned(body);
    const QByteArray xml = toXml(body);
    QByteArray packet;
    // The length includes the header: 300 bytes of XML are announced as 316.
    putLe32(&packet, uint32_t(16 + xml.size()));
    putLe32(&packet, 1); // plist protocol
    putLe32(&packet, 8); // a plist message
    // The request's own tag goes back, which lets the host match the answer to what it asked.
    putLe32(&packet, tag);
    return io.sendRaw(packet + xml);
}

// Number 0 means success; serveClient() answers 2 for a device that is not there and 3 for a port
// nobody listens on.
plist_t muxResult(uint64_t number)
{
    return plDict({{"MessageType", plString("Result")}, {"Number", plUint(number)}});
}

plist_t data(const QByteArray &bytes)
{
    return plist_new_data(bytes.constData(), uint64_t(bytes.size()));
}

// A missing key and a value that is no string both come back as an empty string, so the callers
// compare without checking first.
QString text(plist_t dict, const char *key)
{
    return stringValue(dictItem(dict, key)).value_or(QString());
}

} // namespace

// The agents get callbacks into this daemon that capture this, while the agents themselves are
// shared and may live longer. An agent must therefore not call them once the daemon is destroyed.
FakeUsbmuxd::FakeUsbmuxd(QList<Device> devices) : m_devices(std::move(devices))
{
    m_path = m_dir.filePath(QStringLiteral("usbmuxd.sock"));
    for (const Device &d : qAsConst(m_devices)) {
        if (d.agent) {
            d.agent->notify = [this](const char *name) { post(QString::fromLatin1(name)); };
            d.agent->detach = [this] { detached = true; };
            d.agent->freeze = [this] { frozen = true; };
        }
    }
}

// Returns false at once while the device answers. Otherwise it blocks the calling thread until
// stop() and returns true, upon which the caller must leave without replying. Only m_stopping ends
// the wait, so clearing frozen does not release a request already held. It takes m_mutex through
// record(), so the caller must not hold it.
bool FakeUsbmuxd::holdIfFrozen(const QString &event)
{
    if (!frozen)
        return false;
    record(event + QStringLiteral(" (unanswered: frozen)"));
    // A hung device: no answer, no hang-up. stop() shuts the link down.
    while (!m_stopping)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return true;
}

void FakeUsbmuxd::post(const QString &name)
{
    plist_t message =
        plDict({{"Command", plString("RelayNotification")}, {"Name", newString(name)}});
    const QByteArray xml = toXml(message);
    plist_free(message);
    // A message on the notification service is its XML behind a big-endian 32-bit length.
    const QByteArray frame = be32(uint32_t(xml.size())) + xml;
    // A device handles a host's requests to observe in the order they came,
    // so one the host sent before the event is heard. This daemon reads
    // them on other threads: it waits (a while at most) until none is
    // unread or being noted.
    auto requestsPending = [this] {
        // A request already taken off the socket no longer shows as unread bytes, yet its name may
        // not be in m_observers so far; m_readingFrom covers that gap.
        if (!m_readingFrom.empty())
            return true;
        for (const auto &observer : m_observers) {
            int unread = 0;
            if (::ioctl(observer.first, FIONREAD, &unread) == 0 && unread > 0)
                return true;
        }
        return false;
    };
    // At most 400 rounds of 5 ms, so 2 seconds. The lock is released before each sleep, because
    // serveNotifications() needs it to note the very request this loop waits for.
    for (int waited = 0; waited < 2000; waited += 5) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!requestsPending())
                break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Appended directly, since record() would lock m_mutex a second time and a std::mutex is not
    // recursive.
    m_events.append(QStringLiteral("device posts ") + name);
    // Sending under the lock keeps the descriptors valid: serveNotifications() removes its entry
    // under the same lock before its socket goes out of scope. MSG_NOSIGNAL keeps a host that has
    // hung up from ending the process with SIGPIPE.
    for (const auto &observer : m_observers) {
        if (observer.second.contains(name))
            ::send(observer.first, frame.constData(), size_t(frame.size()), MSG_NOSIGNAL);
    }
}

FakeUsbmuxd::~FakeUsbmuxd()
{
    stop();
}

QByteArray FakeUsbmuxd::socketAddress() const
{
    // The UNIX: prefix is the form libusbmuxd expects in USBMUXD_SOCKET_ADDRESS for a socket path.
    return "UNIX:" + QFile::encodeName(m_path);
}

// On false no accept thread runs, and a socket already made stays in m_listen until stop() closes
// it.
bool FakeUsbmuxd::start()
{
    m_listen = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const QByteArray path = QFile::encodeName(m_path);
    // The path must be shorter than sun_path so that a zero byte remains behind it. The structure
    // starts zeroed, so the copy below needs to add no terminator.
    if (m_listen < 0 || size_t(path.size()) >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    if (::bind(m_listen, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::listen(m_listen, 16) != 0)
        return false;
    // The socket is already listening here, so a host may connect as soon as start() returns, even
    // before the thread first polls.
    m_acceptThread = std::thread([this] { acceptLoop(); });
    return true;
}

// May be called again, as PeerHarness and then the destructor do: the second time there is no
// thread to join and m_listen is -1.
void FakeUsbmuxd::stop()
{
    // The order matters. The flag ends acceptLoop() and releases threads in holdIfFrozen(); once
    // the accept thread is joined, no new connection or thread can appear behind the steps below.
    m_stopping = true;
    if (m_acceptThread.joinable())
        m_acceptThread.join();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Shutting down acts on the connection, not just on this descriptor, so it also wakes
        // threads that read from a duplicate made by peerDuplicate().
        for (int fd : m_sockets)
            ::shutdown(fd, SHUT_RDWR);
    }
    // The threads are moved out and joined without the lock, because they still need m_mutex for
    // record() and untrack() on their way out; joining under it would deadlock.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        threads.swap(m_threads);
    }
    for (std::thread &t : threads)
        t.join();
    // Closed only after the accept thread is gone, so that it never polls a number that has since
    // been given to another file.
    if (m_listen >= 0) {
        ::close(m_listen);
        m_listen = -1;
    }
}

QStringList FakeUsbmuxd::events() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
}

QStringList FakeUsbmuxd::failures() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_failures;
}

// Locks m_mutex itself, as fail() does, so neither may be called by code that already holds it.
void FakeUsbmuxd::record(const QString &event)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.append(event);
}

void FakeUsbmuxd::fail(const QString &what)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_failures.append(what);
}

// False means that the daemon is stopping and the caller keeps the descriptor and must close it.
// The flag is tested under the lock that stop() takes for its shutdown pass, so a descriptor is
// either refused or seen by that pass.
bool FakeUsbmuxd::track(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopping)
        return false;
    m_sockets.insert(fd);
    return true;
}

void FakeUsbmuxd::untrack(int fd)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sockets.erase(fd);
}

// A finished thread stays in m_threads until stop() joins it; nothing is reaped earlier.
void FakeUsbmuxd::spawn(std::function<void()> work)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_threads.emplace_back(std::move(work));
}

void FakeUsbmuxd::acceptLoop()
{
    while (!m_stopping) {
        pollfd p {m_listen, POLLIN, 0};
        // The 50 ms limit is what lets the loop notice m_stopping when no host connects. A timeout
        // and an error both just go round again.
        if (::poll(&p, 1, 50) <= 0)
            continue;
        const int fd = peerAccept(m_listen);
        if (fd < 0)
            continue;
        // Tracked before its thread exists, so that stop() can reach the connection from the
        // start.
        if (!track(fd)) {
            ::close(fd);
            continue;
        }
        spawn([this, fd] { serveClient(fd); });
    }
}

void FakeUsbmuxd::serveClient(int fd)
{
    PeerSocket io(fd);
    uint32_t tag = 0;
    PlistPtr request;
    while (readMuxPacket(io, &tag, &request)) {
        const QString type = text(request.get(), "MessageType");
        record(QStringLiteral("usbmuxd ") + type);
        if (type == QLatin1String("ListDevices")) {
            plist_t list = plist_new_array();
            // A detached device gives an empty list, not an error, as if it had been unplugged.
            for (int i = 0; i < m_devices.size() && !detached; ++i) {
                // IDs are the list index plus one, which leaves 0 free to stand for a missing
                // DeviceID in Connect.
                plist_t properties = plDict({{"ConnectionType", plString("USB")},
                                             {"DeviceID", plUint(uint64_t(i + 1))},
                                             {"LocationID", plUint(0)},
                                             {"ProductID", plUint(0x12a8)},
                                             {"SerialNumber", newString(m_devices.at(i).udid)}});
                plist_array_append_item(list,
                                        plDict({{"DeviceID", plUint(uint64_t(i + 1))},
                                                {"MessageType", plString("Attached")},
                                                {"Properties", properties}}));
            }
            sendMuxPacket(io, tag, plDict({{"DeviceList", list}}));
        } else if (type == QLatin1String("ReadBUID")) {
            // The same value as SystemBUID in the pair record below; keep the two equal.
            sendMuxPacket(io, tag,
                          plDict({{"BUID", plString("11111111-2222-3333-4444-555555555555")}}));
        } else if (type == QLatin1String("ReadPairRecord")) {
            const TestCertificates &pairing = TestCertificates::instance();
            // Within this branch the name hides the member function record(), so no event can be
            // logged here without this->.
            plist_t record =
                plDict({{"HostID", plString("AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE")},
                        {"SystemBUID", plString("11111111-2222-3333-4444-555555555555")},
                        {"EscrowBag", data("escrow-bag")},
                        {"HostCertificate", data(pairing.hostCertificate)},
                        {"HostPrivateKey", data(pairing.hostPrivateKey)},
                        {"DeviceCertificate", data(pairing.deviceCertificate)},
                        {"RootCertificate", data(pairing.rootCertificate)},
                        {"RootPrivateKey", data(pairing.rootPrivateKey)},
                        {"WiFiMACAddress", plString("00:00:00:00:00:00")}});
            // The pair record travels as a plist inside a plist: its XML is the content of a data
            // item, so the dictionary is turned into bytes and freed here.
            const QByteArray xml = toXml(record);
            plist_free(record);
            sendMuxPacket(io, tag, plDict({{"PairRecordData", data(xml)}}));
        } else if (type == QLatin1String("Connect")) {
            const uint64_t id = uintValue(dictItem(request.get(), "DeviceID")).value_or(0);
            const auto raw = uint16_t(uintValue(dictItem(request.get(), "PortNumber")).value_or(0));
            // Swapping the two bytes undoes that: lockdown's 62078 is 0xf27e, arrives as 0x7ef2
            // (32498) and becomes 0xf27e again. The cast drops the bits that the left shift pushes
            // above 16.
            const uint16_t port = uint16_t((raw >> 8) | (raw << 8)); // sent in network order
            if (id < 1 || id > uint64_t(m_devices.size()) || detached) {
                sendMuxPacket(io, tag, muxResult(2));
                // After a refusal the socket still speaks the daemon's protocol, so the host may
                // send another request on it.
                continue;
            }
            const Device &device = m_devices.at(int(id - 1));
            const bool known = port == LockdownPort || port == BackupPort
                || port == NotificationPort || port == FilePort || port == FileRelayPort;
            int observerFd = -1;
            if (port == NotificationPort) {
                // Known as an observer before the host hears it is
                // connected, so a post after the host's first request
                // finds that request pending (see post()).
                observerFd = peerDuplicate(fd);
                std::lock_guard<std::mutex> lock(m_mutex);
                // The subscript alone creates the entry, with no names yet; post() checks it for
                // unread requests but sends it nothing.
                m_observers[observerFd];
            }
            sendMuxPacket(io, tag, muxResult(known ? 0 : 3));
            if (!known)
                continue;
            // From here on this socket is the device's TCP stream.
            if (port == LockdownPort)
                serveLockdown(fd, device);
            else if (port == BackupPort)
                serveBackup(fd, device);
            else if (port == NotificationPort)
                serveNotifications(observerFd);
            else if (port == FilePort)
                serveFiles(fd, device);
            else
                serveFileRelay(fd, device);
            // The stream belonged to the service, so nothing on it may be read as a daemon packet
            // again.
            break;
        } else {
            // Any other message type is answered with success, so that the host carries on.
            sendMuxPacket(io, tag, muxResult(0));
        }
    }
    // Done while io is still in scope, so that m_sockets never holds a number that stop() could
    // find reused.
    untrack(fd);
}

void FakeUsbmuxd::serveLockdown(int fd, const Device &device)
{
    PeerSocket io(peerDuplicate(fd));
    for (;;) {
        PlistPtr request = io.recvPlist(IoTimeoutMs);
        if (!request)
            return;
        const QString what = text(request.get(), "Request");
        const QString domain = text(request.get(), "Domain");
        const QString key = text(request.get(), "Key");
        const QString service = text(request.get(), "Service");
        // Tests match these texts by prefix through lockdownLeavesAt, so their form matters. A
        // GetValue without a domain keeps both separators and has two spaces before the key;
        // StartService ends in "escrow" when the request carried an escrow bag.
        QString event = QStringLiteral("lockdown ") + what;
        if (what == QLatin1String("GetValue"))
            event += QStringLiteral(" %1 %2").arg(domain, key);
        else if (what == QLatin1String("StartService"))
            event += QLatin1Char(' ') + service
                + (dictItem(request.get(), "EscrowBag") ? QStringLiteral(" escrow") : QString());
        record(event);
        // The exchange comes last in the chain, so only a matching request uses up m_left. The
        // device leaves once in the daemon's lifetime; later matches, on other connections too,
        // are served normally.
        const bool leaving = !device.lockdownLeavesAt.isEmpty()
            && event.startsWith(device.lockdownLeavesAt) && !m_left.exchange(true);
        // Of the ways to leave, this one hangs up without a reply and Frozen goes silent with the
        // link up. Otherwise the request is handled and answered first, and the hang-up follows
        // the reply.
        if (leaving && device.lockdownLeaves == Device::Leaving::Unanswered) {
            record(QStringLiteral("lockdown hangs up"));
            return;
        }
        if (leaving && device.lockdownLeaves == Device::Leaving::Frozen)
            frozen = true;
        if (holdIfFrozen(event))
            return;
        plist_t reply = plDict({{"Request", newString(what)}});
        bool startTls = false;
        bool leaveTls = false;
        if (what == QLatin1String("QueryType")) {
            plist_dict_set_item(reply, "Type", plString("com.apple.mobile.lockdown"));
        } else if (what == QLatin1String("GetValue")) {
            // Staying null means that the device does not know the value, and the reply then
            // carries MissingValue instead of a Value.
            plist_t value = nullptr;
            // Read afresh for each request, so a change of willEncrypt shows in the host's next
            // question.
            if (domain == QLatin1String("com.apple.mobile.backup")
                && key == QLatin1String("WillEncrypt"))
                value = plist_new_bool(willEncrypt ? 1 : 0);
            else if (domain == QLatin1String("com.apple.disk_usage")
                     && key == QLatin1String("TotalDataCapacity"))
                value = plist_new_uint(device.dataCapacity);
            else if (domain == QLatin1String("com.apple.disk_usage")
                     && key == QLatin1String("TotalDataAvailable"))
                value = plist_new_uint(device.dataAvailable);
            else if (domain.isEmpty() && key == QLatin1String("DeviceName"))
                value = newString(device.name);
            else if (domain.isEmpty() && key == QLatin1String("ProductVersion"))
                value = newString(device.productVersion);
            else if (domain.isEmpty() && key.isEmpty())
                value = plDict({{"DeviceName", newString(device.name)},
                                {"ProductVersion", newString(device.productVersion)},
                                {"ProductType", plString("iPhone12,1")},
                                {"SerialNumber", plString("F2LXXXXXXXXX")},
                                {"BuildVersion", plString("21C62")},
                                {"UniqueDeviceID", newString(device.udid)}});
            if (!domain.isEmpty())
                plist_dict_set_item(reply, "Domain", newString(domain));
            if (!key.isEmpty())
                plist_dict_set_item(reply, "Key", newString(key));
            if (value)
                plist_dict_set_item(reply, "Value", value);
            else
                plist_dict_set_item(reply, "Error", plString("MissingValue"));
        } else if (what == QLatin1String("StartSession")) {
            plist_dict_set_item(reply, "SessionID", plString("session-1"));
            plist_dict_set_item(reply, "EnableSessionSSL",
                                plist_new_bool(device.lockdownTls ? 1 : 0));
            // A second StartSession on a connection already under TLS must not start another
            // handshake.
            startTls = device.lockdownTls && !io.isTls();
        } else if (what == QLatin1String("StartService")) {
            // 0 stands for an unknown service, which is answered with InvalidService while the
            // connection goes on.
            uint16_t port = 0;
            if (service == QLatin1String("com.apple.mobilebackup2"))
                port = BackupPort;
            else if (service == QLatin1String("com.apple.mobile.notification_proxy"))
                port = NotificationPort;
            else if (service == QLatin1String("com.apple.afc"))
                port = FilePort;
            else if (service == QLatin1String("com.apple.mobile.file_relay"))
                port = FileRelayPort;
            plist_dict_set_item(reply, "Service", newString(service));
            if (port) {
                plist_dict_set_item(reply, "Port", plUint(port));
                // Only the backup service can ask for TLS here. serveBackup() decides on its
                // handshake from the same backupTls, so what is announced and what is done agree.
                plist_dict_set_item(reply, "EnableServiceSSL",
                                    plist_new_bool(port == BackupPort && device.backupTls ? 1 : 0));
            } else {
                plist_dict_set_item(reply, "Error", plString("InvalidService"));
            }
        } else {
            // StopSession, Goodbye, ValidatePair and the like: plain success.
            plist_dict_set_item(reply, "Result", plString("Success"));
            leaveTls = what == QLatin1String("StopSession") && io.isTls();
        }
        // The answer to StartSession goes out plain, the one to StopSession
        // still over TLS.
        if (!io.sendPlist(reply, true))
            return;
        if (leaving) {
            record(QStringLiteral("lockdown hangs up"));
            return;
        }
        if (startTls) {
            if (!io.acceptTls(TestCertificates::deviceContext())) {
                fail(QStringLiteral("lockdown: the TLS handshake failed"));
                return;
            }
            record(QStringLiteral("lockdown TLS on"));
        }
        if (leaveTls) {
            if (!io.leaveTls(IoTimeoutMs)) {
                // A host that hangs up here is no fault; anything else would
                // put the two sides out of step.
                if (!io.atEnd(0))
                    fail(QStringLiteral("lockdown: the host left TLS without a close notice"));
                return;
            }
            record(QStringLiteral("lockdown TLS off"));
        }
    }
}

// Takes over the duplicate that serveClient() has already entered in m_observers, and removes that
// entry at the end.
void FakeUsbmuxd::serveNotifications(int observerFd)
{
    PeerSocket io(observerFd);
    for (;;) {
        // A host observes for as long as the backup runs. A request is
        // marked as being read from the moment its first byte is there
        // until it is noted, so that no post slips in between.
        pollfd readable {observerFd, POLLIN, 0};
        // Waiting here rather than in recvPlist() keeps a quiet observer alive beyond the 10
        // seconds of IoTimeoutMs. The limit is a day, 86,400,000 ms, which still fits an int;
        // stop() wakes the poll by shutting the connection down.
        if (::poll(&readable, 1, 24 * 3600 * 1000) <= 0)
            break;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Until this mark is set, the request's bytes are still unread and post() sees them
            // through FIONREAD, so one of the two signs is there at any moment.
            m_readingFrom.insert(observerFd);
        }
        PlistPtr request = io.recvPlist(IoTimeoutMs);
        if (!request)
            break;
        const QString command = text(request.get(), "Command");
        const QString name = text(request.get(), "Name");
        record(QStringLiteral("np %1 %2").arg(command, name));
        // Called before the lock is taken, because it records an event. The mark stays set while
        // the thread is held, so a post made meanwhile waits its full 2 seconds.
        if (holdIfFrozen(QStringLiteral("np ") + command))
            break;
        std::lock_guard<std::mutex> lock(m_mutex);
        // Clearing the mark and adding the name happen under one lock, so post() finds the request
        // either pending or already in effect.
        m_readingFrom.erase(observerFd);
        if (command == QLatin1String("ObserveNotification")) {
            m_observers[observerFd].append(name);
        } else if (command == QLatin1String("Shutdown")) {
            io.sendPlist(plDict({{"Command", plString("ProxyDeath")}}), true);
            break;
        }
    }
    // The lock inside the loop ended with the loop's body, so taking it again cannot deadlock.
    // Clearing the mark here covers the exits that skipped it, which would otherwise hold up later
    // posts.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_readingFrom.erase(observerFd);
    m_observers.erase(observerFd);
}

void FakeUsbmuxd::serveFiles(int fd, const Device &device)
{
    PeerSocket io(peerDuplicate(fd));
    for (;;) {
        QByteArray header;
        // Fixed header of 40 bytes: the magic, the entire length at offset 8, the packet number at
        // 24 and the operation at 32.
        if (!io.recvExact(&header, 40, IoTimeoutMs))
            return;
        if (!header.startsWith("CFA6LPAA")) {
            fail(QStringLiteral("afc: bad packet magic"));
            return;
        }
        const uint64_t entire = le64(header.constData() + 8);
        const uint64_t packet = le64(header.constData() + 24);
        const uint64_t operation = le64(header.constData() + 32);
        QByteArray rest;
        // The entire length includes the header, so 40 means no payload, and anything less would
        // wrap in the subtraction.
        if (entire < 40 || entire > 1024 * 1024
            || !io.recvExact(&rest, int(entire - 40), IoTimeoutMs))
            return;
        QString event = QStringLiteral("afc %1").arg(operation);
        // The path follows 8 bytes of mode and ends at its zero byte, where constData() makes the
        // conversion stop.
        if (operation == 0x0d) // open: mode, then the path
            event += QLatin1Char(' ') + QString::fromUtf8(rest.mid(8).constData());
        if (operation == 0x1b) // lock: handle, then the operation
            event += QStringLiteral(" lock %1").arg(le64(rest.constData() + 8));
        record(event);
        if (holdIfFrozen(event))
            return;
        QByteArray reply("CFA6LPAA");
        // Both lengths are 48, the 40 header bytes and one 8-byte value, since the whole reply
        // goes in one piece.
        putLe64(&reply, 48);
        putLe64(&reply, 48);
        // The request's packet number is repeated so that the host can pair the reply with it.
        putLe64(&reply, packet);
        // An open answers with a handle; everything else with success.
        // A lock that another program holds answers "would block" (19).
        const bool busy = operation == 0x1b && le64(rest.constData() + 8) == 6 /* exclusive */
            && device.agent && device.agent->lockBusy();
        // The agent is asked only for an exclusive lock; opening, unlocking and the rest never
        // reach lockBusy().
        if (busy)
            record(QStringLiteral("afc lock busy"));
        putLe64(&reply, operation == 0x0d ? 0x0e : 0x01);
        // Every open gets the same handle, 7; no table of open files is kept. An open cannot be
        // busy, so the order of the conditions loses nothing.
        putLe64(&reply, operation == 0x0d ? 7 : busy ? 19 : 0);
        if (!io.sendRaw(reply))
            return;
    }
}

void FakeUsbmuxd::serveFileRelay(int fd, const Device &device)
{
    PeerSocket io(peerDuplicate(fd));
    PlistPtr request = io.recvPlist(IoTimeoutMs);
    const plist_t sources = dictItem(request.get(), "Sources");
    record(QStringLiteral("file_relay %1")
               .arg(stringValue(arrayItem(sources, 0)).value_or(QString())));
    // A configured error replaces the archive altogether: the host gets the error with a goodbye
    // and no data.
    if (!device.fileRelayError.isEmpty()) {
        io.sendPlist(
            plDict({{"Error", newString(device.fileRelayError)}, {"Goodbye", plist_new_bool(1)}}),
            true);
        return;
    }
    io.sendPlist(plDict({{"Status", plString("Acknowledged")}}), true);
    // The archive follows the acknowledgement as bare bytes, with no length in front.
    io.sendRaw(device.fileRelayArchive);
}

void FakeUsbmuxd::serveBackup(int fd, const Device &device)
{
    PeerSocket io(peerDuplicate(fd));
    if (!device.agent) {
        fail(QStringLiteral("backup service started on a device without an agent"));
        return;
    }
    // Tested before the TLS handshake, so the host sees a connection that was accepted and then
    // closed without a byte from the service.
    if (device.agent->unresponsive()) {
        // Busy after a password change: the device drops the connection.
        record(QStringLiteral("backup connection dropped"));
        device.agent->noteDropped();
        return;
    }
    if (device.backupTls && !io.acceptTls(TestCertificates::deviceContext())) {
        fail(QStringLiteral("backup: the TLS handshake failed"));
        return;
    }
    // The agent collects its failures here and they reach failures() only after serve() returns,
    // so a test should stop the daemon before it relies on them.
    QStringList failures;
    device.agent->serve(io, &failures);
    for (const QString &f : failures)
        fail(QStringLiteral("backup: ") + f);
}

PeerHarness::PeerHarness(FakeUsbmuxd::Device device, const DeviceImage &served,
                         const AgentBehaviour &behaviour)
    : agent(std::make_shared<FakeBackupAgent>(served))
{
    // The agent must be complete and in device before the next lines: the daemon copies the list
    // and sets its callbacks on the agents in its constructor. The harness shares the same agent,
    // so a test can inspect it while it serves.
    agent->behaviour = behaviour;
    device.agent = agent;
    mux = std::make_unique<FakeUsbmuxd>(QList<FakeUsbmuxd::Device> {device});
    // The variable is set only when the socket is listening; after a failed start it keeps its
    // earlier state.
    if (mux->start())
        qputenv("USBMUXD_SOCKET_ADDRESS", mux->socketAddress());
}

PeerHarness::~PeerHarness()
{
    // Stopping first joins the threads that use the agent. The variable belongs to the whole
    // process and is removed, not restored, so only one harness may exist at a time.
    mux->stop();
    qunsetenv("USBMUXD_SOCKET_ADDRESS");
}
