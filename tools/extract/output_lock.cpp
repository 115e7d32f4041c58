#include "output_lock.h"

#include <QtCore/QDir>

OutputLock::OutputLock(const QString &outDir)
    : m_outDir(outDir), m_lock(QDir(outDir).filePath(fileName()))
{
    // A run may last hours: only the end of its process makes the lock
    // stale, never its age.
    m_lock.setStaleLockTime(0);
}

QString OutputLock::fileName()
{
    return QStringLiteral(".userdb-extract.lock");
}

OutputLock::Result OutputLock::tryLock(QString *why)
{
    if (m_lock.tryLock(0))
        return Result::Locked;
    if (m_lock.error() != QLockFile::LockFailedError) {
        *why = QStringLiteral("cannot create the lock file %1 in it")
                   .arg(QDir(m_outDir).filePath(fileName()));
        return Result::Unavailable;
    }
    qint64 pid = 0;
    QString host;
    QString application;
    if (m_lock.getLockInfo(&pid, &host, &application))
        *why = QStringLiteral("process %1 (%2) on %3").arg(pid).arg(application, host);
    else
        *why = QStringLiteral("another process");
    return Result::Held;
}
