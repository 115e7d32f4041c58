#include "extraction_run.h"

#include "file_relay_extractor.h"
#include "status_line.h"
#include "terminal.h"

#include "platform/categories_p.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <atomic>
#include <cstdio>
#include <memory>

namespace {

// Returns 0 when no plain lines are wanted. Otherwise "2000" gives 2000, while an unset variable,
// "abc", "0" or "-5" gives 5000.
qint64 plainInterval(const Options &options, bool live)
{
    if (live || options.verbosity == Options::Verbosity::Quiet)
        return 0;
    bool ok = false;
    const int ms = qEnvironmentVariableIntValue("USERDB_PROGRESS_INTERVAL_MS", &ok);
    return ok && ms > 0 ? ms : 5000;
}

} // namespace

// m_live has to be declared before m_plainIntervalMs in the class, because members are initialized
// in that order and the interval is computed from it. The options are held by reference and must
// outlive this object.
ExtractionRun::ExtractionRun(const Options &options, Report *report)
    : m_options(options),
      m_report(report),
      m_live(options.verbosity == Options::Verbosity::Normal && terminal::isInteractive(2)
             && !qEnvironmentVariableIsSet("CI")),
      m_plainIntervalMs(plainInterval(options, m_live))
{ }

EX_RET ExtractionRun::run(const QString &password)
{
    std::unique_ptr<UserDatabaseService> service;
    FileRelayExtractor *relay = nullptr;
    if (m_options.viaFileRelay) {
        relay = new FileRelayExtractor(m_options.udid);
        service.reset(relay);
    } else {
        service = std::make_unique<UserDatabaseService>(m_options.udid);
        // By default an encrypted device is left as it is and its backup is
        // decrypted here; switching its encryption off is asked for.
        service->setEncryptedBackups(
            m_options.switchEncryptionOff
                ? UserDatabaseService::EncryptedBackups::SwitchEncryptionOff
                : UserDatabaseService::EncryptedBackups::DecryptOnHost);
        service->setWantedFilesOnly(m_options.wantedOnly);
        service->setAcceptUncheckedPassword(m_acceptUnchecked);
        service->setForceFullBackup(m_options.fullBackup);
    }
    // A backup folder needs no device, so no device connection is opened.
    if (m_options.fromBackup.isEmpty())
        service->startService();

    if (!m_startedAt.isValid())
        m_startedAt = QDateTime::currentDateTime();
    QElapsedTimer timer;
    timer.start();
    m_lastPlainLine = 0;
    std::atomic<int> result {EX_FAILED};
    std::unique_ptr<QThread> worker(QThread::create([&] {
        if (relay)
            result.store(relay->extract(m_options.outDir, m_options.backupDir));
        else if (!m_options.fromBackup.isEmpty())
            result.store(
                service->extractFromBackup(password, m_options.fromBackup, m_options.outDir));
        else
            result.store(service->extractAllDb(password, m_options.outDir, m_options.backupDir,
                                               m_options.force));
    }));
    worker->start();

    int interruptsSeen = 0;
    while (!worker->wait(100)) {
        const int interrupts = terminal::interruptCount();
        if (interrupts > interruptsSeen) {
            clearLine();
            if (interruptsSeen == 0) {
                m_report->say(QStringLiteral("Canceling (%1): stopping the backup and setting "
                                             "the backup password back, if it was switched "
                                             "off...")
                                  .arg(terminal::interruptName()));
                service->shutdownService();
            } else {
                m_report->say(QStringLiteral("Still canceling; the backup password must be set "
                                             "back first. Please wait."));
            }
            interruptsSeen = interrupts;
        }
        show(service->extractionProgress(), m_elapsed + timer.elapsed(), false);
    }
    m_elapsed += timer.elapsed();
    // Taken after the end: a file that failed late takes back a category
    // shown complete.
    m_progress = service->extractionProgress();
    if (relay && m_progress.lastFailure.isEmpty())
        m_progress.lastFailure = relay->failure();
    m_filesReceived += m_progress.files;
    m_bytesReceived += m_progress.bytes;
    m_unstored = service->unstoredFileCauses();
    m_passwordRestored = service->isPasswordRestored();
    const EX_RET ended = static_cast<EX_RET>(result.load());
    noteBackup(*service, relay == nullptr, ended);
    show(m_progress, m_elapsed, true);
    return ended;
}

void ExtractionRun::noteBackup(const UserDatabaseService &service, bool throughBackup,
                               EX_RET result)
{
    if (!throughBackup || !m_options.fromBackup.isEmpty() || m_progress.reused)
        return;
    const qint64 bytes = service.lastBackupBytesReceived();
    if (bytes < 0)
        return;
    m_bytesFromDevice = bytes;
    m_backupIncremental = service.lastBackupWasIncremental();
    // The service names a backup incremental only once it has ended; one
    // that broke off is not called full either.
    m_backupKindKnown = m_backupIncremental || result == EX_SUCCESS || result == EX_NEED_PASSWORD;
}

void ExtractionRun::show(const ExtractionProgress &progress, qint64 elapsedMs, bool last)
{
    // Whatever else is hidden, a request to act on the device is shown.
    if (!progress.userAction.isEmpty() && progress.userAction != m_userAction) {
        clearLine();
        m_report->userAction(Report::printable(progress.userAction));
    }
    m_userAction = progress.userAction;

    if (!m_live) {
        for (const userdb::Category &entry : userdb::Categories::All) {
            const QString category = entry.folderName();
            if (progress.completeCategories.contains(category) && !m_announced.contains(category)) {
                m_announced.append(category);
                m_report->note(QStringLiteral("%1 is complete").arg(category));
            }
        }
        if (m_plainIntervalMs > 0 && !last && elapsedMs - m_lastPlainLine >= m_plainIntervalMs) {
            m_lastPlainLine = elapsedMs;
            m_report->note(statusline::compose(progress, elapsedMs, 0));
        }
        return;
    }
    if (last) {
        clearLine();
        return;
    }
    // One column is left free: a line as wide as the terminal wraps on some.
    const int columns = terminal::columns(2);
    const QString line = statusline::compose(progress, elapsedMs, (columns > 0 ? columns : 80) - 1);
    std::fprintf(stderr, "\r\033[K%s", line.toLocal8Bit().constData());
    std::fflush(stderr);
    m_lineShown = true;
}

// Does nothing unless a status line is showing, which keeps control sequences out of redirected
// output.
void ExtractionRun::clearLine()
{
    if (!m_lineShown)
        return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    m_lineShown = false;
}
