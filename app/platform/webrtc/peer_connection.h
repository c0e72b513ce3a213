#pragma once

#include "platform/webrtc/turn_servers.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

enum class PeerConnectionState { New, Connecting, Connected, Disconnected, Failed, Closed };

enum class DataChannelState { Connecting, Open, Closing, Closed };

// The largest message, text or binary, a data channel carries: webrtcbin 1.22 refuses larger
// sends and announces no larger limit, and browsers assume this one when none is announced.
inline constexpr qsizetype dataChannelMessageLimit = 65536;

// An offer or an answer: "type" is "offer" or "answer", "sdp" the description's text.
struct SessionDescription
{
    QString type;
    QString sdp;
};

// One ICE candidate as browsers write it ("candidate:..."); an empty text marks the end of
// gathering.
struct IceCandidate
{
    QString candidate;
    std::optional<QString> sdpMid;
    std::optional<int> sdpMLineIndex;
};

struct PeerConnectionConfiguration
{
    // STUN servers as "stun:host:port".
    QStringList stunUrls;
    // Addresses ICE may use; empty means every interface. Tests on one machine pass
    // "127.0.0.1", which ICE would otherwise skip.
    QStringList localAddresses;
    QList<TurnServer> turnServers = {};
};

// The path ICE chose: direct (host, server- or peer-reflexive candidates on both sides) or
// through a relay, with the transport between this side and its relay when it is this side's.
enum class ConnectionRoute { Unknown, Direct, Relayed, RelayedUdp, RelayedTcp };

// Why no path was found, as far as this side can tell.
enum class ConnectionFailureCause { Unknown, NoRelayConfigured, RelayRefused, RelayUnreachable };

// The configuration both sides of an Internet share use: the build's STUN hosts and the
// configured TURN servers (configuredTurnServers); throws std::invalid_argument as that does.
PeerConnectionConfiguration applicationPeerConnectionConfiguration();

// One ordered, fully reliable data channel. Its signals are emitted on the thread that owns
// it (the main thread), in the order the events happened.
class DataChannel : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual QString label() const = 0;
    virtual DataChannelState state() const = 0;
    // Queues a text message behind every earlier message; completes once the stack has
    // accepted it, and fails with the stack's own error (a message over the limit, a closed
    // channel). Callers that need no answer may drop the task.
    virtual QCoro::Task<> sendText(const QString &text) = 0;
    // Completes once the stack has accepted the message (it counts in bufferedAmount then);
    // fails with the stack's own error.
    virtual QCoro::Task<> sendBinary(QByteArray message) = 0;
    // Bytes accepted but not yet handed to the transport.
    virtual quint64 bufferedAmount() const = 0;
    // Lets queued data leave (bounded), then closes the channel and waits, boundedly, for
    // the close to complete.
    virtual QCoro::Task<> close() = 0;

Q_SIGNALS:
    void stateChanged(DataChannelState state);
    void textReceived(const QString &text);
    void binaryReceived(const QByteArray &data);
};

// One WebRTC peer connection for data channels only (one bundled transport).
class PeerConnection : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    virtual PeerConnectionState connectionState() const = 0;
    // An in-band negotiated, ordered, fully reliable channel; create it before the offer.
    // The connection owns it.
    virtual DataChannel *createDataChannel(const QString &label) = 0;
    virtual QCoro::Task<SessionDescription> createOffer() = 0;
    virtual QCoro::Task<SessionDescription> createAnswer() = 0;
    virtual QCoro::Task<> setLocalDescription(SessionDescription description) = 0;
    virtual QCoro::Task<> setRemoteDescription(SessionDescription description) = 0;
    // Candidates that arrive before the remote description are held until it is set. An
    // empty candidate text is ignored.
    virtual void addIceCandidate(const IceCandidate &candidate) = 0;
    // Stops the connection and every channel; afterwards the state is closed.
    virtual QCoro::Task<> close() = 0;
    // The path of the selected candidate pair; unknown until one is selected.
    virtual ConnectionRoute route() const { return ConnectionRoute::Unknown; }
    // Set before the failed state is announced.
    virtual ConnectionFailureCause failureCause() const { return ConnectionFailureCause::Unknown; }

Q_SIGNALS:
    void iceCandidateFound(const IceCandidate &candidate);
    void connectionStateChanged(PeerConnectionState state);
    // A channel the remote side created; the connection owns it.
    void dataChannelAnnounced(DataChannel *channel);
    void routeChanged(ConnectionRoute route);
};
