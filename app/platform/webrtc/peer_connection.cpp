#include "platform/webrtc/peer_connection.h"

#include "build_settings.h"

namespace {

constexpr int stunPort = 19302;

} // namespace

PeerConnectionConfiguration applicationPeerConnectionConfiguration()
{
    PeerConnectionConfiguration config;
    for (const auto host : buildsettings::stunHosts)
        config.stunUrls.append(QStringLiteral("stun:%1:%2").arg(QLatin1String(host)).arg(stunPort));
    config.turnServers = configuredTurnServers();
    return config;
}
