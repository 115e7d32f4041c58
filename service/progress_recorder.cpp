#include "service/progress_recorder_p.h"

#include "platform/categories_p.h"
#include "receiver/backup_receiver.h"

#include <QtCore/QFileInfo>

ExtractionObserver::~ExtractionObserver() = default;

void ProgressRecorder::start()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = ExtractionProgress();
    m_state.running = true;
    m_state.phase = ExtractionProgress::Phase::Starting;
}

void ProgressRecorder::setDetached(bool detached)
{
    std::lock_guard<std::mutex> receiving(m_receiverCallMutex);
    std::lock_guard<std::mutex> observing(m_observerMutex);
    m_detached = detached;
}

void ProgressRecorder::finish()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state.running = false;
        m_state.phase = ExtractionProgress::Phase::Idle;
        m_state.currentFile.clear();
    }
    notify();
}

void ProgressRecorder::setRelay(std::function<void(const ExtractionProgress &)> relay)
{
    m_relay = std::move(relay);
}

void ProgressRecorder::setPhase(ExtractionProgress::Phase phase)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_state.phase == phase)
            return;
        m_state.phase = phase;
        if (phase == ExtractionProgress::Phase::Backup)
            m_backupStartMs = m_lastSentMs = m_clock.elapsed();
    }
    notify();
}

void ProgressRecorder::refresh()
{
    notify();
}

void ProgressRecorder::tick()
{
    {
        std::lock_guard<std::mutex> lock(m_observerMutex);
        if (m_detached)
            return;
    }
    if (m_relay)
        m_relay(current());
}

void ProgressRecorder::deviceSent()
{
    m_lastSentMs = m_clock.elapsed();
}

void ProgressRecorder::setReused()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state.reused = true;
}

void ProgressRecorder::setReceiver(UserDBBackupCB *receiver)
{
    std::lock_guard<std::mutex> lock(m_receiverMutex);
    m_receiver = receiver;
}

ExtractionProgress ProgressRecorder::current()
{
    std::lock_guard<std::mutex> lock(m_receiverMutex);
    return snapshot(m_receiver);
}

void ProgressRecorder::setObserver(ExtractionObserver *observer)
{
    std::lock_guard<std::mutex> lock(m_observerMutex);
    m_observer = observer;
}

ExtractionProgress ProgressRecorder::snapshot(const UserDBBackupCB *receiver) const
{
    ExtractionProgress progress;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        progress = m_state;
        if (progress.phase == ExtractionProgress::Phase::Backup) {
            const qint64 now = m_clock.elapsed();
            progress.msSinceDeviceSent = now - m_lastSentMs;
            const int percent = progress.devicePercent;
            if (percent >= 1) {
                progress.expectedBytes = progress.bytes * 100 / percent;
                progress.expectedFiles = progress.files * 100 / percent;
            }
            if (percent >= 1 && percent <= 99)
                progress.msLeft = (now - m_backupStartMs) * (100 - percent) / percent;
        }
    }
    if (receiver) {
        for (const userdb::Category &category : userdb::Categories::All) {
            if (receiver->isCategoryFinished(category.folderName()))
                progress.completeCategories.append(category.folderName());
        }
        progress.categoriesNotOnDevice = receiver->categoriesNotOnDevice();
        progress.attachments = receiver->attachmentReport();
    }
    return progress;
}

void ProgressRecorder::fileStored(const QString &devicePath, qint64 bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state.currentFile = devicePath;
        ++m_state.files;
        // A negative size adds nothing, so the total cannot shrink.
        m_state.bytes += qMax<qint64>(0, bytes);
    }
    notify();
}

int ProgressRecorder::onFileBegin(const QString &devicePath, const QString &localPath)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state.currentFile = devicePath;
        // A device that sends files is asking nothing of the user.
        m_state.userAction.clear();
        deviceSent();
    }
    std::lock_guard<std::mutex> receiving(m_receiverCallMutex);
    return m_receiver && !m_detached ? m_receiver->onFileBegin(devicePath, localPath)
                                     : FileUnwritable;
}

int ProgressRecorder::onFileData(const char *data, int length)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state.bytes += qMax(0, length);
        deviceSent();
    }
    std::lock_guard<std::mutex> receiving(m_receiverCallMutex);
    if (m_detached)
        return 0;
    return m_receiver ? m_receiver->onFileData(data, length) : length;
}

int ProgressRecorder::onFileEnd()
{
    int answer = 0;
    {
        std::lock_guard<std::mutex> receiving(m_receiverCallMutex);
        if (m_detached)
            return 0;
        if (m_receiver)
            answer = m_receiver->onFileEnd();
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_state.files;
        deviceSent();
    }
    notify();
    return answer;
}

QStringList ProgressRecorder::wantedDevicePaths() const
{
    std::lock_guard<std::mutex> receiving(m_receiverCallMutex);
    return m_receiver && !m_detached ? m_receiver->wantedDevicePaths() : QStringList();
}

bool ProgressRecorder::dropsUnseen(const QString &devicePath)
{
    std::lock_guard<std::mutex> receiving(m_receiverCallMutex);
    return m_receiver && !m_detached && m_receiver->dropsUnseen(devicePath);
}

bool ProgressRecorder::dropsUnseenFiles() const
{
    std::lock_guard<std::mutex> receiving(m_receiverCallMutex);
    return m_receiver && !m_detached && m_receiver->dropsUnseenFiles();
}

void ProgressRecorder::onDatabasesHeld(const QStringList &devicePaths)
{
    if (m_receiver)
        m_receiver->onDatabasesHeld(devicePaths);
}

bool ProgressRecorder::takesPlacedFiles() const
{
    std::lock_guard<std::mutex> receiving(m_receiverCallMutex);
    return m_receiver && !m_detached && m_receiver->takesPlacedFiles();
}

int ProgressRecorder::onFilePlaced(const QString &devicePath, const QString &localPath)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_state.currentFile = devicePath;
        m_state.userAction.clear();
        m_state.bytes += qMax<qint64>(0, QFileInfo(localPath).size());
        deviceSent();
    }
    int answer = FileSkipped;
    {
        std::lock_guard<std::mutex> receiving(m_receiverCallMutex);
        if (m_detached)
            return FileUnwritable;
        if (m_receiver)
            answer = m_receiver->onFilePlaced(devicePath, localPath);
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_state.files;
    }
    notify();
    return answer;
}

int ProgressRecorder::progress(int percent)
{
    {
        std::lock_guard<std::mutex> receiving(m_receiverCallMutex);
        if (m_detached)
            return ProgressStopRequested;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        deviceSent();
        const int clamped = qBound(0, percent, 100);
        // The figure only grows: a device that restarts its count does not
        // take back what was shown.
        if (clamped <= m_state.devicePercent)
            return ProgressGoesOn;
        m_state.devicePercent = clamped;
    }
    notify();
    return ProgressGoesOn;
}

void ProgressRecorder::lineLogged(const char *tag, int level, const char *text, bool userAction)
{
    Q_UNUSED(tag);
    if (!userAction && level < lowestLevel())
        return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_state.running)
            return;
        if (userAction) {
            // The device asking is the device sending.
            deviceSent();
            m_state.userAction = QString::fromLocal8Bit(text);
        } else {
            m_state.lastFailure = QString::fromLocal8Bit(text);
        }
    }
    notify();
}

void ProgressRecorder::notify()
{
    const ExtractionProgress now = current();
    {
        std::lock_guard<std::mutex> lock(m_observerMutex);
        // Cut off from the host: nobody hears of it any more.
        if (m_detached)
            return;
        if (m_observer)
            m_observer->progressChanged(now);
    }
    if (m_relay)
        m_relay(now);
}
