#include "service/backup_encryption_off_p.h"

#include "platform/device_service.h"
#include "platform/log.h"
#include "service/password_check_p.h"

namespace userdb {

namespace {

const char Tag[] = "DBSER";
const char CheckKey[] = "passwordCheck";

// DeviceOk when the device's backups are unencrypted, DeviceWrongPassword
// when they are encrypted, another DeviceError when it cannot tell.
int askEncryption(DeviceBackupService *backup)
{
    return backup->changePassword(QString(), QString());
}

} // namespace

BackupEncryptionOff::BackupEncryptionOff(const QString &udid, std::atomic<bool> &restored)
    : m_udid(udid), m_record(ExtractionRecord::removedPassword(udid)), m_restored(restored)
{ }

BackupEncryptionOff::~BackupEncryptionOff()
{
    setBack();
}

bool BackupEncryptionOff::isLeftOff(const QString &udid)
{
    return ExtractionRecord::removedPassword(udid).isPresent();
}

bool BackupEncryptionOff::isLeftOff() const
{
    return m_record.isPresent();
}

bool BackupEncryptionOff::canCheckLeftOff(const QString &udid)
{
    const ExtractionRecord record = ExtractionRecord::removedPassword(udid);
    return PasswordCheck::fromJson(record.contents().value(QLatin1String(CheckKey))).has_value();
}

EX_RET BackupEncryptionOff::takeOverLeftOff(DeviceBackupService *backup, const QString &password,
                                            bool acceptUnchecked)
{
    const int probe = backup ? askEncryption(backup) : int(DeviceNotFound);
    if (probe == DeviceWrongPassword) {
        // Encrypted again: set back since, by a later run or on the device.
        forgetRecord();
        return EX_SUCCESS;
    }
    if (password.isEmpty()) {
        m_restored.store(false);
        Log(Tag, 2,
            "An interrupted extraction left the backup encryption of this device switched off; "
            "give the backup password to set it back");
        return EX_NEED_PASSWORD;
    }
    if (probe != DeviceOk) {
        m_restored.store(false);
        if (backup)
            Log(Tag, 2, "Can not ask the device whether its backups are encrypted: %s",
                userdb::deviceErrorText(probe).toLocal8Bit().constData());
        return EX_FAILED;
    }
    const std::optional<PasswordCheck> check =
        PasswordCheck::fromJson(m_record.contents().value(QLatin1String(CheckKey)));
    if (check && check->check(password) != PasswordCheck::Verdict::Matches) {
        m_restored.store(false);
        Log(Tag, 2,
            "The password given is not the backup password that was switched off: give the one "
            "this device had, nothing was set on the device");
        return EX_NEED_PASSWORD;
    }
    if (!check && !acceptUnchecked) {
        m_restored.store(false);
        Log(Tag, 2,
            "The record of the switched off backup encryption cannot check a password (an "
            "earlier version wrote it): confirm the password before it is set on the device");
        return EX_NEED_PASSWORD;
    }
    Log(Tag, 1,
        "An interrupted extraction left the backup encryption of this device switched off; the "
        "password is set back after this extraction");
    hold(backup, password);
    return EX_SUCCESS;
}

EX_RET BackupEncryptionOff::switchOff(DeviceBackupService *backup, const QString &password)
{
    QString error;
    const std::optional<PasswordCheck> check = PasswordCheck::make(password, &error);
    if (!check) {
        Log(Tag, 2,
            "Can not make the check of the backup password, so the encryption is left "
            "on: %s",
            error.toLocal8Bit().constData());
        return EX_FAILED;
    }
    // Written first: a process killed after the switch leaves it behind.
    if (!m_record.write(&error, QJsonObject {{QLatin1String(CheckKey), check->toJson()}})) {
        Log(Tag, 2,
            "Can not record that the backup encryption is switched off, so it is left on: %s",
            error.toLocal8Bit().constData());
        return EX_FAILED;
    }
    const int removed = backup->changePassword(password, QString());
    if (removed == DeviceOk) {
        Log(Tag, 1, "Backup encryption switched off for the backup");
        hold(backup, password);
        return EX_SUCCESS;
    }
    if (removed != DeviceWrongPassword)
        Log(Tag, 2, "Can not switch off the backup encryption: %s",
            userdb::deviceErrorText(removed).toLocal8Bit().constData());
    // Only a device that still says its backups are encrypted is known to
    // have kept its password.
    const int probe = removed == DeviceWrongPassword ? removed : askEncryption(backup);
    if (probe == DeviceWrongPassword) {
        forgetRecord();
    } else if (probe == DeviceOk) {
        hold(backup, password);
        setBack();
    } else {
        m_restored.store(false);
    }
    return removed == DeviceWrongPassword ? EX_NEED_PASSWORD : EX_FAILED;
}

void BackupEncryptionOff::hold(DeviceBackupService *backup, const QString &password)
{
    m_backup = backup;
    m_password = &password;
}

void BackupEncryptionOff::setBack()
{
    if (!m_backup)
        return;
    DeviceBackupService *const backup = m_backup;
    const QString &password = *m_password;
    m_backup = nullptr;
    m_password = nullptr;
    Log(Tag, 1, "Setting the backup password back");
    int restored = backup->changePassword(QString(), password);
    if (restored != DeviceOk) {
        // A cancelled or broken backup may have taken the connection with
        // it; the device must not be left unencrypted, so try once more on a
        // fresh one.
        DeviceBackupService fresh;
        const QByteArray udid = m_udid.toUtf8();
        restored = fresh.connect(udid.constData(), false);
        if (restored == DeviceOk)
            restored = fresh.changePassword(QString(), password);
    }
    if (restored != DeviceOk) {
        // The record stays, so the next extraction of the device tries again.
        m_restored.store(false);
        Log(Tag, 2,
            "Can not set the backup password back (%s): the device's backups stay unencrypted",
            userdb::deviceErrorText(restored).toLocal8Bit().constData());
        return;
    }
    forgetRecord();
}

void BackupEncryptionOff::forgetRecord() const
{
    QString error;
    if (!m_record.remove(&error))
        Log(Tag, 1, "Can not remove the record of a switched off backup encryption: %s",
            error.toLocal8Bit().constData());
}

} // namespace userdb
