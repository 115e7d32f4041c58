#ifndef USERDB_BACKUP_ENCRYPTION_OFF_P_H
#define USERDB_BACKUP_ENCRYPTION_OFF_P_H

// Not part of the public API: a device's backup encryption, switched off for
// one backup and set back whatever becomes of it.

#include "service/extraction_records_p.h"
#include "service/user_database_service.h"

#include <QtCore/QString>

#include <atomic>

class DeviceBackupService;

namespace userdb {

// Holds a device's backup encryption switched off, in the manner of
// QLockFile: nothing is held until switchOff() or takeOverLeftOff() finds the
// encryption really off, and from then on the destructor sets the password
// back unless setBack() did already. The record of the switch-off in the
// per-user state folder is read and written here alone: it is written before
// the switch and removed once the password is back, so a process killed in
// between leaves it for the next extraction of the device.
//
// Every failure is logged here; restored is cleared whenever the device is
// known or feared to be left unencrypted.
class USERDB_AUTOTEST_EXPORT BackupEncryptionOff
{
public:
    BackupEncryptionOff(const QString &udid, std::atomic<bool> &restored);
    // Sets the password back when it is still off.
    ~BackupEncryptionOff();

    // Whether an extraction of device udid switched its backup encryption
    // off and the password has not been set back since.
    static bool isLeftOff(const QString &udid);
    bool isLeftOff() const;

    // Whether the record of device udid's switch-off can tell the password
    // that was switched off from another; false for a record without the
    // check (written by an earlier version, or unreadable) and when there
    // is no record.
    static bool canCheckLeftOff(const QString &udid);

    // Takes over the switch-off that an interrupted extraction left, asking
    // the device through backup (null when it could not be connected).
    // Returns EX_SUCCESS when the device is encrypted again (the record is
    // dropped) or when the switch-off is now held; EX_NEED_PASSWORD without
    // a password to set back, with one that is not the password switched
    // off, and, unless acceptUnchecked, when the record cannot check it;
    // EX_FAILED when the device cannot tell. Nothing is set on the device.
    EX_RET takeOverLeftOff(DeviceBackupService *backup, const QString &password,
                           bool acceptUnchecked);
    // Switches the encryption off with password, having first recorded the
    // switch with a check of password (service/password_check_p.h).
    // Returns EX_SUCCESS once it is off and held, EX_NEED_PASSWORD when the
    // password is wrong, EX_FAILED otherwise; a device found unencrypted
    // after a failed switch has its password set back at once.
    EX_RET switchOff(DeviceBackupService *backup, const QString &password);
    bool isSwitchedOff() const { return m_backup != nullptr; }

    // Sets the password back now; a failure leaves the record for the next
    // extraction. Nothing happens when the encryption is not held off.
    void setBack();

private:
    Q_DISABLE_COPY(BackupEncryptionOff)
    void hold(DeviceBackupService *backup, const QString &password);
    void forgetRecord() const;

    const QString m_udid;
    const ExtractionRecord m_record;
    std::atomic<bool> &m_restored;
    // Both set while the switch-off is held; the password belongs to the
    // caller, who outlives this object, and is never copied.
    DeviceBackupService *m_backup = nullptr;
    const QString *m_password = nullptr;
};

} // namespace userdb

#endif // USERDB_BACKUP_ENCRYPTION_OFF_P_H
