#ifndef USERDB_SIMULATED_FILE_RELAY_SESSION_P_H
#define USERDB_SIMULATED_FILE_RELAY_SESSION_P_H

#include "platform/device_backend_p.h"
#include "platform/simulated/cpio_gz_stream_p.h"
#include "platform/simulated/device_image_p.h"

#include <QtCore/QByteArray>
#include <QtCore/QStringList>

#include <memory>

namespace userdb {

// The file-relay service of a simulated device: one request naming sources,
// one answer, then the sources' files as a gzip-compressed cpio stream until
// its end.
class SimulatedFileRelaySession final : public ServiceSession
{
public:
    explicit SimulatedFileRelaySession(const SimulatedDeviceImage &image);

    int sendMsg(const char *data, int length) override;
    int recvMsg(char **buffer) override;
    int recv(char *buffer, int size) override;

private:
    enum class State { AwaitingRequest, Answering, Streaming, Closed };

    // The answer to a request, as a property list dictionary; fills
    // m_deviceDirs when the request is good.
    QByteArray answer(const QByteArray &request, bool *acknowledged);

    const SimulatedDeviceImage m_image;
    State m_state = State::AwaitingRequest;
    QByteArray m_response;
    bool m_acknowledged = false;
    QStringList m_deviceDirs;
    std::unique_ptr<CpioGzStream> m_stream;
    qint64 m_streamed = 0;
};

} // namespace userdb

#endif // USERDB_SIMULATED_FILE_RELAY_SESSION_P_H
