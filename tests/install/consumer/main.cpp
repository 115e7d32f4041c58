// Uses the installed headers and library the way a host does.

#include "jobs/userdb_helper.h"
// The qualified form, for hosts with folders of the same names.
#include "receiver/backup_receiver.h"
#include "service/user_database_service.h"
#include <userdb/platform/log.h>
#include <userdb/platform/version.h>

#include <cstdio>
#include <cstring>

namespace {

// Adds one to the int behind context only when tag, level and finished text all match, so any
// other message leaves the count alone.
void countLine(void *context, const char *tag, int level, const char *text)
{
    if (std::strcmp(tag, "HOST") == 0 && level == 1 && std::strcmp(text, "linked 2") == 0)
        ++*static_cast<int *>(context);
}

} // namespace

int main()
{
    int lines = 0;
    userdb::setLogSink(&countLine, &lines);
    // The sink has to receive the formatted "linked 2", not the format string, for lines to become
    // 1.
    Log("HOST", 1, "linked %d", 2);
    // The sink holds the address of a local variable, so it is taken off again before the other
    // library calls.
    userdb::setLogSink(nullptr, nullptr);

    AllDBBackupCB receiver;
    receiver.setOutputDir(QStringLiteral("out"));
    const bool finished = receiver.isCategoryFinished(QStringLiteral("SMS"));
    const EX_RET none = EX_SUCCESS;

    // 7 is a marker: asking about a device without a job has to return false and leave it as it
    // was.
    int result = 7;
    const bool ended = UserDbHelper::instance()->isFinished(QStringLiteral("no-device"),
                                                            QStringLiteral("SMS"), result);
    // This links only if the library carries the class's moc code.
    const bool named = std::strcmp(UserDbHelper::staticMetaObject.className(), "UserDbHelper") == 0;

    ExtractionProgress progress;
    const bool progressWithoutJob =
        UserDbHelper::instance()->extractionProgress(QStringLiteral("no-device"), &progress);
    const bool versioned = !userdb::libraryVersion().isEmpty();
    UserDbHelper::release();

    if (lines != 1 || finished || none != EX_SUCCESS || ended || result != 7 || !named
        || progressWithoutJob || !versioned) {
        std::puts("consumer failed");
        return 1;
    }
    std::puts("consumer ok");
    return 0;
}
