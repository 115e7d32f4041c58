#ifndef USERDB_EXTRACT_EXTRACTION_RUN_H
#define USERDB_EXTRACT_EXTRACTION_RUN_H

#include "command_line.h"
#include "report.h"

#include "service/extraction_progress.h"
#include "service/user_database_service.h"

#include <QtCore/QDateTime>
#include <QtCore/QStringList>

// Runs one extraction on a worker thread while this thread shows its
// progress, answers Ctrl-C and keeps the readiness of each category.
class ExtractionRun
{
public:
    ExtractionRun(const Options &options, Report *report);

    // Runs the extraction once with password; blocks until it has ended.
    EX_RET run(const QString &password);
    // See UserDatabaseService::setAcceptUncheckedPassword(); for the runs
    // that follow.
    void setAcceptUncheckedPassword(bool on) { m_acceptUnchecked = on; }

    // Where the latest run ended.
    const ExtractionProgress &progress() const { return m_progress; }
    bool ready(const QString &category) const
    {
        return m_progress.completeCategories.contains(category);
    }
    // Whether the latest run left the device's backup password in place.
    bool passwordRestored() const { return m_passwordRestored; }
    // The files that are not in the output tree, each with why.
    QVector<UnstoredFile> unstoredFiles() const { return m_unstored; }
    // The files and bytes received over every run of this program: a retry
    // with another password decrypts the backup the first run received, so
    // the latest run alone would tell of none.
    qint64 filesReceived() const { return m_filesReceived; }
    qint64 bytesReceived() const { return m_bytesReceived; }
    // The time spent extracting, over every run; typing a password is not in it.
    qint64 elapsedMs() const { return m_elapsed; }
    // Whether a run made a device backup this program can name the kind
    // of: an incremental one, or a full one that ended. A run that made no
    // backup (a reuse, a decryption of the backup a wrong password stopped)
    // leaves what an earlier run made.
    bool backupKindKnown() const { return m_backupKindKnown; }
    bool backupWasIncremental() const { return m_backupIncremental; }
    // The bytes of file data the device sent for that backup; -1 when the
    // device does not tell or no backup was made.
    qint64 bytesFromDevice() const { return m_bytesFromDevice; }
    // When the first run started; invalid before it.
    QDateTime startedAt() const { return m_startedAt; }

private:
    Q_DISABLE_COPY(ExtractionRun)
    void show(const ExtractionProgress &progress, qint64 elapsedMs, bool last);
    void noteBackup(const UserDatabaseService &service, bool throughBackup, EX_RET result);
    void clearLine();

    const Options &m_options;
    Report *const m_report;
    const bool m_live; // a status line redrawn in place on a terminal
    const qint64 m_plainIntervalMs; // otherwise a plain line this often; 0 for none
    qint64 m_elapsed = 0;
    QDateTime m_startedAt;
    qint64 m_lastPlainLine = 0;
    bool m_lineShown = false;
    QString m_userAction;
    QStringList m_announced;
    ExtractionProgress m_progress;
    qint64 m_filesReceived = 0;
    qint64 m_bytesReceived = 0;
    bool m_passwordRestored = true;
    bool m_acceptUnchecked = false;
    QVector<UnstoredFile> m_unstored;
    bool m_backupKindKnown = false;
    bool m_backupIncremental = false;
    qint64 m_bytesFromDevice = -1;
};

#endif // USERDB_EXTRACT_EXTRACTION_RUN_H
