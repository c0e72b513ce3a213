#pragma once

#include "domain/internet_join_token.h"
#include "domain/share_selection.h"
#include "platform/webrtc/peer_connection.h"
#include "services/internet/internet_peer_session.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

// The two entry points of Internet mode: the host publishes an encrypted offer in the session
// record and waits for a guest; the guest answers through the same record. Both return their
// peer session as soon as their half of the exchange is posted; the connection completes later
// and shows in the session's states. A call that fails releases at once whatever it created.
class InternetMatchmaker
{
public:
    InternetMatchmaker() = delete;

    // Completes with the session in state waitingForPeer.
    static QCoro::Task<std::unique_ptr<InternetPeerSession>> host(
        std::chrono::milliseconds lifetime, ShareSelection selection,
        std::optional<QString> password);
    // Completes with the session in state connecting. A missing or expired share and a missing
    // or wrong password are refused with a state error before anything is written.
    static QCoro::Task<std::unique_ptr<InternetPeerSession>> join(
        InternetJoinToken token, QString password);

    // Makes the peer connection of every later host and join; an empty factory restores the
    // default, webrtcbin with the build's STUN servers.
    using PeerConnectionFactory = std::function<std::unique_ptr<PeerConnection>()>;
    static void setPeerConnectionFactory(PeerConnectionFactory factory);
};
