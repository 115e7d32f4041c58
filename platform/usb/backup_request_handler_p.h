#ifndef USERDB_USB_BACKUP_REQUEST_HANDLER_P_H
#define USERDB_USB_BACKUP_REQUEST_HANDLER_P_H

#include "platform/device_service.h"
#include "platform/userdb_global.h"

#include "platform/usb/device_link_p.h"
#include "platform/usb/device_result_p.h"
#include "platform/usb/safe_root_p.h"
#include "platform/usb/upload_parser_p.h"

#include <QtCore/QFile>
#include <QtCore/QString>

#include <atomic>

namespace userdb {
namespace usb {

// Answers the requests a device makes of the host while it runs a backup
// or a password change: sending and receiving files, listing, creating,
// moving, copying and removing them below the root, and the free space.
// Every request gets a reply, an unknown one "not supported". Without a
// root, every file request is refused (and an upload drained).
class ManifestDelivery;

class USERDB_AUTOTEST_EXPORT BackupRequestHandler : private UploadSink
{
public:
    enum class Outcome { Continue, Finished, Disconnected, Failed, Canceled };

    BackupRequestHandler(DeviceLink *link, SafeRoot *root, const std::atomic<bool> *canceled);

    // One device message; on Finished *result holds the device's answer.
    Outcome handle(const QString &command, plist_t message, DeviceResult *result);

    // Told of every file stored whole while the backup runs; the files it
    // hands over are gone from the root, and a device's move or removal of
    // one of them is answered as done.
    void setDelivery(ManifestDelivery *delivery) { m_delivery = delivery; }

    int progress() const { return m_progress; }
    // Told each new progress figure the device sends; null for none.
    void setProgressObserver(CBackupProgress *observer) { m_progressObserver = observer; }
    quint64 filesReceived() const { return m_filesReceived; }
    // The bytes of file data the device sent, kept or drained.
    quint64 bytesReceived() const { return m_bytesReceived; }
    // Uploaded files that the device itself reported as failed.
    quint64 filesFailedOnDevice() const { return m_filesFailedOnDevice; }

private:
    Q_DISABLE_COPY(BackupRequestHandler)
    Outcome downloadFiles(plist_t message);
    Outcome uploadFiles(plist_t message);
    Outcome freeDiskSpace();
    Outcome listDirectory(plist_t message);
    Outcome createDirectory(plist_t message);
    Outcome moveItems(plist_t message);
    Outcome removeItems(plist_t message);
    Outcome copyItem(plist_t message);
    Outcome notSupported(const QString &command);
    Outcome reply(int code, const QString &text, plist_t extra);
    Outcome linkFailure();
    bool sendRaw(const QByteArray &bytes);
    void noteProgress(plist_t node);
    void refused(const QByteArray &path, SafeRoot::PathError why);
    void recordUploadError(int code);

    // UploadSink
    void fileBegin(const QByteArray &deviceName, const QByteArray &hostName) override;
    void fileData(const char *data, size_t length) override;
    void fileEnd(bool ok, const QByteArray &remoteError) override;

    DeviceLink *const m_link;
    SafeRoot *const m_root;
    const std::atomic<bool> *const m_canceled;
    ManifestDelivery *m_delivery = nullptr;
    CBackupProgress *m_progressObserver = nullptr;
    int m_progress = 0;
    int m_loggedProgress = 0;
    quint64 m_filesReceived = 0;
    quint64 m_bytesReceived = 0;
    quint64 m_filesFailedOnDevice = 0;
    int m_refusedPaths = 0;

    // The upload under way.
    QFile m_file;
    QString m_finalPath;
    QByteArray m_hostName;
    bool m_writing = false;
    int m_uploadError = 0;
};

// The text a reply carries beside a link file code.
QString linkFileText(int code);

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_BACKUP_REQUEST_HANDLER_P_H
