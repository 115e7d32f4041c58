#include "service/extraction_lock_p.h"

#include "service/extraction_records_p.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>

namespace userdb {

namespace {

// Apart from the records, which a lock left by a killed process must not
// be taken for.
QString lockDir()
{
    return ExtractionRecord::stateDir() + QLatin1String("/locks");
}

QString lockPath(const QString &udid)
{
    // The UDID comes from the caller and may hold anything; its hash makes a
    // file name on every system.
    const QByteArray id = QCryptographicHash::hash(udid.toUtf8(), QCryptographicHash::Sha1).toHex();
    return lockDir() + QLatin1String("/extracting-") + QLatin1String(id) + QLatin1String(".lock");
}

} // namespace

ExtractionLock::ExtractionLock(const QString &udid) : m_lock(lockPath(udid))
{
    // An extraction may run for hours: only the end of its process makes a
    // lock stale, never its age.
    m_lock.setStaleLockTime(0);
}

ExtractionLock::~ExtractionLock() = default;

ExtractionLock::Result ExtractionLock::tryLock(QString *error)
{
    const QString dir = lockDir();
    if (!QDir().mkpath(dir)) {
        *error = QStringLiteral("cannot create %1").arg(dir);
        return Result::Unavailable;
    }
    if (m_lock.tryLock(0))
        return Result::Locked;
    if (m_lock.error() != QLockFile::LockFailedError) {
        *error = QStringLiteral("cannot create the lock file in %1").arg(dir);
        return Result::Unavailable;
    }
    qint64 pid = 0;
    QString host;
    QString application;
    if (m_lock.getLockInfo(&pid, &host, &application))
        *error = QStringLiteral("process %1 (%2) on %3").arg(pid).arg(application, host);
    else
        *error = QStringLiteral("another process");
    return Result::Held;
}

} // namespace userdb
