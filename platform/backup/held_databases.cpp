#include "platform/backup/held_databases_p.h"

#include "platform/backup/backup_format_p.h"
#include "platform/categories_p.h"

namespace userdb {

HeldDatabases::HeldDatabases()
{
    for (const Category &category : Categories::All) {
        for (const CategoryStore &store : category.stores()) {
            const BackupFileName name = BackupFileName::forDevicePath(store.devicePath());
            if (!name.isValid())
                continue;
            m_index.insert(name.fileId.toLower(), m_paths.size());
            m_paths.append(store.devicePath());
            m_held.append(false);
        }
    }
}

void HeldDatabases::note(const QString &fileId)
{
    const auto found = m_index.constFind(fileId.toLower());
    if (found != m_index.constEnd())
        m_held[found.value()] = true;
}

QStringList HeldDatabases::devicePaths() const
{
    QStringList paths;
    for (int i = 0; i < m_paths.size(); ++i) {
        if (m_held.at(i))
            paths.append(m_paths.at(i));
    }
    return paths;
}

} // namespace userdb
