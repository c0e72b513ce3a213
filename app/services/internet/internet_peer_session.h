#pragma once

#include "domain/internet_join_token.h"
#include "domain/internet_shared_file.h"
#include "platform/webrtc/peer_connection.h"
#include "services/internet/byte_ranges.h"
#include "services/internet/lane_count_probe.h"
#include "services/internet/internet_peer_session_manifest.h"
#include "services/internet/internet_share_source.h"

#include <QCoro/QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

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
// both): end the handshake once a guest's channel is open (the host then offers the link to
// the next guest), and remove the record when the host closes.
struct InternetRecordCleanup
{
    std::function<QCoro::Task<>()> clearHandshake;
    std::function<QCoro::Task<>()> remove;
};

// How the host sees one guest.
enum class InternetGuestState { Connected, Reconnecting, Gone };

// One guest of a host's share, from its first channel on. A guest that comes back (the same
// greeting id) keeps its entry.
struct InternetGuest
{
    int number = 0;
    QString device;
    QDateTime connectedSince;
    InternetGuestState state = InternetGuestState::Connected;
    // The file being sent, if any, and how far.
    QString fileName;
    qint64 fileSentBytes = 0;
    qint64 fileSize = 0;
    double bytesPerSecond = 0;
    int filesCompleted = 0;
    // File bytes sent to it in all, a resent part counted again.
    qint64 bytesSent = 0;
    // Open connections ("lanes") that carry its files: the first and any further ones.
    int lanes = 1;

    friend bool operator==(const InternetGuest &, const InternetGuest &) = default;
};

class InternetPeerSender;
struct InternetServeProgress;
class InternetPeerReceiver;

// One side of a running Internet share. It owns the peer connection and its data channel and
// speaks the transfer protocol over it: the ready text, JSON control messages and binary file
// frames. The host serves files from its catalogue with flow control; the guest assembles each
// requested file in a temporary file. Lives and works on the main thread.
class InternetPeerSession : public QObject
{
    Q_OBJECT

public:
    // Lanes: further peer connections of one guest, negotiated over its first channel, that
    // carry parts of its files side by side. The most a guest uses, counting its first.
    static constexpr int maxLanes = 6;
    // As lane limit: add lanes while they raise the rate, up to maxLanes.
    static constexpr int automaticLanes = 0;
    // Makes a lane's peer connection, with the configuration of the first.
    using LaneConnectionFactory = std::function<QCoro::Task<std::unique_ptr<PeerConnection>>()>;

    // The host passes its catalogue as source; the guest passes none. downloadFolder is where
    // the guest assembles incoming files; empty means the user's cache folder.
    // peerConnection may be null: the matchmaker adds connections as it makes them.
    InternetPeerSession(InternetJoinToken token, bool isHost, QDateTime expiresAt,
        std::unique_ptr<PeerConnection> peerConnection, InternetRecordCleanup record,
        std::optional<InternetShareSource> source = std::nullopt, QString downloadFolder = {},
        QObject *parent = nullptr);
    ~InternetPeerSession() override;

    const InternetJoinToken &token() const { return m_token; }
    QUrl joinUrl() const { return m_token.uri(); }
    bool isHost() const { return m_isHost; }
    QDateTime expiresAt() const { return m_expiresAt; }
    // The connection of the newest handshake: the host's offer for the next guest, the
    // guest's current connection. None when the guest is between connections.
    PeerConnection *peerConnection() const;
    const std::optional<InternetShareSource> &source() const { return m_source; }
    InternetConnectionState state() const { return m_state; }
    const QList<InternetSharedFile> &files() const { return m_files; }
    // Host: every guest so far, in the order they first connected.
    const QList<InternetGuest> &guests() const { return m_guests; }
    // Host: guests whose channel is open now.
    int connectedGuestCount() const;
    // The path the newest connection took (announced on routeChanged), and once it failed, why.
    ConnectionRoute route() const { return m_route; }
    QString failureText() const;

    // Guest: requests the file and completes with it once every announced byte arrived.
    QCoro::Task<InternetDownloadedFile> download(InternetSharedFile file);
    // Guest: ask the host to stop or continue sending a pending download; nothing otherwise.
    void pauseDownload(const InternetSharedFile &file);
    void resumeDownload(const InternetSharedFile &file);
    // Host: the most lanes each guest may use (1 to maxLanes; 1 serves whole files only).
    // Guest: how many to use, or automaticLanes. Set before the file list arrives.
    void setLaneLimit(int lanes);
    void setLaneConnectionFactory(LaneConnectionFactory factory);
    // Guest: the open lanes, counting the first connection (0 between connections).
    int laneCount() const;

    // Ends the session once; a second call returns at once.
    QCoro::Task<> close(bool notifyPeer = true);

    // Used by the matchmaker during the handshake. A new connection becomes the newest one:
    // the host keeps its guests' connections beside it, the guest replaces its own.
    void addPeerConnection(std::unique_ptr<PeerConnection> connection);
    // Hands the channel to the newest connection.
    void attachChannel(DataChannel *channel);
    // Host: the newest connection's handshake is given up (it is closed and dropped).
    void dropPeerConnection(PeerConnection *connection);
    void setState(InternetConnectionState state);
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
    // Host: a guest's connection could not be made; text says why. The link stays offered.
    void guestCouldNotConnect(const QString &text);
    // Host: the list of guests or their progress changed.
    void guestsChanged(const QList<InternetGuest> &guests);
    // Guest: the connection was lost without the share ending; the matchmaker joins again.
    void connectionLost();
    void routeChanged(ConnectionRoute route);
    // Guest: laneCount changed.
    void lanesChanged(int lanes);
    void notificationsClosed();

private:
    struct PeerLink;

    PeerLink *newestLink() const;
    PeerLink *linkOf(const DataChannel *channel) const;
    PeerLink *linkOf(const PeerConnection *connection) const;
    PeerLink *linkWithSerial(quint64 serial) const;
    PeerLink *laneOf(const PeerLink &control, int lane) const;
    std::vector<PeerLink *> allLinks() const;
    void wireChannel(PeerLink &link, DataChannel *channel);
    void wireConnection(PeerLink &link);
    std::unique_ptr<InternetPeerSender> makeSender(PeerLink &link);
    // Lanes (internet_peer_session_lanes.cpp).
    bool handleLaneMessage(PeerLink &control, const QString &type, const QJsonObject &message);
    void handleLaneText(PeerLink &lane, const QString &type, const QJsonObject &message);
    QCoro::Task<> offerLane(quint64 serial);
    QCoro::Task<> answerLane(quint64 serial, QString sdp);
    // Makes a lane's own peer connection and wires it; null when the lane or the session ended
    // meanwhile.
    QCoro::Task<PeerConnection *> connectLane(quint64 serial);
    void requestLane();
    void laneOpened(PeerLink &lane);
    void dropLane(PeerLink &lane, bool tellPeer);
    void dropLanesOf(const PeerLink &control);
    // Sets a lane's own description and sends it over the first channel.
    QCoro::Task<> sendLaneDescription(
        PeerConnection *peer, SessionDescription description, QString type);
    void publishLaneCandidates(quint64 serial, PeerConnection *peer);
    void sendOnControl(PeerLink &lane, const QString &json);
    void dropLateLanes();
    void growLanes();
    void noteLaneCount();
    bool channelOpen(const PeerLink &link) const;
    void sendJson(PeerLink &link, const QString &json);
    void sendGuestJson(int lane, const QString &json);
    QCoro::Task<> watchSend(QPointer<DataChannel> channel, QCoro::Task<> send);
    QCoro::Task<> abandonChannel(QPointer<DataChannel> channel);
    void onChannelStateChanged(PeerLink &link, DataChannelState state);
    void onPeerConnectionState(PeerLink &link, PeerConnectionState state);
    void handleText(PeerLink &link, const QString &text);
    void handleHostMessage(PeerLink &link, const QString &type, const QJsonObject &message);
    void handleFrame(PeerLink &link, const QByteArray &frame);
    void sendManifest(PeerLink &link);
    QCoro::Task<> sendManifestMessages(QPointer<DataChannel> channel);
    void clearHandshake();
    void greet(PeerLink &link, const QJsonObject &message);
    void beat();
    void loseLink(PeerLink &link);
    QCoro::Task<> closeLink(PeerLink &link);
    // Closes a connection that left the session and then frees it.
    QCoro::Task<> retireLink(std::unique_ptr<PeerLink> link);
    void updateHostState();
    InternetGuest *guestOf(const PeerLink &link);
    void noteSent(PeerLink &link, const InternetServeProgress &progress);
    void publishGuests();
    void announceRequest(const QString &id);
    void publish(std::function<void()> emitter);

    InternetJoinToken m_token;
    bool m_isHost;
    QDateTime m_expiresAt;
    InternetRecordCleanup m_record;
    std::optional<InternetShareSource> m_source;

    InternetConnectionState m_state = InternetConnectionState::Preparing;
    QList<InternetSharedFile> m_files;
    // The host's guests' connections and the one offered to the next guest (the last); the
    // guest's one connection.
    std::vector<std::unique_ptr<PeerLink>> m_links;
    ConnectionRoute m_route = ConnectionRoute::Unknown;
    QString m_failureText;
    QTimer m_expiryTimer;
    QTimer m_heartbeat;
    std::chrono::steady_clock::time_point m_lastBeat;
    bool m_closeStarted = false;
    bool m_closed = false;
    bool m_notificationsClosed = false;
    QList<std::function<void()>> m_subscriptions;
    // Guest: the pages of a list that does not fit one message, and who this guest is.
    ManifestAssembly m_manifestAssembly;
    QString m_guestId;
    bool m_wasConnected = false;
    // Host: every guest so far.
    QList<InternetGuest> m_guests;
    QHash<QString, int> m_guestNumbers;
    bool m_guestsChanged = false;

    // The guest's receiving side; each host link has its own sender.
    std::unique_ptr<InternetPeerReceiver> m_receiver;

    // Lanes of every guest (host) or of this guest, each beside its first connection in
    // m_links.
    std::vector<std::unique_ptr<PeerLink>> m_lanes;
    int m_laneLimit;
    LaneConnectionFactory m_laneFactory;
    quint64 m_nextSerial = 1;
    // Guest: the lanes the host's list offers (0: it serves whole files only), the lane
    // count last published, and how the count is found: by the rate each added lane brings.
    int m_hostLanes = 0;
    int m_shownLanes = 0;
    int m_laneGoal = 1;
    bool m_lanesRefused = false;
    LaneCountProbe m_laneProbe;
    qint64 m_receivedSinceBeat = 0;
    // Host: per guest number, the parts of each file sent, until they make the whole file.
    QHash<int, QHash<QString, ByteRanges>> m_partsSent;
};
