#ifndef USERDB_TESTS_TOOL_SERVICE_H
#define USERDB_TESTS_TOOL_SERVICE_H

#include "service/user_database_service.h"

// A subclass, as a host would write one, that opens the tools to the tests.
class ToolService : public UserDatabaseService
{
public:
    explicit ToolService(const QString &udid = QStringLiteral("no-such-device"))
        : UserDatabaseService(udid)
    { }

    using UserDatabaseService::copy2Dir;
    using UserDatabaseService::copyDir;
    using UserDatabaseService::downloadDatabases;
    using UserDatabaseService::exeExternalCmd;
    using UserDatabaseService::isStopRequested;
    using UserDatabaseService::recvDatabases;
    using UserDatabaseService::recvDownloadResponse;
    using UserDatabaseService::sendDownloadRequest;
};

#endif // USERDB_TESTS_TOOL_SERVICE_H
