#include "file_size_limit.h"

#include <csignal>

#include <sys/resource.h>

struct FileSizeLimit::State
{
    rlimit previous {};
    void (*previousHandler)(int) = nullptr;
    bool ok = false;
};

bool FileSizeLimit::isSupported()
{
    return true;
}

FileSizeLimit::FileSizeLimit(qint64 limit) : d(std::make_unique<State>())
{
    d->ok = getrlimit(RLIMIT_FSIZE, &d->previous) == 0;
    d->previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = d->previous;
    lowered.rlim_cur = rlim_t(limit);
    d->ok = d->ok && setrlimit(RLIMIT_FSIZE, &lowered) == 0;
}

FileSizeLimit::~FileSizeLimit()
{
    setrlimit(RLIMIT_FSIZE, &d->previous);
    std::signal(SIGXFSZ, d->previousHandler);
}

bool FileSizeLimit::isActive() const
{
    return d->ok;
}
