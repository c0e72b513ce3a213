#pragma once

#include "platform/webrtc/peer_connection.h"

#include <QCoro/QCoroTask>
#include <QFuture>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QPromise>
#include <QSet>
#include <functional>
#include <memory>
#include <optional>

class FileSystemError;
class InternetShareSource;

// How far one serve has come: bytes [from, sentUpTo) of the file sent; part when only a part
// was asked for.
struct InternetServeProgress
{
    QString id;
    qint64 from = 0;
    qint64 sentUpTo = 0;
    qint64 size = 0;
    bool part = false;
    bool finished = false;
};

// The host's sending side of a peer session: serves requested files from the catalogue as
// frames, honours pause and resume, and queues every frame through one flow-controlled send
// chain. Lives on the main thread; the session owns it.
class InternetPeerSender : public QObject
{
public:
    // Sends one control message, or throws StateError when the channel is not open.
    using SendControl = std::function<void(const QString &)>;
    // A requested file could not be served (gone, unreadable); the guest has been told.
    using OnFailure = std::function<void(const QString &id, const FileSystemError &error)>;
    // After each frame and at the end of a serve: how far it has come.
    using OnProgress = std::function<void(const InternetServeProgress &)>;

    // source outlives the sender.
    InternetPeerSender(const InternetShareSource &source, SendControl sendControl,
        OnFailure onFailure = {}, OnProgress onProgress = {});
    ~InternetPeerSender() override;

    void setChannel(DataChannel *channel);
    // Answers a "requestFile": a few files are served at a time, the rest wait in request
    // order; a file already requested, or not in the catalogue, is not served twice or at all.
    // An offset within the file resumes it there; any other is served from the start. With a
    // length, only that part is served: when it lies within the file; otherwise the length
    // is not heeded.
    void serve(const QString &id, qint64 offset = 0, std::optional<qint64> length = std::nullopt);
    // Pause and resume change only a file that is requested and not yet fully sent.
    void pause(const QString &id);
    void resume(const QString &id);
    // The session is closing: paused serves stop, and nothing more is sent.
    void stop();

private:
    void startQueued();
    struct Serve
    {
        QString id;
        qint64 offset = 0;
        std::optional<qint64> length;
    };

    QCoro::Task<> runServe(Serve serve);
    QCoro::Task<> serveFile(Serve serve);
    void reportFailure(const QString &id, const FileSystemError &error);
    QCoro::Task<> waitWhilePaused(const QString &id);
    QCoro::Task<> sendBinaryWithBackpressure(QByteArray frame);
    // The channel has sent this many of the bytes handed to it: its rate sets the queue's limit.
    void noteDrained(qint64 drained);
    void wakeResumeWaiter(const QString &id);
    bool channelOpen() const;

    const InternetShareSource &m_source;
    SendControl m_sendControl;
    OnFailure m_onFailure;
    OnProgress m_onProgress;
    QPointer<DataChannel> m_channel;
    bool m_stopped = false;
    // Requested files, being sent or waiting for their turn (in m_waiting, in request order).
    QSet<QString> m_requested;
    QList<Serve> m_waiting;
    qsizetype m_activeServes = 0;
    bool m_startingQueued = false;
    QSet<QString> m_pausedIds;
    QHash<QString, std::shared_ptr<QPromise<void>>> m_resumeWaiters;
    QFuture<void> m_sendChain;
    qint64 m_bytesSinceCheck = 0;
    // What the channel may hold queued: about half a second of what it drains, so that what is
    // sent after the queue (a file's end, a lane's offer) does not wait many seconds behind it
    // on a slow path.
    qint64 m_queueLimit;
    qint64 m_handedBytes = 0;
    std::chrono::steady_clock::time_point m_drainSampledAt;
    qint64 m_drainedAtSample = 0;
};
