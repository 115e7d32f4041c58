/*
 * Generates the Notes databases of a sample device, filled with notes drawn from seeded random
 * streams. writeSampleNotes is the entry point: it writes the legacy store first and, depending on
 * the iOS version and the options, goes on to writeNoteStore for the modern one. Both follow the
 * same path: make the parent directory, open the database, create the schema, insert the fixed
 * rows, then loop over the notes, with close() giving the final verdict. Modern note bodies are
 * protobuf messages built by hand from varint and field and then compressed by gzip. The two
 * sample functions at the end give callers the same encoding for a text of their own.
 */
#include "platform/plist/plist_p.h"
#include "tools/sample_device/sample_device_p.h"
#include "tools/sample_device/sample_sqlite_p.h"

#include <QtCore/QVector>

#include <archive.h>
#include <archive_entry.h>

#include <iterator>

namespace userdb {

namespace {

// First argument of writer.stream. Distinct values keep the draws of the two stores apart, and a
// changed value changes the notes of that store.
enum Purpose : quint64 { NoteStream = 0x70, NoteStoreStream = 0x71 };

constexpr const char *NotesPath = SamplePaths::Notes;
constexpr const char *NoteStorePath = SamplePaths::NoteStore;

// Entity numbers of the modern store, as Z_PRIMARYKEY of an iOS 14 store lists them.
enum StoreEntity {
    // The values are written out because they have gaps. They end up in the Z_ENT and Z_SUPER
    // columns, and the ZICNOTEDATA insert below repeats NoteDataEntity as a literal 15, so the two
    // must change together.
    CloudStateEntity = 1,
    CloudSyncingObjectEntity = 2,
    AttachmentEntity = 4,
    MediaEntity = 8,
    ICNoteEntity = 9,
    NoteContainerEntity = 10,
    ICAccountEntity = 11,
    FolderEntity = 12,
    NoteDataEntity = 15
};

// Accounts, folders and notes share ZICCLOUDSYNCINGOBJECT and are told apart by Z_ENT, which is
// why similar columns come numbered: a note's title goes to ZTITLE1, a folder's to ZTITLE2.
// Z_METADATA and Z_PRIMARYKEY are filled by position, so their column order matters; the inserts
// into the other tables name their columns.
const char NoteStoreSchema[] = R"(
CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER,
  Z_MAX INTEGER);
CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB);
CREATE TABLE Z_MODELCACHE (Z_CONTENT BLOB);
CREATE TABLE ZICCLOUDSTATE (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
  ZCURRENTLOCALVERSION INTEGER, ZINCLOUD INTEGER, ZLATESTVERSIONSYNCEDTOCLOUD INTEGER,
  ZCLOUDSYNCINGOBJECT INTEGER, Z2_CLOUDSYNCINGOBJECT INTEGER, ZLOCALVERSIONDATE TIMESTAMP);
CREATE TABLE ZICCLOUDSYNCINGOBJECT (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
  ZCRYPTOITERATIONCOUNT INTEGER, ZISPASSWORDPROTECTED INTEGER, ZMARKEDFORDELETION INTEGER,
  ZMINIMUMSUPPORTEDNOTESVERSION INTEGER, ZNEEDSINITIALFETCHFROMCLOUD INTEGER,
  ZNEEDSTOBEFETCHEDFROMCLOUD INTEGER, ZCLOUDSTATE INTEGER, ZACCOUNT INTEGER,
  ZFILESIZE INTEGER, ZMEDIA INTEGER, ZNOTE INTEGER, ZATTACHMENT INTEGER, ZTYPE INTEGER,
  ZACCOUNT2 INTEGER, ZATTACHMENT1 INTEGER, ZISPINNED INTEGER, ZACCOUNT3 INTEGER,
  ZFOLDER INTEGER, ZNOTEDATA INTEGER, ZOWNER INTEGER, ZACCOUNTTYPE INTEGER,
  ZFOLDERTYPE INTEGER, ZACCOUNT4 INTEGER, ZPARENT INTEGER, ZCREATIONDATE TIMESTAMP,
  ZMODIFICATIONDATE TIMESTAMP, ZCREATIONDATE1 TIMESTAMP, ZMODIFICATIONDATE1 TIMESTAMP,
  ZIDENTIFIER VARCHAR, ZPASSWORDHINT VARCHAR, ZSNIPPET VARCHAR, ZTITLE VARCHAR,
  ZTYPEUTI VARCHAR, ZFILENAME VARCHAR, ZTITLE1 VARCHAR, ZNAME VARCHAR, ZTITLE2 VARCHAR,
  ZCRYPTOINITIALIZATIONVECTOR BLOB, ZCRYPTOSALT BLOB, ZCRYPTOTAG BLOB, ZCRYPTOWRAPPEDKEY BLOB,
  ZSERVERRECORDDATA BLOB, ZMERGEABLEDATA BLOB);
CREATE TABLE ZICNOTEDATA (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZNOTE INTEGER,
  ZCRYPTOINITIALIZATIONVECTOR BLOB, ZCRYPTOTAG BLOB, ZDATA BLOB);
CREATE INDEX ZICCLOUDSYNCINGOBJECT_ZFOLDER_INDEX ON ZICCLOUDSYNCINGOBJECT (ZFOLDER);
CREATE INDEX ZICCLOUDSYNCINGOBJECT_ZNOTEDATA_INDEX ON ZICCLOUDSYNCINGOBJECT (ZNOTEDATA);
CREATE INDEX ZICNOTEDATA_ZNOTE_INDEX ON ZICNOTEDATA (ZNOTE);
)";

// Entity numbers of this Core Data store, as Z_PRIMARYKEY lists them.
enum Entity {
    // The other values count up from here, so the order of the names is data: inserting one in the
    // middle shifts the Z_ENT numbers after it. SQL literals below repeat some of them: 2 for
    // ZNEXTID, 3 for ZNOTE and 4 for ZNOTEBODY.
    AccountEntity = 1,
    NextIdEntity,
    NoteEntity,
    NoteBodyEntity,
    NoteChangeEntity,
    PropertyEntity,
    // Comes out as 7, the Z_ENT of the ZSTORE row in NotesSchema. This enumerator hides the enum
    // type of the same name above, so a plain StoreEntity in this namespace means the number.
    StoreEntity
};

// Ends with two fixed rows that refer to each other: account 1 has store 1 as its default, and
// store 1 belongs to account 1. Each legacy note points to that store through a literal ZSTORE of
// 1. Both rows are inserted by position and depend on the column order above them.
const char NotesSchema[] = R"(
CREATE TABLE Z_PRIMARYKEY (Z_ENT INTEGER PRIMARY KEY, Z_NAME VARCHAR, Z_SUPER INTEGER,
  Z_MAX INTEGER);
CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB);
CREATE TABLE ZACCOUNT (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
  ZDEFAULTSTORE INTEGER, ZACCOUNTIDENTIFIER VARCHAR, ZNAME VARCHAR);
CREATE TABLE ZNEXTID (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZCOUNTER INTEGER);
CREATE TABLE ZNOTE (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
  ZCONTAINSCJK INTEGER, ZCONTENTTYPE INTEGER, ZDELETEDFLAG INTEGER, ZEXTERNALFLAGS INTEGER,
  ZEXTERNALSERVERINTID INTEGER, ZINTEGERID INTEGER, ZISBOOKKEEPINGENTRY INTEGER, ZBODY INTEGER,
  ZSTORE INTEGER, ZCREATIONDATE TIMESTAMP, ZMODIFICATIONDATE TIMESTAMP, ZAUTHOR VARCHAR,
  ZGUID VARCHAR, ZSERVERID VARCHAR, ZSUMMARY VARCHAR, ZTITLE VARCHAR, ZEXTERNALCONTENTREF BLOB,
  ZEXTERNALREPRESENTATION BLOB);
CREATE TABLE ZNOTEBODY (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZOWNER INTEGER,
  ZCONTENT VARCHAR, ZEXTERNALCONTENTREF VARCHAR, ZEXTERNALREPRESENTATION BLOB);
CREATE TABLE ZNOTECHANGE (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
  ZCHANGETYPE INTEGER, ZNOTEINTEGERID INTEGER, ZNOTESERVERINTID INTEGER, ZSTORE INTEGER,
  ZNOTESERVERID VARCHAR);
CREATE TABLE ZPROPERTY (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZKEY VARCHAR,
  ZVALUE BLOB);
CREATE TABLE ZSTORE (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZACCOUNT INTEGER,
  ZEXTERNALIDENTIFIER VARCHAR, ZNAME VARCHAR, ZSYNCANCHOR VARCHAR, ZSYNCSTATE INTEGER);
CREATE INDEX ZNOTE_ZBODY_INDEX ON ZNOTE (ZBODY);
CREATE INDEX ZNOTE_ZSTORE_INDEX ON ZNOTE (ZSTORE);
CREATE INDEX ZNOTEBODY_ZOWNER_INDEX ON ZNOTEBODY (ZOWNER);
CREATE INDEX ZSTORE_ZACCOUNT_INDEX ON ZSTORE (ZACCOUNT);
INSERT INTO ZACCOUNT VALUES (1, 1, 1, 1, 'local', 'On My iPhone');
INSERT INTO ZSTORE VALUES (1, 7, 1, 1, 'LocalStore', 'Notes', NULL, 0);
)";

// Picked by a random index below std::size, so entries can be added freely, but a new length or
// order changes which titles a given seed yields. The same holds for Lines.
const char *const Titles[] = {
    "Shopping list",      "Packing for the trip", "Book ideas",    "Recipes",     "Meeting notes",
    "Wi-Fi at the cabin", "Gift ideas",           "Things to fix", "Running log", "Quotes"};
// The last entry is not plain ASCII, so these strings have to be read with fromUtf8, and their
// byte count can differ from their character count.
const char *const Lines[] = {"Milk, eggs, bread",
                             "Call the plumber about the sink",
                             "Passport and chargers",
                             "Chapter 3 needs a better ending",
                             "2 cups flour, 1 tsp salt",
                             "Ask about the budget for Q3",
                             "Network: cabin-guest",
                             "Replace the hallway bulb",
                             "5 km in 27:40",
                             "« Simplicity is the ultimate sophistication »"};

// Builds the Z_PLIST value of Z_METADATA as a binary property list. Callers pass the same UUID
// they put in the Z_UUID column, so the two agree. The PlistPtr owns the dictionary; the setters
// only borrow it.
QByteArray storeMetadata(const QString &uuid)
{
    PlistPtr dict(plist_new_dict());
    setString(dict.get(), "NSStoreType", QStringLiteral("SQLite"));
    setString(dict.get(), "NSStoreUUID", uuid);
    setInteger(dict.get(), "NSStoreModelVersionIdentifiers", 0);
    return toBinary(dict.get());
}

QString escapeHtml(const QString &text)
{
    return text.toHtmlEscaped();
}

// Protobuf base-128 encoding, lowest seven bits first, with the high bit set on each byte that has
// another after it. 300 becomes AC 02: the low bits 2C plus the 80 flag, then 300 >> 7 = 2. The
// largest 64-bit value takes ten bytes.
QByteArray varint(quint64 value)
{
    QByteArray out;
    // The test comes last so that zero still yields one 00 byte; a field with an empty value would
    // break the message.
    do {
        char byte = char(value & 0x7f);
        value >>= 7;
        if (value)
            byte = char(byte | 0x80);
        out += byte;
    } while (value);
    return out;
}

// Encodes a length-delimited protobuf field, wire type 2: key, byte count, content. Field 2 gets
// the key 2 << 3 | 2 = 12 hex. Strings and nested messages both take this form, so a nested
// message must be complete before it is wrapped, as its length goes first.
QByteArray field(int number, const QByteArray &bytes)
{
    return varint(quint64(number) << 3 | 2) + varint(quint64(bytes.size())) + bytes;
}

// A note body as the modern store keeps it: NoteStoreProto { 1: 0,
// 2: Document { 1: 0, 2: version, 3: Note { 2: text, 5: one attribute run
// over the whole text } } }.
QByteArray noteProto(const QString &text)
{
    // The message is built from the inside out. For the text "Hi" the note is 12 02 48 69 2A 02 08
    // 02, eight bytes; the document around it has 14 bytes and the whole result 18.
    const QByteArray utf8 = text.toUtf8();
    // The run length counts UTF-16 units, as QString does, not the UTF-8 bytes of field 2. A "«"
    // adds one here but two bytes there. The key 1 << 3 has wire type 0, a plain varint.
    const QByteArray run = varint(1 << 3) + varint(quint64(text.size()));
    const QByteArray note = field(2, utf8) + field(5, run);
    const QByteArray document =
        varint(1 << 3) + varint(0) + varint(2 << 3) + varint(1) + field(3, note);
    return varint(1 << 3) + varint(0) + field(2, document);
}

// The gzip stream of data, without a time stamp, so the same note gives the
// same bytes.
QByteArray gzip(const QByteArray &data)
{
    // libarchive compresses straight into this fixed buffer. The extra 1024 bytes leave room for
    // the gzip header and trailer and for short texts that do not shrink; if the output still did
    // not fit, the write would fail and the result would be empty.
    QByteArray out(data.size() + 1024, Qt::Uninitialized);
    size_t used = 0;
    archive *a = archive_write_new();
    archive_entry *entry = archive_entry_new();
    // The chain stops at the first step that fails. The raw format adds no archive header, so the
    // output is a bare gzip stream, and a last block size of 1 keeps padding off its end.
    bool ok = a && entry && archive_write_add_filter_gzip(a) == ARCHIVE_OK
        && archive_write_set_filter_option(a, "gzip", "timestamp", nullptr) == ARCHIVE_OK
        && archive_write_set_format_raw(a) == ARCHIVE_OK
        && archive_write_set_bytes_in_last_block(a, 1) == ARCHIVE_OK
        && archive_write_open_memory(a, out.data(), size_t(out.size()), &used) == ARCHIVE_OK;
    if (ok) {
        // The raw format accepts only a regular file as its single entry.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, data.size());
        // A short write counts as a failure too. The close has to come before used is read, since
        // it flushes the compressor and writes the gzip trailer.
        ok = archive_write_header(a, entry) == ARCHIVE_OK
            && archive_write_data(a, data.constData(), size_t(data.size())) == data.size()
            && archive_write_close(a) == ARCHIVE_OK;
    }
    // Reached on success and failure alike, so neither object leaks.
    archive_entry_free(entry);
    archive_write_free(a);
    // A valid gzip stream is never empty, not even for empty data, so callers can take an empty
    // array as the sign of failure.
    return ok ? out.left(int(used)) : QByteArray();
}

// The modern notes store of iOS 9 and later, in write-ahead-log mode with
// the newest notes only in its -wal file, as a device has it.
bool writeNoteStore(SampleWriter &writer)
{
    const QString path = QLatin1String(NoteStorePath);
    if (!writer.makeParent(path))
        return false;
    SampleDatabase db(writer.hostPath(path));
    if (!db.open())
        return writer.fail(db.error());
    // Set before the schema is created, so the tables go through the log as well. The XOR gives a
    // value that follows the sample seed without being equal to it.
    db.useWal(writer.options().seed ^ 0x4e53);
    db.exec(NoteStoreSchema);
    const int count = writer.options().notes;
    // The account and its folder come first; the notes and their bodies follow.
    constexpr int AccountPk = 1;
    // Accounts, folders and notes share one table and so one key sequence: account 1, folder 2,
    // notes from 3 on.
    constexpr int FolderPk = 2;
    {
        // Stream 0 serves the values of the store as a whole; note i uses stream i + 1. The
        // enclosing block ends the life of the prepared statements before db.close() is called.
        SeededRandom meta = writer.stream(NoteStoreStream, 0);
        const QString storeUuid = SampleWriter::uuid(meta);
        db.prepare("INSERT INTO Z_METADATA VALUES (1, ?, ?)")
            ->row({storeUuid, storeMetadata(storeUuid)});
        const auto key = db.prepare("INSERT INTO Z_PRIMARYKEY VALUES (?, ?, ?, ?)");
        key->row({CloudStateEntity, QStringLiteral("ICCloudState"), 0, 0});
        key->row({CloudSyncingObjectEntity, QStringLiteral("ICCloudSyncingObject"), 0, 0});
        key->row({AttachmentEntity, QStringLiteral("ICAttachment"), CloudSyncingObjectEntity, 0});
        key->row({MediaEntity, QStringLiteral("ICMedia"), CloudSyncingObjectEntity, 0});
        // The highest key in use: with 10 notes the last one gets 2 + 1 + 9 = 12, which is
        // FolderPk + count. Note bodies have a table of their own, so their maximum is just count.
        key->row(
            {ICNoteEntity, QStringLiteral("ICNote"), CloudSyncingObjectEntity, FolderPk + count});
        key->row(
            {NoteContainerEntity, QStringLiteral("ICNoteContainer"), CloudSyncingObjectEntity, 0});
        key->row({ICAccountEntity, QStringLiteral("ICAccount"), NoteContainerEntity, AccountPk});
        key->row({FolderEntity, QStringLiteral("ICFolder"), NoteContainerEntity, FolderPk});
        key->row({NoteDataEntity, QStringLiteral("ICNoteData"), 0, count});

        // One statement serves three kinds of rows. Z_OPT and ZMARKEDFORDELETION are fixed in the
        // SQL, so each row supplies 20 values for 22 columns, in the order of the column list.
        const auto object = db.prepare(
            "INSERT INTO ZICCLOUDSYNCINGOBJECT (Z_PK, Z_ENT, Z_OPT, ZISPASSWORDPROTECTED,"
            " ZMARKEDFORDELETION, ZISPINNED, ZACCOUNT3, ZFOLDER, ZNOTEDATA, ZOWNER, ZACCOUNTTYPE,"
            " ZFOLDERTYPE, ZCREATIONDATE1, ZMODIFICATIONDATE1, ZIDENTIFIER, ZPASSWORDHINT,"
            " ZSNIPPET, ZTITLE1, ZNAME, ZTITLE2, ZCRYPTOINITIALIZATIONVECTOR, ZCRYPTOTAG)"
            " VALUES (?, ?, 1, ?, 0, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        // Fills the columns that do not apply to the kind of row being written.
        const QVariant none;
        object->row({AccountPk,
                     ICAccountEntity,
                     0,
                     0,
                     none,
                     none,
                     none,
                     none,
                     3,
                     none,
                     none,
                     none,
                     QStringLiteral("LocalAccount"),
                     none,
                     none,
                     none,
                     QStringLiteral("On My iPhone"),
                     none,
                     none,
                     none});
        // The folder hangs on the account through ZOWNER, whereas notes name their account in
        // ZACCOUNT3 and their folder in ZFOLDER.
        object->row({FolderPk,
                     FolderEntity,
                     0,
                     0,
                     none,
                     none,
                     none,
                     AccountPk,
                     none,
                     0,
                     none,
                     none,
                     SampleWriter::uuid(meta),
                     none,
                     none,
                     none,
                     none,
                     QStringLiteral("Notes"),
                     none,
                     none});

        const auto data = db.prepare("INSERT INTO ZICNOTEDATA (Z_PK, Z_ENT, Z_OPT, ZNOTE,"
                                     " ZCRYPTOINITIALIZATIONVECTOR, ZCRYPTOTAG, ZDATA)"
                                     " VALUES (?, 15, 1, ?, ?, ?, ?)");
        // The newest fifth of the notes has not been checkpointed yet.
        const int logFrom = count - std::max(1, count / 5);
        for (int i = 0; i < count && db.ok(); ++i) {
            // Runs before note logFrom is inserted, so the schema, the fixed rows and the older
            // notes are moved to the main file first.
            if (i == logFrom)
                db.checkpoint();
            // The order of the draws from here on is part of the output: a draw added or moved
            // changes the later values of the note.
            SeededRandom random = writer.stream(NoteStoreStream, quint64(i) + 1);
            const QString title = QString::fromUtf8(Titles[random.bounded(std::size(Titles))]);
            QString text = title;
            QString snippet;
            const int lines = 1 + int(random.bounded(6));
            for (int l = 0; l < lines; ++l) {
                const QString line = QString::fromUtf8(Lines[random.bounded(std::size(Lines))]);
                text += QLatin1Char('\n') + line;
                // Keeps the first line after the title; the later ones find it filled.
                if (snippet.isEmpty())
                    snippet = line;
            }
            // A TIMESTAMP column has numeric affinity, so SQLite would store a whole number as an
            // integer; the fraction keeps the value a real. The offset added next is in whole
            // seconds, less than 60 days, so modified keeps the fraction and is never before
            // created.
            const double created = double(SampleWriter::macTime(random)) + 0.5;
            const double modified = created + double(random.bounded(86400 * 60));
            // One note in eight is locked: its body is encrypted, not gzip.
            const bool locked = i % 8 == 7;
            QByteArray body;
            QVariant iv;
            QVariant tag;
            if (locked) {
                // Between 64 and 319 random bytes. The lines drawn above are not stored for a
                // locked note; its title still is, in the clear.
                body = QByteArray(64 + int(random.bounded(256)), Qt::Uninitialized);
                random.fill(body.data(), body.size());
                QByteArray bytes(16, Qt::Uninitialized);
                random.fill(bytes.data(), bytes.size());
                iv = bytes;
                // iv keeps the first 16 bytes: QByteArray is shared on copy, and the non-const
                // data() detaches before the buffer is filled again.
                random.fill(bytes.data(), bytes.size());
                tag = bytes;
            } else {
                body = gzip(noteProto(text));
                if (body.isEmpty())
                    return writer.fail(QStringLiteral("cannot compress a note"));
            }
            // Note i = 0 has key 3 and its body row key 1. The object points to the body through
            // ZNOTEDATA, and the body points back through ZNOTE.
            const int notePk = FolderPk + 1 + i;
            // Locked notes are i = 7, 15, 23 and so on, pinned ones i = 0, 11, 22; the first that
            // is both is i = 55. A locked note has a password hint in place of a snippet, and its
            // vector and tag go to the body row, not to this one.
            object->row({notePk,
                         ICNoteEntity,
                         locked ? 1 : 0,
                         i % 11 == 0 ? 1 : 0,
                         AccountPk,
                         FolderPk,
                         i + 1,
                         none,
                         none,
                         none,
                         created,
                         modified,
                         SampleWriter::uuid(random),
                         locked ? QVariant(QStringLiteral("the usual")) : none,
                         locked ? none : QVariant(snippet),
                         title,
                         none,
                         none,
                         none,
                         none});
            data->row({i + 1, notePk, iv, tag, body});
        }
    }
    // Single inserts are not checked, apart from the loop stopping once db.ok() is false, so the
    // result here decides whether the store counts as written.
    if (!db.close())
        return writer.fail(db.error());
    return true;
}

} // namespace

// Gives the ZDATA value writeNoteStore stores for an unlocked note with this text, where the title
// is the first line. Returns an empty array if compression fails.
QByteArray sampleNoteBody(const QString &text)
{
    return gzip(noteProto(text));
}

// The same message before compression, which is what unpacking a stored body should yield.
QByteArray sampleNoteProto(const QString &text)
{
    return noteProto(text);
}

// With None it writes nothing and succeeds. Otherwise the legacy store is written whatever the
// version, and the modern one follows only from iOS 9 on and unless LegacyOnly is set; its result
// is then the result of the whole call. The legacy database is closed before the modern one is
// opened.
bool writeSampleNotes(SampleWriter &writer)
{
    const SampleDeviceOptions::NotesStores stores = writer.options().notesStores;
    if (stores == SampleDeviceOptions::NotesStores::None)
        return true;
    if (!writer.makeParent(QLatin1String(NotesPath)))
        return false;
    SampleDatabase db(writer.hostPath(QLatin1String(NotesPath)));
    if (!db.open())
        return writer.fail(db.error());
    db.exec(NotesSchema);
    const int count = writer.options().notes;
    {
        SeededRandom meta = writer.stream(NoteStream, 0);
        const QString storeUuid = SampleWriter::uuid(meta);
        db.prepare("INSERT INTO Z_METADATA VALUES (1, ?, ?)")
            ->row({storeUuid, storeMetadata(storeUuid)});
        const auto key = db.prepare("INSERT INTO Z_PRIMARYKEY VALUES (?, ?, 0, ?)");
        key->row({AccountEntity, QStringLiteral("Account"), 1});
        key->row({NextIdEntity, QStringLiteral("NextId"), 1});
        key->row({NoteEntity, QStringLiteral("Note"), count});
        key->row({NoteBodyEntity, QStringLiteral("NoteBody"), count});
        key->row({NoteChangeEntity, QStringLiteral("NoteChange"), 0});
        key->row({PropertyEntity, QStringLiteral("Property"), 0});
        key->row({StoreEntity, QStringLiteral("Store"), 1});
        // Notes take the integer ids 1 to count, so the counter holds the next free one.
        db.prepare("INSERT INTO ZNEXTID VALUES (1, 2, 1, ?)")->row({count + 1});

        const auto note = db.prepare(
            "INSERT INTO ZNOTE (Z_PK, Z_ENT, Z_OPT, ZCONTAINSCJK, ZCONTENTTYPE, ZDELETEDFLAG,"
            " ZEXTERNALFLAGS, ZINTEGERID, ZISBOOKKEEPINGENTRY, ZBODY, ZSTORE, ZCREATIONDATE,"
            " ZMODIFICATIONDATE, ZGUID, ZSUMMARY, ZTITLE)"
            " VALUES (?, 3, 1, 0, 0, 0, 0, ?, 0, ?, 1, ?, ?, ?, ?, ?)");
        const auto body = db.prepare(
            "INSERT INTO ZNOTEBODY (Z_PK, Z_ENT, Z_OPT, ZOWNER, ZCONTENT) VALUES (?, 4, 1, ?, ?)");
        for (int i = 0; i < count && db.ok(); ++i) {
            // These draws are separate from those of the modern store, so note i here and note i
            // there are not the same note.
            SeededRandom random = writer.stream(NoteStream, quint64(i) + 1);
            const QString title = QString::fromUtf8(Titles[random.bounded(std::size(Titles))]);
            // The legacy body is HTML with one div per line, the title first. Text is escaped
            // before it goes in, while ZTITLE and ZSUMMARY take it unescaped.
            QString html = QStringLiteral("<div>%1</div>").arg(escapeHtml(title));
            QString summary;
            const int lines = 1 + int(random.bounded(6));
            for (int l = 0; l < lines; ++l) {
                const QString line = QString::fromUtf8(Lines[random.bounded(std::size(Lines))]);
                html += QStringLiteral("<div>%1</div>").arg(escapeHtml(line));
                if (summary.isEmpty())
                    summary = line;
            }
            // Core Data timestamps are seconds after 2001-01-01, as reals.
            const double created = double(SampleWriter::macTime(random)) + 0.25;
            const double modified = created + double(random.bounded(86400 * 60));
            // The note and its body share the key i + 1 and point to each other through ZBODY and
            // ZOWNER; the second value is ZINTEGERID.
            note->row({i + 1, i + 1, i + 1, created, modified, SampleWriter::uuid(random), summary,
                       title});
            body->row({i + 1, i + 1, html});
        }
    }
    if (!db.close())
        return writer.fail(db.error());
    // From iOS 9 on the notes live in the modern store; devices upgraded
    // from before keep the legacy one beside it.
    return writer.majorVersion() < 9 || stores == SampleDeviceOptions::NotesStores::LegacyOnly
        || writeNoteStore(writer);
}

} // namespace userdb
