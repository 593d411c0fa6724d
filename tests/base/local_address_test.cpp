// Which numeric addresses count as the open internet: each block that is not, at its edges, and
// the public addresses just outside them; IPv4 inside IPv6 judged as itself. Then the machine's
// own networks, as lists of interfaces: its addresses and their prefixes are not beyond it, the
// addresses just outside them are; and as the kernel's routes: what it answers itself or sends
// straight onto a link with neighbours is not beyond it, what goes through a router, a tunnel or
// the default route is.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include <string>
#include <vector>

#include "base/interface_networks.h"
#include "base/local_address.h"
#include "support/socket_address.h"

namespace {

using lunaro::testing::socket_address;

using lunaro::InterfaceNetwork;


// Judged as a connection would be.
bool is_public(const std::string& text) {
    sockaddr_storage s = socket_address(text);
    return lunaro::is_public_address(reinterpret_cast<const sockaddr*>(&s), sizeof s);
}

bool beyond(const std::string& text, const std::vector<InterfaceNetwork>& networks) {
    sockaddr_storage s = socket_address(text);
    return lunaro::is_beyond_this_machine(reinterpret_cast<const sockaddr*>(&s), sizeof s, networks);
}

// An interface's address with its prefix length, "6.6.6.6/24".
InterfaceNetwork network(const std::string& text) {
    const std::string address = text.substr(0, text.find('/'));
    InterfaceNetwork n;
    n.family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
    n.prefix_length = std::stoi(text.substr(text.find('/') + 1));
    EXPECT_EQ(inet_pton(n.family, address.c_str(), n.address.data()), 1) << text;
    return n;
}

}  // namespace

TEST(PublicAddress, BlocksOfThisMachineAndOfOwnNetworksAreNotPublic) {
    for (const char* a : {
             "0.0.0.0", "0.255.255.255", "10.0.0.1", "10.255.255.255", "100.64.0.0", "100.127.255.255", "127.0.0.1",
             "127.255.255.254", "127.0.1.1", "169.254.169.254", "172.16.0.1", "172.31.255.255", "192.0.0.1",
             "192.0.0.255", "192.0.2.1", "192.88.99.1", "192.168.1.1", "198.18.0.1", "198.19.255.255", "198.51.100.7",
             "203.0.113.9", "224.0.0.1", "239.255.255.250", "240.0.0.1", "255.255.255.255",
             // IPv6 of its own, and reserved space outside global unicast
             "::", "::1", "fe80::1", "febf::1", "fec0::1", "fc00::1", "fd12:3456::1", "ff02::1", "ff0e::1", "100::1",
             "64:ff9b:1::a00:1", "5f00::1", "1fff:ffff::1", "4000::1", "2001::1", "2001:0:4136:e378::1", "2001:2::1",
             "2001:1ff:ffff::1", "2001:db8::1", "3fff::1", "3fff:fff::1",
             // IPv4 inside IPv6, judged as that IPv4 address
             "::ffff:127.0.0.1", "::ffff:7f00:1", "::ffff:10.0.0.1", "::ffff:169.254.169.254", "::127.0.0.1",
             "::10.0.0.1", "::ffff:0:192.168.1.1", "64:ff9b::127.0.0.1", "64:ff9b::a00:1", "64:ff9b::100.64.0.1",
             "2002:7f00:1::1", "2002:c0a8:101::1", "2002:a9fe:a9fe::", "::ffff:224.0.0.1"})
        EXPECT_FALSE(is_public(a)) << a;
}

TEST(PublicAddress, GlobalUnicastBesideThoseBlocksIsPublic) {
    for (const char* a : {"1.1.1.1", "8.8.8.8", "9.255.255.255", "11.0.0.1", "100.63.255.255", "100.128.0.1",
                          "126.255.255.255", "128.0.0.1", "169.253.255.255", "169.255.0.1", "172.15.255.255",
                          "172.32.0.1", "192.0.1.1", "192.0.3.1", "192.88.98.1", "192.167.255.255", "192.169.0.1",
                          "198.17.255.255", "198.20.0.1", "198.51.99.1", "203.0.112.1", "223.255.255.255",
                          "2a00:1450:4001:80b::200e", "2606:4700::1111", "2001:200::1", "2001:4860:4860::8888",
                          "3ffe::1", "3ff0::1", "::ffff:8.8.8.8", "::8.8.8.8", "64:ff9b::808:808", "2002:808:808::1"})
        EXPECT_TRUE(is_public(a)) << a;
}

TEST(PublicAddress, OtherFamiliesAndShortAddressesAreNotPublic) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "8.8.8.8", &a.sin_addr);
    EXPECT_TRUE(lunaro::is_public_address(reinterpret_cast<const sockaddr*>(&a), sizeof a));
    EXPECT_FALSE(lunaro::is_public_address(reinterpret_cast<const sockaddr*>(&a), sizeof a - 4));
    a.sin_family = AF_UNIX;
    EXPECT_FALSE(lunaro::is_public_address(reinterpret_cast<const sockaddr*>(&a), sizeof a));
    EXPECT_FALSE(lunaro::is_public_address(nullptr, 0));
}

// A desktop whose interfaces hold public addresses: an IPv4 network, an IPv6 prefix, an address
// of its own alone (/32), beside loopback, a link-local and a private address.
TEST(ThisMachine, ItsAddressesAndTheNetworksTheySitOnAreNotBeyondIt) {
    const std::vector<InterfaceNetwork> desktop = {
        network("127.0.0.1/8"), network("::1/128"),         network("6.6.6.6/24"),   network("2001:4860::6/64"),
        network("fe80::6/64"),  network("192.168.1.20/24"), network("9.9.9.9/32"),
    };
    const struct {
        const char* address;
        bool beyond;
    } cases[] = {
        // the machine's own addresses, and the hosts of its networks, at their edges
        {"6.6.6.6", false}, {"6.6.6.7", false}, {"6.6.6.0", false}, {"6.6.6.255", false}, {"9.9.9.9", false},
        {"2001:4860::6", false}, {"2001:4860::7", false}, {"2001:4860::ffff:ffff:ffff:ffff", false},
        // just outside them
        {"6.6.5.255", true}, {"6.6.7.0", true}, {"9.9.9.8", true}, {"9.9.9.10", true},
        {"2001:4860:0:1::", true}, {"2001:485f:ffff:ffff:ffff:ffff:ffff:ffff", true},
        // the networks' IPv4 addresses carried inside IPv6, and just outside them
        {"::ffff:6.6.6.6", false}, {"::ffff:6.6.6.7", false}, {"::6.6.6.7", false}, {"::ffff:0:6.6.6.7", false},
        {"64:ff9b::606:607", false}, {"2002:606:607::1", false}, {"::ffff:9.9.9.9", false},
        {"::ffff:6.6.7.1", true}, {"64:ff9b::606:701", true}, {"2002:606:701::1", true},
        // public addresses elsewhere
        {"8.8.8.8", true}, {"2a00:1450:4001:80b::200e", true}, {"::ffff:8.8.8.8", true},
        // the ranges, whatever the interfaces
        {"192.168.1.30", false}, {"10.0.0.1", false}, {"fe80::7", false}, {"127.0.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(beyond(c.address, desktop), c.beyond) << c.address;
    // Without interfaces only the ranges count.
    EXPECT_TRUE(beyond("6.6.6.7", {}));
    EXPECT_TRUE(beyond("2001:4860::7", {}));
    EXPECT_FALSE(beyond("10.0.0.1", {}));
}

TEST(ThisMachine, TheInterfacesAreReadFromTheSystem) {
    auto networks = lunaro::interface_networks();
    ASSERT_TRUE(networks.ok()) << networks.error().text;
    const InterfaceNetwork loopback = network("127.0.0.1/8");
    bool found = false;
    for (const auto& n : *networks)
        found = found || (n.family == AF_INET && n.address == loopback.address && n.prefix_length == 8);
    EXPECT_TRUE(found) << "127.0.0.1/8 is not among the interfaces read";
}

// The kernel's answer for an address, as the route lookup reads it, against the judgement. The
// interfaces' flags as the kernel gives them: an Ethernet or Wi-Fi link, a WireGuard or tun
// tunnel, an IP-in-IP tunnel without a far end named (neither broadcast nor point-to-point), and
// loopback.
TEST(ThisMachine, TheKernelsRouteTellsTheMachineAndItsNetworksFromWhatLiesBeyond) {
    constexpr unsigned ethernet = IFF_UP | IFF_BROADCAST | IFF_MULTICAST | IFF_RUNNING;
    constexpr unsigned wireguard = IFF_UP | IFF_POINTOPOINT | IFF_NOARP | IFF_RUNNING;
    constexpr unsigned tun = IFF_UP | IFF_POINTOPOINT | IFF_MULTICAST | IFF_NOARP;
    constexpr unsigned ipip = IFF_UP | IFF_NOARP | IFF_RUNNING;
    constexpr unsigned loopback = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    const struct {
        const char* what;
        lunaro::KernelRoute route;
        bool leaves;
    } cases[] = {
        {"the default route through the router", {RTN_UNICAST, true, ethernet, 0}, true},
        {"a host route through a router", {RTN_UNICAST, true, ethernet, 32}, true},
        {"an IPv6 prefix through a router", {RTN_UNICAST, true, ethernet, 48}, true},
        {"a network onto the link, known only as a route", {RTN_UNICAST, false, ethernet, 24}, false},
        {"an IPv6 prefix onto the link, by router advertisement", {RTN_UNICAST, false, ethernet, 64}, false},
        {"a link's peer", {RTN_UNICAST, false, ethernet, 32}, false},
        {"a default route onto the link", {RTN_UNICAST, false, ethernet, 0}, true},
        {"a network onto a WireGuard tunnel", {RTN_UNICAST, false, wireguard, 24}, true},
        {"half the internet onto a tun tunnel", {RTN_UNICAST, false, tun, 1}, true},
        {"a network onto an IP-in-IP tunnel", {RTN_UNICAST, false, ipip, 16}, true},
        {"a router beyond a tunnel", {RTN_UNICAST, true, wireguard, 0}, true},
        {"a network onto loopback", {RTN_UNICAST, false, loopback, 24}, false},
        {"a router on loopback", {RTN_UNICAST, true, loopback, 0}, false},
        {"an address of the machine, or a local route", {RTN_LOCAL, false, loopback, 32}, false},
        {"a local route, as the lookup alone gives it", {RTN_LOCAL, false, 0, 0}, false},
        {"a network's broadcast address", {RTN_BROADCAST, false, ethernet, 32}, false},
        {"an IPv6 anycast address of the machine", {RTN_ANYCAST, false, ethernet, 128}, false},
        {"multicast", {RTN_MULTICAST, false, ethernet, 4}, false},
        {"no route, or an unreachable one", {RTN_UNREACHABLE, false, 0, 0}, false},
        {"a blackhole", {RTN_BLACKHOLE, false, 0, 0}, false},
        {"a prohibited network", {RTN_PROHIBIT, false, 0, 0}, false},
        {"a route thrown back", {RTN_THROW, false, 0, 0}, false},
        {"no type", {RTN_UNSPEC, true, ethernet, 0}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(lunaro::route_leaves_this_machine(c.route), c.leaves) << c.what;
}

// The interfaces and both forms' routes together: each form's route must leave, unless the kernel
// has no route for it, where a connection by it fails in the kernel and reaches nothing.
TEST(ThisMachine, AConnectionIsBeyondOnlyWhenItsInterfacesAndEachRouteSaySo) {
    const lunaro::KernelRoute out{RTN_UNICAST, true, IFF_UP | IFF_BROADCAST, 0};
    const lunaro::KernelRoute on_link{RTN_UNICAST, false, IFF_UP | IFF_BROADCAST, 24};
    const lunaro::KernelRoute local{RTN_LOCAL, false, 0, 0};
    const lunaro::KernelRoute none{RTN_UNREACHABLE, false, 0, 0};
    const lunaro::KernelRoute blackhole{RTN_BLACKHOLE, false, 0, 0};
    const std::vector<InterfaceNetwork> desktop = {network("6.6.6.6/24"), network("2001:4860::6/64")};
    const struct {
        const char* address;
        lunaro::ConnectionRoutes routes;
        bool beyond;
    } cases[] = {
        {"8.8.8.8", {out, {}}, true},
        {"8.8.8.8", {on_link, {}}, false},
        {"8.8.8.8", {local, {}}, false},
        {"2a00:1450::1", {out, {}}, true},
        // no route: the kernel fails the connection, and a name's address of the other family may
        // still load (an IPv6 address on a machine without IPv6)
        {"8.8.8.8", {none, {}}, true},
        {"2a00:1450::1", {none, {}}, true},
        {"2a00:1450::1", {blackhole, {}}, true},
        // NAT64 and 6to4 on a network without IPv4: the IPv4 form has no route, and no place here
        {"64:ff9b::808:808", {out, out}, true},
        {"64:ff9b::808:808", {out, none}, true},
        {"2002:808:808::1", {out, blackhole}, true},
        {"64:ff9b::808:808", {out, local}, false},
        {"64:ff9b::808:808", {out, on_link}, false},
        {"64:ff9b::808:808", {none, on_link}, false},
        {"64:ff9b::808:808", {local, none}, false},
        // an IPv4-mapped address connects over IPv4: that route is the one taken
        {"::ffff:8.8.8.8", {out, none}, true},
        {"::ffff:8.8.8.8", {local, out}, false},
        // the routes leave, but the interfaces or the ranges say otherwise
        {"6.6.6.7", {out, {}}, false},
        {"2001:4860::7", {out, {}}, false},
        {"64:ff9b::606:607", {out, out}, false},
        {"10.0.0.1", {out, {}}, false},
    };
    for (const auto& c : cases) {
        sockaddr_storage s = socket_address(c.address);
        EXPECT_EQ(lunaro::is_beyond_this_machine(reinterpret_cast<const sockaddr*>(&s), sizeof s, desktop, c.routes), c.beyond)
            << c.address << " taken " << c.routes.taken.type << (c.routes.other ? " other " + std::to_string(c.routes.other->type) : "");
    }
}
