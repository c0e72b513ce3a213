#pragma once

#include "platform/webrtc/peer_connection.h"

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QSet>
#include <functional>
#include <memory>

class InternetShareSource;

// The host's sending side of a peer session: serves requested files from the catalogue as
// frames, honours pause and resume, and queues every frame through one flow-controlled send
// chain. Lives on the main thread; the session owns it.
class InternetPeerSender : public QObject
{
public:
    // Sends one control message, or throws StateError when the channel is not open.
    using SendControl = std::function<void(const QString &)>;

    // source outlives the sender.
    InternetPeerSender(const InternetShareSource &source, SendControl sendControl);
    ~InternetPeerSender() override;

    void setChannel(DataChannel *channel);
    // Starts serving a "requestFile"; not awaited.
    void serve(const QString &id);
    void pause(const QString &id);
    void resume(const QString &id);
    // The session is closing: paused serves stop, and nothing more is sent.
    void stop();

private:
    QCoro::Task<> serveFile(QString id);
    QCoro::Task<> waitWhilePaused(const QString &id);
    QCoro::Task<> sendBinaryWithBackpressure(QByteArray frame);
    void wakeResumeWaiter(const QString &id);
    bool channelOpen() const;

    const InternetShareSource &m_source;
    SendControl m_sendControl;
    QPointer<DataChannel> m_channel;
    bool m_stopped = false;
    QSet<QString> m_pausedIds;
    QHash<QString, std::shared_ptr<QPromise<void>>> m_resumeWaiters;
    QFuture<void> m_sendChain;
    qint64 m_bytesSinceCheck = 0;
};
