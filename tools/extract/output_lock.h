#ifndef USERDB_EXTRACT_OUTPUT_LOCK_H
#define USERDB_EXTRACT_OUTPUT_LOCK_H

#include <QtCore/QLockFile>
#include <QtCore/QString>

// One run at a time writes an output folder, whatever its source (a device,
// a backup folder, an export): a hidden lock file in the folder, held for
// the life of the object, left stale only by a killed process, which the
// next run takes over.
class OutputLock
{
public:
    explicit OutputLock(const QString &outDir);

    enum class Result {
        Locked,
        Held, // another live run holds it; *why names it
        Unavailable, // no lock file can be made there; *why says why
    };
    Result tryLock(QString *why);

    // The file name of the lock inside an output folder.
    static QString fileName();

private:
    Q_DISABLE_COPY(OutputLock)
    const QString m_outDir;
    QLockFile m_lock;
};

#endif // USERDB_EXTRACT_OUTPUT_LOCK_H
