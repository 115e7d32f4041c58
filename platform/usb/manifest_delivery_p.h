#ifndef USERDB_USB_MANIFEST_DELIVERY_P_H
#define USERDB_USB_MANIFEST_DELIVERY_P_H

#include "platform/device_service.h"
#include "platform/usb/safe_root_p.h"

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <atomic>

namespace userdb {
namespace usb {

// Hands a finished backup to the callback, file by file. Only the backup's
// Manifest.db knows which device file each received file is (the names on
// the wire are file IDs, and the device-side names are often staging
// copies), so delivery starts once the device has reported success: for
// every regular file of the manifest, begin(device path, final local path),
// the staged copy's bytes in chunks, end; then the staged copy goes.
class ManifestDelivery
{
public:
    // staging holds the received backup below <UDID>/; files are delivered
    // to backupDir/<UDID>/<first two of the file ID>/<file ID>.
    ManifestDelivery(SafeRoot *staging, const QString &backupDir, const QString &udid,
                     DeviceBackupService::BackupCallback *callback,
                     const std::atomic<bool> *canceled);

    // While the backup runs: delivers a file the device has just sent whole
    // when it is one of the category databases (or their logs), whose names
    // are known before the backup starts, or an attachment that sms.db
    // lists, so that a host can use them before the backup ends. path is the received file below
    // the staging folder. The received copy stays for the device's final moves; run() does not
    // deliver the file again.
    void fileArrived(const QByteArray &path);

    // 0 when every file listed was delivered, a failure code otherwise
    // (DeviceCanceled after a cancel, checked between files).
    int run();

    quint64 delivered() const { return m_delivered; }
    quint64 missing() const { return m_missing; }
    quint64 refused() const { return m_refused; }

private:
    Q_DISABLE_COPY(ManifestDelivery)
    bool deliverFile(const QString &fileId, const QString &devicePath, bool keepStaged = false);
    // The received copy of a file, wherever the device put it; empty when
    // none is there.
    QString stagedCopy(const QString &fileId) const;
    void learnAttachments();

    SafeRoot *const m_staging;
    SafeRoot m_backup;
    QString m_backupDir;
    QString m_udid;
    DeviceBackupService::BackupCallback *const m_callback;
    const std::atomic<bool> *const m_canceled;
    quint64 m_delivered = 0;
    quint64 m_missing = 0;
    quint64 m_refused = 0;
    bool m_readFailed = false;
    QHash<QString, QString> m_early; // file ID -> device path, delivered as they arrive
    QSet<QString> m_deliveredEarly;
};

} // namespace usb
} // namespace userdb

#endif // USERDB_USB_MANIFEST_DELIVERY_P_H
