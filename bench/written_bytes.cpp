/*
 * Tests with a trial write whether writtenBytes() reacts in a folder, and runs the system's sync
 * program where one is found.
 */
#include "written_bytes.h"

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QSaveFile>
#include <QtCore/QStandardPaths>

bool writesCounted(const QString &work)
{
    const long long before = writtenBytes();
    if (before < 0)
        return false;
    QSaveFile probe(work + QStringLiteral("/write-probe"));
    if (!probe.open(QIODevice::WriteOnly) || probe.write(QByteArray(1 << 20, 'x')) != 1 << 20
        || !probe.commit())
        return false;
    const long long after = writtenBytes();
    QFile::remove(work + QStringLiteral("/write-probe"));
    // At least 1 MiB, not exactly: other writes of the process may fall between the two readings.
    return after - before >= 1 << 20;
}

void flushToDisk()
{
    const QString sync = QStandardPaths::findExecutable(QStringLiteral("sync"));
    if (!sync.isEmpty())
        QProcess::execute(sync, {});
}
