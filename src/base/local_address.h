// Whether an address in a URL names this machine or the network it is on: loopback (127.0.0.0/8,
// ::1), the unspecified address (0.0.0.0/8, ::), localhost and names below .localhost, and the
// literal addresses of private, link-local and shared networks (10/8, 172.16/12, 192.168/16,
// 169.254/16, 100.64/10, fc00::/7, fe80::/10, fec0::/10, and the NAT64 prefix for local use
// 64:ff9b:1::/48), in every spelling a browser accepts (decimal, hex and octal IPv4 parts, fewer
// than four parts, bracketed IPv6 with an embedded IPv4 (mapped, compatible, translated or behind
// the NAT64 prefix 64:ff9b::/96), percent escapes, full-width forms, trailing dots). Names are
// not resolved.
#pragma once

#include <string_view>

namespace lunaro {

// `host` as it stands in a URL's authority (user info and port already removed).
bool is_local_host(std::string_view host);

// True when any web address in `text` (after "http:" or "https:", or after two slashes, with any
// slashes and backslashes in between, as a URL parser reads them) names this machine. `text`
// should already have its escapes undone; tabs and line breaks are skipped as URL parsers do.
bool mentions_local_address(std::string_view text);

}  // namespace lunaro
