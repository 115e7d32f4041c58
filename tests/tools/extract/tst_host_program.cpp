// userdb-extract as its users meet it: the conventions, the JSON document
// against its documentation, the progress display on a terminal and in a
// log, and the life of the backup folder.

#include "pseudo_terminal.h"
#include "sample_device_fixture.h"

#include "platform/version.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QSet>
#include <QtCore/QTemporaryDir>
#include <QtTest/QtTest>

namespace {

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

// Every key of the document, nested ones as a.b, array items as a[].b, the
// entries of "categories" as <category>; "export" is described elsewhere.
void collectKeys(const QJsonObject &object, const QString &prefix, QSet<QString> *keys)
{
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = prefix + it.key();
        keys->insert(key);
        if (it.key() == QLatin1String("export"))
            continue;
        if (prefix.isEmpty() && it.key() == QLatin1String("categories")) {
            for (const QJsonValue &entry : it.value().toObject())
                collectKeys(entry.toObject(), QStringLiteral("categories.<category>."), keys);
            continue;
        }
        if (it.value().isObject())
            collectKeys(it.value().toObject(), key + QLatin1Char('.'), keys);
        for (const QJsonValue &item : it.value().toArray()) {
            if (item.isObject())
                collectKeys(item.toObject(), key + QStringLiteral("[]."), keys);
        }
    }
}

// The keys docs/userdb-extract.md lists, and those it marks "always".
void documentedKeys(QSet<QString> *keys, QSet<QString> *always)
{
    QFile doc(QStringLiteral(USERDB_EXTRACT_DOC));
    QVERIFY2(doc.open(QIODevice::ReadOnly), USERDB_EXTRACT_DOC);
    const QRegularExpression row(QStringLiteral("^\\| `([^`]+)` \\| [^|]+ \\| (always)?"));
    for (const QByteArray &line : doc.readAll().split('\n')) {
        const QRegularExpressionMatch match = row.match(QString::fromUtf8(line));
        if (!match.hasMatch())
            continue;
        keys->insert(match.captured(1));
        if (!match.captured(2).isEmpty())
            always->insert(match.captured(1));
    }
}

} // namespace

class tst_HostProgram : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void versionAndHelp();
    void jsonDocumentHasTheDocumentedKeys_data();
    void jsonDocumentHasTheDocumentedKeys();
    void deviceErrorsLeaveNoFolders_data();
    void deviceErrorsLeaveNoFolders();
    void progressFitsAnEightyColumnTerminal();
    void passwordAskedOnTheTerminal_data();
    void passwordAskedOnTheTerminal();
    void leftOffPasswordOnTheTerminal_data();
    void leftOffPasswordOnTheTerminal();
    void redirectedOutputShowsProgressButNoLog();
    void requestToActOnTheDeviceIsShown_data();
    void requestToActOnTheDeviceIsShown();
    void verboseLinesAreStampedAndApply();
    void closedTerminalSetsTheEncryptionBack();
    void refusesWhenTheDiskCannotHoldTheBackup();

private:
    QString addDevice(const QString &udid, const QJsonObject &settings = QJsonObject());
    QProcessEnvironment environment() const;
    Run run(const QStringList &arguments, const QProcessEnvironment &env);
    Run run(const QStringList &arguments) { return run(arguments, environment()); }

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_devices;
};

void tst_HostProgram::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_devices = m_dir->filePath(QStringLiteral("devices"));
    QVERIFY(QDir().mkpath(m_devices));
}

QString tst_HostProgram::addDevice(const QString &udid, const QJsonObject &settings)
{
    const QString image = fixture::makeImage(QDir(m_devices).filePath(udid), fixture::tinyDevice());
    if (!settings.isEmpty())
        fixture::patchDeviceJson(image, settings);
    return image;
}

QProcessEnvironment tst_HostProgram::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("USERDB_SIMULATED_DEVICES"), m_devices);
    env.insert(QStringLiteral("USERDB_STATE_DIR"), m_dir->filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("USERDB_CACHE_DIR"), m_dir->filePath(QStringLiteral("cache")));
    env.remove(QStringLiteral("USERDB_LOG"));
    env.remove(QStringLiteral("USERDB_BACKUP_PASSWORD"));
    env.remove(QStringLiteral("CI"));
    return env;
}

Run tst_HostProgram::run(const QStringList &arguments, const QProcessEnvironment &env)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(QStringLiteral(USERDB_EXTRACT_PROGRAM), arguments);
    process.closeWriteChannel();
    Run result;
    if (!process.waitForFinished(120000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

void tst_HostProgram::versionAndHelp()
{
    const Run version = run({QStringLiteral("--version")});
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(QString::fromUtf8(version.out),
             QStringLiteral("userdb-extract %1\n").arg(userdb::libraryVersion()));
    QVERIFY(QRegularExpression(QStringLiteral("^\\d+\\.\\d+\\.\\d+$"))
                .match(userdb::libraryVersion())
                .hasMatch());

    const Run help = run({QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    for (const char *option :
         {"--out",         "--backup-dir",     "--keep-backup", "--udid",        "--force",
          "--via",         "--json",           "--list",        "--simulate",    "--demo",
          "--from-backup", "--password-stdin", "--export",      "--export-only", "--export-links",
          "--since",       "--until",          "--quiet",       "--verbose",     "--version",
          "Exit codes"})
        QVERIFY2(help.out.contains(option), option);
    // What the help lists works.
    QVERIFY(!help.out.contains("--help-all"));
}

void tst_HostProgram::jsonDocumentHasTheDocumentedKeys_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("extracted");
    QTest::addColumn<bool>("backupKept");

    QTest::newRow("success") << QStringList {QStringLiteral("--keep-backup")} << 0 << true << true;
    QTest::newRow("failure") << QStringList {QStringLiteral("--udid"), QStringLiteral("sick"),
                                             QStringLiteral("--no-cache")}
                             << 1 << true << false;
    QTest::newRow("failure, the cache stays")
        << QStringList {QStringLiteral("--udid"), QStringLiteral("sick")} << 1 << true << true;
    QTest::newRow("failure, backup kept on request")
        << QStringList {QStringLiteral("--udid"), QStringLiteral("sick"),
                        QStringLiteral("--keep-backup")}
        << 1 << true << true;
    QTest::newRow("no such device")
        << QStringList {QStringLiteral("--udid"), QStringLiteral("absent")} << 5 << false << false;
    QTest::newRow("usage error") << QStringList {QStringLiteral("--via"), QStringLiteral("usb")}
                                 << 64 << false << false;
    QTest::newRow("list") << QStringList {QStringLiteral("--list")} << 0 << false << false;
}

void tst_HostProgram::jsonDocumentHasTheDocumentedKeys()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(bool, extracted);
    QFETCH(bool, backupKept);
    addDevice(QStringLiteral("fine"));
    addDevice(QStringLiteral("sick"),
              {{QStringLiteral("faults"), QJsonObject {{QStringLiteral("failAfterFiles"), 5}}}});
    if (!arguments.contains(QStringLiteral("--udid")))
        arguments << QStringLiteral("--udid") << QStringLiteral("fine");
    arguments << QStringLiteral("--out") << m_dir->filePath(QStringLiteral("out"))
              << QStringLiteral("--json");

    const Run result = run(arguments);
    QCOMPARE(result.exitCode, exitCode);
    QJsonParseError error;
    const QJsonObject document = QJsonDocument::fromJson(result.out, &error).object();
    QVERIFY2(error.error == QJsonParseError::NoError, result.out.constData());

    QSet<QString> documented, always;
    documentedKeys(&documented, &always);
    QVERIFY(always.contains(QStringLiteral("schemaVersion")));
    QSet<QString> keys;
    collectKeys(document, QString(), &keys);
    for (const QString &key : keys)
        QVERIFY2(documented.contains(key), qPrintable(key + QStringLiteral(" is undocumented")));
    for (const QString &key : always)
        QVERIFY2(keys.contains(key), qPrintable(key + QStringLiteral(" is missing")));
    QCOMPARE(document.value(QStringLiteral("exitCode")).toInt(), exitCode);
    QCOMPARE(document.value(QStringLiteral("result")).isNull(), !extracted);
    QCOMPARE(document.value(QStringLiteral("error")).isNull(), exitCode == 0);
    if (exitCode != 0)
        QVERIFY(
            result.err.contains(document.value(QStringLiteral("error")).toString().toLocal8Bit()));
    if (extracted && backupKept) {
        // A kept backup folder is named, after a failure too.
        const QString backupDir = document.value(QStringLiteral("backupDir")).toString();
        QVERIFY2(QFileInfo(backupDir).isDir(), qPrintable(backupDir));
    } else if (extracted) {
        // Not asked for, the whole-device copy goes with the run, whatever its result.
        QVERIFY(document.value(QStringLiteral("backupDir")).isNull());
        QCOMPARE(QDir(m_dir->path()).entryList({QStringLiteral("out-backup*")}, QDir::AllEntries),
                 QStringList());
    }
    if (extracted) {
        for (const char *category : {"AddressBook", "SMS", "Notes"})
            QVERIFY(document.value(QStringLiteral("categories"))
                        .toObject()
                        .contains(QLatin1String(category)));
    }
    if (arguments.contains(QStringLiteral("--list")))
        QCOMPARE(document.value(QStringLiteral("devices")).toArray().size(), 2);
}

void tst_HostProgram::deviceErrorsLeaveNoFolders_data()
{
    QTest::addColumn<QStringList>("devices");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("no device") << QStringList() << QStringList() << 5;
    QTest::newRow("unknown --udid")
        << QStringList {QStringLiteral("one")}
        << QStringList {QStringLiteral("--udid"), QStringLiteral("other")} << 5;
    QTest::newRow("two devices, no --udid")
        << QStringList {QStringLiteral("one"), QStringLiteral("two")} << QStringList() << 64;
}

void tst_HostProgram::deviceErrorsLeaveNoFolders()
{
    QFETCH(QStringList, devices);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    for (const QString &udid : devices)
        addDevice(udid);
    const QString out = m_dir->filePath(QStringLiteral("deep/out"));
    const Run result = run(arguments + QStringList {QStringLiteral("--out"), out});
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY(!QFileInfo::exists(m_dir->filePath(QStringLiteral("deep"))));
}

void tst_HostProgram::progressFitsAnEightyColumnTerminal()
{
    // Slow enough for several redraws; a long file name has to be shortened.
    addDevice(QStringLiteral("one"),
              {{QStringLiteral("faults"), QJsonObject {{QStringLiteral("delayMsPerFile"), 40}}}});
    const TerminalRun result =
        runOnTerminal(QStringLiteral(USERDB_EXTRACT_PROGRAM),
                      {QStringLiteral("--out"),
                       m_dir->filePath(QStringLiteral("an-output-folder-with-a-rather-long-name"))},
                      environment(), 80, 60000);
    QCOMPARE(result.exitCode, 0);
    const QString text = QString::fromLocal8Bit(result.output);
    QVERIFY2(text.count(QStringLiteral("\r\033[K[")) >= 3, qPrintable(text));
    // Every progress row, redrawn ones included, fits (the summary below it
    // may name long folders).
    const QStringList rows = text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")));
    int progressRows = 0;
    for (QString row : rows) {
        row.remove(QStringLiteral("\033[K"));
        if (!row.startsWith(QLatin1Char('[')))
            continue;
        ++progressRows;
        QVERIFY2(row.size() < 80, qPrintable(row));
    }
    QVERIFY(progressRows >= 3);
    QVERIFY2(text.contains(QStringLiteral("succeeded")), qPrintable(text));
}

void tst_HostProgram::passwordAskedOnTheTerminal_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArrayList>("typed");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("asked");
    // The files the summary says were received in the run: the tiny device's
    // one backup sends 12, and a retry decrypts that backup without another.
    QTest::addColumn<int>("received");
    QTest::newRow("Ctrl-C at the prompt")
        << QStringList() << QByteArrayList {"\x03"} << 2 << 1 << 0;
    QTest::newRow("wrong three times")
        << QStringList() << QByteArrayList {"wrong-1\n", "wrong-2\n", "wrong-3\n"} << 3 << 3 << 12;
    QTest::newRow("wrong, then right")
        << QStringList() << QByteArrayList {"wrong-1\n", "Pass phrase 7\n"} << 0 << 2 << 12;
    // Standard input that is a terminal is read like the prompt, once.
    QTest::newRow("--password-stdin on a terminal")
        << QStringList {QStringLiteral("--password-stdin")} << QByteArrayList {"Pass phrase 7\n"}
        << 0 << 1 << 12;
    QTest::newRow("--password-stdin, wrong") << QStringList {QStringLiteral("--password-stdin")}
                                             << QByteArrayList {"wrong-1\n"} << 3 << 1 << 12;
}

void tst_HostProgram::passwordAskedOnTheTerminal()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArrayList, typed);
    QFETCH(int, exitCode);
    QFETCH(int, asked);
    QFETCH(int, received);
    const QString image = fixture::makeImage(QDir(m_devices).filePath(QStringLiteral("locked")),
                                             fixture::tinyDevice(QStringLiteral("Pass phrase 7")));
    TerminalAnswers answers;
    for (const QByteArray &line : typed)
        answers.append({QByteArray("password for locked: "), line});
    const TerminalRun result = runOnTerminal(
        QStringLiteral(USERDB_EXTRACT_PROGRAM),
        options + QStringList {QStringLiteral("--out"), m_dir->filePath(QStringLiteral("out"))},
        environment(), 100, 60000, answers);
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.output.count("password for locked: "), asked);
    // Typed without echo.
    QVERIFY2(!result.output.contains("wrong-") && !result.output.contains("phrase 7"),
             result.output.constData());
    if (exitCode == 2)
        QVERIFY2(result.output.contains("Canceled"), result.output.constData());
    QVERIFY2(result.output.contains(QByteArray(", ") + QByteArray::number(received)
                                    + " files received\r\n"),
             result.output.constData());
    // Whatever happened, the device's backups are encrypted with their password.
    QVERIFY(fixture::hasBackupPassword(image, QStringLiteral("Pass phrase 7")));
}

void tst_HostProgram::leftOffPasswordOnTheTerminal_data()
{
    // Whether the record is one of an earlier version, without a check; the
    // prompts and what is typed at each, in order; the exit code; and the
    // device's password afterwards (empty: still unencrypted).
    QTest::addColumn<bool>("oldRecord");
    QTest::addColumn<TerminalAnswers>("answers");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("passwordAfter");

    const QByteArray ask = "password for locked: ";
    const QByteArray confirm = "Type it again to confirm: ";
    const QString right = QStringLiteral("Pass phrase 7");
    QTest::newRow("checked: a typo, then the right one")
        << false << TerminalAnswers {{ask, "Pass phrase 8\n"}, {ask, "Pass phrase 7\n"}} << 0
        << right;
    QTest::newRow("checked: three typos set nothing")
        << false
        << TerminalAnswers {{ask, "Pass phrase 8\n"}, {ask, "pass phrase 7\n"}, {ask, "x\n"}} << 3
        << QString();
    QTest::newRow("old record: typed twice alike")
        << true << TerminalAnswers {{ask, "Pass phrase 7\n"}, {confirm, "Pass phrase 7\n"}} << 0
        << right;
    QTest::newRow("old record: the second differs, then twice alike")
        << true
        << TerminalAnswers {{ask, "Pass phrase 7\n"},
                            {confirm, "Pass phrase 8\n"},
                            {ask, "Pass phrase 7\n"},
                            {confirm, "Pass phrase 7\n"}}
        << 0 << right;
}

// An interrupted run left the encryption off: on a terminal the password is
// asked for until it is the one switched off, or, where the record cannot
// check it, until it is typed twice alike.
void tst_HostProgram::leftOffPasswordOnTheTerminal()
{
    QFETCH(bool, oldRecord);
    QFETCH(TerminalAnswers, answers);
    QFETCH(int, exitCode);
    QFETCH(QString, passwordAfter);

    const QString image = fixture::makeImage(QDir(m_devices).filePath(QStringLiteral("locked")),
                                             fixture::tinyDevice(QStringLiteral("Pass phrase 7")));
    fixture::setFaults(image, {{QStringLiteral("setPassword"), -5}});
    const QStringList arguments {QStringLiteral("--out"), m_dir->filePath(QStringLiteral("out")),
                                 QStringLiteral("--switch-off-encryption")};
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("USERDB_BACKUP_PASSWORD"), QStringLiteral("Pass phrase 7"));
    QCOMPARE(run(arguments, env).exitCode, 4);
    fixture::setFaults(image, QJsonObject());
    QVERIFY(fixture::hasBackupPassword(image, QString()));
    const QDir state(m_dir->filePath(QStringLiteral("state")));
    const QStringList records = state.entryList(QDir::Files);
    QCOMPARE(records.size(), 1);
    if (oldRecord) {
        QFile record(state.filePath(records.first()));
        QVERIFY(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
        record.write("{\"udid\": \"locked\", \"removedAt\": \"2020-01-01T00:00:00Z\"}\n");
    }

    const TerminalRun result = runOnTerminal(QStringLiteral(USERDB_EXTRACT_PROGRAM), arguments,
                                             environment(), 100, 120000, answers);
    QVERIFY2(result.exitCode == exitCode, result.output.constData());
    QVERIFY(!result.output.contains("phrase"));
    QVERIFY(fixture::hasBackupPassword(image, passwordAfter));
    QCOMPARE(state.entryList(QDir::Files).size(), passwordAfter.isEmpty() ? 1 : 0);
    if (exitCode == 3)
        QVERIFY2(result.output.contains("not the backup password that was switched off"),
                 result.output.constData());
}

// The window closes while the encryption is switched off: the program
// cancels, sets the password back and says in the log what it could no
// longer show.
void tst_HostProgram::closedTerminalSetsTheEncryptionBack()
{
    const QString image = fixture::makeImage(QDir(m_devices).filePath(QStringLiteral("locked")),
                                             fixture::tinyDevice(QStringLiteral("Pass phrase 7")));
    fixture::patchDeviceJson(
        image, {{QStringLiteral("faults"), QJsonObject {{QStringLiteral("delayMsPerFile"), 100}}}});
    const QString log = m_dir->filePath(QStringLiteral("userdb.log"));
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("USERDB_LOG"), log);
    const TerminalRun result =
        runOnTerminal(QStringLiteral(USERDB_EXTRACT_PROGRAM),
                      {QStringLiteral("--out"), m_dir->filePath(QStringLiteral("out")),
                       QStringLiteral("--switch-off-encryption")},
                      env, 120, 60000,
                      {{QByteArray("password for locked: "), QByteArray("Pass phrase 7\n")},
                       {QByteArray("AddressBook done"), QByteArray()}});
    QCOMPARE(result.exitCode, 2);
    QVERIFY(fixture::hasBackupPassword(image, QStringLiteral("Pass phrase 7")));
    QFile file(log);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QVERIFY2(text.contains("Not shown (standard error is gone): Canceling (SIGHUP"),
             text.constData());
    QVERIFY(!text.contains("Pass phrase 7"));
    QCOMPARE(QDir(m_dir->path()).entryList({QStringLiteral("out-backup*")}, QDir::AllEntries),
             QStringList());
}

void tst_HostProgram::redirectedOutputShowsProgressButNoLog()
{
    addDevice(QStringLiteral("one"),
              {{QStringLiteral("faults"), QJsonObject {{QStringLiteral("delayMsPerFile"), 20}}}});
    QProcessEnvironment env = environment();
    env.insert(QStringLiteral("USERDB_PROGRESS_INTERVAL_MS"), QStringLiteral("50"));
    const QStringList arguments {QStringLiteral("--out"), m_dir->filePath(QStringLiteral("out"))};
    const Run plain = run(arguments, env);
    QCOMPARE(plain.exitCode, 0);
    const QList<QByteArray> lines = plain.err.split('\n');
    int progressLines = 0;
    for (const QByteArray &line : lines) {
        progressLines += line.startsWith("[0:") ? 1 : 0;
        // The library's own lines carry its tags; none of them shows.
        for (const char *tag : {"[BAKSER]", "[USERDB]", "[SUERDB]", "[DBSER", "[SIMDEV"})
            QVERIFY2(!line.contains(tag), line.constData());
    }
    QVERIFY2(progressLines >= 2, plain.err.constData());

    // -q: nothing on the way.
    const Run quiet =
        run(arguments + QStringList {QStringLiteral("--force"), QStringLiteral("-q")}, env);
    QCOMPARE(quiet.exitCode, 0);
    QVERIFY2(quiet.err.isEmpty(), quiet.err.constData());

    // Asked for, the log appears, and only once.
    env.insert(QStringLiteral("USERDB_LOG"), QStringLiteral("stderr"));
    const Run logged =
        run(arguments + QStringList {QStringLiteral("--force"), QStringLiteral("-v")}, env);
    QCOMPARE(logged.exitCode, 0);
    QCOMPARE(logged.err.count("Check file: /var/mobile/Library/SMS/sms.db\n"), 1);
}

void tst_HostProgram::requestToActOnTheDeviceIsShown_data()
{
    QTest::addColumn<bool>("onTerminal");
    QTest::addColumn<QStringList>("options");
    QTest::newRow("redirected") << false << QStringList();
    QTest::newRow("redirected, -q") << false << QStringList {QStringLiteral("-q")};
    QTest::newRow("on a terminal") << true << QStringList();
}

// Whatever else the output leaves out, the user learns what to do on the
// device, once per request.
void tst_HostProgram::requestToActOnTheDeviceIsShown()
{
    QFETCH(bool, onTerminal);
    QFETCH(QStringList, options);
    addDevice(QStringLiteral("asks"),
              {{QStringLiteral("faults"), QJsonObject {{QStringLiteral("askPasscodeMs"), 300}}}});
    const QStringList arguments =
        options + QStringList {QStringLiteral("--out"), m_dir->filePath(QStringLiteral("out"))};
    QByteArray output;
    int exitCode = -1;
    if (onTerminal) {
        const TerminalRun result = runOnTerminal(QStringLiteral(USERDB_EXTRACT_PROGRAM), arguments,
                                                 environment(), 100, 60000, TerminalAnswers());
        output = result.output;
        exitCode = result.exitCode;
    } else {
        const Run result = run(arguments);
        output = result.err;
        exitCode = result.exitCode;
    }
    QVERIFY2(exitCode == 0, output.constData());
    QCOMPARE(output.count("The device asks for its passcode: enter the passcode on the device"), 1);
}

void tst_HostProgram::verboseLinesAreStampedAndApply()
{
    addDevice(QStringLiteral("one"));
    const Run verbose = run({QStringLiteral("--out"), m_dir->filePath(QStringLiteral("out")),
                             QStringLiteral("--udid"), QStringLiteral("one"), QStringLiteral("-v")},
                            environment());
    QCOMPARE(verbose.exitCode, 0);
    const QRegularExpression stamped(
        QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d \\[[A-Z]+\\] L[0-2] "));
    int logLines = 0;
    for (const QByteArray &line : verbose.err.split('\n')) {
        if (!line.contains("] L"))
            continue;
        ++logLines;
        QVERIFY2(stamped.match(QString::fromUtf8(line)).hasMatch(), line.constData());
    }
    QVERIFY2(logLines > 0, verbose.err.constData());
    // A simulated device is found without looking for real ones.
    QVERIFY2(!verbose.err.contains("usbmuxd"), verbose.err.constData());
}

void tst_HostProgram::refusesWhenTheDiskCannotHoldTheBackup()
{
    // A device claiming a petabyte fits on no test machine's disk.
    addDevice(QStringLiteral("huge"), {{QStringLiteral("usedBytes"), 1e15}});
    const QString out = m_dir->filePath(QStringLiteral("out"));
    const Run result = run({QStringLiteral("--out"), out});
    QCOMPARE(result.exitCode, 6);
    QVERIFY2(result.err.contains("Not enough free space"), result.err.constData());
    // Nothing of the backup is left behind.
    QCOMPARE(QDir(m_dir->path()).entryList({QStringLiteral("out-backup*")}, QDir::AllEntries),
             QStringList());
}

QTEST_GUILESS_MAIN(tst_HostProgram)

#include "tst_host_program.moc"
