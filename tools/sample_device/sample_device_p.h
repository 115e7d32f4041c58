#ifndef USERDB_SAMPLE_DEVICE_P_H
#define USERDB_SAMPLE_DEVICE_P_H

#include "platform/simulated/seeded_random_p.h"
#include "tools/sample_device/sample_device.h"

#include <QtCore/QByteArray>
#include <QtCore/QSet>
#include <QtCore/QString>

namespace userdb {

// Where the generator puts the stores, for the parts that write them and
// for changeSampleDevice(), which edits them in place.
namespace SamplePaths {
constexpr char AddressBook[] = "/var/mobile/Library/AddressBook/AddressBook.sqlitedb";
constexpr char SmsDb[] = "/var/mobile/Library/SMS/sms.db";
constexpr char SmsDir[] = "/var/mobile/Library/SMS/";
constexpr char Notes[] = "/var/mobile/Library/Notes/notes.sqlite";
// The notes app's group container; on the device its folder is a UUID, for
// which the backups' stand-in is the container's identifier.
constexpr char NoteStore[] =
    "/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes/NoteStore.sqlite";
} // namespace SamplePaths

// Shared by the parts of the sample device generator.
class SampleWriter
{
public:
    SampleWriter(const QString &rootDir, const SampleDeviceOptions &options);

    const SampleDeviceOptions &options() const { return m_options; }
    // An independent random stream for one purpose, so adding rows to one
    // database does not change another.
    SeededRandom stream(quint64 purpose, quint64 index = 0) const;

    QString hostPath(const QString &devicePath) const { return m_root + devicePath; }
    // Creates the device directory that holds devicePath.
    bool makeParent(const QString &devicePath);
    bool writeFile(const QString &devicePath, const QByteArray &bytes);
    // size bytes: prefix, then random bytes from random, written in chunks.
    bool writeRandomFile(const QString &devicePath, const QByteArray &prefix, qint64 size,
                         SeededRandom &random);

    // An uppercase UUID-shaped identifier.
    static QString uuid(SeededRandom &random);
    // A device date: seconds after 2001-01-01, inside the sample's years.
    static qint64 macTime(SeededRandom &random);
    int majorVersion() const;

    bool fail(const QString &error);
    bool ok() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }

private:
    QString m_root;
    SampleDeviceOptions m_options;
    QSet<QString> m_madeDirs;
    QString m_error;
};

// People shared by the address book and the messages, so that message
// handles match contacts' numbers.
struct SamplePerson
{
    QString first;
    QString last;
    QString organization;
    bool isOrganization = false;
    QString phone; // as typed
    QString phoneE164;
    QString email;
};
SamplePerson samplePerson(const SampleWriter &writer, int index);
QString samplePhrase(SeededRandom &random);

bool writeSampleAddressBook(SampleWriter &writer);
bool writeSampleMessages(SampleWriter &writer);
bool writeSampleNotes(SampleWriter &writer);
bool writeSampleFiller(SampleWriter &writer);

} // namespace userdb

#endif // USERDB_SAMPLE_DEVICE_P_H
