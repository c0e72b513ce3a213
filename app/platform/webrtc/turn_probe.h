#pragma once

#include "platform/webrtc/turn_servers.h"

#include <QCoro/QCoroTask>
#include <chrono>

enum class TurnProbeResult { Accepted, Refused, Unreachable };

// How long one server may take to answer an allocation before it counts as unreachable.
inline constexpr std::chrono::milliseconds turnProbeTimeout {4000};

// Asks the server for a relay allocation with its credentials, as ICE does, and releases it
// again: whether it answers, and whether it takes the credentials.
QCoro::Task<TurnProbeResult> probeTurnServer(TurnServer server);
