// Whether an address a connection is about to go to is on the open internet. By range: globally
// routable unicast only. Everything else counts as this machine or a network of its own: loopback,
// unspecified, private, link-local, shared (CGNAT), benchmarking, documentation, the IETF's
// protocol blocks, multicast, broadcast and reserved space, unique-local and site-local IPv6. And
// by the machine itself: no address its interfaces hold and none inside the network of one of
// them (its address and prefix length, or a link's peer: the user's LAN, public or not), and none
// the kernel routes to the machine itself or straight onto a network the machine sits on. IPv4
// carried inside IPv6 (mapped, compatible, translated, NAT64 64:ff9b::/96, 6to4 2002::/16) is
// judged as that IPv4 address too. Only numbers are judged: a name must be resolved first, by
// whoever connects. The interfaces and routes are handed in (base/interface_networks.h and
// base/kernel_route.h read them), so these stay pure.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace lunaro {

// `address` in host byte order.
bool is_public_ipv4(std::uint32_t address);
bool is_public_ipv6(const std::array<std::uint8_t, 16>& address);
// An AF_INET or AF_INET6 socket address; any other family, or a short one, is not public.
bool is_public_address(const sockaddr* address, socklen_t length);

// The IPv4 address (host byte order) an IPv6 address carries: compatible ::a.b.c.d (:: and ::1
// among them), mapped ::ffff:a.b.c.d, translated ::ffff:0:a.b.c.d, NAT64 64:ff9b::a.b.c.d and
// 6to4 2002:aabb:ccdd::/48.
std::optional<std::uint32_t> carried_ipv4(const std::array<std::uint8_t, 16>& address);

// A network an interface of this machine sits on: an address it holds (or the peer of that
// address, on any kind of link) and the prefix length that goes with it.
struct InterfaceNetwork {
    int family = AF_UNSPEC;                  // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> address{};  // network byte order; IPv4 in the first four bytes
    int prefix_length = 0;
};

// Whether `address` lies inside one of `networks`.
bool in_interface_networks(const sockaddr* address, socklen_t length, std::span<const InterfaceNetwork> networks);

// Whether a connection to `address` leaves this machine and its networks: public by range, and
// inside none of `networks` (the machine's interfaces as they are when the connection is judged).
bool is_beyond_this_machine(const sockaddr* address, socklen_t length, std::span<const InterfaceNetwork> networks);

// What the kernel answers when asked how it would connect to one address: the route its lookup
// picks, as `ip route get` shows it. A lookup it refuses has the refusing type (no route at all
// counts as RTN_UNREACHABLE).
struct KernelRoute {
    unsigned type = 0;        // RTN_*: RTN_UNICAST, RTN_LOCAL (the machine answers it itself), ...
    bool gateway = false;     // through a router (RTA_GATEWAY or RTA_VIA)
    unsigned link_flags = 0;  // IFF_* of the interface the connection would leave by
    int prefix_length = 0;    // of the route the lookup matched: 0 for a default route
};

// The kernel's routes for a connection: the one it takes, and for an IPv6 address that carries an
// IPv4 one, that of its other form (the IPv4 address; for an IPv4-mapped address, which connects
// over IPv4, the IPv6 address).
struct ConnectionRoutes {
    KernelRoute taken;
    std::optional<KernelRoute> other;
};

// Whether the kernel takes a connection by `route` off this machine and past its networks: a
// unicast route through a router, or one over a point-to-point link (a tunnel: flagged so, or a
// link without broadcast, which has no neighbours to find), or a default route. Not a local,
// broadcast, anycast, multicast or refusing route (unreachable, blackhole, prohibit, throw), nor
// one over loopback, nor one straight onto a link with neighbours (the machine's network, known
// to the kernel whether or not an interface's prefix covers it).
bool route_leaves_this_machine(const KernelRoute& route);

// Whether a connection to `address` reaches neither this machine nor its networks, by its
// interfaces and by the kernel's routes for it: as above, and each form's route leaves, unless the
// kernel has none for that form (no route, unreachable, blackhole, prohibit): a connection by it
// fails in the kernel and reaches nothing, and one of the other family may still go through (a
// name with an IPv6 address on a machine without IPv6).
bool is_beyond_this_machine(const sockaddr* address, socklen_t length, std::span<const InterfaceNetwork> networks,
                            const ConnectionRoutes& routes);

}  // namespace lunaro
