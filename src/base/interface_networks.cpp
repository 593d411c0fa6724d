#include "base/interface_networks.h"

#include <linux/if_addr.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>

#include "base/netlink.h"

namespace lunaro {

Result<std::vector<InterfaceNetwork>> interface_networks() {
    RouteNetlink netlink = LUNARO_TRY(RouteNetlink::open());
    ifaddrmsg all{};
    all.ifa_family = AF_UNSPEC;
    NetlinkRequest request(RTM_GETADDR, NLM_F_DUMP, &all, sizeof all);
    std::vector<InterfaceNetwork> out;
    Status read = netlink.ask(request, [&out](const nlmsghdr& m) {
        const ifaddrmsg* a = netlink_fixed<ifaddrmsg>(m);
        if (m.nlmsg_type != RTM_NEWADDR || !a || (a->ifa_family != AF_INET && a->ifa_family != AF_INET6)) return;
        const std::size_t size = a->ifa_family == AF_INET ? 4 : 16;
        // IFA_LOCAL is the interface's own address and IFA_ADDRESS the peer's, where the address
        // has a peer; else IFA_ADDRESS alone, or both the same. The broadcast address is an
        // attribute of its own (IFA_BROADCAST), inside the prefix, and not read.
        std::optional<InterfaceNetwork> local, address;
        for_each_netlink_attribute(m, sizeof(ifaddrmsg), [&](std::uint16_t type, std::span<const std::uint8_t> data) {
            if ((type != IFA_LOCAL && type != IFA_ADDRESS) || data.size() < size) return;
            InterfaceNetwork n;
            n.family = a->ifa_family;
            n.prefix_length = a->ifa_prefixlen;
            std::memcpy(n.address.data(), data.data(), size);
            (type == IFA_LOCAL ? local : address) = n;
        });
        if (local) out.push_back(*local);
        if (address && (!local || local->address != address->address)) out.push_back(*address);
    });
    if (!read) return std::move(read).error().context("the interfaces' addresses");
    return out;
}

}  // namespace lunaro
