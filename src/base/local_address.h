// Whether an address a connection is about to go to is on the open internet: globally routable
// unicast. Everything else counts as this machine or a network of its own: loopback, unspecified,
// private, link-local, shared (CGNAT), benchmarking, documentation, the IETF's protocol blocks,
// multicast, broadcast and reserved space, unique-local and site-local IPv6. IPv4 carried inside
// IPv6 (mapped, compatible, translated, NAT64 64:ff9b::/96, 6to4 2002::/16) is judged as that
// IPv4 address. Only numbers are judged: a name must be resolved first, by whoever connects.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>

namespace lunaro {

// `address` in host byte order.
bool is_public_ipv4(std::uint32_t address);
bool is_public_ipv6(const std::array<std::uint8_t, 16>& address);
// An AF_INET or AF_INET6 socket address; any other family, or a short one, is not public.
bool is_public_address(const sockaddr* address, socklen_t length);

}  // namespace lunaro
