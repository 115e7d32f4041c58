#include "bench_support.h"

#include "platform/device_service.h"
#include "platform/simulated/simulated_device.h"

#include <QtCore/QFile>

#include <algorithm>

double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

bool makeBackup(const QString &udid, const QString &image, const QString &backups)
{
    class Writer : public DeviceBackupService::BackupCallback
    {
    public:
        int onFileBegin(const QString &, const QString &localPath) override
        {
            m_file.setFileName(localPath);
            return m_file.open(QIODevice::WriteOnly) ? 0 : 1;
        }
        int onFileData(const char *data, int length) override
        {
            return int(m_file.write(data, length));
        }
        int onFileEnd() override
        {
            m_file.close();
            return 0;
        }

    private:
        QFile m_file;
    } writer;
    if (!userdb::registerSimulatedDevice(udid, image))
        return false;
    DeviceBackupService backup;
    const bool ok = backup.connect(udid.toUtf8().constData(), false) == 0
        && backup.startEncryptedBackup(backups, &writer) == 0;
    userdb::unregisterSimulatedDevice(udid);
    return ok;
}
