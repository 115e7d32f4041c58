// userdb-extract: brings one device's address book, SMS store and notes into
// an output folder, showing what happens on the way.

#include "backup_folder.h"
#include "category_summary.h"
#include "command_line.h"
#include "environment_secret.h"
#include "export_step.h"
#include "extraction_run.h"
#include "report.h"
#include "simulated_devices.h"
#include "status_line.h"
#include "terminal.h"

#include "platform/device_list.h"
#include "platform/log.h"
#include "platform/version.h"
#include "service/user_database_service.h"
#include "tools/common/exit_codes.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QScopeGuard>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace {

const char *const Categories[] = {"AddressBook", "SMS", "Notes"};

QString readPasswordLine()
{
    std::string line;
    std::getline(std::cin, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    const QString password = QString::fromLocal8Bit(line.data(), static_cast<int>(line.size()));
    std::fill(line.begin(), line.end(), '\0');
    return password;
}

// Forgets a password as far as a QString allows.
void wipe(QString *secret)
{
    secret->fill(QChar());
    secret->clear();
}

// With -v, the library's log lines on standard error, unless USERDB_LOG
// already puts them there: never twice.
class LogEcho
{
public:
    explicit LogEcho(const Options &options)
        : m_on(options.verbosity == Options::Verbosity::Verbose
               && qgetenv("USERDB_LOG") != "stderr")
    {
        if (m_on)
            userdb::setLogSink(&LogEcho::sink, nullptr);
    }
    ~LogEcho()
    {
        if (m_on)
            userdb::setLogSink(nullptr, nullptr);
    }

private:
    Q_DISABLE_COPY(LogEcho)
    static void sink(void *, const char *tag, int level, const char *text)
    {
        const QByteArray line = Report::printable(QString::fromLocal8Bit(text)).toLocal8Bit();
        std::fprintf(stderr, "[%s] L%d %s\n", tag, level, line.constData());
        std::fflush(stderr);
    }

    const bool m_on;
};

int listDevices(Report *report, bool json)
{
    const QList<userdb::DeviceInfo> devices = userdb::listDevices();
    if (json) {
        QJsonArray list;
        for (const userdb::DeviceInfo &device : devices)
            list.append(QJsonObject {{QStringLiteral("udid"), device.udid},
                                     {QStringLiteral("name"), device.name},
                                     {QStringLiteral("productVersion"), device.productVersion},
                                     {QStringLiteral("backend"), device.backend}});
        report->document().insert(QStringLiteral("devices"), list);
        return report->finish(exitcode::Success);
    }
    if (devices.isEmpty())
        std::printf("No devices.\n");
    for (const userdb::DeviceInfo &device : devices) {
        std::printf("%s  %s  iOS %s  (%s)\n",
                    Report::printable(device.udid).toLocal8Bit().constData(),
                    Report::printable(device.name).toLocal8Bit().constData(),
                    Report::printable(device.productVersion).toLocal8Bit().constData(),
                    device.backend.toLocal8Bit().constData());
    }
    return exitcode::Success;
}

// Picks the device to extract; returns an exit code, Success when one is
// chosen.
int chooseDevice(Options *options, Report *report)
{
    const QList<userdb::DeviceInfo> devices = userdb::listDevices();
    QStringList udids;
    for (const userdb::DeviceInfo &device : devices)
        udids += Report::printable(device.udid);
    if (!options->udid.isEmpty()) {
        for (const userdb::DeviceInfo &device : devices) {
            if (device.udid == options->udid)
                return exitcode::Success;
        }
        report->error(
            QStringLiteral("No such device: %1. Devices present: %2.")
                .arg(Report::printable(options->udid),
                     udids.isEmpty() ? QStringLiteral("none") : udids.join(QLatin1String(", "))));
        if (!userdb::realDevicesSupported())
            report->error(QStringLiteral("This build has simulated devices only: it was built "
                                         "without libimobiledevice (as every Windows build is), "
                                         "so it cannot reach a real iPhone."));
        return exitcode::NoDevice;
    }
    if (devices.size() == 1) {
        options->udid = devices.first().udid;
        return exitcode::Success;
    }
    if (devices.isEmpty()) {
        report->error(QStringLiteral("No device found. Connect a device (and trust this computer "
                                     "on it), or use --simulate IMAGE or --demo."));
        return exitcode::NoDevice;
    }
    report->error(QStringLiteral("Several devices present; choose one with --udid: %1.")
                      .arg(udids.join(QLatin1String(", "))));
    return exitcode::Usage;
}

int exitCodeFor(EX_RET result, bool passwordRestored)
{
    switch (result) {
    case EX_SUCCESS:
        return passwordRestored ? exitcode::Success : exitcode::PasswordNotRestored;
    case EX_CANCELED:
        return exitcode::Canceled;
    case EX_NEED_PASSWORD:
        return exitcode::Password;
    case EX_FAILED:
        break;
    }
    return exitcode::Failed;
}

// Fills the document and prints the summary for people.
void summarize(const Options &options, const ExtractionRun &run, EX_RET result,
               const BackupFolder &backup, const ExportStep *exported, Report *report)
{
    const ExtractionProgress &progress = run.progress();
    QJsonObject categories;
    QString text;
    for (const char *name : Categories) {
        const QString category = QLatin1String(name);
        const CategorySummary summary =
            CategorySummary::of(QDir(options.outDir).filePath(category),
                                progress.reused ? QDateTime() : run.startedAt());
        const bool complete = run.ready(category);
        QJsonObject entry {{QStringLiteral("folder"), summary.folder},
                           {QStringLiteral("files"), summary.files},
                           {QStringLiteral("bytes"), summary.bytes},
                           {QStringLiteral("complete"), complete}};
        const AttachmentReport &attachments = progress.attachments;
        if (category == QLatin1String("SMS") && attachments.listed > 0)
            entry.insert(QStringLiteral("attachments"),
                         QJsonObject {{QStringLiteral("listed"), attachments.listed},
                                      {QStringLiteral("received"), attachments.received},
                                      {QStringLiteral("notInBackup"), attachments.missing.size()},
                                      {QStringLiteral("notInBackupFiles"),
                                       QJsonArray::fromStringList(attachments.missing)}});
        categories.insert(category, entry);
        text += QStringLiteral("  %1  %2 files, %3%4  %5\n")
                    .arg(category, -12)
                    .arg(summary.files, 6)
                    .arg(statusline::bytes(summary.bytes), 10)
                    .arg(complete ? QStringLiteral("  complete") : QStringLiteral("          "))
                    .arg(summary.folder);
    }
    // Attachments the messages list but the backup did not hold keep SMS
    // incomplete without failing the extraction; the user learns which.
    const AttachmentReport &attachments = progress.attachments;
    if (attachments.listed > 0 && attachments.backupEnded) {
        text += QStringLiteral("SMS: %1 of %2 attachments")
                    .arg(attachments.received)
                    .arg(attachments.listed);
        if (!attachments.missing.isEmpty())
            text += QStringLiteral("; %1 not in the backup (for example kept in iCloud)")
                        .arg(attachments.missing.size());
        text += QLatin1Char('\n');
        constexpr int shown = 5;
        for (int i = 0; i < attachments.missing.size() && i < shown; ++i)
            text += QStringLiteral("  ") + Report::printable(attachments.missing.at(i))
                + QLatin1Char('\n');
        if (attachments.missing.size() > shown)
            text += QStringLiteral("  and %1 more (--json lists them all)\n")
                        .arg(attachments.missing.size() - shown);
    }
    QJsonObject &root = report->document();
    root.insert(QStringLiteral("udid"), options.udid);
    root.insert(QStringLiteral("result"), Report::resultName(result));
    root.insert(QStringLiteral("passwordRestored"), run.passwordRestored());
    root.insert(QStringLiteral("via"),
                !options.fromBackup.isEmpty() ? QStringLiteral("backup-folder")
                    : options.viaFileRelay    ? QStringLiteral("file-relay")
                                              : QStringLiteral("backup"));
    root.insert(QStringLiteral("elapsedMs"), run.elapsedMs());
    root.insert(QStringLiteral("filesReceived"), progress.files);
    root.insert(QStringLiteral("bytesReceived"), progress.bytes);
    root.insert(QStringLiteral("reused"), progress.reused);
    root.insert(QStringLiteral("outDir"), options.outDir);
    root.insert(QStringLiteral("backupDir"),
                backup.kept() ? QJsonValue(backup.path()) : QJsonValue(QJsonValue::Null));
    const bool wantedOnlyBackup =
        backup.kept() && UserDatabaseService::isWantedFilesOnlyBackup(backup.path(), options.udid);
    root.insert(QStringLiteral("backupWantedFilesOnly"), wantedOnlyBackup);
    root.insert(QStringLiteral("categories"), categories);
    QJsonArray unstoredPaths;
    QJsonArray unstoredCauses;
    for (const UnstoredFile &file : run.unstoredFiles()) {
        unstoredPaths.append(file.devicePath);
        unstoredCauses.append(QJsonObject {
            {QStringLiteral("devicePath"), file.devicePath},
            {QStringLiteral("cause"), Report::causeName(file.cause)},
            {QStringLiteral("reason"), file.reason},
        });
    }
    root.insert(QStringLiteral("unstoredFiles"), unstoredPaths);
    root.insert(QStringLiteral("unstoredFileCauses"), unstoredCauses);
    if (exported)
        root.insert(QStringLiteral("export"), exported->summary);
    if (options.json)
        return;

    std::printf("Device %s: %s in %s, %lld files received%s\n",
                Report::printable(options.udid).toLocal8Bit().constData(),
                Report::resultWords(result).toLatin1().constData(),
                statusline::clock(run.elapsedMs()).toLatin1().constData(),
                static_cast<long long>(progress.files),
                progress.reused ? " (earlier results reused; --force extracts again)" : "");
    std::printf("%s", text.toLocal8Bit().constData());
    if (wantedOnlyBackup)
        std::printf("  Device backup kept in %s (the wanted files only: it cannot serve as a "
                    "whole backup)\n",
                    backup.path().toLocal8Bit().constData());
    else if (backup.kept())
        std::printf("  Device backup kept in %s (a copy of the device's data, unencrypted unless "
                    "the device encrypts its backups and it was not switched off)\n",
                    backup.path().toLocal8Bit().constData());
    if (exported)
        std::printf("%s", exported->text.toLocal8Bit().constData());
}

void explainFailure(EX_RET result, const ExtractionRun &run, bool passwordGiven,
                    const Options &options, Report *report)
{
    const bool fromBackup = !options.fromBackup.isEmpty();
    // The record a run sets back is gone; one still there was left by an
    // interrupted extraction, or by this run when it could not set it back.
    const bool leftOff =
        !fromBackup && UserDatabaseService::isBackupEncryptionLeftOff(options.udid);
    switch (result) {
    case EX_SUCCESS:
        break;
    case EX_NEED_PASSWORD:
        if (fromBackup) {
            report->error(passwordGiven
                              ? QStringLiteral("The backup password is wrong.")
                              : QStringLiteral("The backup is encrypted: its password is needed. "
                                               "Set USERDB_BACKUP_PASSWORD or use "
                                               "--password-stdin."));
            break;
        }
        if (leftOff && !passwordGiven) {
            report->error(QStringLiteral("An interrupted extraction left the device's backup "
                                         "encryption switched off. Give the backup password "
                                         "(USERDB_BACKUP_PASSWORD or --password-stdin) to set it "
                                         "back."));
            return;
        }
        report->error(passwordGiven
                          ? QStringLiteral("The backup password is wrong. The device's backup "
                                           "encryption is unchanged.")
                          : QStringLiteral("The device's backups are encrypted: a backup "
                                           "password is needed. Set USERDB_BACKUP_PASSWORD or "
                                           "use --password-stdin."));
        if (passwordGiven && !options.switchEncryptionOff && !options.viaFileRelay)
            report->error(QStringLiteral("Its encrypted backup stays in %1: run again with "
                                         "--backup-dir %1 and the right password to decrypt it "
                                         "without a new backup.")
                              .arg(options.backupDir));
        break;
    case EX_CANCELED:
        report->error(QStringLiteral("Canceled."));
        break;
    case EX_FAILED: {
        const QString why = run.progress().lastFailure;
        report->error(
            QStringLiteral("The extraction failed%1. Run with -v for details.")
                .arg(why.isEmpty() ? QString() : QStringLiteral(": ") + Report::printable(why)));
        break;
    }
    }
    // One heading per cause, so that a file the backup folder lacks is not
    // blamed on the output folder.
    const QVector<UnstoredFile> unstored = run.unstoredFiles();
    for (const UnstoredFile::Cause cause :
         {UnstoredFile::Cause::AbsentFromBackup, UnstoredFile::Cause::NotDecrypted,
          UnstoredFile::Cause::DamagedInBackup, UnstoredFile::Cause::Output}) {
        QStringList lines;
        for (const UnstoredFile &file : unstored) {
            if (file.cause != cause)
                continue;
            const bool withReason = cause == UnstoredFile::Cause::NotDecrypted
                || cause == UnstoredFile::Cause::DamagedInBackup;
            lines << QStringLiteral("  ") + Report::printable(file.devicePath)
                    + (withReason ? QStringLiteral(" (") + Report::printable(file.reason)
                               + QLatin1Char(')')
                                  : QString());
        }
        if (lines.isEmpty())
            continue;
        report->error(Report::causeHeading(cause, lines.size()));
        for (const QString &line : qAsConst(lines))
            report->error(line);
    }
    if (!run.passwordRestored())
        report->error(QStringLiteral("Warning: the backup password could not be set back; the "
                                     "device's backups are no longer encrypted. Run the same "
                                     "command again with the password to set it back."));
    else if (leftOff)
        report->error(QStringLiteral("Note: an interrupted extraction left the device's backup "
                                     "encryption switched off. Extract it again through the "
                                     "backup, with the password, to set it back."));
}

int exportOnly(const Options &options, Report *report)
{
    const ExportStep exported = runExport(options.outDir, options.exportDir);
    report->document().insert(QStringLiteral("export"), exported.summary);
    if (!options.json)
        std::printf("%s", exported.text.toLocal8Bit().constData());
    return report->finish(exported.ok ? exitcode::Success : exitcode::Failed);
}

} // namespace

int main(int argc, char *argv[])
{
    // First of all: until here the password is readable in the process's
    // environment by the same user.
    QString password = takeSecretFromEnvironment("USERDB_BACKUP_PASSWORD");
    const auto forgetPassword = qScopeGuard([&] { wipe(&password); });
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("userdb-extract"));
    QCoreApplication::setApplicationVersion(userdb::libraryVersion());

    const CommandLine line = parseCommandLine(QCoreApplication::arguments());
    Options options = line.options;
    Report report(options);
    if (!line.output.isEmpty()) {
        std::printf("%s", line.output.toLocal8Bit().constData());
        return line.exitCode;
    }
    if (!line.proceed) {
        report.error(line.error);
        return report.finish(line.exitCode);
    }
    const LogEcho echo(options);

    if (options.exportOnly)
        return exportOnly(options, &report);
    if (!options.simulateImage.isEmpty()) {
        QString why;
        if (!simulated::registerImage(options.simulateImage, &why)) {
            report.error(QStringLiteral("Cannot use the simulated device %1: %2")
                             .arg(options.simulateImage, why));
            return report.finish(exitcode::Usage);
        }
    }
    if (options.list)
        return listDevices(&report, options.json);

    QString demoFolder;
    if (options.demo) {
        QString udid;
        QString why;
        if (!simulated::makeDemoDevice(&demoFolder, &udid, &why)) {
            report.error(QStringLiteral("Cannot generate the demo device: %1").arg(why));
            return report.finish(exitcode::Failed);
        }
        if (options.udid.isEmpty())
            options.udid = udid;
        if (options.outDir.isEmpty())
            options.outDir = QDir(demoFolder).filePath(QStringLiteral("out"));
        report.note(QStringLiteral("Generated a sample device %1 in %2; extracting it into %3.")
                        .arg(udid, demoFolder, options.outDir));
    }

    // Nothing is created before the device is known.
    if (options.fromBackup.isEmpty()) {
        const int chosen = chooseDevice(&options, &report);
        if (chosen != exitcode::Success)
            return report.finish(chosen);
    }

    if (options.passwordFromStdin) {
        wipe(&password);
        // On a terminal the line is typed: then without echo.
        QString typed;
        const terminal::Secret asked = terminal::readSecret(
            QStringLiteral("Backup password for %1: ").arg(Report::printable(options.udid)), &typed,
            true);
        if (asked == terminal::Secret::Canceled) {
            report.error(QStringLiteral("Canceled."));
            return report.finish(exitcode::Canceled);
        }
        if (asked == terminal::Secret::NoTerminal)
            password = readPasswordLine();
        else
            password = typed;
        wipe(&typed);
    }

    QString why;
    if (!prepareOutputFolder(options.outDir, &why)) {
        report.error(
            QStringLiteral("The output folder %1 is not writable: %2.").arg(options.outDir, why));
        return report.finish(exitcode::Failed);
    }
    BackupFolder backup(options);
    if (options.fromBackup.isEmpty()) {
        if (!backup.prepare(&why)) {
            report.error(why);
            return report.finish(exitcode::Failed);
        }
        if (!backup.hasRoomFor(userdb::deviceUsedBytes(options.udid), &why)) {
            report.error(why);
            backup.discard();
            return report.finish(exitcode::NoSpace);
        }
        options.backupDir = backup.path();
    }

    terminal::catchInterrupts();
    ExtractionRun run(options, &report);
    EX_RET result = run.run(password);
    // On a terminal a missing or wrong password is asked for, three times at
    // the most.
    const bool mayAsk = !options.passwordFromStdin && terminal::isInteractive(0);
    for (int attempt = 0;
         result == EX_NEED_PASSWORD && mayAsk && attempt < 3 && terminal::interruptCount() == 0;
         ++attempt) {
        wipe(&password);
        const terminal::Secret asked = terminal::readSecret(
            QStringLiteral("%1Backup password for %2: ")
                .arg(attempt > 0 ? QStringLiteral("Wrong password. ") : QString(),
                     Report::printable(options.udid)),
            &password);
        if (asked == terminal::Secret::Canceled) {
            result = EX_CANCELED;
            break;
        }
        if (asked != terminal::Secret::Given)
            break;
        result = run.run(password);
    }
    const bool passwordGiven = !password.isEmpty();
    wipe(&password);

    // Only a successful extraction is exported: anything else would present
    // a partial tree as the device's data.
    std::unique_ptr<ExportStep> exported;
    if (!options.exportDir.isEmpty() && result == EX_SUCCESS)
        exported = std::make_unique<ExportStep>(runExport(options.outDir, options.exportDir));
    else if (!options.exportDir.isEmpty())
        report.error(QStringLiteral("Not exported: the extraction did not succeed."));

    backup.finish(result == EX_SUCCESS);
    summarize(options, run, result, backup, exported.get(), &report);
    explainFailure(result, run, passwordGiven, options, &report);
    if (!demoFolder.isEmpty())
        report.note(QStringLiteral("The demo's device and output are in %1; this program is %2.")
                        .arg(demoFolder, QCoreApplication::applicationFilePath()));
    int code = exitCodeFor(result, run.passwordRestored());
    if (code == exitcode::Success && exported && !exported->ok)
        code = exitcode::Failed;
    return report.finish(code);
}
