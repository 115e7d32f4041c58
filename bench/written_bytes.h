#ifndef USERDB_BENCH_WRITTEN_BYTES_H
#define USERDB_BENCH_WRITTEN_BYTES_H

// Returns the bytes this process has caused to be written to storage so
// far, counted as its pages of files become dirty (so a file removed before
// it reaches the disk still counts); -1 when the system does not say. A file
// system in memory counts nothing: callers probe before they trust it. Per
// OS in written_bytes_unix.cpp and written_bytes_win.cpp.
long long writtenBytes();

#include <QtCore/QString>

// Whether written bytes are counted here: a file system in memory counts
// none, so 1 MiB written and synced in the work folder must show.
bool writesCounted(const QString &work);
// Writes the dirty pages of the step before out, so that no step pays for
// another's writeback.
void flushToDisk();

#endif // USERDB_BENCH_WRITTEN_BYTES_H
