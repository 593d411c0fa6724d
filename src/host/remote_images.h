// A mail's remote images, fetched by the program itself for the image route, never by the web
// engine: each connection is judged by the address it really goes to, so that a name resolving to
// this machine or the user's network (by any address of theirs, public ones too), or a spelling
// read differently by two URL parsers, reaches nothing there. Redirects are followed here, each hop judged again; no cookie and no Referer
// leave; only image kinds known from the bytes are answered.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace lunaro::host {

struct RemoteImageRules {
    std::size_t max_bytes = 10 * 1024 * 1024;
    std::chrono::milliseconds time{20'000};  // for all hops together
    int max_redirects = 5;
    // Test seam (`--test-public-port`): connections to this port of a loopback address count as
    // public, so that the route's positive path can be tested on this machine. Unset by default.
    std::optional<std::uint16_t> public_test_port;
};

enum class RemoteImageStatus {
    Image,    // `bytes` of the kind `type`
    Refused,  // a connection's address was not public, the answer is not an image, or a hop left http(s)
    Failed,   // no answer, a status other than 200, too large, too slow, too many redirects
};

struct RemoteImage {
    RemoteImageStatus status = RemoteImageStatus::Failed;
    std::string type;
    std::string bytes;
};

// Whether a connection for a mail's image may go to `address`: a public address outside every
// network of this machine's interfaces, that the kernel routes neither to the machine itself nor
// straight onto a network it sits on, as the system reports them for this very connection.
bool remote_image_address_allowed(const sockaddr* address, socklen_t length, const RemoteImageRules& rules);

// The address sent for `url` (an absolute http or https URL as a mail wrote it), as a browser
// reads and sends it: the scheme in lower case and followed by "//" whatever slashes stood there,
// the fragment dropped, backslashes of the path read as slashes, the path's "." and ".."
// segments (also spelt with "%2e") removed while those of the query stay, and spaces, controls,
// non-ASCII bytes and " < > ` { } of the path and query percent-encoded. None when it is not an
// http or https URL.
std::optional<std::string> remote_request_url(std::string_view url);

// Fetches the image at `url` under `rules`. Blocks (at most `rules.time`); `cancelled` is asked
// while it runs.
RemoteImage fetch_remote_image(std::string_view url, const RemoteImageRules& rules,
                               const std::function<bool()>& cancelled = {});

}  // namespace lunaro::host
