#include "platform/webrtc/connection_route.h"
#include "platform/webrtc/turn_servers.h"

#include <gtest/gtest.h>
#include <stdexcept>

namespace {

TEST(TurnServers, ReadsTheBrowsersIceServersForms)
{
    const struct
    {
        const char *json;
        QList<TurnServer> servers;
    } cases[] = {
        {R"([{"urls":"turn:relay.example.com:3478?transport=udp","username":"u","credential":"p"}])",
            {{"turn:relay.example.com:3478?transport=udp", "u", "p"}}},
        // Several URLs share one user; STUN entries are the build's business.
        {R"({"iceServers":[{"urls":["stun:stun.example.com:19302","turn:10.0.0.1?transport=tcp",
            "turn:[2001:db8::1]:443"],"username":"1700000000:uid","credential":"c"}],"ttl":60})",
            {{"turn:10.0.0.1?transport=tcp", "1700000000:uid", "c"},
                {"turn:[2001:db8::1]:443", "1700000000:uid", "c"}}},
        {"[]", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parseIceServers(c.json, "test"), c.servers) << c.json;
}

TEST(TurnServers, RefusesWhatWouldNotWorkWithItsReason)
{
    const struct
    {
        const char *json;
        const char *reason;
    } cases[] = {
        {"turn:relay.example.com", "not JSON"},
        {R"({"urls":"turn:a"})", "expected a list"},
        {R"([{"urls":"turns:relay.example.com:5349","username":"u","credential":"p"}])",
            "plain TCP"},
        {R"([{"urls":"turn:relay.example.com:3478"}])", "needs a username and a credential"},
        {R"([{"urls":"turn:relay.example.com:3478?transport=sctp","username":"u",)"
         R"("credential":"p"}])",
            "is not of the form"},
        {R"([{"urls":"turn:user@relay.example.com","username":"u","credential":"p"}])",
            "is not of the form"},
        {R"([{"urls":"turn:relay.example.com:70000","username":"u","credential":"p"}])",
            "no valid port"},
        {R"([{"username":"u","credential":"p"}])", "needs \"urls\""},
    };
    for (const auto &c : cases) {
        try {
            parseIceServers(c.json, "TAVILO_TURN_SERVERS");
            ADD_FAILURE() << "accepted " << c.json;
        } catch (const std::invalid_argument &error) {
            const std::string text = error.what();
            EXPECT_EQ(text.rfind("TAVILO_TURN_SERVERS: ", 0), 0u) << text;
            EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        }
    }
}

TEST(TurnServers, WebrtcbinFormEscapesTheCredentialsAndKeepsTheTransport)
{
    const struct
    {
        TurnServer server;
        const char *url;
    } cases[] = {
        // The ':' of a time-limited user name, and a base64 credential's '+', '/' and '='.
        {{"turn:relay.example.com:3478?transport=udp", "1700000000:Ab_c", "x+y/z="},
            "turn://1700000000%3AAb_c:x%2By%2Fz%3D@relay.example.com:3478?transport=udp"},
        {{"turn:10.0.0.1?transport=tcp", "u@home", "p:w"},
            "turn://u%40home:p%3Aw@10.0.0.1:3478?transport=tcp"},
        {{"turn:[2001:db8::1]:443", "u", "p"}, "turn://u:p@[2001:db8::1]:443"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(gstTurnUrl(c.server), QByteArray(c.url));
}

TEST(TurnServers, TheVariableReplacesTheBuildsServers)
{
    QProcessEnvironment environment;
    EXPECT_TRUE(configuredTurnServers(environment).isEmpty());
    environment.insert(turnServersVariable,
        R"([{"urls":"turn:relay.example.com","username":"u","credential":"p"}])");
    const QList<TurnServer> expected {{"turn:relay.example.com", "u", "p"}};
    EXPECT_EQ(configuredTurnServers(environment), expected);
    environment.insert(turnServersVariable, " ");
    EXPECT_TRUE(configuredTurnServers(environment).isEmpty());
    environment.insert(turnServersVariable, "[{");
    EXPECT_THROW(configuredTurnServers(environment), std::invalid_argument);
}

TEST(ConnectionRoute, TellsDirectFromRelayedAndTheLocalRelaysTransport)
{
    constexpr quint32 udpRelayPriority = (30u << 24) + (65535u << 8) + 255;
    constexpr quint32 tcpRelayPriority = (20u << 24) + (65535u << 8) + 255;
    constexpr quint32 hostPriority = (120u << 24) + 255;
    const struct
    {
        CandidateKind local;
        quint32 priority;
        CandidateKind remote;
        ConnectionRoute route;
    } cases[] = {
        {CandidateKind::Host, hostPriority, CandidateKind::Host, ConnectionRoute::Direct},
        {CandidateKind::ServerReflexive, hostPriority, CandidateKind::PeerReflexive,
            ConnectionRoute::Direct},
        {CandidateKind::Relayed, udpRelayPriority, CandidateKind::Host,
            ConnectionRoute::RelayedUdp},
        {CandidateKind::Relayed, tcpRelayPriority, CandidateKind::Relayed,
            ConnectionRoute::RelayedTcp},
        {CandidateKind::Host, hostPriority, CandidateKind::Relayed, ConnectionRoute::Relayed},
    };
    for (const auto &c : cases)
        EXPECT_EQ(routeOfPair(c.local, c.priority, c.remote), c.route)
            << int(c.local) << ' ' << int(c.remote);
}

} // namespace
