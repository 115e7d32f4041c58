#include "platform/plist/plist_p.h"
#include "tools/sample_device/sample_device_p.h"
#include "tools/sample_device/sample_sqlite_p.h"

#include <iterator>

namespace userdb {

namespace {

enum Purpose : quint64 { NoteStream = 0x70 };

const char NotesPath[] = "/var/mobile/Library/Notes/notes.sqlite";

// Entity numbers of this Core Data store, as Z_PRIMARYKEY lists them.
enum Entity {
    AccountEntity = 1,
    NextIdEntity,
    NoteEntity,
    NoteBodyEntity,
    NoteChangeEntity,
    PropertyEntity,
    StoreEntity
};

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

const char *const Titles[] = {
    "Shopping list",      "Packing for the trip", "Book ideas",    "Recipes",     "Meeting notes",
    "Wi-Fi at the cabin", "Gift ideas",           "Things to fix", "Running log", "Quotes"};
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

} // namespace

bool writeSampleNotes(SampleWriter &writer)
{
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
        db.prepare("INSERT INTO ZNEXTID VALUES (1, 2, 1, ?)")->row({count + 1});

        const auto note = db.prepare(
            "INSERT INTO ZNOTE (Z_PK, Z_ENT, Z_OPT, ZCONTAINSCJK, ZCONTENTTYPE, ZDELETEDFLAG,"
            " ZEXTERNALFLAGS, ZINTEGERID, ZISBOOKKEEPINGENTRY, ZBODY, ZSTORE, ZCREATIONDATE,"
            " ZMODIFICATIONDATE, ZGUID, ZSUMMARY, ZTITLE)"
            " VALUES (?, 3, 1, 0, 0, 0, 0, ?, 0, ?, 1, ?, ?, ?, ?, ?)");
        const auto body = db.prepare(
            "INSERT INTO ZNOTEBODY (Z_PK, Z_ENT, Z_OPT, ZOWNER, ZCONTENT) VALUES (?, 4, 1, ?, ?)");
        for (int i = 0; i < count && db.ok(); ++i) {
            SeededRandom random = writer.stream(NoteStream, quint64(i) + 1);
            const QString title = QString::fromUtf8(Titles[random.bounded(std::size(Titles))]);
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
            note->row({i + 1, i + 1, i + 1, created, modified, SampleWriter::uuid(random), summary,
                       title});
            body->row({i + 1, i + 1, html});
        }
    }
    if (!db.close())
        return writer.fail(db.error());
    return true;
}

} // namespace userdb
