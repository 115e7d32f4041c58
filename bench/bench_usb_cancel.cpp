// How long the job registry's cancel takes against the hard test peer when
// the device has stopped answering every call, in the middle of a file and
// inside a lockdown call:
//
//   bench_usb_cancel [RUNS]
//
// Prints one line of key=value pairs per state: the fastest, the median and
// the slowest of RUNS cancels (UserDbHelper::release()), in milliseconds.

#include "fake_usbmuxd.h"

#include "jobs/userdb_helper.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

DeviceImage smallImage(const QString &udid)
{
    DeviceImage image;
    image.udid = udid;
    for (int i = 0; i < 8; ++i)
        image.files.insert(QStringLiteral("/var/mobile/Media/DCIM/100APPLE/IMG_%1.JPG").arg(i),
                           QByteArray(64 * 1024, char('a' + i)));
    return image;
}

// One cancel of a job whose device froze; -1 when it never froze.
qint64 oneCancel(bool insideLockdown, int run)
{
    const QString udid = QStringLiteral("00008110-%1").arg(run, 16, 16, QLatin1Char('0')).toUpper();
    FakeUsbmuxd::Device device;
    device.udid = udid;
    device.name = QStringLiteral("Bench");
    AgentBehaviour behaviour;
    if (insideLockdown) {
        device.lockdownLeavesAt = QStringLiteral("lockdown StartService com.apple.afc");
        device.lockdownLeaves = FakeUsbmuxd::Device::Leaving::Frozen;
    } else {
        behaviour.stallAfterFiles = 3;
        behaviour.stallInsideFile = true;
        behaviour.frozenWhileStalled = true;
    }
    QTemporaryDir dir;
    PeerHarness peer(device, smallImage(udid), behaviour);
    UserDbHelper::instance()->backupDB(udid, QString(), dir.filePath(QStringLiteral("out")),
                                       dir.filePath(QStringLiteral("backup")), true);
    QElapsedTimer waited;
    waited.start();
    while (!peer.mux->frozen.load() && waited.elapsed() < 20000)
        QThread::msleep(5);
    if (!peer.mux->frozen.load())
        return -1;
    QElapsedTimer took;
    took.start();
    UserDbHelper::release();
    const qint64 ms = took.elapsed();
    // The device lets go, so the detached job ends before the next run.
    peer.mux->stop();
    int answer = 0;
    UserDbHelper::instance()->backupDB(udid, QString(), dir.filePath(QStringLiteral("out")),
                                       dir.filePath(QStringLiteral("backup")), true);
    while (!UserDbHelper::instance()->isFinished(udid, QString(), answer))
        QThread::msleep(10);
    UserDbHelper::release();
    return ms;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? qMax(1, atoi(argv[1])) : 5;
    qputenv("USERDB_USB_WAITS", "liveness=250,slice=50,backoff=200,maxbackoff=800,lock=1500");
    int run = 0;
    for (const bool insideLockdown : {false, true}) {
        std::vector<qint64> times;
        for (int i = 0; i < runs; ++i) {
            const qint64 ms = oneCancel(insideLockdown, ++run);
            if (ms < 0) {
                std::fprintf(stderr, "bench_usb_cancel: the peer never froze\n");
                return 1;
            }
            times.push_back(ms);
        }
        std::sort(times.begin(), times.end());
        std::printf("state=%s runs=%d min_ms=%lld median_ms=%lld max_ms=%lld\n",
                    insideLockdown ? "lockdown" : "file", runs, times.front(),
                    times[times.size() / 2], times.back());
    }
    return 0;
}
