#ifndef USERDB_HELD_DATABASES_P_H
#define USERDB_HELD_DATABASES_P_H

// Not part of the public API: which of the categories' databases
// (platform/categories_p.h) a backup's manifest lists, and so the device
// holds. Every source of a backup books its manifest's rows here as it walks
// them and tells the callback the outcome
// (DeviceBackupService::BackupCallback::onDatabasesHeld()).

#include "platform/userdb_global.h"

#include <QtCore/QHash>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVector>

namespace userdb {

class USERDB_AUTOTEST_EXPORT HeldDatabases
{
public:
    HeldDatabases();

    // Books the manifest's row of file ID fileId (any case); a row of no
    // category database changes nothing.
    void note(const QString &fileId);
    // The device paths (CategoryStore::devicePath()) of the databases
    // booked, in the order of the category table.
    QStringList devicePaths() const;
    // The lower-case file IDs of every category database, held or not.
    QStringList fileIds() const { return m_index.keys(); }

private:
    // Lower-case file ID -> index in m_paths; a table of a handful of rows.
    QHash<QString, int> m_index;
    QVector<QString> m_paths;
    QVector<bool> m_held;
};

} // namespace userdb

#endif // USERDB_HELD_DATABASES_P_H
