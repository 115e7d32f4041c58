/*
 * Takes the peak working set from the process counters, dividing bytes down to KiB.
 */
#include "peak_memory.h"

#include <windows.h>

#include <psapi.h>

long peakResidentKiB()
{
    PROCESS_MEMORY_COUNTERS counters {};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return -1;
    return long(counters.PeakWorkingSetSize / 1024);
}
