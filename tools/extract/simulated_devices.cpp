/*
 * Checks a folder holding a simulated device image and registers it under the folder's own name,
 * or first generates a demo image in the user's cache. The demo goes through the same registration
 * as a folder named by the caller, so both meet the same checks. On failure the functions return
 * false, and the checks made here put their reason in *why, which must not be null.
 */
#include "simulated_devices.h"

#include "platform/simulated/simulated_device.h"
#include "tools/sample_device/sample_device.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>

namespace {

const char kDemoUdid[] = "DEMO-00008030-001A2B3C4D5E6F70";

} // namespace

namespace simulated {

bool registerImage(const QString &imageDir, QString *why)
{
    // Made absolute and cleaned first, because the last path part becomes the UDID: "images/X/"
    // would otherwise give an empty name.
    const QFileInfo image(QDir::cleanPath(QFileInfo(imageDir).absoluteFilePath()));
    if (!image.isDir()) {
        *why = QStringLiteral("no such folder");
        return false;
    }
    if (!QFileInfo(QDir(image.filePath()).filePath(QStringLiteral("device.json"))).isFile()) {
        *why = QStringLiteral("it holds no device.json");
        return false;
    }
    if (!userdb::registerSimulatedDevice(image.fileName(), image.filePath())) {
        *why = QStringLiteral("its folder name cannot serve as a UDID");
        return false;
    }
    return true;
}

bool makeDemoDevice(QString *folder, QString *udid, QString *why)
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (cache.isEmpty()) {
        *why = QStringLiteral("no cache folder for this user");
        return false;
    }
    *folder = QDir(cache).filePath(QStringLiteral("userdb-demo"));
    *udid = QLatin1String(kDemoUdid);
    const QString imageDir = QDir(*folder).filePath(QStringLiteral("device/") + *udid);
    // An image that already has its device.json is reused as it is, so changed options below do
    // not reach a demo generated earlier.
    if (!QFileInfo(QDir(imageDir).filePath(QStringLiteral("device.json"))).isFile()) {
        // A few hundred contacts, a few thousand messages with a few hundred
        // attachments, and filler the size of a small camera roll.
        userdb::SampleDeviceOptions options;
        options.contacts = 300;
        options.messages = 3000;
        options.attachments = 300;
        options.notes = 60;
        options.fillerFiles = 400;
        options.fillerBytes = 24 * 1024 * 1024;
        options.name = QStringLiteral("Demo iPhone");
        // Removes the remains of an image without device.json, so generation starts from an empty
        // folder.
        QDir(imageDir).removeRecursively();
        if (!QDir().mkpath(imageDir) || !userdb::makeSampleDevice(imageDir, options, why))
            return false;
    }
    return registerImage(imageDir, why);
}

} // namespace simulated
