#include "service/extraction_records_p.h"

#include <io.h>

namespace userdb {

// A file Qt opened by name has no C runtime descriptor here (fd is -1);
// QSaveFile::commit() flushes such a file itself before renaming it.
bool syncFileToDisk(int fd)
{
    return fd < 0 || ::_commit(fd) == 0;
}

// NTFS journals its folder entries; there is no folder handle to flush.
bool syncFolderToDisk(const QString &dir)
{
    Q_UNUSED(dir);
    return true;
}

} // namespace userdb
