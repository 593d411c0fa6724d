#include "base/local_address.h"

#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace lunaro {

namespace {

struct Block {
    std::uint32_t net;
    int bits;
};

// The IPv4 blocks that are not globally reachable unicast.
constexpr Block kNotPublicIpv4[] = {
    {0x00000000, 8},   // "this network", 0.0.0.0
    {0x0A000000, 8},   // private
    {0x64400000, 10},  // shared address space (CGNAT)
    {0x7F000000, 8},   // loopback
    {0xA9FE0000, 16},  // link-local, where cloud metadata answers
    {0xAC100000, 12},  // private
    {0xC0000000, 24},  // IETF protocol assignments
    {0xC0000200, 24},  // documentation (TEST-NET-1)
    {0xC0586300, 24},  // the former 6to4 relay anycast
    {0xC0A80000, 16},  // private
    {0xC6120000, 15},  // benchmarking
    {0xC6336400, 24},  // documentation (TEST-NET-2)
    {0xCB007100, 24},  // documentation (TEST-NET-3)
    {0xE0000000, 4},   // multicast
    {0xF0000000, 4},   // reserved, and the limited broadcast address
};

std::uint32_t ipv4_at(const std::array<std::uint8_t, 16>& b, int at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           std::uint32_t(b[at + 3]);
}

bool zero(const std::array<std::uint8_t, 16>& b, int from, int to) {
    for (int i = from; i < to; ++i)
        if (b[i] != 0) return false;
    return true;
}

}  // namespace

bool is_public_ipv4(std::uint32_t a) {
    for (const Block& block : kNotPublicIpv4)
        if ((a >> (32 - block.bits)) == (block.net >> (32 - block.bits))) return false;
    return true;
}

std::optional<std::uint32_t> carried_ipv4(const std::array<std::uint8_t, 16>& b) {
    if (zero(b, 0, 10) && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xff && b[11] == 0xff))) return ipv4_at(b, 12);
    if (zero(b, 0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) return ipv4_at(b, 12);
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(b, 4, 12)) return ipv4_at(b, 12);
    if (b[0] == 0x20 && b[1] == 0x02) return ipv4_at(b, 2);
    return std::nullopt;
}

bool is_public_ipv6(const std::array<std::uint8_t, 16>& b) {
    if (std::optional<std::uint32_t> v4 = carried_ipv4(b)) return is_public_ipv4(*v4);
    // Global unicast is 2000::/3; all else (unique-local, link-local, site-local, multicast, the
    // NAT64 prefix for local use, discard-only, reserved space) is not.
    if ((b[0] & 0xE0) != 0x20) return false;
    if (b[0] == 0x20 && b[1] == 0x01 && (b[2] & 0xFE) == 0x00) return false;  // 2001::/23, Teredo included
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
    if (b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xF0) == 0x00) return false;           // 3fff::/20
    return true;
}

namespace {

// A connection's address: an IPv4 one, or an IPv6 one with the IPv4 address it carries, if any.
struct Judged {
    std::optional<std::uint32_t> ipv4;
    std::optional<std::array<std::uint8_t, 16>> ipv6;
};

std::optional<Judged> judged(const sockaddr* address, socklen_t length) {
    if (!address) return std::nullopt;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        return Judged{ntohl(in.sin_addr.s_addr), std::nullopt};
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), in6.sin6_addr.s6_addr, 16);
        return Judged{carried_ipv4(b), b};
    }
    return std::nullopt;
}

// Whether the first `bits` bits of `a` and `b` agree.
bool same_prefix(const std::uint8_t* a, const std::uint8_t* b, int bits) {
    for (int i = 0; bits > 0; ++i, bits -= 8) {
        const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
        if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
}

}  // namespace

bool is_public_address(const sockaddr* address, socklen_t length) {
    std::optional<Judged> a = judged(address, length);
    if (!a) return false;
    return a->ipv6 ? is_public_ipv6(*a->ipv6) : is_public_ipv4(*a->ipv4);
}

bool in_interface_networks(const sockaddr* address, socklen_t length, std::span<const InterfaceNetwork> networks) {
    std::optional<Judged> a = judged(address, length);
    if (!a) return false;
    std::uint8_t v4[4] = {};
    if (a->ipv4)
        for (int i = 0; i < 4; ++i) v4[i] = static_cast<std::uint8_t>(*a->ipv4 >> (24 - 8 * i));
    for (const InterfaceNetwork& n : networks) {
        if (n.family == AF_INET && a->ipv4 && same_prefix(v4, n.address.data(), std::clamp(n.prefix_length, 0, 32)))
            return true;
        if (n.family == AF_INET6 && a->ipv6 && same_prefix(a->ipv6->data(), n.address.data(), std::clamp(n.prefix_length, 0, 128)))
            return true;
    }
    return false;
}

bool is_beyond_this_machine(const sockaddr* address, socklen_t length, std::span<const InterfaceNetwork> networks) {
    return is_public_address(address, length) && !in_interface_networks(address, length, networks);
}

bool route_leaves_this_machine(const KernelRoute& route) {
    if (route.type != RTN_UNICAST || (route.link_flags & IFF_LOOPBACK)) return false;
    if (route.gateway) return true;
    // A link with one far end: its on-link routes are what lies beyond that end (a VPN's tunnel).
    const bool point_to_point = (route.link_flags & IFF_POINTOPOINT) || !(route.link_flags & IFF_BROADCAST);
    return point_to_point || route.prefix_length == 0;
}

bool is_beyond_this_machine(const sockaddr* address, socklen_t length, std::span<const InterfaceNetwork> networks,
                            const ConnectionRoutes& routes) {
    // A form the kernel has no route for reaches nothing: a connection by it fails in the kernel.
    const auto no_route = [](const KernelRoute& r) {
        return r.type == RTN_UNREACHABLE || r.type == RTN_BLACKHOLE || r.type == RTN_PROHIBIT || r.type == RTN_THROW;
    };
    const auto nowhere_here = [&](const KernelRoute& r) { return route_leaves_this_machine(r) || no_route(r); };
    return nowhere_here(routes.taken) && (!routes.other || nowhere_here(*routes.other)) &&
           is_beyond_this_machine(address, length, networks);
}

}  // namespace lunaro
