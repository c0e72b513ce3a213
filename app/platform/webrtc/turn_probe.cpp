#include "platform/webrtc/turn_probe.h"

#include "platform/webrtc/turn_stun_message.h"

#include <QCoro/QCoroAbstractSocket>
#include <QElapsedTimer>
#include <QNetworkDatagram>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QUdpSocket>
#include <memory>

using namespace std::chrono_literals;

namespace {

// A request over UDP is sent again after this long without an answer.
constexpr auto udpRetransmission = 500ms;
// Nonces go stale; a server may ask for a fresh one this many times.
constexpr int staleNonceRetries = 2;

struct Endpoint
{
    QString host;
    quint16 port = 0;
    bool tcp = false;
};

std::optional<Endpoint> endpointOf(const QString &url)
{
    static const QRegularExpression pattern(
        QStringLiteral(R"(^turn:\[?([^\]?]+?)\]?(?::([0-9]{1,5}))?(?:\?transport=(udp|tcp))?$)"));
    const QRegularExpressionMatch match = pattern.match(url);
    if (!match.hasMatch())
        return std::nullopt;
    return Endpoint {match.captured(1),
        quint16(match.capturedLength(2) > 0 ? match.captured(2).toUInt() : defaultTurnPort),
        match.captured(3) == QLatin1String("tcp")};
}

// One request and its answer over a connected socket, within the time left.
class StunExchange
{
public:
    StunExchange(QAbstractSocket &socket, bool stream, QElapsedTimer &clock)
        : m_socket(socket)
        , m_stream(stream)
        , m_clock(clock)
    {
    }

    QCoro::Task<std::optional<StunMessage>> ask(QByteArray request)
    {
        const QByteArray transaction = request.mid(stunTransactionOffset, stunTransactionLength);
        auto nextSend = 0ms;
        while (true) {
            const auto elapsed = std::chrono::milliseconds(m_clock.elapsed());
            if (elapsed >= turnProbeTimeout)
                co_return std::nullopt;
            if (elapsed >= nextSend) {
                // TCP delivers or fails on its own; one send is enough there.
                if (!m_stream || nextSend == 0ms)
                    m_socket.write(request);
                nextSend = elapsed + udpRetransmission;
            }
            const auto wait = std::min(nextSend, turnProbeTimeout) - elapsed;
            if (!m_socket.bytesAvailable() && !co_await qCoro(m_socket).waitForReadyRead(wait)) {
                if (m_socket.state() != QAbstractSocket::ConnectedState)
                    co_return std::nullopt;
                continue;
            }
            while (const auto message = takeMessage()) {
                if (message->transaction == transaction)
                    co_return message;
            }
        }
    }

private:
    std::optional<StunMessage> takeMessage()
    {
        if (!m_stream) {
            auto &udp = static_cast<QUdpSocket &>(m_socket);
            while (udp.hasPendingDatagrams()) {
                const QByteArray datagram = udp.receiveDatagram().data();
                if (auto message = parseStunMessage(datagram))
                    return message;
            }
            return std::nullopt;
        }
        m_buffer += m_socket.readAll();
        const qsizetype size = stunMessageSize(m_buffer);
        if (size == 0 || m_buffer.size() < size)
            return std::nullopt;
        const QByteArray bytes = m_buffer.left(size);
        m_buffer.remove(0, size);
        return parseStunMessage(bytes);
    }

    QAbstractSocket &m_socket;
    bool m_stream;
    QElapsedTimer &m_clock;
    QByteArray m_buffer;
};

} // namespace

QCoro::Task<TurnProbeResult> probeTurnServer(TurnServer server)
{
    const std::optional<Endpoint> endpoint = endpointOf(server.url);
    if (!endpoint)
        co_return TurnProbeResult::Unreachable;
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<QAbstractSocket> socket;
    if (endpoint->tcp)
        socket = std::make_unique<QTcpSocket>();
    else
        socket = std::make_unique<QUdpSocket>();
    if (!co_await qCoro(*socket).connectToHost(endpoint->host, endpoint->port, QIODevice::ReadWrite,
            QAbstractSocket::AnyIPProtocol, turnProbeTimeout))
        co_return TurnProbeResult::Unreachable;
    StunExchange exchange(*socket, endpoint->tcp, clock);

    std::optional<StunMessage> answer = co_await exchange.ask(allocateRequest({}));
    StunCredentials credentials {server.username, server.credential, {}, {}};
    for (int attempt = 0; answer && !answer->isSuccess() && attempt <= staleNonceRetries;
         ++attempt) {
        const bool asksForCredentials
            = answer->errorCode == stunUnauthorized || answer->errorCode == stunStaleNonce;
        // A request that carried the credentials and is still unauthorised was refused.
        if (!asksForCredentials || (attempt > 0 && answer->errorCode == stunUnauthorized))
            break;
        if (!answer->realm.isEmpty())
            credentials.realm = answer->realm;
        credentials.nonce = answer->nonce;
        answer = co_await exchange.ask(allocateRequest(credentials));
    }
    if (!answer)
        co_return TurnProbeResult::Unreachable;
    if (answer->isSuccess()) {
        // Gives the relay back at once rather than after its lifetime.
        if (!credentials.nonce.isEmpty())
            socket->write(releaseRequest(credentials));
        socket->flush();
        co_return TurnProbeResult::Accepted;
    }
    // A server at its allocation quota took the credentials; every other refusal (wrong or
    // expired credentials, forbidden) ends at the relay's door.
    co_return answer->errorCode == stunAllocationQuotaReached ? TurnProbeResult::Accepted
                                                              : TurnProbeResult::Refused;
}
