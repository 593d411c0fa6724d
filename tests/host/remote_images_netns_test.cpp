// The image route's fetch on a desktop with a public address, inside tests/servers/public-network.sh:
// this machine holds 6.6.6.6/24 and 2001:4860::6/64, a neighbour on its link 6.6.6.7 and
// 2001:4860::7, and a host beyond both (7.7.7.7, 2001:4860:1::7) is the sender's server, public
// without any test seam. Listeners on every address of the machine and of the neighbour must see
// no connection, directly or by a redirect to the address the sender saw the request come from;
// the sender's own image comes; and a network the machine joins while it runs is refused from then.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/unique_fd.h"
#include "host/remote_images.h"
#include "support/loopback_http.h"

using lunaro::host::fetch_remote_image;
using lunaro::host::RemoteImageRules;
using lunaro::host::RemoteImageStatus;
using lunaro::testing::LoopbackHttp;
using lunaro::testing::tiny_gif;
using lunaro::testing::tiny_png;

namespace {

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
    // the machine's service), /to-neighbour and /to-neighbour-v6.
    std::optional<std::string> sender(const LoopbackHttp::Request& r) {
        auto to = [](const std::string& url) { return LoopbackHttp::answer(302, "", "", {"Location: " + url}); };
        if (r.path == "/png") return LoopbackHttp::answer(200, "image/png", tiny_png());
        if (r.path == "/to-sender") return to("http://" + host_of(r.from) + ":" + machine.port() + "/r.gif");
        if (r.path == "/to-neighbour") return to("http://6.6.6.7:" + neighbour->port() + "/r.gif");
        if (r.path == "/to-neighbour-v6") return to("http://[2001:4860::7]:" + neighbour->port() + "/r.gif");
        return LoopbackHttp::answer(404, "text/plain", "nej");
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

TEST_F(PublicNetwork, NoConnectionReachesTheMachineOrItsNeighbourByAnyOfTheirAddresses) {
    const std::string m = machine.port(), n = neighbour->port();
    const std::string cases[] = {
        "http://6.6.6.6:" + m + "/a.gif", "http://[2001:4860::6]:" + m + "/a.gif", "http://[::ffff:6.6.6.6]:" + m + "/a.gif",
        "http://[64:ff9b::606:606]:" + m + "/a.gif", "http://[2002:606:606::1]:" + m + "/a.gif",
        "http://6.6.6.7:" + n + "/a.gif", "http://[2001:4860::7]:" + n + "/a.gif", "http://[::ffff:6.6.6.7]:" + n + "/a.gif",
        "http://6.6.6.200:" + n + "/a.gif", "http://[2001:4860::1:2]:" + n + "/a.gif",
        far("7.7.7.7", "/to-sender"), far("[2001:4860:1::7]", "/to-sender"),
        far("7.7.7.7", "/to-neighbour"), far("[2001:4860:1::7]", "/to-neighbour-v6"),
    };
    for (const auto& url : cases) EXPECT_EQ(fetch_remote_image(url, rules).status, RemoteImageStatus::Refused) << url;
    EXPECT_EQ(machine.connections(), 0u);
    EXPECT_EQ(neighbour->connections(), 0u);
    // The sender was asked for each redirect, and saw the machine's own addresses.
    ASSERT_EQ(far_requests(), 4u);
    EXPECT_EQ(far4->requests()[0].from, "6.6.6.6");
    EXPECT_EQ(far6->requests()[0].from, "2001:4860::6");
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
}

}  // namespace
