#pragma once

#include "platform/webrtc/peer_connection.h"

#include <QCoro/QCoroTask>

// Why ICE found no path, as far as this side can tell: no relay to fall back on, or a relay
// that did not give this side an address (asked again to tell a refusal from silence). A relay
// address that was gathered leaves the cause unknown: the other side or the relay's path to it.
QCoro::Task<ConnectionFailureCause> diagnoseConnectionFailure(
    QList<TurnServer> turnServers, bool relayAddressGathered);
