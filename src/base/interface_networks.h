// The networks this machine's interfaces sit on, as the system reports them at the moment of
// asking: interfaces come and go (Wi-Fi, a VPN, a new IPv6 prefix), so whoever judges a
// connection by them reads them for that connection.
#pragma once

#include <vector>

#include "base/local_address.h"
#include "base/result.h"

namespace lunaro {

// Every IPv4 and IPv6 address an interface holds, up or down, with its prefix length, and the
// peer of an address that has one, on any kind of link, with the same prefix length (the kernel's
// list of addresses, RTM_GETADDR).
Result<std::vector<InterfaceNetwork>> interface_networks();

}  // namespace lunaro
