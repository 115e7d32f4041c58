#ifndef USERDB_TESTS_SAMPLE_DEVICE_FIXTURE_H
#define USERDB_TESTS_SAMPLE_DEVICE_FIXTURE_H

// Generated simulated devices for the tests: images, device.json edits,
// registration, and comparisons of what an extraction produced with what the
// device holds.

#include "log_capture.h"
#include "platform/device_service.h"
#include "platform/simulated/simulated_device.h"
#include "recording_callback.h"
#include "state_dir.h"
#include "test_files.h"
#include "tools/sample_device/sample_device.h"

#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPair>
#include <QtCore/QSet>
#include <QtCore/QString>

namespace fixture {

// A few files of every kind: enough to show every category and the SMS
// attachments, small enough to keep tests fast.
userdb::SampleDeviceOptions tinyDevice(const QString &password = QString());

// Small enough to be quick, large enough that one file spans several chunks.
userdb::SampleDeviceOptions smallDevice();

// Returns a fresh UDID for one test, so registrations of tests never meet.
QString newUdid();

// Writes a sample image into folder and returns folder; a failure ends the
// test program.
QString makeImage(const QString &folder,
                  const userdb::SampleDeviceOptions &options = smallDevice());

// Dates every file below root an hour back, as on a phone between two
// backups: a file whose time is that of a backup itself counts as changed
// in the next one.
void ageImage(const QString &root);

QJsonObject readDeviceJson(const QString &image);
void writeDeviceJsonText(const QString &image, const QByteArray &text);
// Sets the given keys of device.json, keeping the others.
void patchDeviceJson(const QString &image, const QJsonObject &patch);
// Replaces the fault settings; a session opened afterwards obeys them.
// Returns false when the image has no readable device.json.
bool setFaults(const QString &image, const QJsonObject &faults);

// Whether the image's backups are now encrypted with exactly password (an
// empty password: not encrypted), judged from the salted hash that
// device.json keeps.
bool hasBackupPassword(const QString &image, const QString &password);

// Returns every regular file of the image's root/ (no links) by device path,
// only those below the device path below when it is given.
QMap<QString, QByteArray> deviceFiles(const QString &image, const QString &below = QString());

// Registers an image under a fresh UDID for one test's lifetime.
class RegisteredDevice
{
public:
    explicit RegisteredDevice(const QString &image);
    ~RegisteredDevice();
    const QString &udid() const { return m_udid; }
    QByteArray utf8() const { return m_udid.toUtf8(); }

private:
    Q_DISABLE_COPY(RegisteredDevice)
    QString m_udid;
};

// Returns the device folder of each category, below the image root.
QList<QPair<QString, QString>> categoryFolders();

// Returns an empty string when every file of the three categories on the
// device is in the output tree, byte for byte, and nothing else is;
// otherwise what differs.
QString compareOutputTree(const QString &imageRoot, const QString &dstDir);

// Returns an empty string when the backup folder holds the contents of
// every file of the device, whatever the backup named them; otherwise the
// first one missing.
QString checkBackupHoldsEveryFile(const QString &imageRoot, const QString &backupDir);

// Returns the first file below dir whose bytes contain needle, or an empty
// string.
QString fileContaining(const QString &dir, const QByteArray &needle);

// Whether line is the one the receiver writes for every file a backup
// delivers.
bool isCheckFile(const LogCapture::Line &line);

// Returns how many unbroken runs of one thread the backups' file lines form;
// the threads that wrote them go into threads. As many runs as backups, each
// on its own thread, means no two backups overlapped.
int backupRuns(const QList<LogCapture::Line> &lines, QSet<Qt::HANDLE> *threads);

} // namespace fixture

// A generated image registered under a given UDID while it lives.
class SampleDevice
{
public:
    SampleDevice(const QString &udid, const QString &imageDir,
                 const userdb::SampleDeviceOptions &options);
    ~SampleDevice();

    // The name tests written before fixture::tinyDevice() use.
    static userdb::SampleDeviceOptions smallOptions(const QString &password = QString())
    {
        return fixture::tinyDevice(password);
    }

    bool isValid() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    QString udid() const { return m_udid; }
    QString imageDir() const { return m_imageDir; }
    QString rootPath() const { return m_imageDir + QLatin1String("/root"); }
    QString deviceJsonPath() const { return m_imageDir + QLatin1String("/device.json"); }
    QJsonObject deviceJson() const { return fixture::readDeviceJson(m_imageDir); }
    bool setFaults(const QJsonObject &faults) { return fixture::setFaults(m_imageDir, faults); }

    // See fixture::hasBackupPassword().
    bool hasBackupPassword(const QString &password) const
    {
        return fixture::hasBackupPassword(m_imageDir, password);
    }

private:
    Q_DISABLE_COPY(SampleDevice)
    QString m_udid;
    QString m_imageDir;
    QString m_error;
};

#endif // USERDB_TESTS_SAMPLE_DEVICE_FIXTURE_H
