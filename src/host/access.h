// The loopback server's access rules, kept free of I/O so they can be checked on their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lunaro::host {

// The fixed per-user sequence of ports the server tries first, so that the page's origin (and
// with it its local storage) stays the same from run to run.
std::vector<uint16_t> port_sequence(uid_t uid);

// 256 bits from the system's random source, as 64 lower-case hex digits.
Result<std::string> new_token();

// Compares in time that depends only on the lengths.
bool tokens_equal(std::string_view a, std::string_view b);

// What grants access to the bridge during one run, each 256 bits: the secret the page sends in
// the X-Lunaro-Secret header of every call, and the capabilities that stand in the paths of the
// event stream, the asset route and the image route (none can carry a header). None is ever a
// cookie: cookies are not separated by port on 127.0.0.1, so any other local port could read or
// replace one. The image route's capability is written by the sanitiser into the mail's image
// addresses and is never handed to the page otherwise.
struct AccessKeys {
    std::string secret;
    std::string events;
    std::string assets;
    std::string remote;
};
Result<AccessKeys> new_access_keys();

inline constexpr char kSecretHeader[] = "X-Lunaro-Secret";

// The part of the launch address after "#": a fragment never reaches a server, and the page
// takes the keys from it once, with the port of the image route (the one origin its mail frame
// loads images from).
std::string launch_fragment(const AccessKeys& keys, uint16_t image_port);

enum class Verdict { Ok, Unauthorized /*401*/, Forbidden /*403*/, WrongHost /*421*/ };

struct RequestFacts {
    std::string_view method;
    std::string_view path;  // as libsoup decoded it
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> secret;  // the X-Lunaro-Secret header
    bool to_image_port = false;              // arrived on the image route's own port
    std::optional<std::string_view> query = std::nullopt;  // still percent-encoded
};

// Host must be 127.0.0.1 and the port the request arrived on; every POST must come from that
// origin; a call must carry the secret, the event stream and the asset route their own
// capability. The page's own files (the markup, script and style sheet built into the program)
// are served to anyone who names the right host: they hold nothing of the user's. The image
// route's port serves that route alone, with its capability.
Verdict check_request(const RequestFacts& r, uint16_t port, uint16_t image_port, const AccessKeys& keys);

// Whether `path` is a route that check_request lets through only with a key: a request to it
// that passed has shown one. The page's own files need none.
bool route_needs_key(std::string_view path);

// The path below "/asset/<capability>" (starting with "/"), when `path` is an asset request.
std::optional<std::string_view> asset_path_of(std::string_view path, const AccessKeys& keys);

// The image route's address on its origin up to the image's URL, "/remote/<capability>/?": the
// sanitiser writes a mail's remote image as this followed by the URL, percent-encoded. The URL
// rides in the query, where the server's own path handling (a decoded path with a ".." segment
// is refused, dot segments of the path are removed) never reaches it.
std::string remote_prefix(const AccessKeys& keys);
// The (decoded) URL of an image request: `path` exactly "/remote/<capability>/" and `query` the
// URL, percent-encoded; none otherwise, or on a malformed escape or an encoded NUL.
std::optional<std::string> remote_url_of(std::string_view path, std::optional<std::string_view> query,
                                         const AccessKeys& keys);

// The real path of `requested` (an absolute path, symbolic links and ".." resolved) when it is a
// regular file inside `scope_dir` (at any depth); an error otherwise.
Result<std::filesystem::path> resolve_in_scope(std::string_view requested, const std::filesystem::path& scope_dir);

// http, https, mailto and tel (any letter case), with a well-formed URI.
bool opener_url_allowed(std::string_view url);

// Decodes %XX escapes; none on a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace lunaro::host
