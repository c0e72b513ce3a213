#pragma once

#include "platform/webrtc/peer_connection.h"

#include <QString>

// What the screens say about the path a connection took: "Direct connection", or relayed and
// how; empty while none was chosen.
QString connectionRouteText(ConnectionRoute route);

// The sentence a failed connection ends with: why no path was found, in words a person can
// act on, or the general one when the cause is unknown.
QString connectionFailureText(ConnectionFailureCause cause);
