/*
 * Asks the kernel over route netlink how it would reach an address and gathers the facts by which
 * base/local_address.cpp judges whether a connection leaves the machine. The socket address
 * becomes one lookup, or two when an IPv6 address carries an IPv4 one. Each lookup yields a route
 * type, and for a unicast route also the flags of its interface and the length of the matched
 * prefix. All requests of a call share one netlink socket.
 */
#include "base/kernel_route.h"

#include <net/if.h>
#include <netinet/in.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/netlink.h"

namespace lunaro {

namespace {

struct Lookup {
    unsigned char family = AF_UNSPEC;
    std::array<std::uint8_t, 16> address{};  // network byte order
    std::uint16_t port = 0;                  // network byte order
};

struct Answer {
    unsigned type = 0;
    unsigned char prefix_length = 0;
    bool gateway = false;
    // Empty when the answer names no interface, which route_of accepts only for a route that is
    // not unicast.
    std::optional<int> link;
};

Result<Answer> ask_route(RouteNetlink& netlink, const Lookup& l, bool matched_route) {
    rtmsg r{};
    r.rtm_family = l.family;
    r.rtm_dst_len = l.family == AF_INET ? 32 : 128;
    // The route the lookup matched, with its own prefix length, in place of the host route the
    // kernel would make of it (`ip route get fibmatch`).
    if (matched_route) r.rtm_flags = RTM_F_FIB_MATCH;
    NetlinkRequest request(RTM_GETROUTE, 0, &r, sizeof r);
    request.add(RTA_DST, l.address.data(), l.family == AF_INET ? 4 : 16);
    // Policy rules can choose a route by protocol and port, so without these two the kernel might
    // answer with another route than the connection gets.
    const std::uint8_t tcp = IPPROTO_TCP;
    request.add(RTA_IP_PROTO, &tcp, sizeof tcp);
    request.add(RTA_DPORT, &l.port, sizeof l.port);
    std::optional<Answer> answer;
    Status asked = netlink.ask(request, [&](const nlmsghdr& m) {
        const rtmsg* got = netlink_fixed<rtmsg>(m);
        if (m.nlmsg_type != RTM_NEWROUTE || !got) return;
        Answer a;
        a.type = got->rtm_type;
        a.prefix_length = got->rtm_dst_len;
        for_each_netlink_attribute(m, sizeof(rtmsg), [&](std::uint16_t type, std::span<const std::uint8_t> data) {
            if (type == RTA_GATEWAY || type == RTA_VIA) a.gateway = true;
            if (type == RTA_OIF && data.size() >= sizeof(int)) {
                int index = 0;
                std::memcpy(&index, data.data(), sizeof index);
                a.link = index;
            }
        });
        answer = a;
    });
    if (!asked) {
        // The kernel's refusals of the lookup (fib_props' errors), as the routes that refuse. A
        // blackhole's EINVAL cannot be told from a refused request: it stays an error.
        const Error& e = asked.error();
        // The code is read as an errno only for an Io error; any other kind becomes 0, matches no
        // refusal below and is passed on as an error.
        const int code = e.kind == ErrorKind::Io ? e.code : 0;
        Answer refusing;
        if (code == ENETUNREACH || code == EHOSTUNREACH) refusing.type = RTN_UNREACHABLE;
        else if (code == EACCES) refusing.type = RTN_PROHIBIT;
        else return std::move(asked).error().context("route lookup");
        return refusing;
    }
    if (!answer) return io_error_from_errno(EPROTO, "route lookup: no route in the answer");
    return *answer;
}

Result<unsigned> link_flags(RouteNetlink& netlink, int index) {
    ifinfomsg i{};
    i.ifi_family = AF_UNSPEC;
    i.ifi_index = index;
    NetlinkRequest request(RTM_GETLINK, 0, &i, sizeof i);
    std::optional<unsigned> flags;
    Status asked = netlink.ask(request, [&](const nlmsghdr& m) {
        if (const ifinfomsg* got = netlink_fixed<ifinfomsg>(m); m.nlmsg_type == RTM_NEWLINK && got) flags = got->ifi_flags;
    });
    if (!asked) return std::move(asked).error().context("the route's interface");
    // Flags of 0 must not stand in for a missing answer: route_leaves_this_machine takes a link
    // without IFF_BROADCAST for point-to-point.
    if (!flags) return io_error_from_errno(EPROTO, "the route's interface: not in the answer");
    return *flags;
}

Result<KernelRoute> route_of(RouteNetlink& netlink, const Lookup& l) {
    const Answer used = LUNARO_TRY(ask_route(netlink, l, false));
    KernelRoute route;
    route.type = used.type;
    route.gateway = used.gateway;
    // The flags and prefix length keep their defaults here; route_leaves_this_machine rejects such
    // a route by its type before it looks at them.
    if (used.type != RTN_UNICAST) return route;
    if (!used.link) return io_error_from_errno(EPROTO, "route lookup: no interface in the answer");
    route.link_flags = LUNARO_TRY(link_flags(netlink, *used.link));
    route.prefix_length = LUNARO_TRY(ask_route(netlink, l, true)).prefix_length;
    return route;
}

}  // namespace

// A null address, another family or a length too short for its family ends in EAFNOSUPPORT before
// any socket is opened. A failure in either lookup fails the whole call, so a caller never gets
// half the routes.
Result<ConnectionRoutes> kernel_routes(const sockaddr* address, socklen_t length) {
    Lookup taken;
    std::optional<Lookup> other;
    if (address && address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        taken = Lookup{AF_INET, {}, in.sin_port};
        std::memcpy(taken.address.data(), &in.sin_addr, 4);
    } else if (address && address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        taken = Lookup{AF_INET6, {}, in6.sin6_port};
        std::memcpy(taken.address.data(), &in6.sin6_addr, 16);
        if (std::optional<std::uint32_t> v4 = carried_ipv4(taken.address)) {
            Lookup c{AF_INET, {}, in6.sin6_port};
            const std::uint32_t net = htonl(*v4);
            std::memcpy(c.address.data(), &net, 4);
            other = c;
            // An IPv4-mapped address connects over IPv4.
            if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) std::swap(taken, *other);
        }
    } else {
        return io_error_from_errno(EAFNOSUPPORT, "route lookup");
    }
    RouteNetlink netlink = LUNARO_TRY(RouteNetlink::open());
    ConnectionRoutes routes;
    routes.taken = LUNARO_TRY(route_of(netlink, taken));
    if (other) routes.other = LUNARO_TRY(route_of(netlink, *other));
    return routes;
}

}  // namespace lunaro
