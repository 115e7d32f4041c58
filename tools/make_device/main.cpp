// userdb-make-device: writes a sample simulated device image.

#include "platform/version.h"
#include "tools/common/exit_codes.h"
#include "tools/sample_device/sample_device.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QTextStream>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>

namespace {

// Usage is returned for a wrong command line, before anything is written; Failed means that
// generating the image went wrong.
enum ExitCode { Done = exitcode::Success, Failed = exitcode::Failed, Usage = exitcode::Usage };

// Returns true when nothing is wrong, not when the option was given: without the option *value
// keeps the default the caller put there. On a bad value *error gets the message and *value stays
// unchanged.
bool readCount(const QCommandLineParser &parser, const QString &option, qint64 maximum,
               qint64 *value, QString *error)
{
    if (!parser.isSet(option))
        return true;
    bool ok = false;
    // ok turns false for an empty text, for trailing letters such as "12k" and for numbers beyond
    // 64 bits, so these get the same message as a value out of range.
    const qint64 n = parser.value(option).toLongLong(&ok);
    if (!ok || n < 0 || n > maximum) {
        *error = QStringLiteral("--%1 needs a whole number from 0 to %2").arg(option).arg(maximum);
        return false;
    }
    *value = n;
    return true;
}

// "N,M": the SHA-256 rounds, then the SHA-1 rounds, in the range the
// simulated device accepts.
bool readKeyRounds(const QString &text, userdb::SampleDeviceOptions *options)
{
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != 2)
        return false;
    quint32 values[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        bool ok = false;
        const qint64 n = parts.at(i).trimmed().toLongLong(&ok);
        if (!ok || n < 1 || n > 100000000)
            return false;
        values[i] = quint32(n);
    }
    options->keyRoundsSha256 = values[0];
    options->keyRoundsSha1 = values[1];
    return true;
}

// One line from standard input, without its line end. The password never
// appears in the process list this way.
bool readPasswordLine(QString *password)
{
    std::string line;
    // An empty line is read successfully and gives an empty password, which main() turns down.
    // Only the end of input before any character fails here.
    if (!std::getline(std::cin, line) && line.empty())
        return false;
    // getline() drops just the '\n', so a line ending in CR LF would leave a '\r' as part of the
    // password.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    *password = QString::fromStdString(line);
    std::fill(line.begin(), line.end(), '\0');
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("userdb-make-device"));
    QTextStream err(stderr);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Writes a sample simulated device image into IMAGE (missing or empty): an address "
        "book, messages with attachments, notes and filler files. The same seed gives the "
        "same files.\n\n"
        "Examples:\n"
        "  userdb-make-device ~/phone\n"
        "      A phone with the default address book, messages, notes and files.\n"
        "  userdb-make-device --messages 5000 --attachments 400 ~/big-phone\n"
        "      More messages and attachments.\n"
        "  userdb-make-device --delay-per-file 200 ~/slow-phone\n"
        "      A slow phone, for watching progress and trying a cancel.\n"
        "  userdb-make-device --password-stdin --key-rounds 1000,10 ~/locked < password.txt\n"
        "      Encrypted backups, with a key bag quick to derive.\n"
        "  userdb-make-device --change ~/phone\n"
        "      The phone after some use: new messages and attachments, an edited contact, a "
        "note removed; an extraction after it is an incremental one.\n"
        "\n"
        "Then: userdb-extract --simulate ~/phone --out ~/phone-data"));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version(QStringLiteral("version"),
                                     QStringLiteral("Print the version and exit."));
    parser.addOption(version);
    parser.addPositionalArgument(QStringLiteral("IMAGE"), QStringLiteral("The image folder."));
    const userdb::SampleDeviceOptions defaults;
    const auto number = [](const char *name, const QString &help, qint64 value) {
        return QCommandLineOption(QString::fromLatin1(name),
                                  help + QStringLiteral(" (default %1).").arg(value),
                                  QStringLiteral("N"));
    };
    parser.addOptions({
        number("contacts", QStringLiteral("Contacts in the address book"), defaults.contacts),
        number("messages", QStringLiteral("Messages in sms.db"), defaults.messages),
        number("attachments", QStringLiteral("Message attachments, with their files"),
               defaults.attachments),
        number("notes", QStringLiteral("Notes"), defaults.notes),
        number("filler-files", QStringLiteral("Other files on the device"), defaults.fillerFiles),
        number("filler-bytes", QStringLiteral("Bytes of all filler files together"),
               defaults.fillerBytes),
        number("big-file", QStringLiteral("Bytes of one more, large video file"),
               defaults.bigFileBytes),
        number("seed", QStringLiteral("Seed of the generated content"), qint64(defaults.seed)),
        {QStringLiteral("password"),
         QStringLiteral("Encrypt backups with this password. Visible to other users in the "
                        "process list: prefer --password-stdin."),
         QStringLiteral("P")},
        {QStringLiteral("password-stdin"),
         QStringLiteral("Encrypt backups with the password read as one line from standard "
                        "input.")},
        {QStringLiteral("name"), QStringLiteral("The device's name."), QStringLiteral("TEXT")},
        {QStringLiteral("product-version"),
         QStringLiteral("The device's iOS version, whose layout the image gets (default %1).")
             .arg(defaults.productVersion),
         QStringLiteral("VERSION")},
        {QStringLiteral("notes-stores"),
         QStringLiteral("Which notes stores the device has: \"version\" those of its iOS "
                        "version (the default), \"legacy\" the legacy one alone, as an iOS 9 "
                        "or 10 device whose notes were never upgraded, \"none\" no notes at "
                        "all."),
         QStringLiteral("KIND")},
        {QStringLiteral("delay-per-file"),
         QStringLiteral("Make a slow device: it waits MS milliseconds before each file of a "
                        "backup, 0 to 3600000 (default 0)."),
         QStringLiteral("MS")},
        {QStringLiteral("key-rounds"),
         QStringLiteral("The key-derivation rounds of the encrypted backups' key bag, "
                        "SHA256,SHA1, each 1 to 100000000 (default %1,%2, as a real device; "
                        "small ones make tries fast).")
             .arg(defaults.keyRoundsSha256)
             .arg(defaults.keyRoundsSha1),
         QStringLiteral("N,M")},
        {QStringLiteral("change"),
         QStringLiteral("Change the existing image IMAGE as a phone's use between two backups "
                        "would, instead of writing a new one: --messages new messages (default "
                        "20) in the latest conversation, --attachments new attachment files "
                        "(default 4) of --attachment-bytes each, a contact's name edited, the "
                        "newest note removed. Another --seed gives other changes.")},
        number("attachment-bytes", QStringLiteral("With --change: the size of each new attachment"),
               userdb::SampleChangeOptions().attachmentBytes),
        {QStringLiteral("missing-attachments"),
         QStringLiteral("The share of listed message attachments whose files are not on the "
                        "device, as if kept in iCloud (default 0%)."),
         QStringLiteral("N%")},
    });
    // parse(), not process(): a bad option exits with the usage code.
    if (!parser.parse(QCoreApplication::arguments())) {
        err << "userdb-make-device: " << parser.errorText() << '\n';
        return Usage;
    }
    if (parser.isSet(help))
        parser.showHelp(Done);
    if (parser.isSet(version)) {
        std::printf("userdb-make-device %s\n", userdb::libraryVersion().toLatin1().constData());
        return Done;
    }

    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1) {
        err << "userdb-make-device: give exactly one IMAGE folder (see --help)\n";
        return Usage;
    }

    if (parser.isSet(QStringLiteral("change"))) {
        userdb::SampleChangeOptions change;
        qint64 messages = change.messages, attachments = change.attachments,
               seed = qint64(change.seed);
        QString error;
        if (!readCount(parser, QStringLiteral("messages"), 1000000, &messages, &error)
            || !readCount(parser, QStringLiteral("attachments"), 1000000, &attachments, &error)
            || !readCount(parser, QStringLiteral("attachment-bytes"), qint64(1) << 40,
                          &change.attachmentBytes, &error)
            || !readCount(parser, QStringLiteral("seed"), std::numeric_limits<qint64>::max(), &seed,
                          &error)) {
            err << "userdb-make-device: " << error << '\n';
            return Usage;
        }
        change.messages = int(messages);
        change.attachments = int(attachments);
        change.seed = quint64(seed);
        if (!userdb::changeSampleDevice(positional.first(), change, &error)) {
            err << "userdb-make-device: cannot change the image " << positional.first() << ": "
                << error << '\n';
            return Failed;
        }
        return Done;
    }

    userdb::SampleDeviceOptions options;
    qint64 contacts = options.contacts, messages = options.messages,
           attachments = options.attachments, notes = options.notes,
           fillerFiles = options.fillerFiles, seed = qint64(options.seed);
    QString error;
    constexpr qint64 maxCount = 100000000;
    constexpr qint64 maxBytes = qint64(1) << 50;
    if (!readCount(parser, QStringLiteral("contacts"), maxCount, &contacts, &error)
        || !readCount(parser, QStringLiteral("messages"), maxCount, &messages, &error)
        || !readCount(parser, QStringLiteral("attachments"), maxCount, &attachments, &error)
        || !readCount(parser, QStringLiteral("notes"), maxCount, &notes, &error)
        || !readCount(parser, QStringLiteral("filler-files"), maxCount, &fillerFiles, &error)
        || !readCount(parser, QStringLiteral("filler-bytes"), maxBytes, &options.fillerBytes,
                      &error)
        || !readCount(parser, QStringLiteral("big-file"), maxBytes, &options.bigFileBytes, &error)
        || !readCount(parser, QStringLiteral("seed"), std::numeric_limits<qint64>::max(), &seed,
                      &error)) {
        err << "userdb-make-device: " << error << '\n';
        return Usage;
    }
    qint64 delayPerFile = 0;
    if (!readCount(parser, QStringLiteral("delay-per-file"), 60 * 60 * 1000, &delayPerFile,
                   &error)) {
        err << "userdb-make-device: " << error << '\n';
        return Usage;
    }
    options.delayMsPerFile = int(delayPerFile);
    if (parser.isSet(QStringLiteral("key-rounds"))
        && !readKeyRounds(parser.value(QStringLiteral("key-rounds")), &options)) {
        err << "userdb-make-device: --key-rounds takes two whole numbers N,M from 1 to "
               "100000000\n";
        return Usage;
    }
    options.contacts = int(contacts);
    options.messages = int(messages);
    options.attachments = int(attachments);
    options.notes = int(notes);
    options.fillerFiles = int(fillerFiles);
    options.seed = quint64(seed);
    if (parser.isSet(QStringLiteral("name")))
        options.name = parser.value(QStringLiteral("name"));
    if (parser.isSet(QStringLiteral("product-version")))
        options.productVersion = parser.value(QStringLiteral("product-version"));
    if (parser.isSet(QStringLiteral("notes-stores"))) {
        const QString kind = parser.value(QStringLiteral("notes-stores"));
        if (kind == QLatin1String("version"))
            options.notesStores = userdb::SampleDeviceOptions::NotesStores::OfTheVersion;
        else if (kind == QLatin1String("legacy"))
            options.notesStores = userdb::SampleDeviceOptions::NotesStores::LegacyOnly;
        else if (kind == QLatin1String("none"))
            options.notesStores = userdb::SampleDeviceOptions::NotesStores::None;
        else {
            err << "userdb-make-device: --notes-stores takes version, legacy or none\n";
            return Usage;
        }
    }
    if (parser.isSet(QStringLiteral("missing-attachments"))) {
        QString share = parser.value(QStringLiteral("missing-attachments"));
        if (share.endsWith(QLatin1Char('%')))
            share.chop(1);
        bool ok = false;
        const int percent = share.toInt(&ok);
        if (!ok || percent < 0 || percent > 100) {
            err << "userdb-make-device: --missing-attachments takes a share from 0% to 100%\n";
            return Usage;
        }
        options.missingAttachmentsPercent = percent;
    }

    if (parser.isSet(QStringLiteral("password"))
        && parser.isSet(QStringLiteral("password-stdin"))) {
        err << "userdb-make-device: give --password or --password-stdin, not both\n";
        return Usage;
    }
    if (parser.isSet(QStringLiteral("password"))) {
        err << "userdb-make-device: note: --password is visible in the process list; "
               "--password-stdin is not\n";
        err.flush();
        options.password = parser.value(QStringLiteral("password"));
    } else if (parser.isSet(QStringLiteral("password-stdin"))) {
        if (!readPasswordLine(&options.password) || options.password.isEmpty()) {
            err << "userdb-make-device: no password on standard input\n";
            return Usage;
        }
    }
    if (parser.isSet(QStringLiteral("password")) && options.password.isEmpty()) {
        err << "userdb-make-device: the password cannot be empty\n";
        return Usage;
    }

    const QString image = positional.first();
    if (!userdb::makeSampleDevice(image, options, &error)) {
        err << "userdb-make-device: " << error << '\n';
        return Failed;
    }
    QTextStream(stdout) << "Wrote the sample device " << image << '\n';
    return Done;
}
