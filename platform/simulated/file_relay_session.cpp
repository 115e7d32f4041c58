#include "platform/categories_p.h"
#include "platform/log.h"
#include "platform/plist/plist_p.h"
#include "platform/simulated/file_relay_session_p.h"
#include "platform/simulated/image_tree_p.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace userdb {

namespace {

const char Tag[] = "SIMDEV";
constexpr int MaxRequestBytes = 1024 * 1024;
const char Acknowledged[] = "Acknowledged";

struct RelaySource
{
    const char *name;
    QStringList deviceDirs;
};

// The user databases source holds every category's device folder whole.
QStringList categoryFolders()
{
    QStringList folders;
    for (const Category &category : Categories::All)
        folders.append(QLatin1String(category.deviceFolder));
    return folders;
}

const QList<RelaySource> &relaySources()
{
    static const QList<RelaySource> sources = {
        {"UserDatabases", categoryFolders()},
        {"AppleSupport", {QStringLiteral("/var/logs/AppleSupport")}},
        {"CrashReporter", {QStringLiteral("/var/mobile/Library/Logs/CrashReporter")}},
        {"SystemConfiguration", {QStringLiteral("/var/preferences/SystemConfiguration")}},
        {"tmp", {QStringLiteral("/var/tmp")}},
    };
    return sources;
}

QByteArray errorAnswer(const char *error)
{
    PlistPtr dict(plist_new_dict());
    setString(dict.get(), "Error", QString::fromLatin1(error));
    return toBinary(dict.get());
}

QByteArray statusAnswer(const QString &status)
{
    PlistPtr dict(plist_new_dict());
    setString(dict.get(), "Status", status);
    return toBinary(dict.get());
}

} // namespace

SimulatedFileRelaySession::SimulatedFileRelaySession(const SimulatedDeviceImage &image)
    : m_image(image)
{ }

QByteArray SimulatedFileRelaySession::answer(const QByteArray &request, bool *acknowledged)
{
    *acknowledged = false;
    const QByteArray udid = m_image.udid().toLocal8Bit();
    PlistPtr root = request.size() <= MaxRequestBytes ? parsePlist(request) : nullptr;
    if (!hasType(root.get(), PLIST_DICT)) {
        Log(Tag, 1, "Simulated device %s: file relay request is not a property list dictionary",
            udid.constData());
        return errorAnswer("InvalidRequest");
    }
    plist_t sources = dictItem(root.get(), "Sources");
    if (arraySize(sources) == 0) {
        Log(Tag, 1, "Simulated device %s: file relay request names no sources", udid.constData());
        return errorAnswer("InvalidRequest");
    }
    QStringList dirs;
    QStringList names;
    for (uint32_t i = 0; i < arraySize(sources); ++i) {
        // An item without a string value becomes an empty name, which matches no table entry and
        // so ends in InvalidSource.
        const QString name = stringValue(arrayItem(sources, i)).value_or(QString());
        const auto known =
            std::find_if(relaySources().cbegin(), relaySources().cend(),
                         [&](const RelaySource &s) { return name == QLatin1String(s.name); });
        if (known == relaySources().cend()) {
            Log(Tag, 1, "Simulated device %s: file relay request names an unknown source",
                udid.constData());
            // One unknown name refuses the whole request, even if the names before it were good;
            // m_deviceDirs has not been touched yet.
            return errorAnswer("InvalidSource");
        }
        names.append(name);
        for (const QString &dir : known->deviceDirs) {
            // A source named twice must not send its files twice: tmp given two times leaves
            // /var/tmp in dirs once, while names keeps both for the log.
            if (!dirs.contains(dir))
                dirs.append(dir);
        }
    }
    const auto hasFiles = [&](const QString &dir) {
        // The walker reports directories here, so a start directory that exists is itself the
        // first entry and even an empty one counts. StagingEmpty is left for requests whose
        // directories are all absent from the image or reached through a link.
        ImageTreeWalker walker(m_image.rootPath(), dir, ImageTreeWalker::Order::Ascending, true);
        ImageTreeWalker::Entry entry;
        return walker.next(&entry);
    };
    if (std::none_of(dirs.cbegin(), dirs.cend(), hasFiles)) {
        Log(Tag, 1, "Simulated device %s: file relay has nothing for %s", udid.constData(),
            names.join(QLatin1Char(',')).toLocal8Bit().constData());
        return errorAnswer("StagingEmpty");
    }
    m_deviceDirs = dirs;

    // A forced status replaces the real one only after the request has passed the checks. Anything
    // but Acknowledged also means that no stream follows.
    const std::optional<QString> forced = m_image.settings().faults.fileRelayStatus;
    const QString status = forced.value_or(QString::fromLatin1(Acknowledged));
    *acknowledged = status == QLatin1String(Acknowledged);
    if (forced)
        Log(Tag, 1, "Simulated device %s: file relay answers a forced status (fileRelayStatus)",
            udid.constData());
    Log(Tag, 1, "Simulated device %s: file relay request for %s", udid.constData(),
        names.join(QLatin1Char(',')).toLocal8Bit().constData());
    return statusAnswer(status);
}

int SimulatedFileRelaySession::sendMsg(const char *data, int length)
{
    if (m_state != State::AwaitingRequest) {
        Log(Tag, 1, "Simulated device %s: file relay takes one request per connection",
            m_image.udid().toLocal8Bit().constData());
        return DeviceIoError;
    }
    m_response = answer(QByteArray(data, length), &m_acknowledged);
    m_state = State::Answering;
    return length;
}

int SimulatedFileRelaySession::recvMsg(char **buffer)
{
    if (m_state != State::Answering)
        return DeviceIoError;
    // The caller gets a malloc'ed copy that the session keeps no pointer to. If the allocation
    // fails, the state stays Answering, so the call can be repeated.
    char *copy = static_cast<char *>(std::malloc(size_t(m_response.size())));
    if (!copy)
        return DeviceIoError;
    std::memcpy(copy, m_response.constData(), size_t(m_response.size()));
    *buffer = copy;
    if (m_acknowledged) {
        m_stream = std::make_unique<CpioGzStream>(m_image.rootPath(), m_deviceDirs);
        m_state = State::Streaming;
    } else {
        m_state = State::Closed;
    }
    return m_response.size();
}

int SimulatedFileRelaySession::recv(char *buffer, int size)
{
    // Reading before the answer has been fetched is an error, while reading after the close gives
    // 0, the ordinary end of stream.
    if (m_state == State::AwaitingRequest || m_state == State::Answering)
        return DeviceIoError;
    if (m_state == State::Closed)
        return 0;
    const std::optional<qint64> closeAfter = m_image.settings().faults.fileRelayCloseAfterBytes;
    if (closeAfter) {
        const qint64 left = *closeAfter - m_streamed;
        if (left <= 0) {
            Log(Tag, 1,
                "Simulated device %s: file relay closed after %lld bytes "
                "(fileRelayCloseAfterBytes)",
                m_image.udid().toLocal8Bit().constData(), m_streamed);
            m_stream.reset();
            m_state = State::Closed;
            return 0;
        }
        // With a limit of 1000 and 900 bytes already sent, a read of 4096 is cut to 100; once
        // those are sent, the next call finds nothing left and closes.
        size = int(std::min<qint64>(size, left));
    }
    const int n = m_stream->read(buffer, size);
    // The stream is dropped at its end and on an error alike, so an error is returned once and
    // later calls get 0.
    if (n <= 0) {
        m_stream.reset();
        m_state = State::Closed;
        return n < 0 ? int(DeviceIoError) : 0;
    }
    m_streamed += n;
    return n;
}

} // namespace userdb
