#ifndef USERDB_TESTS_FILE_SIZE_LIMIT_H
#define USERDB_TESTS_FILE_SIZE_LIMIT_H

#include <QtCore/qglobal.h>

#include <memory>

// Makes writes beyond limit bytes into any file of this process fail, for
// root too, while it lives; a write across the limit stores only the part
// below it. Per OS in file_size_limit_unix.cpp and file_size_limit_win.cpp.
class FileSizeLimit
{
public:
    // False where the system has no per-process file size limit (Windows).
    static bool isSupported();

    explicit FileSizeLimit(qint64 limit);
    ~FileSizeLimit();
    bool isActive() const;

private:
    Q_DISABLE_COPY(FileSizeLimit)
    struct State;
    std::unique_ptr<State> d;
};

#endif // USERDB_TESTS_FILE_SIZE_LIMIT_H
