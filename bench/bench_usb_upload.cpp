// How fast the real-device backend takes a device's upload stream apart and
// stores it: one batch of files pushed through a socket pair into the
// request handler, which writes them into a temporary folder, as during a
// backup. Run by hand: bench_usb_upload [MiB] [files]
//
// The USB link of a real device is the limit in practice (a few tens of
// MB/s); this shows how far below the host's own cost that stays.

#include "fake_backup_agent.h"
#include "peer_socket.h"

#include "platform/usb/backup_request_handler_p.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QTemporaryDir>

#include <cstdio>
#include <thread>

using namespace userdb;
using namespace userdb::usb;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 256;
    const int files = argc > 2 ? QByteArray(argv[2]).toInt() : 64;
    const QString udid = QStringLiteral("00008030-001A2B3C4D5E6F70");
    const QByteArray u = udid.toUtf8();

    QTemporaryDir dir;
    QDir().mkpath(dir.filePath(udid));
    SafeRoot root(dir.path(), udid);
    PeerSocket peer;
    auto transport = peer.takeHostTransport();
    MessageChannel channel(transport.get());
    DeviceLink link(&channel);
    std::atomic<bool> canceled {false};
    BackupRequestHandler handler(&link, &root, &canceled);

    const qint64 perFile = mib * 1024 * 1024 / files;
    const QByteArray block(64 * 1024, 'd');
    int64_t status = -1;
    std::thread device([&] {
        for (int i = 0; i < files; ++i) {
            const QByteArray name = u + "/Snapshot/" + QByteArray::number(i % 256, 16) + "/file"
                + QByteArray::number(i);
            peer.sendRaw(be32(4) + "/dev" + be32(uint32_t(name.size())) + name);
            for (qint64 sent = 0; sent < perFile; sent += block.size()) {
                const int n = int(qMin<qint64>(block.size(), perFile - sent));
                peer.sendRaw(be32(uint32_t(n + 1)) + char(0x0c) + block.left(n));
            }
            peer.sendRaw(be32(1) + char(0x00));
        }
        peer.sendRaw(be32(0));
        readStatus(peer, &status);
    });

    QElapsedTimer timer;
    timer.start();
    plist_t message = plist_new_array();
    plist_array_append_item(message, plist_new_string("DLMessageUploadFiles"));
    plist_array_append_item(message, plist_new_dict());
    plist_array_append_item(message, plist_new_real(0));
    DeviceResult ignored;
    handler.handle(QStringLiteral("DLMessageUploadFiles"), message, &ignored);
    plist_free(message);
    device.join();
    const double seconds = double(timer.nsecsElapsed()) / 1e9;
    std::printf("%lld MiB in %d files: %.2f s, %.1f MiB/s, status %lld, %llu files stored\n",
                static_cast<long long>(mib), files, seconds, double(mib) / seconds,
                static_cast<long long>(status),
                static_cast<unsigned long long>(handler.filesReceived()));
    return status == 0 ? 0 : 1;
}
