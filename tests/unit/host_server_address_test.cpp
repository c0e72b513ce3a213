/*
 * Checks how one IPv4 address is chosen from a list of interfaces, which addresses count as
 * private, and what the interface list leaves out. The first two tests run over fixed tables. The
 * last one reads the interfaces of the machine it runs on, so it checks only what must hold on
 * every machine.
 */
#include "services/lan/host_server_address.h"

#include <gtest/gtest.h>

namespace {

TEST(HostServerAddress, BestLanAddressPrefersRealPrivateInterfacesInReportedOrder)
{
    struct Case
    {
        const char *what;
        QList<InterfaceAddress> addresses;
        QString expected;
    };
    const Case cases[] = {
        {"virtual switch listed first loses to Wi-Fi",
            {{"vEthernet (WSL)", "172.20.0.1"}, {"Wi-Fi", "192.168.1.20"}}, "192.168.1.20"},
        {"first preferred private address wins, whatever its range",
            {{"Wi-Fi", "10.0.0.5"}, {"Ethernet", "192.168.1.20"}}, "10.0.0.5"},
        {"172.16-31 counts as private", {{"eth0", "8.8.8.8"}, {"eth1", "172.31.4.4"}},
            "172.31.4.4"},
        {"172 outside 16-31 is not private",
            {{"eth0", "172.32.0.1"}, {"eth1", "172.15.0.1"}, {"docker0", "172.17.0.1"}},
            "172.17.0.1"},
        {"only a VPN has a private address", {{"eth0", "203.0.113.7"}, {"OpenVPN TAP", "10.8.0.2"}},
            "10.8.0.2"},
        {"names are matched in lower case, anywhere in the name",
            {{"My VirtualBox Host-Only", "192.168.56.1"}, {"DOCKER_gwbridge", "172.18.0.1"},
                {"Loopback Pseudo", "10.1.1.1"}, {"en0", "192.168.0.9"}},
            "192.168.0.9"},
        {"no private address: first address", {{"eth0", "203.0.113.7"}, {"eth1", "198.51.100.1"}},
            "203.0.113.7"},
        {"several addresses of one interface keep their order",
            {{"eth0", "203.0.113.7"}, {"eth0", "192.168.2.2"}, {"eth0", "192.168.2.3"}},
            "192.168.2.2"},
        {"no IPv4 address at all", {}, "127.0.0.1"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(bestLanAddress(c.addresses), c.expected) << c.what;
}

TEST(HostServerAddress, PrivateAddressRanges)
{
    // For 172 the second number decides: 16 and 31 are in, 15 and 32 are out. A second part that
    // is no number, or an address of three parts, is simply not private.
    const std::pair<const char *, bool> cases[] = {
        {"192.168.0.1", true},
        {"10.255.0.1", true},
        {"172.16.0.1", true},
        {"172.31.255.1", true},
        {"172.15.0.1", false},
        {"172.32.0.1", false},
        {"172.x.0.1", false},
        {"172.16.0", false},
        {"11.0.0.1", false},
        {"192.169.0.1", false},
        {"100.64.0.1", false},
    };
    for (const auto &[address, isPrivate] : cases)
        EXPECT_EQ(isPrivateAddress(address), isPrivate) << address;
}

TEST(HostServerAddress, InterfaceListLeavesOutLoopbackAndLinkLocal)
{
    for (const InterfaceAddress &a : lanInterfaceAddresses()) {
        EXPECT_FALSE(a.address.startsWith("127.")) << a.address.toStdString();
        EXPECT_FALSE(a.address.startsWith("169.254.")) << a.address.toStdString();
        // A colon occurs in IPv6 text but not in dotted IPv4, so this keeps the list to IPv4.
        EXPECT_FALSE(a.address.contains(':')) << a.address.toStdString();
    }
}

} // namespace
