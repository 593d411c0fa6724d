#include "base/interface_networks.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace lunaro {

namespace {

// The bytes of an AF_INET or AF_INET6 address; false for any other family.
bool address_bytes(const sockaddr* a, int& family, std::array<std::uint8_t, 16>& out) {
    if (!a) return false;
    out.fill(0);
    if (a->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, a, sizeof in);
        std::memcpy(out.data(), &in.sin_addr, 4);
    } else if (a->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, a, sizeof in6);
        std::memcpy(out.data(), &in6.sin6_addr, 16);
    } else {
        return false;
    }
    family = a->sa_family;
    return true;
}

// The leading one bits of a netmask; a mask with gaps counts only up to its first gap, which
// takes the wider network. No mask: the address alone.
int prefix_length(const sockaddr* mask, int family) {
    const int all = family == AF_INET ? 32 : 128;
    int mask_family = 0;
    std::array<std::uint8_t, 16> bytes{};
    if (!address_bytes(mask, mask_family, bytes) || mask_family != family) return all;
    int bits = 0;
    for (int i = 0; i < all / 8; ++i) {
        const int ones = std::countl_one(bytes[i]);
        bits += ones;
        if (ones < 8) break;
    }
    return bits;
}

}  // namespace

Result<std::vector<InterfaceNetwork>> interface_networks() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return io_error_from_errno(errno, "getifaddrs");
    std::vector<InterfaceNetwork> out;
    for (const ifaddrs* i = list; i; i = i->ifa_next) {
        InterfaceNetwork n;
        if (!address_bytes(i->ifa_addr, n.family, n.address)) continue;
        n.prefix_length = prefix_length(i->ifa_netmask, n.family);
        out.push_back(n);
        InterfaceNetwork peer = n;
        if ((i->ifa_flags & IFF_POINTOPOINT) && address_bytes(i->ifa_dstaddr, peer.family, peer.address) &&
            peer.family == n.family)
            out.push_back(peer);
    }
    ::freeifaddrs(list);
    return out;
}

}  // namespace lunaro
