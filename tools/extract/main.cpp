// userdb-extract: brings one device's address book, SMS store and notes into
// an output folder, showing what happens on the way.

#include "category_summary.h"
#include "environment_secret.h"
#include "export_step.h"
#include "file_relay_extractor.h"
#include "progress_tracker.h"
#include "terminal.h"

#include "platform/device_list.h"
#include "service/user_database_service.h"
#include "simulated_devices.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryFile>
#include <QtCore/QThread>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

namespace {

enum ExitCode {
    ExitSuccess = 0,
    ExitFailed = 1,
    ExitCanceled = 2,
    ExitPassword = 3,
    // Extracted, but the backup password could not be set back.
    ExitPasswordNotRestored = 4,
    ExitUsage = 64,
};

const char *const kCategories[] = {"AddressBook", "SMS", "Notes"};

void say(const QString &line)
{
    std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
}

QString resultName(EX_RET result)
{
    switch (result) {
    case EX_SUCCESS:
        return QStringLiteral("EX_SUCCESS");
    case EX_FAILED:
        return QStringLiteral("EX_FAILED");
    case EX_CANCELED:
        return QStringLiteral("EX_CANCELED");
    case EX_NEED_PASSWORD:
        return QStringLiteral("EX_NEED_PASSWORD");
    }
    return QStringLiteral("EX_UNKNOWN");
}

int exitCodeFor(EX_RET result)
{
    switch (result) {
    case EX_SUCCESS:
        return ExitSuccess;
    case EX_CANCELED:
        return ExitCanceled;
    case EX_NEED_PASSWORD:
        return ExitPassword;
    case EX_FAILED:
        break;
    }
    return ExitFailed;
}

QString elapsedText(qint64 ms)
{
    return QStringLiteral("%1:%2.%3")
        .arg(ms / 60000, 2, 10, QLatin1Char('0'))
        .arg((ms / 1000) % 60, 2, 10, QLatin1Char('0'))
        .arg((ms / 100) % 10);
}

bool folderIsWritable(const QString &dir, QString *why)
{
    if (!QDir().mkpath(dir)) {
        *why = QStringLiteral("cannot create it");
        return false;
    }
    QTemporaryFile probe(QDir(dir).filePath(QStringLiteral(".userdb-probe-XXXXXX")));
    if (!probe.open()) {
        *why = probe.errorString();
        return false;
    }
    return true;
}

QString readPasswordFromStdin()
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

struct Options
{
    QString outDir;
    QString backupDir;
    QString udid;
    bool force = false;
    bool viaFileRelay = false;
    bool json = false;
    bool passwordFromStdin = false;
    bool switchEncryptionOff = false; // the device's encryption off for the backup
    QString fromBackup; // an existing backup folder to extract instead of a device
    QString exportDir; // --export: empty for none
};

// Runs one extraction on a worker thread while this thread shows progress,
// answers Ctrl-C and keeps the readiness of each category up to date.
class ExtractionRun
{
public:
    ExtractionRun(const Options &options, bool live)
        : m_options(options), m_live(live), m_tracker(live || options.json ? nullptr : stderr)
    { }

    EX_RET run(const QString &password)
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
        }
        // A backup folder needs no device, so no device connection is opened.
        if (m_options.fromBackup.isEmpty())
            service->startService();

        std::atomic<int> result {EX_FAILED};
        const QString workDir = m_options.backupDir;
        std::unique_ptr<QThread> worker(QThread::create([&] {
            if (relay)
                result.store(relay->extract(m_options.outDir, workDir));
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
                if (interruptsSeen == 0) {
                    clearLine();
                    say(QStringLiteral("Canceling: stopping the backup and setting the backup "
                                       "password back, if it was switched off..."));
                    service->shutdownService();
                } else {
                    clearLine();
                    say(QStringLiteral("Still canceling; the backup password must be set back "
                                       "first. Please wait."));
                }
                interruptsSeen = interrupts;
            }
            updateReadiness(*service);
            if (m_live)
                drawStatusLine();
        }
        updateReadiness(*service);
        // A file that failed late takes back a category reported complete.
        for (int i = 0; i < 3; ++i)
            m_ready[i] = service->checkFinished(QLatin1String(kCategories[i]));
        m_unstored = service->unstoredFiles();
        m_attachments = service->attachmentReport();
        if (m_live) {
            drawStatusLine();
            clearLine();
        }
        m_elapsed = m_timer.elapsed();
        m_passwordRestored = service->isPasswordRestored();
        return static_cast<EX_RET>(result.load());
    }

    bool ready(int category) const { return m_ready[category]; }
    // Whether the latest run left the device's backup password in place.
    bool passwordRestored() const { return m_passwordRestored; }
    // The device paths of the files that could not be stored in the output folder.
    QStringList unstoredFiles() const { return m_unstored; }
    // The SMS attachments listed, received and not in the backup.
    AttachmentReport attachments() const { return m_attachments; }
    qint64 elapsedMs() const { return m_elapsed; }
    ProgressTracker::Snapshot progress() const { return m_tracker.snapshot(); }
    void restartTimer() { m_timer.restart(); }

private:
    void updateReadiness(const UserDatabaseService &service)
    {
        for (int i = 0; i < 3; ++i) {
            if (m_ready[i] || !service.checkFinished(QLatin1String(kCategories[i])))
                continue;
            m_ready[i] = true;
            if (!m_live && !m_options.json)
                say(QStringLiteral("%1 is complete").arg(QLatin1String(kCategories[i])));
        }
    }

    void drawStatusLine() const
    {
        const ProgressTracker::Snapshot now = m_tracker.snapshot();
        QString line =
            QStringLiteral("[%1] %2 files ").arg(elapsedText(m_timer.elapsed())).arg(now.files);
        for (int i = 0; i < 3; ++i)
            line += QStringLiteral(" %1 %2").arg(QLatin1String(kCategories[i]),
                                                 m_ready[i] ? QStringLiteral("done")
                                                            : QStringLiteral("..."));
        QString current = ProgressTracker::printable(now.currentFile);
        const int room = 110 - line.size();
        if (current.size() > room)
            current = QStringLiteral("...") + current.right(qMax(0, room - 3));
        line += QStringLiteral("  ") + current;
        std::fprintf(stderr, "\r\033[K%s", line.toLocal8Bit().constData());
        std::fflush(stderr);
    }

    void clearLine() const
    {
        if (m_live) {
            std::fputs("\r\033[K", stderr);
            std::fflush(stderr);
        }
    }

    const Options &m_options;
    const bool m_live;
    ProgressTracker m_tracker;
    QElapsedTimer m_timer;
    qint64 m_elapsed = 0;
    bool m_ready[3] = {false, false, false};
    bool m_passwordRestored = true;
    QStringList m_unstored;
    AttachmentReport m_attachments;
};

int listDevices()
{
    const QList<userdb::DeviceInfo> devices = userdb::listDevices();
    if (devices.isEmpty()) {
        std::printf("No devices.\n");
        return ExitSuccess;
    }
    for (const userdb::DeviceInfo &device : devices) {
        std::printf("%s  %s  iOS %s  (%s)\n",
                    ProgressTracker::printable(device.udid).toLocal8Bit().constData(),
                    ProgressTracker::printable(device.name).toLocal8Bit().constData(),
                    ProgressTracker::printable(device.productVersion).toLocal8Bit().constData(),
                    device.backend.toLocal8Bit().constData());
    }
    return ExitSuccess;
}

// Picks the device to extract; answers an exit code on failure.
int chooseDevice(Options *options)
{
    const QList<userdb::DeviceInfo> devices = userdb::listDevices();
    QStringList udids;
    for (const userdb::DeviceInfo &device : devices)
        udids += ProgressTracker::printable(device.udid);
    if (!options->udid.isEmpty()) {
        for (const userdb::DeviceInfo &device : devices) {
            if (device.udid == options->udid)
                return ExitSuccess;
        }
        say(QStringLiteral("No such device: %1. Devices present: %2.")
                .arg(ProgressTracker::printable(options->udid),
                     udids.isEmpty() ? QStringLiteral("none") : udids.join(QLatin1String(", "))));
        if (!userdb::realDevicesSupported())
            say(QStringLiteral("This build has simulated devices only: it was built without "
                               "libimobiledevice (as every Windows build is), so it cannot "
                               "reach a real iPhone."));
        return ExitFailed;
    }
    if (devices.size() == 1) {
        options->udid = devices.first().udid;
        return ExitSuccess;
    }
    if (devices.isEmpty())
        say(QStringLiteral("No device found. Connect a device (and trust this computer on it), "
                           "or use --simulate IMAGE or --demo."));
    else
        say(QStringLiteral("Several devices present; choose one with --udid: %1.")
                .arg(udids.join(QLatin1String(", "))));
    return ExitUsage;
}

int exitCodeFor(EX_RET result, const ExtractionRun &run)
{
    if (result == EX_SUCCESS && !run.passwordRestored())
        return ExitPasswordNotRestored;
    return exitCodeFor(result);
}

void printSummary(const Options &options, const ExtractionRun &run, EX_RET result,
                  const ExportStep *exported)
{
    const ProgressTracker::Snapshot progress = run.progress();
    QJsonObject categories;
    QString text;
    for (int i = 0; i < 3; ++i) {
        const QString name = QLatin1String(kCategories[i]);
        const CategorySummary summary = CategorySummary::of(QDir(options.outDir).filePath(name));
        QJsonObject entry;
        entry.insert(QStringLiteral("folder"), summary.folder);
        entry.insert(QStringLiteral("files"), summary.files);
        entry.insert(QStringLiteral("bytes"), summary.bytes);
        entry.insert(QStringLiteral("complete"), run.ready(i));
        const AttachmentReport attachments = run.attachments();
        if (name == QLatin1String("SMS") && attachments.listed > 0) {
            QJsonObject listed;
            listed.insert(QStringLiteral("listed"), attachments.listed);
            listed.insert(QStringLiteral("received"), attachments.received);
            listed.insert(QStringLiteral("notInBackup"), attachments.missing.size());
            listed.insert(QStringLiteral("notInBackupFiles"),
                          QJsonArray::fromStringList(attachments.missing));
            entry.insert(QStringLiteral("attachments"), listed);
        }
        categories.insert(name, entry);
        text += QStringLiteral("  %1  %2 files, %3 bytes%4  %5\n")
                    .arg(name, -12)
                    .arg(summary.files, 6)
                    .arg(summary.bytes, 12)
                    .arg(run.ready(i) ? QStringLiteral("  complete") : QStringLiteral(""))
                    .arg(summary.folder);
    }
    // Attachments the messages list but the backup did not hold keep SMS
    // incomplete without failing the extraction; the user learns which.
    const AttachmentReport attachments = run.attachments();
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
            text += QStringLiteral("  ") + ProgressTracker::printable(attachments.missing.at(i))
                + QLatin1Char('\n');
        if (attachments.missing.size() > shown)
            text += QStringLiteral("  and %1 more (--json lists them all)\n")
                        .arg(attachments.missing.size() - shown);
    }
    if (options.json) {
        QJsonObject root;
        root.insert(QStringLiteral("udid"), options.udid);
        root.insert(QStringLiteral("result"), resultName(result));
        root.insert(QStringLiteral("exitCode"), exitCodeFor(result, run));
        root.insert(QStringLiteral("passwordRestored"), run.passwordRestored());
        root.insert(QStringLiteral("via"),
                    options.viaFileRelay               ? QStringLiteral("file-relay")
                        : options.fromBackup.isEmpty() ? QStringLiteral("backup")
                                                       : QStringLiteral("backup-folder"));
        if (!options.fromBackup.isEmpty())
            root.insert(QStringLiteral("fromBackup"), options.fromBackup);
        root.insert(QStringLiteral("elapsedMs"), run.elapsedMs());
        root.insert(QStringLiteral("filesReceived"), progress.files);
        root.insert(QStringLiteral("reused"), progress.reused);
        root.insert(QStringLiteral("outDir"), QFileInfo(options.outDir).absoluteFilePath());
        root.insert(QStringLiteral("categories"), categories);
        root.insert(QStringLiteral("unstoredFiles"),
                    QJsonArray::fromStringList(run.unstoredFiles()));
        if (exported)
            root.insert(QStringLiteral("export"), exported->summary);
        std::printf("%s", QJsonDocument(root).toJson(QJsonDocument::Indented).constData());
        return;
    }
    std::printf("Device %s: %s in %s, %lld files received%s\n",
                ProgressTracker::printable(options.udid).toLocal8Bit().constData(),
                resultName(result).toLatin1().constData(),
                elapsedText(run.elapsedMs()).toLatin1().constData(),
                static_cast<long long>(progress.files),
                progress.reused ? " (earlier results reused; --force extracts again)" : "");
    std::printf("%s", text.toLocal8Bit().constData());
    if (exported)
        std::printf("%s", exported->text.toLocal8Bit().constData());
}

void explainFailure(EX_RET result, const ExtractionRun &run, bool passwordGiven,
                    const QString &udid, bool fromBackup, bool decryptOnHost)
{
    const ProgressTracker::Snapshot progress = run.progress();
    // The record a run sets back is gone; one still there was left by an
    // interrupted extraction, or by this run when it could not set it back.
    const bool leftOff = !fromBackup && UserDatabaseService::isBackupEncryptionLeftOff(udid);
    switch (result) {
    case EX_SUCCESS:
        break;
    case EX_NEED_PASSWORD:
        if (fromBackup) {
            say(passwordGiven ? QStringLiteral("The backup password is wrong.")
                              : QStringLiteral("The backup is encrypted: its password is needed. "
                                               "Set USERDB_BACKUP_PASSWORD or use "
                                               "--password-stdin."));
            break;
        }
        if (leftOff && !passwordGiven) {
            say(QStringLiteral("An interrupted extraction left the device's backup encryption "
                               "switched off. Give the backup password (USERDB_BACKUP_PASSWORD "
                               "or --password-stdin) to set it back."));
            return;
        }
        say(passwordGiven ? QStringLiteral("The backup password is wrong. The device's backup "
                                           "encryption is unchanged.")
                          : QStringLiteral("The device's backups are encrypted: a backup password "
                                           "is needed. Set USERDB_BACKUP_PASSWORD or use "
                                           "--password-stdin."));
        if (passwordGiven && decryptOnHost)
            say(QStringLiteral("Its encrypted backup stays in the backup folder: run again with "
                               "the right password to decrypt it without a new backup."));
        break;
    case EX_CANCELED:
        say(QStringLiteral("Canceled."));
        break;
    case EX_FAILED:
        say(QStringLiteral("The extraction failed%1. Run with USERDB_LOG=stderr for details.")
                .arg(progress.lastFailure.isEmpty() ? QString()
                                                    : QStringLiteral(": ")
                             + ProgressTracker::printable(progress.lastFailure)));
        break;
    }
    const QStringList unstored = run.unstoredFiles();
    if (!unstored.isEmpty()) {
        say(QStringLiteral("%1 device files could not be stored in the output folder (see the "
                           "log for why):")
                .arg(unstored.size()));
        for (const QString &path : unstored)
            say(QStringLiteral("  ") + ProgressTracker::printable(path));
    }
    if (!run.passwordRestored())
        say(QStringLiteral("Warning: the backup password could not be set back; the device's "
                           "backups are no longer encrypted. Run the same command again with "
                           "the password to set it back."));
    else if (leftOff)
        say(QStringLiteral("Note: an interrupted extraction left the device's backup encryption "
                           "switched off. Extract it again through the backup, with the "
                           "password, to set it back."));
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

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Brings a device's address book, SMS store (with attachments) and notes into an "
        "output folder, one sub-folder per category.\n\nThe backup password, when the "
        "device's backups are encrypted, comes from the USERDB_BACKUP_PASSWORD environment "
        "variable, from standard input (--password-stdin), or is asked for on the "
        "terminal; never from an argument. The variable is taken out of the program's "
        "environment as soon as it starts.\n\nExit codes: 0 success, 1 failed, 2 canceled, "
        "3 password needed or wrong, 4 extracted but the backup password could not be set "
        "back, 64 usage error."));
    parser.addHelpOption();
    const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Output folder."),
                                       QStringLiteral("DIR"));
    const QCommandLineOption backupOption(
        QStringLiteral("backup-dir"),
        QStringLiteral("Folder for the device backup (default: beside the output)."),
        QStringLiteral("DIR"));
    const QCommandLineOption udidOption(
        QStringLiteral("udid"), QStringLiteral("The device to extract."), QStringLiteral("UDID"));
    const QCommandLineOption forceOption(QStringLiteral("force"),
                                         QStringLiteral("Extract again even when earlier "
                                                        "results exist."));
    const QCommandLineOption viaOption(QStringLiteral("via"),
                                       QStringLiteral("backup (default) or file-relay."),
                                       QStringLiteral("WAY"), QStringLiteral("backup"));
    const QCommandLineOption jsonOption(QStringLiteral("json"),
                                        QStringLiteral("Print one JSON summary at the end."));
    const QCommandLineOption listOption(QStringLiteral("list"),
                                        QStringLiteral("List the devices present."));
    const QCommandLineOption simulateOption(
        QStringLiteral("simulate"),
        QStringLiteral("Use the simulated device image IMAGE (its folder name is its UDID)."),
        QStringLiteral("IMAGE"));
    const QCommandLineOption demoOption(QStringLiteral("demo"),
                                        QStringLiteral("Generate a sample device and extract it "
                                                       "(into ./userdb-demo unless --out)."));
    const QCommandLineOption switchOffOption(
        QStringLiteral("switch-off-encryption"),
        QStringLiteral("For a device whose backups are encrypted: switch its backup encryption "
                       "off with the password for the backup and set it back afterwards. This "
                       "changes a setting of the device for the time of the backup (newer iOS "
                       "asks for its passcode on each change) and leaves an unencrypted backup "
                       "in the backup folder. Without this option the device is not changed: "
                       "it makes its usual encrypted backup, which stays encrypted in the backup "
                       "folder, and the wanted files are decrypted on this computer."));
    const QCommandLineOption fromBackupOption(
        QStringLiteral("from-backup"),
        QStringLiteral("Extract from DIR, an existing backup folder of one device (the folder "
                       "holding its Manifest.db, encrypted or not), instead of a device. The "
                       "folder is only read; no device is contacted."),
        QStringLiteral("DIR"));
    const QCommandLineOption stdinOption(QStringLiteral("password-stdin"),
                                         QStringLiteral("Read the backup password from the first "
                                                        "line of standard input."));
    const QCommandLineOption exportOption(
        QStringLiteral("export"),
        QStringLiteral("After the extraction, write what it brought as pages, vCard, CSV and "
                       "JSON files into DIR (see docs/export.md)."),
        QStringLiteral("DIR"));
    const QCommandLineOption exportOnlyOption(
        QStringLiteral("export-only"),
        QStringLiteral("With --export: export the existing output folder (--out) without "
                       "extracting; no device is needed."));
    parser.addOptions({outOption, backupOption, udidOption, forceOption, viaOption, jsonOption,
                       listOption, simulateOption, demoOption, fromBackupOption, switchOffOption,
                       stdinOption, exportOption, exportOnlyOption});
    if (!parser.parse(QCoreApplication::arguments())) {
        say(parser.errorText());
        return ExitUsage;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        std::printf("%s", parser.helpText().toLocal8Bit().constData());
        return ExitSuccess;
    }
    if (!parser.positionalArguments().isEmpty()) {
        say(QStringLiteral("Unexpected argument: %1 (the password is never taken from an "
                           "argument; see --help).")
                .arg(parser.positionalArguments().first()));
        return ExitUsage;
    }

    Options options;
    options.outDir = parser.value(outOption);
    options.udid = parser.value(udidOption);
    options.force = parser.isSet(forceOption);
    options.json = parser.isSet(jsonOption);
    options.passwordFromStdin = parser.isSet(stdinOption);
    const QString via = parser.value(viaOption);
    if (via != QLatin1String("backup") && via != QLatin1String("file-relay")) {
        say(QStringLiteral("--via takes backup or file-relay, not %1.").arg(via));
        return ExitUsage;
    }
    options.viaFileRelay = via == QLatin1String("file-relay");
    options.switchEncryptionOff = parser.isSet(switchOffOption);
    options.exportDir = parser.value(exportOption);
    if (parser.isSet(exportOnlyOption)) {
        if (options.exportDir.isEmpty() || options.outDir.isEmpty()) {
            say(QStringLiteral("--export-only needs --out DIR (an existing output folder) and "
                               "--export DIR."));
            return ExitUsage;
        }
        const ExportStep exported = runExport(
            QDir::cleanPath(QFileInfo(options.outDir).absoluteFilePath()), options.exportDir);
        if (options.json)
            std::printf("%s",
                        QJsonDocument(QJsonObject {{QStringLiteral("export"), exported.summary}})
                            .toJson(QJsonDocument::Indented)
                            .constData());
        else
            std::printf("%s", exported.text.toLocal8Bit().constData());
        return exported.ok ? ExitSuccess : ExitFailed;
    }

    if (parser.isSet(simulateOption)) {
        QString why;
        if (!simulated::registerImage(parser.value(simulateOption), &why)) {
            say(QStringLiteral("Cannot use the simulated device %1: %2")
                    .arg(parser.value(simulateOption), why));
            return ExitUsage;
        }
    }
    if (parser.isSet(listOption))
        return listDevices();

    if (parser.isSet(demoOption)) {
        if (options.outDir.isEmpty())
            options.outDir = QStringLiteral("userdb-demo");
        QString udid;
        QString why;
        if (!simulated::makeDemoDevice(options.outDir + QStringLiteral("-device"), &udid, &why)) {
            say(QStringLiteral("Cannot generate the demo device: %1").arg(why));
            return ExitFailed;
        }
        if (options.udid.isEmpty())
            options.udid = udid;
        say(QStringLiteral("Generated a sample device %1; extracting it into %2.")
                .arg(udid, options.outDir));
    }

    if (options.outDir.isEmpty()) {
        say(QStringLiteral("No output folder: give --out DIR (see --help)."));
        return ExitUsage;
    }
    options.outDir = QDir::cleanPath(QFileInfo(options.outDir).absoluteFilePath());
    options.backupDir = parser.isSet(backupOption)
        ? QDir::cleanPath(QFileInfo(parser.value(backupOption)).absoluteFilePath())
        : options.outDir + QStringLiteral("-backup");
    QString why;
    if (!folderIsWritable(options.outDir, &why)) {
        say(QStringLiteral("The output folder %1 is not writable: %2.").arg(options.outDir, why));
        return ExitFailed;
    }
    if (parser.isSet(fromBackupOption)) {
        if (options.viaFileRelay || parser.isSet(demoOption) || parser.isSet(backupOption)) {
            say(QStringLiteral("--from-backup reads an existing backup: it takes no --via "
                               "file-relay, --demo or --backup-dir."));
            return ExitUsage;
        }
        options.fromBackup =
            QDir::cleanPath(QFileInfo(parser.value(fromBackupOption)).absoluteFilePath());
        if (options.udid.isEmpty())
            options.udid = QFileInfo(options.fromBackup).fileName();
    } else if (!folderIsWritable(options.backupDir, &why)) {
        say(QStringLiteral("The backup folder %1 is not writable: %2.")
                .arg(options.backupDir, why));
        return ExitFailed;
    }

    const int chosen = options.fromBackup.isEmpty() ? chooseDevice(&options) : int(ExitSuccess);
    if (chosen != ExitSuccess)
        return chosen;

    if (options.passwordFromStdin) {
        wipe(&password);
        password = readPasswordFromStdin();
    }

    terminal::catchInterrupts();
    const bool live = terminal::isInteractive(2) && !qEnvironmentVariableIsSet("CI");
    ExtractionRun run(options, live);
    run.restartTimer();
    EX_RET result = run.run(password);
    if (result == EX_NEED_PASSWORD && password.isEmpty() && !options.passwordFromStdin
        && terminal::interruptCount() == 0 && terminal::isInteractive(0)) {
        if (terminal::readSecret(QStringLiteral("Backup password for %1: ")
                                     .arg(ProgressTracker::printable(options.udid)),
                                 &password)) {
            result = run.run(password);
        }
    }
    const bool passwordGiven = !password.isEmpty();
    wipe(&password);

    // Only a successful extraction is exported: anything else would present
    // a partial tree as the device's data.
    std::unique_ptr<ExportStep> exported;
    if (!options.exportDir.isEmpty() && result == EX_SUCCESS)
        exported = std::make_unique<ExportStep>(runExport(options.outDir, options.exportDir));
    else if (!options.exportDir.isEmpty())
        say(QStringLiteral("Not exported: the extraction did not succeed."));

    printSummary(options, run, result, exported.get());
    explainFailure(result, run, passwordGiven, options.udid, !options.fromBackup.isEmpty(),
                   !options.switchEncryptionOff && !options.viaFileRelay);
    const int code = exitCodeFor(result, run);
    if (code == ExitSuccess && exported && !exported->ok)
        return ExitFailed;
    return code;
}
