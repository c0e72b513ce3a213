/*
 * Narrows down a failed connection from the cheapest evidence to the dearest: the configuration,
 * then the gathered address, and only then a probe of every relay.
 */
#include "platform/webrtc/connection_failure.h"

#include "platform/webrtc/turn_probe.h"

#include <vector>

QCoro::Task<ConnectionFailureCause> diagnoseConnectionFailure(
    QList<TurnServer> turnServers, bool relayAddressGathered)
{
    if (turnServers.isEmpty())
        co_return ConnectionFailureCause::NoRelayConfigured;
    if (relayAddressGathered)
        co_return ConnectionFailureCause::Unknown;
    // The checks start at once and run side by side.
    std::vector<QCoro::Task<TurnProbeResult>> probes;
    for (const TurnServer &server : std::as_const(turnServers))
        probes.push_back(probeTurnServer(server));
    bool accepted = false;
    bool refused = false;
    for (auto &probe : probes) {
        // Every result is awaited before judging, as one acceptance outweighs any refusal: Refused
        // with Accepted gives Unknown, Refused with silence gives RelayRefused.
        const TurnProbeResult result = co_await std::move(probe);
        accepted = accepted || result == TurnProbeResult::Accepted;
        refused = refused || result == TurnProbeResult::Refused;
    }
    if (accepted)
        co_return ConnectionFailureCause::Unknown;
    co_return refused ? ConnectionFailureCause::RelayRefused
                      : ConnectionFailureCause::RelayUnreachable;
}
