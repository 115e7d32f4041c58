// userdb-extract: brings one device's address book, SMS store and notes into
// an output folder, showing what happens on the way.

#include "backup_cache.h"
#include "backup_folder.h"
#include "category_summary.h"
#include "command_line.h"
#include "environment_secret.h"
#include "export_step.h"
#include "extraction_run.h"
#include "output_lock.h"
#include "report.h"
#include "simulated_devices.h"
#include "status_line.h"
#include "terminal.h"

#include "platform/categories_p.h"
#include "platform/device_list.h"
#include "platform/log.h"
#include "platform/secret_wipe_p.h"
#include "platform/version.h"
#include "service/user_database_service.h"
#include "tools/common/exit_codes.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QScopeGuard>
#include <QtCore/QTime>

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace {

// How many device paths of files not stored are named: on standard error,
// and in the JSON document; the count is always given in full.
constexpr int UnstoredShown = 20;
constexpr int UnstoredListed = 1000;

QString readPasswordLine()
{
    std::string line;
    std::getline(std::cin, line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    const QString password = QString::fromLocal8Bit(line.data(), static_cast<int>(line.size()));
    userdb::wipe(&line);
    return password;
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
        // m_on is fixed at construction, so the destructor takes away a sink only when this object
        // has set one.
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
        const QByteArray time =
            QTime::currentTime().toString(QStringLiteral("HH:mm:ss.zzz")).toLatin1();
        std::fprintf(stderr, "%s [%s] L%d %s\n", time.constData(), tag, level, line.constData());
        std::fflush(stderr);
    }

    const bool m_on;
};

int listDevices(Report *report, bool json)
{
    const QList<userdb::DeviceInfo> devices = userdb::listDevices();
    // As JSON, the list goes into the report's document and finish() prints it; no devices gives
    // an empty array, not an error. The plain form prints directly and needs no finish().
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

// Removes the cached backup of udid; returns the exit code.
int forgetCachedBackup(const QString &udid, Report *report)
{
    const QString root = backupcache::root();
    bool existed = false;
    QString why;
    const bool gone = backupcache::forget(root, udid, &existed, &why);
    QJsonObject &document = report->document();
    document.insert(QStringLiteral("udid"), udid);
    document.insert(QStringLiteral("backupDir"), QDir(root).filePath(udid));
    document.insert(QStringLiteral("forgotten"), gone && existed);
    if (!gone) {
        report->error(QStringLiteral("Cannot forget the cached backup: %1.").arg(why));
        return report->finish(exitcode::Failed);
    }
    report->say(existed ? QStringLiteral("Removed the cached backup of %1 (%2).")
                              .arg(Report::printable(udid), QDir(root).filePath(udid))
                        : QStringLiteral("There is no cached backup of %1 in %2.")
                              .arg(Report::printable(udid), root));
    return report->finish(exitcode::Success);
}

// Picks the device to extract; returns an exit code, Success when one is
// chosen.
int chooseDevice(Options *options, Report *report)
{
    // A named device is looked for where it can be, so a simulated one
    // never wakes the search for real devices (or its log lines).
    if (!options->udid.isEmpty() && userdb::findDevice(options->udid))
        return exitcode::Success;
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
    // There is no default, so a compiler that checks switches over enums can point out a result
    // added later. A value outside the list ends as Failed.
    switch (result) {
    case EX_SUCCESS:
        // Only a success is turned into PasswordNotRestored. A failed or canceled run keeps its
        // own code, and explainFailure() still prints the warning about the password.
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
    for (const userdb::Category &each : userdb::Categories::All) {
        const QString category = each.folderName();
        const CategorySummary summary =
            CategorySummary::of(QDir(options.outDir).filePath(category),
                                progress.reused ? QDateTime() : run.startedAt());
        const bool complete = run.ready(category);
        const bool onDevice = !progress.categoriesNotOnDevice.contains(category);
        QJsonObject entry {{QStringLiteral("folder"), summary.folder},
                           {QStringLiteral("files"), summary.files},
                           {QStringLiteral("bytes"), summary.bytes},
                           {QStringLiteral("complete"), complete},
                           {QStringLiteral("onDevice"), onDevice}};
        const AttachmentReport &attachments = progress.attachments;
        if (each.waitsForListedAttachments && attachments.listed > 0)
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
    // A category the device does not have can never be complete; the user
    // learns why rather than waiting for it.
    for (const QString &category : progress.categoriesNotOnDevice) {
        const int index = userdb::Categories::indexOf(category);
        QStringList stores;
        if (index >= 0) {
            for (const userdb::CategoryStore &store : userdb::Categories::All[index].stores())
                stores.append(QLatin1String(store.fileName));
        }
        text += QStringLiteral("%1: not on the device (its backup holds no %2), so there is "
                               "nothing to extract\n")
                    .arg(category, stores.join(QLatin1String(" or ")));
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
    if (result == EX_CANCELED && !terminal::interruptName().isEmpty())
        root.insert(QStringLiteral("canceledBy"), terminal::interruptName());
    root.insert(QStringLiteral("passwordRestored"), run.passwordRestored());
    root.insert(QStringLiteral("via"),
                !options.fromBackup.isEmpty() ? QStringLiteral("backup-folder")
                    : options.viaFileRelay    ? QStringLiteral("file-relay")
                                              : QStringLiteral("backup"));
    root.insert(QStringLiteral("elapsedMs"), run.elapsedMs());
    root.insert(QStringLiteral("filesReceived"), run.filesReceived());
    root.insert(QStringLiteral("bytesReceived"), run.bytesReceived());
    root.insert(QStringLiteral("reused"), progress.reused);
    if (run.backupKindKnown())
        root.insert(QStringLiteral("backupKind"),
                    run.backupWasIncremental() ? QStringLiteral("incremental")
                                               : QStringLiteral("full"));
    if (run.bytesFromDevice() >= 0)
        root.insert(QStringLiteral("bytesFromDevice"), run.bytesFromDevice());
    root.insert(QStringLiteral("outDir"), options.outDir);
    root.insert(QStringLiteral("backupDir"),
                backup.kept() ? QJsonValue(backup.path()) : QJsonValue(QJsonValue::Null));
    const bool wantedOnlyBackup =
        backup.kept() && UserDatabaseService::isWantedFilesOnlyBackup(backup.path(), options.udid);
    root.insert(QStringLiteral("backupWantedFilesOnly"), wantedOnlyBackup);
    root.insert(QStringLiteral("backupCached"), backup.cached());
    root.insert(QStringLiteral("categories"), categories);
    QJsonArray unstoredPaths;
    QJsonArray unstoredCauses;
    const QVector<UnstoredFile> unstored = run.unstoredFiles();
    for (int i = 0; i < unstored.size() && i < UnstoredListed; ++i) {
        const UnstoredFile &file = unstored.at(i);
        unstoredPaths.append(file.devicePath);
        unstoredCauses.append(QJsonObject {
            {QStringLiteral("devicePath"), file.devicePath},
            {QStringLiteral("cause"), Report::causeName(file.cause)},
            {QStringLiteral("reason"), file.reason},
        });
    }
    root.insert(QStringLiteral("unstoredFiles"), unstoredPaths);
    root.insert(QStringLiteral("unstoredFileCauses"), unstoredCauses);
    root.insert(QStringLiteral("unstoredCount"), unstored.size());
    if (exported)
        root.insert(QStringLiteral("export"), exported->summary);
    if (options.json)
        return;

    std::printf("Device %s: %s in %s, %lld files received%s\n",
                Report::printable(options.udid).toLocal8Bit().constData(),
                Report::resultWords(result).toLatin1().constData(),
                statusline::clock(run.elapsedMs()).toLatin1().constData(),
                static_cast<long long>(run.filesReceived()),
                progress.reused
                    ? " (earlier results reused; without --reuse the device is asked again)"
                    : "");
    if (run.backupKindKnown() && run.backupWasIncremental())
        std::printf("  incremental backup: %s from the device, the unchanged files from the "
                    "earlier backup\n",
                    statusline::bytes(run.bytesFromDevice()).toLatin1().constData());
    else if (run.backupKindKnown())
        std::printf("  full backup: %s from the device\n",
                    statusline::bytes(run.bytesFromDevice()).toLatin1().constData());
    std::printf("%s", text.toLocal8Bit().constData());
    if (backup.cached())
        std::printf("  Device backup cached in %s (the wanted files only; --forget %s removes "
                    "it)\n",
                    QDir(backup.path()).filePath(options.udid).toLocal8Bit().constData(),
                    Report::printable(options.udid).toLocal8Bit().constData());
    else if (wantedOnlyBackup)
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
                    const Options &options, const BackupFolder &backup, Report *report)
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
        if (leftOff && UserDatabaseService::canCheckLeftOffPassword(options.udid)) {
            report->error(QStringLiteral("The password given is not the backup password that was "
                                         "switched off: nothing was set on the device. Give the "
                                         "backup password the device had (USERDB_BACKUP_PASSWORD "
                                         "or --password-stdin)."));
            return;
        }
        if (leftOff) {
            report->error(QStringLiteral("An interrupted extraction of an earlier version left "
                                         "the device's backup encryption switched off, and its "
                                         "record cannot check a password: the one given would "
                                         "become the device's backup password. Nothing was set; "
                                         "run on a terminal to confirm it by typing it twice."));
            return;
        }
        report->error(passwordGiven
                          ? QStringLiteral("The backup password is wrong. The device's backup "
                                           "encryption is unchanged.")
                          : QStringLiteral("The device's backups are encrypted: a backup "
                                           "password is needed. Set USERDB_BACKUP_PASSWORD or "
                                           "use --password-stdin."));
        if (passwordGiven && !options.switchEncryptionOff && !options.viaFileRelay
            && backup.cached())
            report->error(QStringLiteral("Its encrypted backup waits in the cache (%1): run "
                                         "again with the right password to decrypt it without a "
                                         "new backup.")
                              .arg(QDir(options.backupDir).filePath(options.udid)));
        else if (passwordGiven && !options.switchEncryptionOff && !options.viaFileRelay
                 && backup.kept())
            report->error(QStringLiteral("Its encrypted backup stays in %1: run again with "
                                         "--backup-dir %1 and the right password to decrypt it "
                                         "without a new backup.")
                              .arg(options.backupDir));
        break;
    case EX_CANCELED:
        // A cancel is what the user (or the system) asked for, not an error.
        report->say(terminal::interruptName().isEmpty()
                        ? QStringLiteral("Canceled.")
                        : QStringLiteral("Canceled (%1).").arg(terminal::interruptName()));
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
    // blamed on the output folder. However many there are, each count is
    // told in full and the names stay few.
    const QVector<UnstoredFile> unstored = run.unstoredFiles();
    const bool named = options.verbosity != Options::Verbosity::Quiet;
    int shown = 0;
    for (const UnstoredFile::Cause cause :
         {UnstoredFile::Cause::AbsentFromBackup, UnstoredFile::Cause::NotDecrypted,
          UnstoredFile::Cause::DamagedInBackup, UnstoredFile::Cause::DamagedDatabase,
          UnstoredFile::Cause::Output}) {
        const bool withReason = cause == UnstoredFile::Cause::NotDecrypted
            || cause == UnstoredFile::Cause::DamagedInBackup
            || cause == UnstoredFile::Cause::DamagedDatabase;
        QStringList lines;
        int count = 0;
        for (const UnstoredFile &file : unstored) {
            if (file.cause != cause)
                continue;
            ++count;
            if (!named || shown + lines.size() >= UnstoredShown)
                continue;
            lines << QStringLiteral("  ") + Report::printable(file.devicePath)
                    + (withReason ? QStringLiteral(" (") + Report::printable(file.reason)
                               + QLatin1Char(')')
                                  : QString());
        }
        if (count == 0)
            continue;
        QString heading = Report::causeHeading(cause, count);
        if (!named && heading.endsWith(QLatin1Char(':')))
            heading.replace(heading.size() - 1, 1, QLatin1Char('.'));
        report->error(heading);
        for (const QString &line : qAsConst(lines))
            report->error(line);
        shown += lines.size();
    }
    if (named && unstored.size() > shown && shown >= UnstoredShown)
        report->error(QStringLiteral("  and %1 more (--json lists up to %2)")
                          .arg(unstored.size() - shown)
                          .arg(UnstoredListed));
    if (!run.passwordRestored())
        report->error(QStringLiteral("Warning: the backup password could not be set back; the "
                                     "device's backups are no longer encrypted. Run the same "
                                     "command again with the password to set it back."));
    else if (leftOff)
        report->error(QStringLiteral("Note: an interrupted extraction left the device's backup "
                                     "encryption switched off. Extract it again through the "
                                     "backup, with the password, to set it back."));
}

// Takes the output folder's lock; false, with the error reported, when
// another run holds it or (unless mayGoWithout) it cannot be made.
bool lockOutput(OutputLock *lock, const QString &outDir, bool mayGoWithout, Report *report)
{
    QString why;
    switch (lock->tryLock(&why)) {
    case OutputLock::Result::Locked:
        return true;
    case OutputLock::Result::Held:
        report->error(QStringLiteral("Another run is using the output folder %1: %2. Wait for "
                                     "it to end, or give another --out.")
                          .arg(outDir, why));
        return false;
    case OutputLock::Result::Unavailable:
        if (mayGoWithout)
            return true;
        report->error(
            QStringLiteral("The output folder %1 cannot be locked: %2.").arg(outDir, why));
        return false;
    }
    return false;
}

int exportOnly(const Options &options, Report *report)
{
    // An output folder on a medium that takes no lock file can still be
    // read, so only a lock that another run holds stops the export.
    OutputLock lock(options.outDir);
    if (!lockOutput(&lock, options.outDir, true, report))
        return report->finish(exitcode::Failed);
    const ExportStep exported = runExport(options.outDir, options);
    report->document().insert(QStringLiteral("export"), exported.summary);
    if (!exported.ok)
        report->error(exported.error);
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
    const auto forgetPassword = qScopeGuard([&] { userdb::wipe(&password); });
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
    if (!options.forgetUdid.isEmpty())
        return forgetCachedBackup(options.forgetUdid, &report);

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
        userdb::wipe(&password);
        // On a terminal the line is typed: then without echo.
        QString typed;
        const terminal::Secret asked = terminal::readSecret(
            QStringLiteral("Backup password for %1: ").arg(Report::printable(options.udid)), &typed,
            true);
        if (asked == terminal::Secret::Canceled) {
            report.say(QStringLiteral("Canceled."));
            return report.finish(exitcode::Canceled);
        }
        if (asked == terminal::Secret::NoTerminal)
            password = readPasswordLine();
        else
            password = typed;
        userdb::wipe(&typed);
    }

    QString why;
    if (!prepareOutputFolder(options.outDir, &why)) {
        report.error(
            QStringLiteral("The output folder %1 is not writable: %2.").arg(options.outDir, why));
        return report.finish(exitcode::Failed);
    }
    OutputLock outputLock(options.outDir);
    if (!lockOutput(&outputLock, options.outDir, false, &report)) {
        report.document().insert(QStringLiteral("result"), Report::resultName(EX_FAILED));
        return report.finish(exitcode::Failed);
    }
    // Holding the output's lock, no live run of it uses one of these.
    for (const QString &stale : BackupFolder::removeStale(options.outDir))
        report.note(
            QStringLiteral("Removed the device backup an interrupted run left in %1.").arg(stale));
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
        // Fresh data, but the encrypted backup a wrong password stopped is
        // this run's to finish: it is decrypted rather than made again.
        if (!options.forceFreshBackup && !options.switchEncryptionOff
            && UserDatabaseService::holdsBackupAwaitingPassword(options.backupDir, options.udid))
            options.force = false;
    }

    terminal::catchInterrupts();
    ExtractionRun run(options, &report);
    EX_RET result = run.run(password);
    // On a terminal a missing or wrong password is asked for, three times at
    // the most; one that a record without a check cannot tell from a typo is
    // set only once typed twice alike.
    const bool mayAsk = !options.passwordFromStdin && terminal::isInteractive(0);
    const bool mayConfirm = terminal::isInteractive(0) && !options.json;
    for (int attempt = 0;
         result == EX_NEED_PASSWORD && attempt < 3 && terminal::interruptCount() == 0; ++attempt) {
        const bool unchecked = !password.isEmpty() && options.fromBackup.isEmpty()
            && UserDatabaseService::isBackupEncryptionLeftOff(options.udid)
            && !UserDatabaseService::canCheckLeftOffPassword(options.udid);
        if (unchecked && mayConfirm) {
            QString again;
            const terminal::Secret asked = terminal::readSecret(
                QStringLiteral("The record of the interrupted extraction cannot check the "
                               "password; it becomes the device's backup password. Type it "
                               "again to confirm: "),
                &again);
            const bool same = asked == terminal::Secret::Given && again == password;
            userdb::wipe(&again);
            if (asked == terminal::Secret::Canceled) {
                result = EX_CANCELED;
                break;
            }
            if (same) {
                run.setAcceptUncheckedPassword(true);
                result = run.run(password);
                run.setAcceptUncheckedPassword(false);
                continue;
            }
            report.say(QStringLiteral("The two passwords differ."));
        }
        if (!mayAsk)
            break;
        const bool wasGiven = !password.isEmpty();
        userdb::wipe(&password);
        const terminal::Secret asked =
            terminal::readSecret(QStringLiteral("%1Backup password for %2: ")
                                     .arg(wasGiven ? QStringLiteral("Wrong password. ") : QString(),
                                          Report::printable(options.udid)),
                                 &password);
        if (asked == terminal::Secret::Canceled) {
            result = EX_CANCELED;
            break;
        }
        if (asked != terminal::Secret::Given)
            break;
        // The encrypted backup that was just made waits for its password:
        // it is decrypted, not made again.
        options.force = false;
        result = run.run(password);
    }
    const bool passwordGiven = !password.isEmpty();
    userdb::wipe(&password);

    // Only a successful extraction is exported: anything else would present
    // a partial tree as the device's data.
    std::unique_ptr<ExportStep> exported;
    if (!options.exportDir.isEmpty() && result == EX_SUCCESS) {
        // The name the user gave the device where it is still there to ask;
        // a backup folder names it by its identifier.
        userdb::DeviceInfo device;
        const QString name = options.fromBackup.isEmpty()
                && userdb::findDevice(options.udid, &device) && !device.name.isEmpty()
            ? QStringLiteral("%1 (%2)").arg(device.name, options.udid)
            : options.udid;
        exported = std::make_unique<ExportStep>(runExport(options.outDir, options, name));
    }

    backup.finish();
    // The device is as it was, and the backup folder gone: a console close
    // handler may let the program end now.
    terminal::cancelSettled();
    summarize(options, run, result, backup, exported.get(), &report);
    // The extraction's own failure is told first: it is the document's
    // "error", and the export's absence follows from it.
    explainFailure(result, run, passwordGiven, options, backup, &report);
    if (exported && !exported->ok)
        report.error(exported->error);
    else if (!options.exportDir.isEmpty() && !exported && result == EX_CANCELED)
        report.say(QStringLiteral("Not exported: the extraction was canceled."));
    else if (!options.exportDir.isEmpty() && !exported)
        report.error(QStringLiteral("Not exported: the extraction did not succeed."));
    if (!demoFolder.isEmpty())
        report.note(QStringLiteral("The demo's device is in %1 and its output in %2; this "
                                   "program is %3.")
                        .arg(demoFolder, options.outDir, QCoreApplication::applicationFilePath()));
    int code = exitCodeFor(result, run.passwordRestored());
    if (code == exitcode::Success && exported && !exported->ok)
        code = exitcode::Failed;
    return report.finish(code);
}
