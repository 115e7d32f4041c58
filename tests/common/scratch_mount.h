#ifndef USERDB_TESTS_SCRATCH_MOUNT_H
#define USERDB_TESTS_SCRATCH_MOUNT_H

#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtCore/QString>
#include <QtCore/QStringList>

// A small tmpfs mounted on a folder for one test, unmounted when it goes
// out of scope. Mounting needs root (or the right capability) and a mount
// command; where either is missing, isMounted() is false and why() says
// what happened, for a QSKIP. Faults made this way fail for root too: a
// full file system, a file system remounted read-only.
class ScratchMount
{
public:
    // Mounts a tmpfs of at most sizeKiB KiB on folder, which is created.
    ScratchMount(const QString &folder, int sizeKiB) : m_folder(folder)
    {
        if (!QDir().mkpath(folder)) {
            m_why = QStringLiteral("cannot create ") + folder;
            return;
        }
        m_mounted = run({QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                         QStringLiteral("size=%1k").arg(sizeKiB), QStringLiteral("tmpfs"), folder});
    }
    ~ScratchMount()
    {
        if (m_mounted)
            QProcess::execute(QStringLiteral("umount"), {QStringLiteral("-l"), m_folder});
    }

    bool isMounted() const { return m_mounted; }
    QString why() const { return m_why; }

    // Makes the mounted file system read-only from now on; files open for
    // writing on it make this fail.
    bool remountReadOnly()
    {
        return m_mounted
            && run({QStringLiteral("-o"), QStringLiteral("remount,ro"), QStringLiteral("tmpfs"),
                    m_folder});
    }

private:
    Q_DISABLE_COPY(ScratchMount)

    bool run(const QStringList &arguments)
    {
        QProcess mount;
        mount.setProcessChannelMode(QProcess::MergedChannels);
        mount.start(QStringLiteral("mount"), arguments);
        if (!mount.waitForStarted(10000)) {
            m_why = QStringLiteral("no mount command: ") + mount.errorString();
            return false;
        }
        mount.waitForFinished(30000);
        if (mount.exitStatus() == QProcess::NormalExit && mount.exitCode() == 0)
            return true;
        m_why = QStringLiteral("mount %1 failed: %2")
                    .arg(arguments.join(QLatin1Char(' ')),
                         QString::fromLocal8Bit(mount.readAll()).trimmed());
        return false;
    }

    const QString m_folder;
    bool m_mounted = false;
    QString m_why;
};

#endif // USERDB_TESTS_SCRATCH_MOUNT_H
