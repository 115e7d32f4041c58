#ifndef USERDB_TESTS_USB_SCRIPTED_CONTROL_H
#define USERDB_TESTS_USB_SCRIPTED_CONTROL_H

#include "peer_socket.h"

#include "platform/usb/device_control_p.h"

#include <mutex>
#include <QtCore/QList>

#include <atomic>
#include <memory>
#include <vector>

// What a test sets up and later checks about the device's other services.
struct ControlState
{
    QString udid = QStringLiteral("00008030-001A2B3C4D5E6F70");
    std::atomic<bool> encrypted {false};
    std::atomic<bool> encryptionReadable {true};
    std::atomic<bool> encryptionInFacts {false}; // read with the facts, as at a connect
    std::atomic<int> encryptionReads {0};
    std::atomic<bool> lockFails {false};
    std::atomic<int> locksTaken {0};
    std::atomic<int> locksReleased {0};
    std::atomic<int> transportsOpened {0};

    // One script per backup-service connection, in order.
    void addConnection(ScriptedPeer::Script script);
    // The peers started so far; they live as long as the state.
    QStringList peerFailures() const;
    void joinPeers();
    // Runs what the device's cancel notification would run.
    void cancelOnDevice();

    mutable std::mutex mutex; // guards everything below
    QList<ScriptedPeer::Script> scripts;
    std::vector<std::unique_ptr<ScriptedPeer>> peers;
    std::function<void()> onDeviceCancel;
    // Runs as the sync lock ends, on the thread that ends it.
    std::function<void()> onLockRelease;
};

// The test's stand-in for lockdown, the sync lock and the service start.
class ScriptedControl : public userdb::usb::DeviceControl
{
public:
    explicit ScriptedControl(std::shared_ptr<ControlState> state) : m_state(std::move(state)) { }

    QString udid() const override { return m_state->udid; }
    bool willEncrypt(bool *on) override;
    std::unique_ptr<userdb::usb::Transport> openBackupTransport(int *error) override;
    std::unique_ptr<userdb::usb::SyncLock> lockForSync(const std::atomic<bool> &canceled,
                                                       std::function<void()> onDeviceCancel,
                                                       int *error) override;
    userdb::usb::DeviceFacts facts() override;

private:
    std::shared_ptr<ControlState> m_state;
};

#endif // USERDB_TESTS_USB_SCRIPTED_CONTROL_H
