#ifndef USERDB_BENCH_COPY_FILES_H
#define USERDB_BENCH_COPY_FILES_H

#include <QtCore/QString>
#include <QtCore/QStringList>

// The floor the benchmarks measure against: each of sources copied, in
// chunks of 1 MiB, into out (made when missing) under a number of its own.
// False when a file cannot be read or written.
bool copyFiles(const QStringList &sources, const QString &out);

#endif // USERDB_BENCH_COPY_FILES_H
