#include "service/user_database_service.h"
#include "service/user_database_service_p.h"

#include "platform/device_service.h"
#include "platform/log.h"
#include "platform/plist/cftype_p.h"
#include "platform/tsan_p.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

#include <memory>
#include <new>

using userdb::SemaphoreLocker;

namespace {

const int ReceiveBufferSize = 8 * 1024 * 1024;
// The answer to a request is a small dictionary; anything this large is no
// answer but a broken or hostile peer, and is not handed to the parser.
const int MaxResponseLength = 64 * 1024;

// Hands a buffer from recvMsg() back to the service that made it.
class ReceivedMessage
{
public:
    explicit ReceivedMessage(DeviceService *service) : m_service(service) { }
    ~ReceivedMessage() { m_service->freeBuffer(m_data); }
    char **slot() { return &m_data; }
    const char *data() const { return m_data; }

private:
    Q_DISABLE_COPY(ReceivedMessage)
    DeviceService *m_service;
    char *m_data = nullptr;
};

} // namespace

bool UserDatabaseService::downloadDatabases(const QString &dir)
{
    // startService() and the destructor replace the file relay while holding
    // the semaphore; they set the stop flag first, so a running download
    // ends after its current chunk and lets them in.
    SemaphoreLocker hold(&d->m_semaphore);
    if (!d->m_pFileRelay)
        return false;
    Log("DBSERV", 1, "Begin to download db");
    return sendDownloadRequest(dir) && recvDownloadResponse(dir) && recvDatabases(dir);
}

bool UserDatabaseService::sendDownloadRequest(const QString &dir)
{
    Q_UNUSED(dir);
    DeviceFileRelayService *relay = d->m_pFileRelay;
    if (!relay)
        return false;
    CFTypeHolder request = CFTypeHolder::createDict();
    CFTypeSetter(request.refValue()).createKeyArray("Sources").appendString("UserDatabases");
    const QByteArray message = CFTypeHolder::toBPlist(request.refValue());
    const int sent =
        message.isEmpty() ? -1 : relay->sendMsg(message.constData(), message.size(), nullptr);
    if (sent != message.size()) {
        Log("DBSERV", 2, "Send fail for download Request");
        return false;
    }
    return true;
}

bool UserDatabaseService::recvDownloadResponse(const QString &dir)
{
    Q_UNUSED(dir);
    DeviceFileRelayService *relay = d->m_pFileRelay;
    if (!relay)
        return false;
    CFTypeHolder response;
    {
        ReceivedMessage message(relay);
        const int length = relay->recvMsg(message.slot(), nullptr);
        if (length < 1) {
            if (length < 0)
                Log("DBSERV", 2, "Recv fail for downoad Respones %d", length);
            return false;
        }
        if (length <= MaxResponseLength)
            response.fromPlist(message.data(), length);
    }
    if (!response.refValue()) {
        Log("DBSERV", 2, "No valid download Respones");
        return false;
    }
    CFTypeAccess access;
    access.init(response.refValue());
    const QString status = access.dictKey("Status").string();
    if (status != QLatin1String("Acknowledged")) {
        Log("DBSERV", 2, "Not expected download Respones, res : %s",
            status.toLocal8Bit().constData());
        return false;
    }
    return true;
}

bool UserDatabaseService::recvDatabases(const QString &dir)
{
    DeviceFileRelayService *relay = d->m_pFileRelay;
    if (!relay)
        return false;
    const QString path = QDir(dir).absoluteFilePath(QStringLiteral("database.cpio.gz"));
    Log("DBSERV", 1, "Begin to recv db");
    QFile file(path);
    // Unbuffered, so that each write's count is what reached the file.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
        Log("USERDB", 2, "Can not open the cache file");
        return false;
    }
    const std::unique_ptr<char[]> buffer(new (std::nothrow) char[ReceiveBufferSize]);
    if (!buffer) {
        Log("USERDB", 2, "Can not allocate the receive buffer");
        return false;
    }

    qint64 total = 0;
    // A short write leaves a hole in the archive: it is still counted, as the
    // log reports what came, but the download does not answer success.
    bool complete = true;
    int received = 0;
    do {
        received = relay->recv(buffer.get(), ReceiveBufferSize, nullptr);
        if (received > 0) {
            const qint64 written = file.write(buffer.get(), received);
            if (written != received) {
                Log("USERDB", 2, "Can not write %d to cache file, just: %lld", received,
                    static_cast<long long>(written));
                complete = false;
            }
            if (written > 0)
                total += received;
        }
    } while (!d->m_bQuit.load() && received > 0);

    Log("SUERDB", 1, "Got %lld bytes, quit? %d", static_cast<long long>(total),
        d->m_bQuit.load() ? 1 : 0);
    Log("DBSERV", 1, "Received db");
    file.close();
    return total > 0 && complete;
}
