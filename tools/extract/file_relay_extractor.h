#ifndef USERDB_EXTRACT_FILE_RELAY_EXTRACTOR_H
#define USERDB_EXTRACT_FILE_RELAY_EXTRACTOR_H

#include "service/user_database_service.h"

// Gets the user databases through the device's file-relay service instead
// of a backup: downloads the archive, unpacks it with a standard unpacker and
// copies each category's folder into the output tree.
class FileRelayExtractor : public UserDatabaseService
{
public:
    explicit FileRelayExtractor(const QString &udid);

    // workDir receives the archive and its unpacked tree.
    EX_RET extract(const QString &outDir, const QString &workDir);
    // Why the last extract() failed after the download, in a line for the
    // user; empty when it did not, or the device's own line said why.
    QString failure() const { return m_failure; }

private:
    Q_DISABLE_COPY(FileRelayExtractor)
    QString m_failure;
};

#endif // USERDB_EXTRACT_FILE_RELAY_EXTRACTOR_H
