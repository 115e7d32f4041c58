#include "file_size_limit.h"

struct FileSizeLimit::State
{
};

bool FileSizeLimit::isSupported()
{
    return false;
}

FileSizeLimit::FileSizeLimit(qint64) : d(std::make_unique<State>()) { }

FileSizeLimit::~FileSizeLimit() = default;

bool FileSizeLimit::isActive() const
{
    return false;
}
