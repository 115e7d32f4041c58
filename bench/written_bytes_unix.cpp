#include "written_bytes.h"

#include <cstdio>

long long writtenBytes()
{
    // Linux only; a system without /proc/self/io does not say.
    std::FILE *io = std::fopen("/proc/self/io", "r");
    if (!io)
        return -1;
    long long bytes = -1;
    char line[128];
    while (std::fgets(line, sizeof line, io)) {
        if (std::sscanf(line, "write_bytes: %lld", &bytes) == 1)
            break;
    }
    std::fclose(io);
    return bytes;
}
