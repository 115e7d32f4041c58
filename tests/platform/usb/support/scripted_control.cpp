/*
 * Answers the sync code's device calls from a ControlState that the test shares and steers.
 * openBackupTransport starts the next queued script as a peer and hands out its host end;
 * lockForSync stores the cancel callback, which cancelOnDevice can run until the returned lock is
 * destroyed. Switches and counters are atomics, while the mutex guards scripts, peers and
 * callbacks.
 */
#include "scripted_control.h"

#include "platform/device_service.h"

#include <mutex>

using namespace userdb;
using namespace userdb::usb;

namespace {

class CountingLock : public SyncLock
{
public:
    explicit CountingLock(std::shared_ptr<ControlState> state) : m_state(std::move(state)) { }
    ~CountingLock() override
    {
        // Run outside the mutex, which is not recursive, so the callback may call back into the
        // state.
        std::function<void()> onRelease;
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            m_state->onDeviceCancel = nullptr;
            onRelease = m_state->onLockRelease;
        }
        if (onRelease)
            onRelease();
        // Counted after the callback, so a test that sees the count rise knows the callback has
        // returned.
        ++m_state->locksReleased;
    }

private:
    std::shared_ptr<ControlState> m_state;
};

} // namespace

void ControlState::addConnection(ScriptedPeer::Script script)
{
    std::lock_guard<std::mutex> lock(mutex);
    scripts.append(std::move(script));
}

QStringList ControlState::peerFailures() const
{
    std::lock_guard<std::mutex> lock(mutex);
    QStringList all;
    for (const auto &peer : peers)
        all += peer->failures();
    return all;
}

void ControlState::joinPeers()
{
    // Held through the joins, so a script still running must not call anything that takes this
    // mutex.
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto &peer : peers)
        peer->join();
}

void ControlState::cancelOnDevice()
{
    std::function<void()> cancel;
    {
        std::lock_guard<std::mutex> lock(mutex);
        cancel = onDeviceCancel;
    }
    if (cancel)
        cancel();
}

bool ScriptedControl::willEncrypt(bool *on)
{
    ++m_state->encryptionReads;
    if (!m_state->encryptionReadable.load())
        return false;
    *on = m_state->encrypted.load();
    return true;
}

std::unique_ptr<Transport> ScriptedControl::openBackupTransport(int *error)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Each connection uses up one script: with two queued, a third call fails and is not counted.
    if (m_state->scripts.isEmpty()) {
        *error = DeviceConnectFailed;
        return nullptr;
    }
    ++m_state->transportsOpened;
    m_state->peers.push_back(std::make_unique<ScriptedPeer>(m_state->scripts.takeFirst()));
    return m_state->peers.back()->takeHostTransport();
}

std::unique_ptr<SyncLock> ScriptedControl::lockForSync(const std::atomic<bool> &canceled,
                                                       std::function<void()> onDeviceCancel,
                                                       int *error)
{
    // Cancellation is checked first, so it wins over lockFails when both are set.
    if (canceled.load()) {
        *error = DeviceCanceled;
        return nullptr;
    }
    if (m_state->lockFails.load()) {
        *error = DeviceRefused;
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->onDeviceCancel = std::move(onDeviceCancel);
    }
    ++m_state->locksTaken;
    return std::make_unique<CountingLock>(m_state);
}

DeviceFacts ScriptedControl::facts()
{
    DeviceFacts f;
    f.name = QStringLiteral("Test iPhone");
    f.productVersion = QStringLiteral("17.2");
    f.productType = QStringLiteral("iPhone12,1");
    if (m_state->encryptionInFacts.load())
        f.willEncrypt = m_state->encrypted.load();
    return f;
}
