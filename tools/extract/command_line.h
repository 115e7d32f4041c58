#ifndef USERDB_EXTRACT_COMMAND_LINE_H
#define USERDB_EXTRACT_COMMAND_LINE_H

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QStringList>

// What the command line asks of userdb-extract.
struct Options
{
    enum class Verbosity { Quiet, Normal, Verbose };

    QString outDir; // absolute once the device is chosen
    QString backupDir; // empty: the per-device cache, or with noCache a temporary one
    // inside the output's file system
    QString udid;
    QString simulateImage;
    QString fromBackup; // an existing backup folder to extract instead of a device
    QString exportDir; // --export: empty for none
    bool exportOnly = false;
    bool exportLinks = false; // --export-links: attachments linked in the output folder
    QDateTime since; // --since: the first moment exported, in UTC; invalid for none
    QDateTime until; // --until: the last moment exported, in UTC; invalid for none
    bool keepBackup = false;
    bool force = false; // the default: earlier results are reused only with reuse
    bool reuse = false; // earlier results end the run without asking the device
    // --force: even an encrypted backup that waits for its password is made
    // again rather than decrypted.
    bool forceFreshBackup = false;
    // The device backup goes into the per-user cache (backup_cache.h), the
    // wanted files only, and stays there for the next run.
    bool cacheBackup = false;
    // --full: the device makes a whole backup even when the backup folder
    // holds an earlier one it could send only the changes against.
    bool fullBackup = false;
    QString forgetUdid; // --forget: the device whose cached backup goes
    bool viaFileRelay = false;
    bool json = false;
    bool list = false;
    bool demo = false;
    bool passwordFromStdin = false;
    bool switchEncryptionOff = false; // the device's encryption off for the backup
    bool wantedOnly = false; // the backup keeps only the files the output wants
    Verbosity verbosity = Verbosity::Normal;
};

// What parsing decided: go on with the options, or end with exitCode after
// printing output (help, version) or error (a usage error).
struct CommandLine
{
    bool proceed = false;
    int exitCode = 0;
    QString output;
    QString error;
    Options options;
};

// Parses the program's arguments (the first one is the program). options
// is filled as far as the arguments allow even when they are wrong, so that
// --json is honoured for a usage error too.
CommandLine parseCommandLine(const QStringList &arguments);

#endif // USERDB_EXTRACT_COMMAND_LINE_H
