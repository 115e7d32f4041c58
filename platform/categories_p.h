#ifndef USERDB_CATEGORIES_P_H
#define USERDB_CATEGORIES_P_H

// Not part of the public API: the categories an extraction brings over, the
// device folders and databases of each, the output folder and what completes
// it. This table is their one home; the receiver, the backends, the service,
// the readers and userdb-extract all read it. It is plain constant data, so a
// tool that links the library only through its public symbols can use it too.
//
// A store's name in a backup (domain and relative path) follows from its
// device path through BackupFileName::forDevicePath() (platform/backup/backup_format_p.h):
// HomeDomain and Library/SMS/sms.db, AppDomainGroup-group.com.apple.notes and
// NoteStore.sqlite.

#include <QtCore/QLatin1String>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstring>
#include <iterator>

namespace userdb {

// The files SQLite may keep beside a database: its write-ahead log and the
// log's index. A copy of the database without them may lack its newest rows.
inline constexpr const char *DatabaseSidecars[] = {"-wal", "-shm"};

// One database of a category, as the device keeps it.
struct CategoryStore
{
    // The device folder that holds it, ending in "/".
    const char *deviceFolder;
    const char *fileName;
    // Stores of one group stand in for each other: whichever of them the
    // device uses completes the group. Every group must be complete for the
    // category to be.
    int group;
    // The iOS major versions that keep the category's data here: from
    // fromMajor on (0: from the first) and below beforeMajor (0: to the last).
    int fromMajor;
    int beforeMajor;

    QString devicePath() const { return QLatin1String(deviceFolder) + QLatin1String(fileName); }
    // The database and its sidecars, as device paths.
    QStringList devicePathsWithSidecars() const
    {
        const QString path = devicePath();
        QStringList paths {path};
        for (const char *suffix : DatabaseSidecars)
            paths.append(path + QLatin1String(suffix));
        return paths;
    }
    bool isUsedBy(int majorVersion) const
    {
        return majorVersion >= fromMajor && (beforeMajor == 0 || majorVersion < beforeMajor);
    }
};

struct Category
{
    // The name asked for (any case) and the output tree's sub-folder.
    const char *name;
    // The device folder whose whole tree belongs to the category, without a
    // closing "/": what a file relay copies, and what a device path is taken
    // below.
    const char *deviceFolder;
    // What the receiver looks for, anywhere in a device path and
    // case-sensitively, to take a file into the category (docs/receiver.md).
    // The address book's has no closing "/", so a folder whose name merely
    // starts with "AddressBook" lands there too.
    const char *pathMarker;
    const CategoryStore *storesBegin;
    const CategoryStore *storesEnd;
    // Complete only once every attachment its database lists has arrived.
    bool waitsForListedAttachments;
    // The category that must be complete first (its data refers to it), or
    // nullptr.
    const char *needs;

    struct Stores
    {
        const CategoryStore *b;
        const CategoryStore *e;
        const CategoryStore *begin() const { return b; }
        const CategoryStore *end() const { return e; }
    };
    Stores stores() const { return {storesBegin, storesEnd}; }
    int storeCount() const { return int(storesEnd - storesBegin); }

    QLatin1String folderName() const { return QLatin1String(name); }
    // The category's folder below the output root outDir.
    QString outputFolder(const QString &outDir) const
    {
        return outDir + QLatin1Char('/') + QLatin1String(name);
    }
    // Whether store lies outside the category's device folder (the modern
    // notes store sits in the notes app's group container): then only it and
    // its sidecars are taken from its folder, which holds much more.
    bool isApart(const CategoryStore &store) const
    {
        const std::size_t n = std::strlen(deviceFolder);
        return std::strncmp(store.deviceFolder, deviceFolder, n) != 0
            || store.deviceFolder[n] != '/';
    }
};

namespace Categories {

// The folder below which the device keeps its users' data; the device names
// files below it from "~" too.
inline constexpr char MobileHome[] = "/var/mobile";

inline constexpr CategoryStore AddressBookStores[] = {
    {"/var/mobile/Library/AddressBook/", "AddressBook.sqlitedb", 0, 0, 0},
    {"/var/mobile/Library/AddressBook/", "AddressBookImages.sqlitedb", 1, 0, 0},
};
inline constexpr CategoryStore SmsStores[] = {
    {"/var/mobile/Library/SMS/", "sms.db", 0, 0, 0},
};
// The modern store comes first: it completes the notes whatever the version
// says; the legacy one only where the device's version uses it, or, with the
// version unknown, once the backup has shown that no modern store comes.
// Devices upgraded to iOS 9 and later keep the legacy one beside it.
inline constexpr CategoryStore NotesStores[] = {
    {"/var/mobile/Containers/Shared/AppGroup/group.com.apple.notes/", "NoteStore.sqlite", 0, 9, 0},
    {"/var/mobile/Library/Notes/", "notes.sqlite", 0, 0, 9},
};

// A fixed order, not a hash's: which folder a path that names two
// categories lands in must not change from one run to the next.
inline constexpr Category All[] = {
    {"AddressBook", "/var/mobile/Library/AddressBook", "/var/mobile/Library/AddressBook",
     std::begin(AddressBookStores), std::end(AddressBookStores), false, nullptr},
    {"SMS", "/var/mobile/Library/SMS", "/var/mobile/Library/SMS/", std::begin(SmsStores),
     std::end(SmsStores), true, "AddressBook"},
    {"Notes", "/var/mobile/Library/Notes", "/var/mobile/Library/Notes/", std::begin(NotesStores),
     std::end(NotesStores), false, nullptr},
};
inline constexpr int Count = int(std::size(All));

inline constexpr const Category &AddressBook = All[0];
inline constexpr const Category &Sms = All[1];
inline constexpr const Category &Notes = All[2];

inline constexpr const CategoryStore &AddressBookDb = AddressBookStores[0];
inline constexpr const CategoryStore &AddressBookImagesDb = AddressBookStores[1];
inline constexpr const CategoryStore &SmsDb = SmsStores[0];
inline constexpr const CategoryStore &NoteStoreDb = NotesStores[0];
inline constexpr const CategoryStore &LegacyNotesDb = NotesStores[1];

// The index in All of the category named name (any case); -1 when none is.
inline int indexOf(const QString &name)
{
    for (int i = 0; i < Count; ++i) {
        if (name.compare(QLatin1String(All[i].name), Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

// Every category's databases with their sidecars, as device paths: what an
// extraction wants from every device.
inline QStringList databasePaths()
{
    QStringList paths;
    for (const Category &category : All) {
        for (const CategoryStore &store : category.stores())
            paths += store.devicePathsWithSidecars();
    }
    return paths;
}

// What every device path that goes into the output tree holds
// (AllDBBackupCB::targetPath()): a category's path marker or, for a store
// apart from its category's folder, the store's own path, which its
// sidecars' paths extend. A source that can look files up by path asks only
// for those.
inline QStringList outputPathFragments()
{
    QStringList fragments;
    for (const Category &category : All) {
        fragments.append(QLatin1String(category.pathMarker));
        for (const CategoryStore &store : category.stores()) {
            if (category.isApart(store))
                fragments.append(store.devicePath());
        }
    }
    return fragments;
}

} // namespace Categories

} // namespace userdb

#endif // USERDB_CATEGORIES_P_H
