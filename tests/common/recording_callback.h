#ifndef USERDB_TESTS_RECORDING_CALLBACK_H
#define USERDB_TESTS_RECORDING_CALLBACK_H

#include "platform/device_service.h"

#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QStringList>

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

namespace fixture {

// A backup callback that records every call: what was begun, the bytes of
// each accepted file, whether it was ended, and any call out of order. By
// default it also writes each accepted file to the local path it is given,
// as a receiver would; a begin whose file cannot be opened answers 1.
class RecordingCallback : public DeviceBackupService::BackupCallback
{
public:
    struct File
    {
        QString devicePath;
        QString localPath;
        int beginAnswer = 0;
        int chunks = 0;
        int largestChunk = 0;
        bool ended = false;
    };

    // The answer to a begin; 0 (accept) when unset.
    std::function<int(const QString &devicePath)> beginAnswer;
    // The answer to dropsUnseen(); false (keep every file) when unset.
    std::function<bool(const QString &devicePath)> dropsUnseenAnswer;
    // Called after each chunk is taken, on the backup's thread.
    std::function<void(const File &file)> onData;
    // Whether accepted files are written to their local paths.
    bool writeToDisk = true;
    // Whether the callback takes placed files (onFilePlaced()); each is then
    // recorded as a begin answered by beginAnswer, its bytes read from its
    // local path and, when accepted, ended.
    bool takesPlaced = false;
    // Called after each placed file is recorded, on the backup's thread.
    std::function<void(const File &file)> onPlaced;
    std::atomic<int> begins {0};

    int onFileBegin(const QString &devicePath, const QString &localPath) override;
    int onFileData(const char *data, int length) override;
    int onFileEnd() override;
    bool dropsUnseen(const QString &devicePath) override
    {
        return dropsUnseenAnswer && dropsUnseenAnswer(devicePath);
    }
    bool dropsUnseenFiles() const override { return bool(dropsUnseenAnswer); }
    bool takesPlacedFiles() const override { return takesPlaced; }
    int onFilePlaced(const QString &devicePath, const QString &localPath) override;

    // Returns every begun file, in the order of the begins.
    std::vector<File> files() const;
    QStringList devicePaths() const;
    // Returns the local path of the last begin of devicePath.
    QString localPath(const QString &devicePath) const;
    // Returns "devicePath localPath" for each begin.
    QStringList beginLines() const;
    // Returns the bytes of every accepted file, by device path.
    QMap<QString, QByteArray> contents() const;
    // Returns the device paths of the files that were ended.
    QStringList ended() const;
    // Returns the calls made out of order (data or an end without an
    // accepted begin, a begin before the last file's end, a file placed
    // where its local path holds none).
    QStringList violations() const;

private:
    QFile m_out;
    bool m_open = false;
    mutable std::mutex m_mutex; // guards everything below
    std::vector<File> m_files;
    QMap<QString, QByteArray> m_contents;
    QStringList m_violations;
};

} // namespace fixture

#endif // USERDB_TESTS_RECORDING_CALLBACK_H
