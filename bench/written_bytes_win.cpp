#include "written_bytes.h"

long long writtenBytes()
{
    // GetProcessIoCounters counts the bytes handed to every write, sockets
    // included, not what reaches storage: the in-process peer's traffic
    // would count as written. Nothing else here says, so this is unmeasured.
    return -1;
}
