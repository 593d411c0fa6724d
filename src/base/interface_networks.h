// The networks this machine's interfaces sit on, as the system reports them at the moment of
// asking: interfaces come and go (Wi-Fi, a VPN, a new IPv6 prefix), so whoever judges a
// connection by them reads them for that connection.
#pragma once

#include <vector>

#include "base/local_address.h"
#include "base/result.h"

namespace lunaro {

// Every IPv4 and IPv6 address an interface holds, up or down, with its prefix length, and a
// point-to-point link's peer with the same prefix length (getifaddrs).
Result<std::vector<InterfaceNetwork>> interface_networks();

}  // namespace lunaro
