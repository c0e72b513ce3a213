#pragma once

#include "domain/internet_join_token.h"
#include "domain/internet_shared_file.h"
#include "platform/webrtc/peer_connection.h"
#include "services/internet/internet_peer_session_manifest.h"
#include "services/internet/internet_share_source.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

namespace InternetConnectionStates {
Q_NAMESPACE

// The states of one side of an Internet share, in the order the screens know them.
enum class InternetConnectionState {
    Preparing,
    WaitingForPeer,
    Connecting,
    Connected,
    Disconnected,
    Failed,
    Closed
};
Q_ENUM_NS(InternetConnectionState)

} // namespace InternetConnectionStates

using InternetConnectionStates::InternetConnectionState;

// One progress notification of a download.
struct InternetDownloadProgress
{
    QString id;
    qint64 receivedBytes = 0;
    // The size the host announced in "fileStart".
    qint64 totalBytes = 0;

    // 1.0 for an empty file, otherwise the received share clamped to 0.0 .. 1.0.
    double fraction() const;

    friend bool operator==(const InternetDownloadProgress &, const InternetDownloadProgress &)
        = default;
};

// A completed download: a temporary file in the user's cache folder holding exactly the
// announced bytes. Whoever receives it moves, copies or removes it.
struct InternetDownloadedFile
{
    QString path;
    qint64 size = 0;
};

// What the session does to its record in the realtime database (the matchmaker provides
// both): clear the handshake once the channel is open, and remove the record when the host
// closes.
struct InternetRecordCleanup
{
    std::function<QCoro::Task<>()> clearHandshake;
    std::function<QCoro::Task<>()> remove;
};

class InternetPeerSender;
class InternetPeerReceiver;

// One side of a running Internet share. It owns the peer connection and its data channel and
// speaks the transfer protocol over it: the ready text, JSON control messages and binary file
// frames. The host serves files from its catalogue with flow control; the guest assembles each
// requested file in a temporary file. Lives and works on the main thread.
class InternetPeerSession : public QObject
{
    Q_OBJECT

public:
    // The host passes its catalogue as source; the guest passes none. downloadFolder is where
    // the guest assembles incoming files; empty means the user's cache folder.
    InternetPeerSession(InternetJoinToken token, bool isHost, QDateTime expiresAt,
        std::unique_ptr<PeerConnection> peerConnection, InternetRecordCleanup record,
        std::optional<InternetShareSource> source = std::nullopt, QString downloadFolder = {},
        QObject *parent = nullptr);
    ~InternetPeerSession() override;

    const InternetJoinToken &token() const { return m_token; }
    QUrl joinUrl() const { return m_token.uri(); }
    bool isHost() const { return m_isHost; }
    QDateTime expiresAt() const { return m_expiresAt; }
    PeerConnection *peerConnection() const { return m_peerConnection.get(); }
    const std::optional<InternetShareSource> &source() const { return m_source; }
    InternetConnectionState state() const { return m_state; }
    const QList<InternetSharedFile> &files() const { return m_files; }
    // The path the connection took (announced on routeChanged), and once it failed, why.
    ConnectionRoute route() const { return m_route; }
    QString failureText() const;

    // Guest: requests the file and completes with it once every announced byte arrived.
    QCoro::Task<InternetDownloadedFile> download(InternetSharedFile file);
    // Guest: ask the host to stop or continue sending a pending download; nothing otherwise.
    void pauseDownload(const InternetSharedFile &file);
    void resumeDownload(const InternetSharedFile &file);
    // Ends the session once; a second call returns at once.
    QCoro::Task<> close(bool notifyPeer = true);

    // Used by the matchmaker during the handshake.
    void attachChannel(DataChannel *channel);
    void setState(InternetConnectionState state);
    // Follows the peer connection: connecting, connected, disconnected and failed carry over;
    // new and closed change nothing.
    void applyPeerConnectionState(PeerConnectionState state);
    // Replaces the file list and publishes it on manifestChanged.
    void publishFiles(QList<InternetSharedFile> files);
    void watchExpiry();
    // A database listener to cancel when the session closes.
    void keepSubscription(std::function<void()> cancel);

Q_SIGNALS:
    // The three notification streams. Each is delivered asynchronously, in order, and
    // notificationsClosed ends them all.
    void stateChanged(InternetConnectionState state);
    void manifestChanged(const QList<InternetSharedFile> &files);
    void downloadProgressed(const InternetDownloadProgress &progress);
    // Host: the guest asked for a file of the catalogue.
    void fileRequested(const InternetSharedFile &file);
    // Host: a requested file could not be served (the guest was told); text says why.
    void fileFailed(const InternetSharedFile &file, const QString &text);
    void routeChanged(ConnectionRoute route);
    void notificationsClosed();

private:
    bool channelOpen() const;
    void sendJson(const QString &json);
    QCoro::Task<> watchSend(QPointer<DataChannel> channel, QCoro::Task<> send);
    QCoro::Task<> abandonChannel(QPointer<DataChannel> channel);
    void onChannelStateChanged(DataChannelState state);
    void handleText(const QString &text);
    void handleFrame(const QByteArray &frame);
    void sendManifest();
    QCoro::Task<> sendManifestMessages();
    void clearHandshake();
    void announceRequest(const QString &id);
    void publish(std::function<void()> emitter);

    InternetJoinToken m_token;
    bool m_isHost;
    QDateTime m_expiresAt;
    std::unique_ptr<PeerConnection> m_peerConnection;
    InternetRecordCleanup m_record;
    std::optional<InternetShareSource> m_source;

    InternetConnectionState m_state = InternetConnectionState::Preparing;
    QList<InternetSharedFile> m_files;
    ConnectionRoute m_route = ConnectionRoute::Unknown;
    QString m_failureText;
    QPointer<DataChannel> m_channel;
    QTimer m_expiryTimer;
    bool m_closeStarted = false;
    bool m_closed = false;
    bool m_notificationsClosed = false;
    QList<std::function<void()>> m_subscriptions;
    // Host: the list is being sent, and the ready text of this channel was answered.
    bool m_sendingManifest = false;
    QPointer<DataChannel> m_readyAnsweredFor;
    // Guest: the pages of a list that does not fit one message.
    ManifestAssembly m_manifestAssembly;

    // The host's sending side (with a source) and the guest's receiving side.
    std::unique_ptr<InternetPeerSender> m_sender;
    std::unique_ptr<InternetPeerReceiver> m_receiver;
};
