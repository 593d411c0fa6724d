// Whether an address a connection is about to go to is on the open internet. By range: globally
// routable unicast only. Everything else counts as this machine or a network of its own: loopback,
// unspecified, private, link-local, shared (CGNAT), benchmarking, documentation, the IETF's
// protocol blocks, multicast, broadcast and reserved space, unique-local and site-local IPv6. And
// by the machine itself: no address its interfaces hold and none inside the network of one of
// them (its address and prefix length: the user's LAN, public or not). IPv4 carried inside IPv6
// (mapped, compatible, translated, NAT64 64:ff9b::/96, 6to4 2002::/16) is judged as that IPv4
// address too. Only numbers are judged: a name must be resolved first, by whoever connects. The
// interfaces are handed in (base/interface_networks.h reads them), so these stay pure.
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

// A network an interface of this machine sits on: an address it holds (or a point-to-point
// link's peer) and the prefix length that goes with it.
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

}  // namespace lunaro
