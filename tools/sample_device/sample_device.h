#ifndef USERDB_SAMPLE_DEVICE_H
#define USERDB_SAMPLE_DEVICE_H

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace userdb {

// What a generated sample device holds. The same options and seed give the
// same files, byte for byte (only the password's random salt differs).
struct SampleDeviceOptions
{
    int contacts = 25;
    int messages = 200;
    int attachments = 20; // each joined to a message; needs messages > 0
    // The share, 0 to 100, of the attachment files the messages list that
    // are not on the device (kept only in the cloud, offloaded).
    int missingAttachmentsPercent = 0;
    int notes = 10;
    int fillerFiles = 40; // camera roll, app data and system files
    qint64 fillerBytes = 2 * 1024 * 1024; // all filler files together
    qint64 bigFileBytes = 0; // one more large video in the camera roll
    // Empty: backups are not encrypted. Otherwise only a salted hash of it
    // is stored.
    QString password;
    // The key-derivation rounds of the key bag made for password: a real
    // device's by default (10,000,000 and 10,000, some seconds); tests set
    // small ones. Written to device.json, where a password set later on the
    // device uses them too.
    quint32 keyRoundsSha256 = 10000000;
    quint32 keyRoundsSha1 = 10000;
    // Milliseconds the simulated device waits before each file of a backup:
    // a slow device, for trying progress displays and cancellation. Written
    // as the delayMsPerFile fault of device.json; 0 is a device at full speed.
    int delayMsPerFile = 0;
    quint64 seed = 1;
    QString name = QStringLiteral("Sample iPhone");
    // The iOS version, whose layout the image has: the modern notes store
    // from 9 on, message columns and date units of that release.
    QString productVersion = QStringLiteral("17.5.1");
    // Which notes stores the image holds.
    enum class NotesStores {
        // Those of its version: the legacy one, and from iOS 9 on the modern
        // one beside it, as on a device upgraded from before.
        OfTheVersion,
        // The legacy one alone: a device of iOS 9 or 10 whose user never
        // moved the notes to the modern store.
        LegacyOnly,
        // None: a phone without notes.
        None,
    };
    NotesStores notesStores = NotesStores::OfTheVersion;
};

// Writes a simulated device image into imageDir, which must be missing or
// empty: root/ with the address book, the messages (with their attachment
// files), the notes and the filler files, and device.json, written last so
// that a half-written image is never taken for a device. Sizes scale to
// hundreds of thousands of files and many GiB in flat memory. False, with
// *error set, on a failure.
bool makeSampleDevice(const QString &imageDir, const SampleDeviceOptions &options,
                      QString *error = nullptr);

// What changeSampleDevice() does to an image, as a phone's use between two
// backups would. The same options and seed give the same changes.
struct SampleChangeOptions
{
    int messages = 20; // new messages at the end of the latest conversation
    int attachments = 4; // new attachment files, each joined to a new message
    qint64 attachmentBytes = 256 * 1024; // the size of each new attachment
    bool editContact = true; // a contact's first name changes
    bool removeNote = true; // the newest note goes from each notes store
    quint64 seed = 1;
};

// Changes the image in imageDir (one makeSampleDevice() wrote) in place:
// adds messages and their attachment files, edits a contact, removes a note,
// keeping each store a valid database of its own layout, -wal file
// included, and every attachment row naming a file that is there. False,
// with *error set, on a failure; the image may then be changed in part.
bool changeSampleDevice(const QString &imageDir, const SampleChangeOptions &options,
                        QString *error = nullptr);

// Returns the body of a note as the modern notes store keeps it: the
// protocol buffer of a note holding text, gzip-compressed. For tests that
// build stores of their own.
QByteArray sampleNoteBody(const QString &text);
// The same protocol buffer, not compressed.
QByteArray sampleNoteProto(const QString &text);
// Returns the message store's layout of iOS 4, or with withIMessage of
// iOS 5, as SQL: the tables, with the trigger that calls a function of the
// device's own. For tests that build stores of their own.
QByteArray sampleLegacySmsSchema(bool withIMessage);
// Returns a message's attributed body as the message store keeps it from
// iOS 16 on: a typedstream archive of an attributed string holding text.
QByteArray sampleAttributedBody(const QString &text);

} // namespace userdb

#endif // USERDB_SAMPLE_DEVICE_H
