// The kernel's own answer to how it would connect to an address, read at the moment of asking:
// the route its lookup picks (as `ip route get` shows it), whether that goes through a router, the
// flags of the interface it leaves by, and the prefix length of the route matched. Routes change
// as the machine joins networks, so whoever judges a connection by them reads them for it.
#pragma once

#include <sys/socket.h>

#include "base/local_address.h"
#include "base/result.h"

namespace lunaro {

// The routes for a TCP connection to `address` (an AF_INET or AF_INET6 socket address, its port
// included), asked as the connection's own lookup would be: no source address, this process's
// user, TCP to that port. For an IPv6 address that carries an IPv4 one (base/local_address.h's
// carried_ipv4), the route of its other form too. A lookup the kernel refuses as unreachable (no
// route) or prohibited is a route of that type; any other failure, a blackhole's among them, is an
// error.
Result<ConnectionRoutes> kernel_routes(const sockaddr* address, socklen_t length);

}  // namespace lunaro
