#pragma once

#include "platform/webrtc/peer_connection.h"

#include <QtGlobal>

enum class CandidateKind { Host, ServerReflexive, PeerReflexive, Relayed };

// The route of a selected candidate pair. A local relayed candidate's transport to its relay
// shows in its ICE priority: libnice gives relays reached over UDP the type preference 30 and
// those over TCP (or TLS) 20. A remote relay's transport is the other side's business.
ConnectionRoute routeOfPair(CandidateKind local, quint32 localPriority, CandidateKind remote);
