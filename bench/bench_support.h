#ifndef USERDB_BENCH_SUPPORT_H
#define USERDB_BENCH_SUPPORT_H

#include <QtCore/QString>

#include <vector>

// The median of values (the mean of the middle two for an even count).
double median(std::vector<double> values);

// Makes the backup of the simulated device in image below backups, as the
// device keeps it (encrypted when the image has a password), registered
// under udid for the while.
bool makeBackup(const QString &udid, const QString &image, const QString &backups);

#endif // USERDB_BENCH_SUPPORT_H
