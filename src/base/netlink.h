// Requests to the kernel's routing service (NETLINK_ROUTE): `ip route get`, `ip addr` and
// `ip link` ask it the same way. Each request is answered in full before the next.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/result.h"
#include "base/unique_fd.h"

namespace lunaro {

// A request: its netlink header, the fixed header of its kind (rtmsg, ifaddrmsg, ifinfomsg) and
// attributes.
class NetlinkRequest {
public:
    NetlinkRequest(std::uint16_t type, std::uint16_t flags, const void* fixed, std::size_t fixed_size);
    void add(std::uint16_t attribute, const void* data, std::size_t size);
    nlmsghdr& header() { return *reinterpret_cast<nlmsghdr*>(bytes_.data()); }

private:
    alignas(nlmsghdr) std::array<std::uint8_t, 256> bytes_{};
};

class RouteNetlink {
public:
    static Result<RouteNetlink> open();
    // Sends `request` and hands each message of the answer to `each`, until the answer ends: after
    // its one message, or at a dump's end. The kernel's refusal is an error with its errno, and so
    // is a dump the kernel marks as changed while it was read.
    Status ask(NetlinkRequest& request, const std::function<void(const nlmsghdr&)>& each);

private:
    explicit RouteNetlink(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
    std::uint32_t sequence_ = 0;
};

// The fixed header of a message of the answer, if it is whole.
template <typename Fixed>
const Fixed* netlink_fixed(const nlmsghdr& message) {
    return message.nlmsg_len >= NLMSG_LENGTH(sizeof(Fixed)) ? static_cast<const Fixed*>(NLMSG_DATA(&message)) : nullptr;
}

// Each attribute after a message's fixed header of `fixed_size` bytes, with its payload.
void for_each_netlink_attribute(const nlmsghdr& message, std::size_t fixed_size,
                                const std::function<void(std::uint16_t type, std::span<const std::uint8_t>)>& each);

}  // namespace lunaro
