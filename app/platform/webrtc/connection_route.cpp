/*
 * Classifies a pair by its local end first, so one relayed at both ends reports the local relay's
 * transport.
 */
#include "platform/webrtc/connection_route.h"

namespace {

constexpr quint32 udpRelayTypePreference = 30;
// ICE keeps the type preference in the priority's top byte.
constexpr int typePreferenceShift = 24;

} // namespace

ConnectionRoute routeOfPair(CandidateKind local, quint32 localPriority, CandidateKind remote)
{
    if (local == CandidateKind::Relayed)
        return (localPriority >> typePreferenceShift) == udpRelayTypePreference
            ? ConnectionRoute::RelayedUdp
            : ConnectionRoute::RelayedTcp;
    if (remote == CandidateKind::Relayed)
        return ConnectionRoute::Relayed;
    return ConnectionRoute::Direct;
}
