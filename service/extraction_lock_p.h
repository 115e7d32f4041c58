#ifndef USERDB_EXTRACTION_LOCK_P_H
#define USERDB_EXTRACTION_LOCK_P_H

// Not part of the public API: one extraction of a device at a time, across
// processes.

#include <QtCore/QLockFile>
#include <QtCore/QString>

namespace userdb {

// Held while an extraction of one device runs, as a lock file in the
// per-user state folder. A second extraction of the same device, in another
// process or this one, finds it held and stops before it asks the device
// anything: otherwise it would take the running one's records (a backup
// password switched off) for those of an interrupted run. A lock whose
// process has ended, however it ended, is taken over.
class ExtractionLock
{
public:
    explicit ExtractionLock(const QString &udid);
    ~ExtractionLock();

    enum class Result {
        Locked,
        // Another extraction of the device holds it; error names its process.
        Held,
        // The lock file cannot be made; error says why. Nothing is known of
        // other extractions.
        Unavailable,
    };
    Result tryLock(QString *error);

private:
    Q_DISABLE_COPY(ExtractionLock)
    QLockFile m_lock;
};

} // namespace userdb

#endif // USERDB_EXTRACTION_LOCK_P_H
