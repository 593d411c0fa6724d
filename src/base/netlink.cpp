/*
 * Builds routing requests in a fixed buffer, sends them over a netlink socket and walks the
 * kernel's replies. A request starts with its fixed header, grows by attributes, and is then
 * passed to ask(), which stamps it with a sequence number and reads datagrams until the matching
 * answer ends. The callback can read a message's fixed part and attributes with the helpers
 * declared beside it.
 */
#include "base/netlink.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace lunaro {

NetlinkRequest::NetlinkRequest(std::uint16_t type, std::uint16_t flags, const void* fixed, std::size_t fixed_size) {
    nlmsghdr& h = header();
    h.nlmsg_type = type;
    h.nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    // This length has no trailing padding; add() aligns it before it places an attribute. A
    // 12-byte rtmsg gives 16 + 12 = 28.
    h.nlmsg_len = NLMSG_LENGTH(fixed_size);
    std::memcpy(NLMSG_DATA(&h), fixed, fixed_size);
}

void NetlinkRequest::add(std::uint16_t attribute, const void* data, std::size_t size) {
    nlmsghdr& h = header();
    const std::size_t at = NLMSG_ALIGN(h.nlmsg_len);
    // The attribute's own 4-byte header counts too: an IPv4 address gives 4 + 4 = 8, taking a
    // message of 28 bytes to 36.
    const std::size_t length = RTA_LENGTH(size);
    // The requests are made here, of a few small attributes: more is a fault of this code.
    if (at + RTA_ALIGN(length) > bytes_.size()) std::abort();
    rtattr* a = reinterpret_cast<rtattr*>(bytes_.data() + at);
    a->rta_type = attribute;
    a->rta_len = static_cast<unsigned short>(length);
    std::memcpy(RTA_DATA(a), data, size);
    // The message grows by the padded length while rta_len keeps the exact one: a 1-byte payload
    // has rta_len 5 but takes up 8 bytes.
    h.nlmsg_len = static_cast<std::uint32_t>(at + RTA_ALIGN(length));
}

Result<RouteNetlink> RouteNetlink::open() {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) return io_error_from_errno(errno, "netlink socket");
    // The kernel answers these requests as they are sent; a wait past this bound is a fault, and
    // the asker's judgement ends as an error rather than hanging its thread.
    const timeval bound{2, 0};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound) != 0)
        return io_error_from_errno(errno, "netlink socket");
    return RouteNetlink(std::move(fd));
}

Status RouteNetlink::ask(NetlinkRequest& request, const std::function<void(const nlmsghdr&)>& each) {
    nlmsghdr& h = request.header();
    h.nlmsg_seq = ++sequence_;
    // NLM_F_DUMP is two bits, so both must be set; testing for a nonzero result would also match a
    // request with just one of them.
    const bool dump = (h.nlmsg_flags & NLM_F_DUMP) == NLM_F_DUMP;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        const ssize_t sent = ::sendto(fd_.get(), &h, h.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        if (sent >= 0) break;
        if (errno != EINTR) return io_error_from_errno(errno, "netlink send");
    }
    // A dump comes in datagrams of at most 32 KiB (the kernel's own bound).
    std::vector<std::uint8_t> buffer(64 * 1024);
    // A dump may span several datagrams, so running out of messages in one leads to another
    // receive. The socket's time limit applies to each receive, not to the whole answer, and shows
    // up as EAGAIN.
    for (;;) {
        iovec io{buffer.data(), buffer.size()};
        sockaddr_nl from{};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &io;
        m.msg_iovlen = 1;
        const ssize_t got = ::recvmsg(fd_.get(), &m, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return io_error_from_errno(errno, "netlink receive");
        }
        if (m.msg_flags & MSG_TRUNC) return io_error_from_errno(EMSGSIZE, "netlink receive");
        // Port 0 is the kernel; other processes can also send to a netlink socket, and their
        // datagrams are skipped.
        if (from.nl_pid != 0) continue;
        int left = static_cast<int>(got);
        for (const nlmsghdr* a = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(a, left); a = NLMSG_NEXT(a, left)) {
            // An earlier ask() that ended early can leave messages queued on the socket; their
            // older sequence number keeps them out of this answer.
            if (a->nlmsg_seq != h.nlmsg_seq) continue;
            if (a->nlmsg_flags & NLM_F_DUMP_INTR) return io_error_from_errno(EAGAIN, "netlink: changed while read");
            if (a->nlmsg_type == NLMSG_ERROR) {
                const auto* e = netlink_fixed<nlmsgerr>(*a);
                if (!e) return io_error_from_errno(EPROTO, "netlink");
                // The kernel sends errno values negated, so -ENETUNREACH becomes ENETUNREACH here.
                // Zero is a plain acknowledgement and ends the answer successfully.
                if (e->error != 0) return io_error_from_errno(-e->error, "netlink");
                return {};
            }
            if (a->nlmsg_type == NLMSG_DONE) {
                if (const int* e = netlink_fixed<int>(*a); e && *e < 0) return io_error_from_errno(-*e, "netlink");
                return {};
            }
            // Messages are handed over as they arrive, so a dump that fails later has already
            // delivered some. What the callback gathered is complete only if ask() returns
            // success.
            each(*a);
            if (!dump) return {};
        }
    }
}

void for_each_netlink_attribute(const nlmsghdr& message, std::size_t fixed_size,
                                const std::function<void(std::uint16_t type, std::span<const std::uint8_t>)>& each) {
    if (message.nlmsg_len < NLMSG_LENGTH(fixed_size)) return;
    const std::size_t start = NLMSG_ALIGN(NLMSG_LENGTH(fixed_size));
    if (message.nlmsg_len < start) return;
    // Signed on purpose: RTA_NEXT subtracts the padded length, which can take this below zero
    // after an unpadded last attribute, and RTA_OK then ends the loop.
    int left = static_cast<int>(message.nlmsg_len - start);
    // The mask removes the nested and byte-order flags that share the type field, so callers can
    // compare with plain RTA_* or IFA_* values.
    for (const rtattr* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const std::uint8_t*>(&message) + start); RTA_OK(a, left);
         a = RTA_NEXT(a, left))
        each(a->rta_type & NLA_TYPE_MASK, {static_cast<const std::uint8_t*>(RTA_DATA(a)), RTA_PAYLOAD(a)});
}

}  // namespace lunaro
