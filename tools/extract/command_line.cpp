#include "command_line.h"

#include "platform/version.h"
#include "tools/common/exit_codes.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <utility>

namespace {

const char Description[] =
    "Brings a device's address book, SMS store (with attachments) and notes into an output "
    "folder, one sub-folder per category.\n"
    "\n"
    "The backup password, when the device's backups are encrypted, comes from the "
    "USERDB_BACKUP_PASSWORD environment variable, from standard input (--password-stdin), or "
    "is asked for on the terminal (three tries); never from an argument. The variable is taken "
    "out of the program's environment as soon as it starts.\n"
    "\n"
    "The device backup is kept in this user's cache, one folder per device "
    "($XDG_CACHE_HOME/userdb/backups/UDID, else ~/.cache/userdb/backups/UDID; on Windows the "
    "cache below the local application data; USERDB_CACHE_DIR names another), holding only "
    "the files the output wants and the backup's records, readable by this user only; an "
    "encrypted backup stays encrypted there. Every run asks the device for fresh data; "
    "with the device's previous backup in the cache the second run asks it only for what "
    "changed since (an incremental backup: unchanged files come from the cache), which takes "
    "a fraction of a whole backup's time; --full asks for a whole backup instead, and the "
    "summary and --json say which one was made. "
    "--reuse ends a run with the earlier results instead, without asking the device. "
    "--forget UDID removes a device's cached backup. --no-cache puts the backup into a "
    "temporary folder beside the output instead (OUT-backup-XXXXXX), removed when the run "
    "ends, whatever the result; --keep-backup or --backup-dir keeps a whole backup. A "
    "temporary folder left by a killed run is removed by the next run into the same output. "
    "One run at a time uses an output folder.\n"
    "\n"
    "Ctrl-C, SIGTERM, SIGHUP, SIGQUIT and a closed console cancel the run; a backup "
    "encryption that was switched off is set back first.\n"
    "\n"
    "A device whose backups are encrypted is not changed: it makes its usual encrypted backup, "
    "and the wanted files are decrypted on this computer with the password; the backup on disk "
    "stays encrypted. --switch-off-encryption switches the device's backup encryption off for "
    "the backup instead and sets it back afterwards.\n"
    "\n"
    "Exit codes: 0 success, 1 failed, 2 canceled, 3 password needed or wrong, 4 extracted but "
    "the backup password could not be set back, 5 no such device, 6 not enough free space, 64 "
    "usage error.\n"
    "\n"
    "Environment: USERDB_LOG=stderr or a file path writes the library's log there "
    "(USERDB_LOG_LEVEL=N keeps levels N and above); USERDB_PROGRESS_INTERVAL_MS sets how "
    "often a progress line is printed when standard error is not a terminal (default 5000).\n"
    "\n"
    "Examples:\n"
    "  userdb-extract --list\n"
    "      The devices present.\n"
    "  userdb-extract --out ~/phone-data\n"
    "      The one device present, into ~/phone-data.\n"
    "  userdb-extract --out ~/phone-data --export ~/phone-pages\n"
    "      The same, then pages to read (open ~/phone-pages/index.html).\n"
    "  userdb-extract --from-backup ~/MobileSync/Backup/UDID --out ~/phone-data\n"
    "      From a backup already on this computer, without a device.\n"
    "  userdb-extract --demo --out /tmp/demo-data\n"
    "      A generated sample device, to try the program.\n"
    "\n"
    "The userdb-extract(1) manual page and the documentation installed with the program "
    "(share/doc/userdb, userdb-extract.md) say more.";

// Cleaning also drops a trailing slash, which other code relies on. "/data/out/" becomes
// "/data/out", so that BackupFolder, which appends "-backup-XXXXXX", gets a folder beside the
// output and not one inside it. In the same way "/backups/phone/" becomes "/backups/phone", whose
// last part is a usable name for --from-backup.
QString absolute(const QString &path)
{
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

} // namespace

CommandLine parseCommandLine(const QStringList &arguments)
{
    CommandLine line;
    Options &o = line.options;
    // Known before parsing, so that even a usage error answers in JSON.
    o.json = arguments.contains(QStringLiteral("--json"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromLatin1(Description));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")},
                                  QStringLiteral("Print this help and exit."));
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Print the version and exit."));
    const QCommandLineOption out(QStringLiteral("out"), QStringLiteral("Output folder."),
                                 QStringLiteral("DIR"));
    const QCommandLineOption backupDir(
        QStringLiteral("backup-dir"),
        QStringLiteral("Keep the device backup in DIR (and leave it there afterwards)."),
        QStringLiteral("DIR"));
    const QCommandLineOption keepBackup(
        QStringLiteral("keep-backup"),
        QStringLiteral(
            "Keep the device backup after a successful extraction; the summary names "
            "its folder. Unless the device's backups are encrypted (and not switched off "
            "with --switch-off-encryption), it is an unencrypted copy of the whole "
            "device."));
    const QCommandLineOption udid(QStringLiteral("udid"),
                                  QStringLiteral("The device to extract (see --list)."),
                                  QStringLiteral("UDID"));
    const QCommandLineOption force(
        QStringLiteral("force"),
        QStringLiteral("Extract again even when earlier results exist (the default; see "
                       "--reuse)."));
    const QCommandLineOption reuse(
        QStringLiteral("reuse"),
        QStringLiteral("End with the earlier results in the output and backup folders when "
                       "there are some, without asking the device for fresh data."));
    const QCommandLineOption full(
        QStringLiteral("full"),
        QStringLiteral("Ask the device for a full backup even when the backup folder holds its "
                       "previous one, from which it would send only what changed."));
    const QCommandLineOption noCache(
        QStringLiteral("no-cache"),
        QStringLiteral("Put the device backup into a temporary folder beside the output, "
                       "removed when the run ends, instead of the per-device cache."));
    const QCommandLineOption forget(
        QStringLiteral("forget"),
        QStringLiteral("Remove the cached backup of device UDID and exit."),
        QStringLiteral("UDID"));
    const QCommandLineOption via(QStringLiteral("via"),
                                 QStringLiteral("backup (default) or file-relay."),
                                 QStringLiteral("WAY"), QStringLiteral("backup"));
    const QCommandLineOption json(
        QStringLiteral("json"),
        QStringLiteral("Print one JSON document on standard output at the end, also for errors "
                       "(its keys: userdb-extract.md in the installed documentation)."));
    const QCommandLineOption list(QStringLiteral("list"),
                                  QStringLiteral("List the devices present (with --json: as "
                                                 "JSON)."));
    const QCommandLineOption simulate(
        QStringLiteral("simulate"),
        QStringLiteral("Use the simulated device image IMAGE (its folder name is its UDID)."),
        QStringLiteral("IMAGE"));
    const QCommandLineOption demo(
        QStringLiteral("demo"),
        QStringLiteral("Generate a sample device in a temporary folder and extract it (into a "
                       "temporary folder too, unless --out); the folders are named at the "
                       "end."));
    const QCommandLineOption fromBackup(
        QStringLiteral("from-backup"),
        QStringLiteral("Extract from DIR, an existing backup folder of one device (the folder "
                       "holding its Manifest.db, encrypted or not), instead of a device. The "
                       "folder is only read; no device is contacted."),
        QStringLiteral("DIR"));
    const QCommandLineOption switchOff(
        QStringLiteral("switch-off-encryption"),
        QStringLiteral("For a device whose backups are encrypted: switch its backup encryption "
                       "off with the password for the backup and set it back afterwards. This "
                       "changes a setting of the device for the time of the backup (newer iOS "
                       "asks for its passcode on each change) and leaves an unencrypted backup "
                       "in the backup folder. Without this option the device is not changed: "
                       "it makes its usual encrypted backup, which stays encrypted in the backup "
                       "folder, and the wanted files are decrypted on this computer."));
    const QCommandLineOption wantedOnly(
        QStringLiteral("wanted-only"),
        QStringLiteral("Keep only the wanted files in the backup folder: every other file the "
                       "device sends is dropped as it arrives. Saves the disk space of the "
                       "rest of the device (the backup folder then holds the address book, "
                       "messages with their attachments and notes, and the backup's own "
                       "records). In return the backup cannot serve as a whole backup of the "
                       "device or be reused as one; the output folder is reused as usual."));
    const QCommandLineOption passwordStdin(
        QStringLiteral("password-stdin"),
        QStringLiteral("Read the backup password from the first line of standard input (without "
                       "echo when that is a terminal)."));
    const QCommandLineOption exportTo(
        QStringLiteral("export"),
        QStringLiteral("After the extraction, write what it brought as pages, vCard, CSV and "
                       "JSON files into DIR (see export.md in the installed documentation)."),
        QStringLiteral("DIR"));
    const QCommandLineOption exportOnly(
        QStringLiteral("export-only"),
        QStringLiteral("With --export: export the existing output folder (--out) without "
                       "extracting; no device is needed."));
    const QCommandLineOption exportLinks(
        QStringLiteral("export-links"),
        QStringLiteral("With --export: link the attachments in the output folder instead of "
                       "placing them inside the export (hard links where the disk allows, "
                       "copies otherwise); the export then needs the output folder beside it."));
    const QCommandLineOption since(
        QStringLiteral("since"),
        QStringLiteral("With --export: only messages from DATE on (YYYY-MM-DD, the start of that "
                       "day in the PC's time zone)."),
        QStringLiteral("DATE"));
    const QCommandLineOption until(
        QStringLiteral("until"),
        QStringLiteral("With --export: only messages up to DATE (YYYY-MM-DD, that day "
                       "included)."),
        QStringLiteral("DATE"));
    const QCommandLineOption quiet({QStringLiteral("q"), QStringLiteral("quiet")},
                                   QStringLiteral("No progress and no notes; errors, requests "
                                                  "to act on the device and the summary only."));
    const QCommandLineOption verbose({QStringLiteral("v"), QStringLiteral("verbose")},
                                     QStringLiteral("Also show the library's log lines."));
    parser.addOptions({reuse, full, noCache, forget});
    parser.addOptions({help,        version,   out,        backupDir,     keepBackup, udid,
                       force,       via,       json,       list,          simulate,   demo,
                       fromBackup,  switchOff, wantedOnly, passwordStdin, exportTo,   exportOnly,
                       exportLinks, since,     until,      quiet,         verbose});

    const auto usage = [&line](const QString &error) {
        line.exitCode = exitcode::Usage;
        line.error = error;
        return line;
    };
    if (!parser.parse(arguments))
        return usage(parser.errorText() + QStringLiteral(" (see --help)."));
    if (parser.isSet(help)) {
        line.output = parser.helpText();
        return line;
    }
    if (parser.isSet(version)) {
        line.output = QStringLiteral("userdb-extract %1\n").arg(userdb::libraryVersion());
        return line;
    }
    if (!parser.positionalArguments().isEmpty())
        return usage(QStringLiteral("Unexpected argument: %1 (the password is never taken from "
                                    "an argument; see --help).")
                         .arg(parser.positionalArguments().first()));
    if (parser.isSet(quiet) && parser.isSet(verbose))
        return usage(QStringLiteral("-q and -v exclude each other."));

    o.outDir = parser.value(out);
    o.udid = parser.value(udid);
    o.reuse = parser.isSet(reuse);
    // Fresh data from the device unless earlier results are asked for.
    o.force = !o.reuse;
    const bool forced = parser.isSet(force);
    o.forceFreshBackup = forced;
    o.fullBackup = parser.isSet(full);
    o.forgetUdid = parser.value(forget);
    o.list = parser.isSet(list);
    o.demo = parser.isSet(demo);
    o.keepBackup = parser.isSet(keepBackup);
    o.passwordFromStdin = parser.isSet(passwordStdin);
    o.simulateImage = parser.value(simulate);
    o.exportDir = parser.value(exportTo);
    o.switchEncryptionOff = parser.isSet(switchOff);
    o.wantedOnly = parser.isSet(wantedOnly);
    o.exportOnly = parser.isSet(exportOnly);
    if (parser.isSet(quiet))
        o.verbosity = Options::Verbosity::Quiet;
    else if (parser.isSet(verbose))
        o.verbosity = Options::Verbosity::Verbose;
    const QString way = parser.value(via);
    if (way != QLatin1String("backup") && way != QLatin1String("file-relay"))
        return usage(QStringLiteral("--via takes backup or file-relay, not %1.").arg(way));
    o.viaFileRelay = way == QLatin1String("file-relay");
    if (parser.isSet(backupDir)) {
        o.backupDir = absolute(parser.value(backupDir));
        o.keepBackup = true;
    }
    if (o.wantedOnly && (o.viaFileRelay || parser.isSet(fromBackup) || o.exportOnly))
        return usage(QStringLiteral("--wanted-only applies to a device backup: it takes no --via "
                                    "file-relay, --from-backup or --export-only."));
    o.exportLinks = parser.isSet(exportLinks);
    for (const auto &bound : {std::make_pair(&since, &o.since), std::make_pair(&until, &o.until)}) {
        if (!parser.isSet(*bound.first))
            continue;
        const QString text = parser.value(*bound.first);
        const QDate day = QDate::fromString(text, Qt::ISODate);
        if (!day.isValid())
            return usage(QStringLiteral("--%1 takes a date as YYYY-MM-DD, not %2.")
                             .arg(bound.first->names().constFirst(), text));
        // The whole of the last day: up to the start of the next, less a
        // millisecond, in local time as a person reads the pages.
        *bound.second = bound.first == &since
            ? QDateTime(day, QTime(0, 0), Qt::LocalTime).toUTC()
            : QDateTime(day.addDays(1), QTime(0, 0), Qt::LocalTime).addMSecs(-1).toUTC();
    }
    if (o.since.isValid() && o.until.isValid() && o.since > o.until)
        return usage(QStringLiteral("--since is after --until."));
    if ((o.exportLinks || o.since.isValid() || o.until.isValid()) && o.exportDir.isEmpty())
        return usage(QStringLiteral("--export-links, --since and --until apply to an export: "
                                    "give --export DIR."));
    if (o.exportOnly && (o.exportDir.isEmpty() || o.outDir.isEmpty()))
        return usage(QStringLiteral(
            "--export-only needs --out DIR (an existing output folder) and --export DIR."));
    if (parser.isSet(fromBackup)) {
        if (o.viaFileRelay || o.demo || parser.isSet(backupDir))
            return usage(QStringLiteral("--from-backup reads an existing backup: it takes no "
                                        "--via file-relay, --demo or --backup-dir."));
        o.fromBackup = absolute(parser.value(fromBackup));
        if (o.udid.isEmpty())
            o.udid = QFileInfo(o.fromBackup).fileName();
    }
    if (forced && o.reuse)
        return usage(QStringLiteral("Give --force or --reuse, not both."));
    if (o.fullBackup && (o.reuse || o.viaFileRelay || parser.isSet(fromBackup) || o.exportOnly))
        return usage(QStringLiteral("--full applies to a device backup: it takes no --reuse, --via "
                                    "file-relay, --from-backup or --export-only."));
    if (!o.forgetUdid.isEmpty()) {
        line.proceed = true;
        return line;
    }
    // The cache serves device backups of the program's own choosing: a
    // folder the user named, a whole backup kept on request, the file relay
    // and an existing backup take none.
    o.cacheBackup = !parser.isSet(noCache) && o.backupDir.isEmpty() && !o.keepBackup
        && !o.viaFileRelay && o.fromBackup.isEmpty() && !o.exportOnly;
    if (o.cacheBackup)
        o.wantedOnly = true;
    if (o.outDir.isEmpty() && !o.list && !o.demo)
        return usage(QStringLiteral("No output folder: give --out DIR (see --help)."));
    if (!o.outDir.isEmpty())
        o.outDir = absolute(o.outDir);
    line.proceed = true;
    return line;
}
