#ifndef USERDB_BENCH_PEAK_MEMORY_H
#define USERDB_BENCH_PEAK_MEMORY_H

// Returns the most memory this process has held resident so far, in KiB;
// -1 when the system does not say. Per OS in peak_memory_unix.cpp and
// peak_memory_win.cpp.
long peakResidentKiB();

#endif // USERDB_BENCH_PEAK_MEMORY_H
