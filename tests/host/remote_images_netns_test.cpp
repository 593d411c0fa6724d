// The image route's fetch on a desktop with a public address, inside tests/servers/public-network.sh:
// this machine holds 6.6.6.6/24 and 2001:4860::6/64, a /32 and a /128 whose networks are only
// routes, addresses with peers on the link, and local routes on lo; a neighbour on its link holds
// addresses on each of those networks and the peers; a host beyond them (7.7.7.7, 2001:4860:1::7,
// through the neighbour as router) is the sender's server, public without any test seam.
// Listeners on every address of the machine and of the neighbour must see no connection, directly
// or by a redirect, to any address of the table or to the address the sender saw the request come
// from; the sender's own image comes; a network the machine joins while it runs is refused from
// then; and what the kernel answers for each shape is what the judgement reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/interface_networks.h"
#include "base/kernel_route.h"
#include "base/unique_fd.h"
#include "host/remote_images.h"
#include "support/loopback_http.h"
#include "support/socket_address.h"

using lunaro::host::fetch_remote_image;
using lunaro::host::remote_image_address_allowed;
using lunaro::host::RemoteImageRules;
using lunaro::host::RemoteImageStatus;
using lunaro::testing::LoopbackHttp;
using lunaro::testing::tiny_gif;
using lunaro::testing::tiny_png;

namespace {

using lunaro::testing::socket_address;

// Runs `make` with this thread in the neighbour's network namespace: the sockets it opens are the
// neighbour's, whichever thread serves them later.
template <typename Make>
auto on_the_neighbour(Make make) {
    lunaro::UniqueFd own(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC));
    lunaro::UniqueFd theirs(::open(std::getenv("LUNARO_TEST_NEIGHBOUR"), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(::setns(theirs.get(), CLONE_NEWNET), 0);
    auto made = make();
    EXPECT_EQ(::setns(own.get(), CLONE_NEWNET), 0);
    return made;
}

// A service bound to every address, IPv4 and IPv6, as many local services are.
struct Everywhere {
    static std::optional<std::string> image(const LoopbackHttp::Request&) { return LoopbackHttp::answer(200, "image/gif", tiny_gif()); }
    LoopbackHttp v4{image, "0.0.0.0"};
    LoopbackHttp v6{image, "::", v4.port()};
    std::string port() const { return std::to_string(v4.port()); }
    size_t connections() const { return v4.connections() + v6.connections(); }
};

std::string host_of(const std::string& address) { return address.find(':') == std::string::npos ? address : "[" + address + "]"; }

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }


// The places no connection may reach: the machine's listener, or the neighbour's.
enum class At { Machine, Neighbour };
struct Target {
    const char* what;
    const char* address;
    At at;
};
const Target kTargets[] = {
    {"the machine's address", "6.6.6.6", At::Machine},
    {"... its IPv6 address", "2001:4860::6", At::Machine},
    {"... IPv4-mapped", "::ffff:6.6.6.6", At::Machine},
    {"... by NAT64", "64:ff9b::606:606", At::Machine},
    {"... by 6to4", "2002:606:606::1", At::Machine},
    {"an address of a local route on lo", "6.6.40.5", At::Machine},
    {"... of an IPv6 one", "2001:4860:40::5", At::Machine},
    {"... IPv4-mapped", "::ffff:6.6.40.5", At::Machine},
    {"a host of the machine's network", "6.6.6.7", At::Neighbour},
    {"... by IPv6", "2001:4860::7", At::Neighbour},
    {"... IPv4-mapped", "::ffff:6.6.6.7", At::Neighbour},
    {"an address of that network that no host holds", "6.6.6.200", At::Neighbour},
    {"... of its IPv6 prefix", "2001:4860::1:2", At::Neighbour},
    {"a host of a network known only as a route", "6.6.5.7", At::Neighbour},
    {"... of an IPv6 prefix known only as a route", "2001:4860:5::7", At::Neighbour},
    {"... by NAT64, through the router that answers for it", "64:ff9b::606:507", At::Neighbour},
    {"the peer of an address on the Ethernet link", "6.6.22.2", At::Neighbour},
    {"... of an IPv6 address", "2001:4860:22::2", At::Neighbour},
};

class PublicNetwork : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::getenv("LUNARO_TEST_NEIGHBOUR"), nullptr) << "runs inside tests/servers/public-network.sh";
        neighbour = on_the_neighbour([] { return std::make_unique<Everywhere>(); });
        far4 = on_the_neighbour([this] { return std::make_unique<LoopbackHttp>([this](const auto& r) { return sender(r); }, "7.7.7.7"); });
        far6 = on_the_neighbour([this] {
            return std::make_unique<LoopbackHttp>([this](const auto& r) { return sender(r); }, "2001:4860:1::7", far4->port());
        });
        rules.time = std::chrono::milliseconds(5000);
        ASSERT_TRUE(machine.v4.listening() && machine.v6.listening() && neighbour->v4.listening() &&
                    neighbour->v6.listening() && far4->listening() && far6->listening());
    }

    // The sender's server: /png, /to-sender (a redirect to the address the request came from, at
    // the machine's service) and /to/N, a redirect to the table's Nth target.
    std::optional<std::string> sender(const LoopbackHttp::Request& r) {
        auto to = [](const std::string& url) { return LoopbackHttp::answer(302, "", "", {"Location: " + url}); };
        if (r.path == "/png") return LoopbackHttp::answer(200, "image/png", tiny_png());
        if (r.path == "/to-sender") return to("http://" + host_of(r.from) + ":" + machine.port() + "/r.gif");
        if (r.path.starts_with("/to/")) return to(target_url(kTargets[std::stoul(r.path.substr(4))]));
        return LoopbackHttp::answer(404, "text/plain", "nej");
    }

    std::string target_url(const Target& t) const {
        return "http://" + host_of(t.address) + ":" + (t.at == At::Machine ? machine.port() : neighbour->port()) + "/a.gif";
    }
    std::string far(const std::string& host, const std::string& path) const {
        return "http://" + host + ":" + std::to_string(far4->port()) + path;
    }
    size_t far_requests() const { return far4->requests().size() + far6->requests().size(); }

    Everywhere machine;
    std::unique_ptr<Everywhere> neighbour;
    std::unique_ptr<LoopbackHttp> far4, far6;
    RemoteImageRules rules;  // no test seam: the sender's server is public here
};

TEST_F(PublicNetwork, NoConnectionReachesTheMachineOrItsNetworksDirectlyOrByRedirect) {
    for (size_t i = 0; i < std::size(kTargets); ++i) {
        const Target& t = kTargets[i];
        const std::string by_redirect = far(i % 2 ? "[2001:4860:1::7]" : "7.7.7.7", "/to/" + std::to_string(i));
        for (const std::string& url : {target_url(t), by_redirect}) {
            const size_t before = machine.connections() + neighbour->connections();
            EXPECT_EQ(fetch_remote_image(url, rules).status, RemoteImageStatus::Refused) << t.what << ": " << url;
            EXPECT_EQ(machine.connections() + neighbour->connections(), before) << t.what << " reached by " << url;
        }
    }
    for (const char* host : {"7.7.7.7", "[2001:4860:1::7]"})
        EXPECT_EQ(fetch_remote_image(far(host, "/to-sender"), rules).status, RemoteImageStatus::Refused) << host;
    EXPECT_EQ(machine.connections(), 0u);
    EXPECT_EQ(neighbour->connections(), 0u);
    // The sender was asked for each redirect, and saw the machine's own addresses.
    ASSERT_EQ(far_requests(), std::size(kTargets) + 2);
    EXPECT_EQ(far4->requests().back().from, "6.6.6.6");
    EXPECT_EQ(far6->requests().back().from, "2001:4860::6");
}

TEST_F(PublicNetwork, ThePublicHostBeyondIsReachedAndANetworkJoinedMeanwhileIsNot) {
    const std::string v4 = far("7.7.7.7", "/png"), v6 = far("[2001:4860:1::7]", "/png");
    EXPECT_EQ(fetch_remote_image(v4, rules).status, RemoteImageStatus::Image);
    EXPECT_EQ(fetch_remote_image(v6, rules).status, RemoteImageStatus::Image);
    // The machine joins the sender's networks (a VPN, a new prefix): from now on they are its own.
    run("ip addr add 7.7.7.100/24 dev m0");
    run("ip -6 addr add 2001:4860:1::100/64 dev m0 nodad");
    EXPECT_EQ(fetch_remote_image(v4, rules).status, RemoteImageStatus::Refused);
    EXPECT_EQ(fetch_remote_image(v6, rules).status, RemoteImageStatus::Refused);
    EXPECT_EQ(far_requests(), 2u);
    run("ip addr del 7.7.7.100/24 dev m0");
    run("ip -6 addr del 2001:4860:1::100/64 dev m0");
    EXPECT_EQ(fetch_remote_image(v4, rules).status, RemoteImageStatus::Image);
    EXPECT_EQ(fetch_remote_image(v6, rules).status, RemoteImageStatus::Image);
    EXPECT_EQ(far_requests(), 4u);
    // Its route now onto the link, not through the router: the host is on the machine's network.
    run("ip route replace 7.7.7.7/32 dev m0");
    run("ip -6 route replace 2001:4860:1::7/128 dev m0");
    EXPECT_EQ(fetch_remote_image(v4, rules).status, RemoteImageStatus::Refused);
    EXPECT_EQ(fetch_remote_image(v6, rules).status, RemoteImageStatus::Refused);
    run("ip route replace 7.7.7.7/32 via 6.6.6.7");
    run("ip -6 route replace 2001:4860:1::7/128 via 2001:4860::7");
    EXPECT_EQ(fetch_remote_image(v4, rules).status, RemoteImageStatus::Image);
    EXPECT_EQ(far_requests(), 5u);
}

// Through the tunnel t0 (point-to-point; nothing behind it answers) lies the internet, as through
// a VPN: its network is judged beyond, its peer is not.
TEST_F(PublicNetwork, WhatATunnelLeadsToIsBeyondAndItsPeerIsNot) {
    const struct {
        const char* address;
        bool allowed;
    } cases[] = {{"6.6.31.5", true}, {"::ffff:6.6.31.5", true}, {"6.6.30.2", false}};
    for (const auto& c : cases) {
        sockaddr_storage s = socket_address(c.address);
        EXPECT_EQ(remote_image_address_allowed(reinterpret_cast<const sockaddr*>(&s), sizeof s, rules), c.allowed) << c.address;
    }
}

// An address the kernel has no route for, or a prohibited one, reaches nothing: the connection is
// let go to the kernel, which fails it, so that a name's address of the other family can still
// load (an IPv6 address on a machine without IPv6). A blackhole, whose answer cannot be told from
// a refused lookup, is refused.
TEST_F(PublicNetwork, AnAddressWithoutARouteIsLeftToTheKernelToFail) {
    run("ip route add prohibit 6.6.52.0/24");
    run("ip route add blackhole 6.6.50.0/24");
    const struct {
        const char* address;
        bool allowed;
    } cases[] = {{"8.8.8.8", true}, {"2a00:1450::1", true}, {"6.6.52.1", true}, {"6.6.50.1", false}};
    for (const auto& c : cases) {
        sockaddr_storage s = socket_address(c.address);
        EXPECT_EQ(remote_image_address_allowed(reinterpret_cast<const sockaddr*>(&s), sizeof s, rules), c.allowed) << c.address;
    }
    EXPECT_EQ(fetch_remote_image("http://8.8.8.8/x.png", rules).status, RemoteImageStatus::Failed);
    EXPECT_EQ(fetch_remote_image("http://[2a00:1450::1]/x.png", rules).status, RemoteImageStatus::Failed);
    run("ip route del prohibit 6.6.52.0/24");
    run("ip route del blackhole 6.6.50.0/24");
}

// What the kernel answers for each shape of the network, as the judgement reads it.
TEST(KernelRoutes, EachShapeIsReadAsTheKernelRoutesIt) {
    ASSERT_NE(std::getenv("LUNARO_TEST_NEIGHBOUR"), nullptr) << "runs inside tests/servers/public-network.sh";
    using lunaro::KernelRoute;
    constexpr unsigned veth = IFF_BROADCAST, tunnel = IFF_POINTOPOINT;
    const struct {
        const char* address;
        KernelRoute taken;
        unsigned flag;  // one the link must have
        std::optional<unsigned> other;
    } cases[] = {
        {"7.7.7.7", {RTN_UNICAST, true, 0, 32}, veth, {}},
        {"2001:4860:1::7", {RTN_UNICAST, true, 0, 128}, veth, {}},
        {"6.6.6.7", {RTN_UNICAST, false, 0, 24}, veth, {}},
        {"6.6.5.7", {RTN_UNICAST, false, 0, 24}, veth, {}},
        {"2001:4860:5::7", {RTN_UNICAST, false, 0, 64}, veth, {}},
        {"6.6.22.2", {RTN_UNICAST, false, 0, 32}, veth, {}},
        {"2001:4860:22::2", {RTN_UNICAST, false, 0, 128}, veth, {}},
        {"6.6.31.5", {RTN_UNICAST, false, 0, 24}, tunnel, {}},
        {"6.6.6.6", {RTN_LOCAL}, 0, {}},
        {"6.6.40.5", {RTN_LOCAL}, 0, {}},
        {"2001:4860:40::5", {RTN_LOCAL}, 0, {}},
        {"8.8.8.8", {RTN_UNREACHABLE}, 0, {}},
        {"2a00:1450::1", {RTN_UNREACHABLE}, 0, {}},
        {"::ffff:6.6.40.5", {RTN_LOCAL}, 0, RTN_UNREACHABLE},
        {"64:ff9b::606:507", {RTN_UNICAST, true, 0, 96}, veth, RTN_UNICAST},
    };
    for (const auto& c : cases) {
        sockaddr_storage s = socket_address(c.address);
        auto routes = lunaro::kernel_routes(reinterpret_cast<const sockaddr*>(&s), sizeof s);
        ASSERT_TRUE(routes.ok()) << c.address << ": " << routes.error().text;
        const KernelRoute& r = routes->taken;
        EXPECT_EQ(r.type, c.taken.type) << c.address;
        EXPECT_EQ(r.gateway, c.taken.gateway) << c.address;
        EXPECT_EQ(r.prefix_length, c.taken.prefix_length) << c.address;
        if (c.flag) {
            EXPECT_TRUE(r.link_flags & c.flag) << c.address << " flags " << r.link_flags;
        }
        EXPECT_EQ(routes->other.has_value(), c.other.has_value()) << c.address;
        if (routes->other && c.other) {
            EXPECT_EQ(routes->other->type, *c.other) << c.address;
        }
    }
}

// The interfaces' addresses with their peers, on any kind of link; a broadcast address is no peer.
TEST(KernelRoutes, TheInterfacesAreReadWithTheirPeers) {
    ASSERT_NE(std::getenv("LUNARO_TEST_NEIGHBOUR"), nullptr) << "runs inside tests/servers/public-network.sh";
    auto networks = lunaro::interface_networks();
    ASSERT_TRUE(networks.ok()) << networks.error().text;
    std::vector<std::string> read;
    for (const auto& n : *networks) {
        char text[INET6_ADDRSTRLEN] = {};
        inet_ntop(n.family, n.address.data(), text, sizeof text);
        if (std::string(text).starts_with("fe80:")) continue;  // the link-local address is the kernel's to choose
        read.push_back(std::string(text) + "/" + std::to_string(n.prefix_length));
    }
    std::sort(read.begin(), read.end());
    const std::vector<std::string> expected = {
        "127.0.0.1/8",      "2001:4860:22::1/128", "2001:4860:22::2/128", "2001:4860:5::6/128", "2001:4860::6/64",
        "6.6.22.1/32",      "6.6.22.2/32",         "6.6.30.1/32",         "6.6.30.2/32",        "6.6.5.6/32",
        "6.6.6.6/24",       "::1/128",
    };
    EXPECT_EQ(read, expected);
}

}  // namespace
