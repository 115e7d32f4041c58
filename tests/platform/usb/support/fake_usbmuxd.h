#ifndef USERDB_TESTS_USB_FAKE_USBMUXD_H
#define USERDB_TESTS_USB_FAKE_USBMUXD_H

#include "fake_backup_agent.h"

#include <mutex>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

// A device daemon and a device, on a unix socket of a temporary folder, for
// the real libimobiledevice and libusbmuxd to talk to (they find it through
// USBMUXD_SOCKET_ADDRESS). It serves the daemon's plist protocol, lockdown
// (its sessions over TLS), the notification proxy, the file service (just
// enough for the sync lock), the file relay and the backup service (the
// fake agent). Every thread stops when the object goes.
class FakeUsbmuxd
{
public:
    struct Device
    {
        QString udid;
        QString name;
        QString productVersion = QStringLiteral("17.2");
        std::shared_ptr<FakeBackupAgent> agent;
        QByteArray fileRelayError; // empty: the archive is sent
        QByteArray fileRelayArchive;
        bool backupTls = true; // the backup service runs over TLS, as on real devices
        // Lockdown answers StartSession with EnableSessionSSL and serves the
        // session over TLS until StopSession, as real devices do; plain only
        // for a test that needs it.
        bool lockdownTls = true;
        // How the device leaves a lockdown session at lockdownLeavesAt.
        enum class Leaving {
            Unanswered, // hangs up instead of answering
            Answered, // answers, then hangs up
            // neither answers nor hangs up, and the whole device stops
            // answering from then on (see frozen)
            Frozen,
        };
        // The first lockdown request whose event line (see events()) starts
        // with this; empty: the device stays.
        QString lockdownLeavesAt;
        Leaving lockdownLeaves = Leaving::Unanswered;
        // The data partition, as the disk-usage domain reports it.
        quint64 dataCapacity = quint64(64) << 30;
        quint64 dataAvailable = quint64(40) << 30;
    };

    explicit FakeUsbmuxd(QList<Device> devices);
    ~FakeUsbmuxd();

    bool start();
    // For USBMUXD_SOCKET_ADDRESS.
    QByteArray socketAddress() const;
    void stop();

    std::atomic<bool> willEncrypt {false};
    // The device is gone from the daemon's list, while the connections
    // already open stay up (a link that died without closing).
    std::atomic<bool> detached {false};
    // The device has hung: every request taken in from now on, by lockdown,
    // the file service or the notification proxy, goes unanswered, its link
    // left up, until stop(). The device stays on the daemon's list.
    std::atomic<bool> frozen {false};

    // Sends a notification to every host connection that observes it.
    void post(const QString &name);

    // What the host did, one line each: "lockdown StartService <name>
    // [escrow]", "lockdown GetValue <domain> <key>", "lockdown TLS on" and
    // "lockdown TLS off" (the session's TLS begun and left), "np
    // PostNotification <name>", "afc <operation>", ...
    QStringList events() const;
    QStringList failures() const;

private:
    Q_DISABLE_COPY(FakeUsbmuxd)
    void acceptLoop();
    void serveClient(int fd);
    void serveLockdown(int fd, const Device &device);
    // observerFd is the connection's own, already among m_observers.
    void serveNotifications(int observerFd);
    void serveFiles(int fd, const Device &device);
    void serveFileRelay(int fd, const Device &device);
    void serveBackup(int fd, const Device &device);
    void record(const QString &event);
    // While frozen, notes what went unanswered and holds the connection
    // until stop(); true then, and the caller leaves the connection.
    bool holdIfFrozen(const QString &event);
    void fail(const QString &what);
    void spawn(std::function<void()> work);
    bool track(int fd);
    void untrack(int fd);

    QList<Device> m_devices;
    QTemporaryDir m_dir;
    QString m_path;
    int m_listen = -1;
    std::atomic<bool> m_stopping {false};
    std::atomic<bool> m_left {false}; // the device left a lockdown session once
    std::thread m_acceptThread;

    mutable std::mutex m_mutex; // guards everything below
    std::vector<std::thread> m_threads;
    std::set<int> m_sockets; // open connections, shut down by stop()
    std::map<int, QStringList> m_observers; // notification connections and what they observe
    std::set<int> m_readingFrom; // those whose request is taken in but not noted yet
    QStringList m_events;
    QStringList m_failures;
};

// One fake device served by a fake daemon, which the process's
// libimobiledevice reaches (USBMUXD_SOCKET_ADDRESS) while the object lives.
struct PeerHarness
{
    std::shared_ptr<FakeBackupAgent> agent;
    std::unique_ptr<FakeUsbmuxd> mux;

    // The behaviour is set before the peer starts serving, so its threads
    // never race the test that chose it.
    PeerHarness(FakeUsbmuxd::Device device, const DeviceImage &served,
                const AgentBehaviour &behaviour = AgentBehaviour());
    ~PeerHarness();
    Q_DISABLE_COPY(PeerHarness)
};

#endif // USERDB_TESTS_USB_FAKE_USBMUXD_H
