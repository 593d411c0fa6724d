#include "base/local_address.h"

#include <netinet/in.h>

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

bool is_public_ipv6(const std::array<std::uint8_t, 16>& b) {
    // IPv4 inside: compatible ::a.b.c.d (with :: and ::1), mapped ::ffff:a.b.c.d, translated
    // ::ffff:0:a.b.c.d, the NAT64 prefix 64:ff9b::/96 and 6to4 2002:aabb:ccdd::/48.
    if (zero(b, 0, 10) && ((b[10] == 0 && b[11] == 0) || (b[10] == 0xff && b[11] == 0xff)))
        return is_public_ipv4(ipv4_at(b, 12));
    if (zero(b, 0, 8) && b[8] == 0xff && b[9] == 0xff && b[10] == 0 && b[11] == 0) return is_public_ipv4(ipv4_at(b, 12));
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b && zero(b, 4, 12)) return is_public_ipv4(ipv4_at(b, 12));
    if (b[0] == 0x20 && b[1] == 0x02) return is_public_ipv4(ipv4_at(b, 2));
    // Global unicast is 2000::/3; all else (unique-local, link-local, site-local, multicast, the
    // NAT64 prefix for local use, discard-only, reserved space) is not.
    if ((b[0] & 0xE0) != 0x20) return false;
    if (b[0] == 0x20 && b[1] == 0x01 && (b[2] & 0xFE) == 0x00) return false;  // 2001::/23, Teredo included
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
    if (b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xF0) == 0x00) return false;           // 3fff::/20
    return true;
}

bool is_public_address(const sockaddr* address, socklen_t length) {
    if (!address) return false;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        return is_public_ipv4(ntohl(in.sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        std::array<std::uint8_t, 16> b{};
        std::memcpy(b.data(), in6.sin6_addr.s6_addr, 16);
        return is_public_ipv6(b);
    }
    return false;
}

}  // namespace lunaro
