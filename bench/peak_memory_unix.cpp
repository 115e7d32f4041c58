/*
 * Asks getrusage for the peak, which Linux gives in KiB.
 */
#include "peak_memory.h"

#include <sys/resource.h>

long peakResidentKiB()
{
    rusage usage {};
    return getrusage(RUSAGE_SELF, &usage) == 0 ? usage.ru_maxrss : -1;
}
