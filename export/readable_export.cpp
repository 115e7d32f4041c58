#include "export/readable_export.h"

#include "platform/categories_p.h"

#include "export/export_writers_p.h"
#include "readers/contacts_reader.h"
#include "readers/messages_reader.h"
#include "readers/notes_reader.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

namespace userdb {

class ReadableExportPrivate
{
public:
    bool run(const QString &tree, const QString &target);
    // Each exports one category and returns its line for the index page, or
    // an empty string with *why set.
    QString exportContacts(const QString &tree, const QString &target, QVector<Contact> *people,
                           QString *why);
    QString exportMessages(const QString &tree, const QString &target,
                           const QVector<Contact> &people, QString *why);
    QString exportNotes(const QString &tree, const QString &target, QString *why);
    static bool makeDir(const QString &path, QString *why);

    QString error;
    QString phoneRegion;
    QString deviceName;
    MessageExportOptions options;
    MessageExportCounts counts;
    QStringList notices;
    // The counts are set after a category's files are written, so a category that failed or was
    // absent stays at 0.
    int conversations = 0;
    int messages = 0;
    int attachments = 0;
    int missingAttachments = 0;
    int contacts = 0;
    int notes = 0;
};

// A folder that exists already is fine, and mkpath() creates missing parents too.
bool ReadableExportPrivate::makeDir(const QString &path, QString *why)
{
    if (QFileInfo(path).isDir() || QDir().mkpath(path))
        return true;
    *why = QStringLiteral("%1: cannot create the folder").arg(path);
    return false;
}

bool ReadableExportPrivate::run(const QString &tree, const QString &target)
{
    if (!QFileInfo(tree).isDir()) {
        error = QStringLiteral("%1: no such folder").arg(tree);
        return false;
    }
    namespace Categories = userdb::Categories;
    // Where the first group's stores of category would be in the tree, as
    // "Folder/name": the databases a reader starts from.
    auto starts = [](const userdb::Category &category) {
        QStringList paths;
        for (const userdb::CategoryStore &store : category.stores()) {
            if (store.group == 0)
                paths.append(category.folderName() + QLatin1Char('/')
                             + QLatin1String(store.fileName));
        }
        return paths;
    };
    auto has = [&tree](const QStringList &paths) {
        for (const QString &path : paths) {
            if (QFileInfo(tree + QLatin1Char('/') + path).isFile())
                return true;
        }
        return false;
    };
    const QStringList messageStarts = starts(Categories::Sms);
    const QStringList contactStarts = starts(Categories::AddressBook);
    const QStringList noteStarts = starts(Categories::Notes);
    const bool haveMessages = has(messageStarts);
    const bool haveContacts = has(contactStarts);
    const bool haveNotes = has(noteStarts);
    if (!haveMessages && !haveContacts && !haveNotes) {
        error = QStringLiteral("%1: no %2, %3 or %4 databases to export")
                    .arg(tree, Categories::Sms.folderName(), Categories::AddressBook.folderName(),
                         Categories::Notes.folderName());
        return false;
    }
    // The export beside the extracted databases, never among them: its
    // notes/ would be the Notes folder on a case-blind file system.
    QStringList folders {QString()};
    for (const userdb::Category &category : Categories::All)
        folders.append(QLatin1Char('/') + category.folderName());
    for (const QString &folder : qAsConst(folders)) {
        const QString inner = tree + folder;
        if (target.compare(inner, Qt::CaseInsensitive) == 0
            || (!folder.isEmpty()
                && target.startsWith(inner + QLatin1Char('/'), Qt::CaseInsensitive))) {
            error = QStringLiteral("%1: the export cannot go into the output folder itself or one "
                                   "of its category folders")
                        .arg(target);
            return false;
        }
    }
    if (!makeDir(target, &error))
        return false;

    // Each category on its own: one that cannot be read or written does not
    // keep the others from being exported, and the run still fails.
    QStringList failures;
    auto failed = [&](const QString &why) {
        failures.append(why);
        return QString();
    };
    // Contacts first: the conversations show their names.
    QVector<Contact> people;
    const QString contactsLine =
        haveContacts ? exportContacts(tree, target, &people, &error) : QString();
    if (!haveContacts)
        notices.append(QStringLiteral("No contacts: the output tree holds no %1.")
                           .arg(contactStarts.join(QLatin1String(" or "))));
    else if (contactsLine.isEmpty())
        failed(error);
    QString top;
    if (haveMessages) {
        const QString line = exportMessages(tree, target, people, &error);
        top += line.isEmpty() ? failed(error) : line;
    } else {
        notices.append(QStringLiteral("No messages: the output tree holds no %1.")
                           .arg(messageStarts.join(QLatin1String(" or "))));
    }
    top += contactsLine;
    if (haveNotes) {
        const QString line = exportNotes(tree, target, &error);
        top += line.isEmpty() ? failed(error) : line;
    } else {
        notices.append(QStringLiteral("No notes: the output tree holds no %1.")
                           .arg(noteStarts.join(QLatin1String(" or "))));
    }
    QString index = htmlPageStart(QStringLiteral("Phone export"));
    index += QLatin1String("<h1>Phone export</h1>\n<p class=\"meta\">");
    if (!deviceName.trimmed().isEmpty())
        index += QStringLiteral("Device: %1<br>").arg(htmlText(deviceName));
    index +=
        QStringLiteral("Exported %1").arg(htmlText(readableTime(QDateTime::currentDateTimeUtc())));
    if (counts.first.isValid())
        index +=
            QStringLiteral("<br>Messages from %1 to %2")
                .arg(htmlText(readableTime(counts.first)), htmlText(readableTime(counts.last)));
    if (options.since.isValid() || options.until.isValid())
        index += QStringLiteral("<br>Only the messages from %1 to %2 were asked for")
                     .arg(options.since.isValid() ? htmlText(readableTime(options.since))
                                                  : QStringLiteral("the first"),
                          options.until.isValid() ? htmlText(readableTime(options.until))
                                                  : QStringLiteral("the last"));
    index += options.portable
        ? QStringLiteral("<br>The attachments are inside this folder: it can be moved on its own.")
        : QStringLiteral("<br>The attachments are linked in the output folder, which this folder "
                         "needs beside it.");
    index += QLatin1String("</p>\n<ul>\n") + top + QLatin1String("</ul>\n");
    for (const QString &f : failures)
        index += QStringLiteral("<p class=\"missing\">Not exported: %1</p>\n").arg(htmlText(f));
    for (const QString &n : notices)
        index += QStringLiteral("<p class=\"small\">%1</p>\n").arg(htmlText(n));
    index += htmlPageEnd();
    if (!writeExportFile(target + QLatin1String("/index.html"), index.toUtf8(), &error))
        failures.append(error);
    error = failures.join(QLatin1String("; "));
    return failures.isEmpty();
}

QString ReadableExportPrivate::exportContacts(const QString &tree, const QString &target,
                                              QVector<Contact> *people, QString *why)
{
    ContactsReader reader;
    if (!reader.read(tree)) {
        *why = reader.errorString();
        return QString();
    }
    const QString dir = target + QLatin1String("/contacts");
    if (!makeDir(dir, why) || !writeVCards(reader, dir, why) || !writeContactsCsv(reader, dir, why)
        || !writeContactsPage(reader, dir, why))
        return QString();
    contacts = reader.contacts().size();
    *people = reader.contacts();
    return QStringLiteral("<li><a href=\"contacts/index.html\">Contacts</a>: %1, as <a "
                          "href=\"contacts/contacts.vcf\">vCard</a> and "
                          "<a href=\"contacts/contacts.csv\">CSV</a></li>\n")
        .arg(contacts);
}

QString ReadableExportPrivate::exportMessages(const QString &tree, const QString &target,
                                              const QVector<Contact> &people, QString *why)
{
    const QString dir = target + QLatin1String("/messages");
    if (!writeMessages(tree, people, phoneRegion, options, dir, &counts, why)
        || !writeSearchPage(target, why))
        return QString();
    conversations = counts.conversations;
    messages = counts.messages;
    attachments = counts.attachments;
    missingAttachments = counts.missingAttachments;
    return QStringLiteral("<li><a href=\"messages/index.html\">Messages</a>: %1 conversations, %2 "
                          "messages, %3 attachments (%4 not in the backup); as <a "
                          "href=\"messages/messages.json\">JSON</a> and <a "
                          "href=\"messages/messages.csv\">CSV</a>; <a "
                          "href=\"search.html\">search</a></li>\n")
        .arg(conversations)
        .arg(messages)
        .arg(attachments)
        .arg(missingAttachments);
}

QString ReadableExportPrivate::exportNotes(const QString &tree, const QString &target, QString *why)
{
    NotesReader reader;
    if (!reader.read(tree)) {
        *why = reader.errorString();
        return QString();
    }
    // One store of two could not be read: the other's notes are still worth having.
    if (!reader.errorString().isEmpty())
        notices.append(QStringLiteral("Some notes are missing: %1").arg(reader.errorString()));
    const QString dir = target + QLatin1String("/notes");
    if (!makeDir(dir, why) || !writeNotePages(reader, dir, why))
        return QString();
    notes = reader.notes().size();
    return QStringLiteral("<li><a href=\"notes/index.html\">Notes</a>: %1</li>\n").arg(notes);
}

void ReadableExport::setDateRange(const QDateTime &since, const QDateTime &until)
{
    d->options.since = since.toUTC();
    d->options.until = until.toUTC();
}

void ReadableExport::setPortable(bool portable)
{
    d->options.portable = portable;
}

bool ReadableExport::isPortable() const
{
    return d->options.portable;
}

void ReadableExport::setDeviceName(const QString &name)
{
    d->deviceName = name;
}

int ReadableExport::placedAttachments() const
{
    return d->counts.placedAttachments;
}

QDateTime ReadableExport::firstMessageDate() const
{
    return d->counts.first;
}

QDateTime ReadableExport::lastMessageDate() const
{
    return d->counts.last;
}

ReadableExport::ReadableExport() : d(std::make_unique<ReadableExportPrivate>()) { }

// Defined here, where ReadableExportPrivate is complete, as unique_ptr needs for deleting it.
ReadableExport::~ReadableExport() = default;

bool ReadableExport::run(const QString &outputTree, const QString &targetDir)
{
    // The settings stay; the results of an earlier run go.
    auto fresh = std::make_unique<ReadableExportPrivate>();
    fresh->phoneRegion = d->phoneRegion;
    fresh->deviceName = d->deviceName;
    fresh->options = d->options;
    d = std::move(fresh);
    return d->run(QDir::cleanPath(QFileInfo(outputTree).absoluteFilePath()),
                  QDir::cleanPath(QFileInfo(targetDir).absoluteFilePath()));
}

void ReadableExport::setPhoneRegion(const QString &region)
{
    d->phoneRegion = region.trimmed();
}

QString ReadableExport::phoneRegion() const
{
    return d->phoneRegion;
}

QString ReadableExport::errorString() const
{
    return d->error;
}

// Can hold entries after a successful run as well, for instance when the tree has no contacts.
QStringList ReadableExport::notices() const
{
    return d->notices;
}

int ReadableExport::conversations() const
{
    return d->conversations;
}

int ReadableExport::messages() const
{
    return d->messages;
}

int ReadableExport::attachments() const
{
    return d->attachments;
}

// A part of attachments(), not a number to add to it.
int ReadableExport::missingAttachments() const
{
    return d->missingAttachments;
}

int ReadableExport::contacts() const
{
    return d->contacts;
}

int ReadableExport::notes() const
{
    return d->notes;
}

} // namespace userdb
