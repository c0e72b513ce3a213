#pragma once

#include "services/internet/internet_peer_session.h"
#include "services/internet/internet_peer_session_sender.h"

// One peer connection of a session with its channel: a guest's first connection, the host's
// offer to the next guest, or a lane.
struct InternetPeerSession::PeerLink
{
    std::unique_ptr<PeerConnection> connection;
    QPointer<DataChannel> channel;
    // Names the link across waits, when it may have gone.
    quint64 serial = 0;
    // 0 for a guest's first connection; a further lane's number otherwise, negotiated over the
    // first connection's channel (the one of controlSerial).
    int lane = 0;
    quint64 controlSerial = 0;
    std::chrono::steady_clock::time_point createdAt = std::chrono::steady_clock::now();
    // Guest: a lane's candidates that came before its connection was made.
    QList<IceCandidate> earlyCandidates;
    // A lane's candidates taken from the peer so far.
    int candidatesTaken = 0;
    // Host: what this guest asked for.
    std::unique_ptr<InternetPeerSender> sender;
    bool wasOpen = false;
    bool readyAnswered = false;
    bool sendingManifest = false;
    bool heardHeartbeat = false;
    bool disconnected = false;
    std::chrono::steady_clock::time_point lastHeard;
    std::chrono::steady_clock::time_point openedAt;
    // Host: the entry of m_guests this link serves, from 1; 0 until the guest greeted.
    int guestNumber = 0;
    qint64 sentSinceBeat = 0;
    // How far each file being sent has come, from the offset it was asked from.
    QHash<QString, qint64> fileSent;
};
