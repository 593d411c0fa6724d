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

std::string cookie_name(uint16_t port);  // lunaro_<port>

// The value of cookie `name` in a Cookie request header, if present.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

enum class Verdict { Ok, Unauthorized /*401*/, Forbidden /*403*/, WrongHost /*421*/ };

struct RequestFacts {
    std::string_view method;
    std::optional<std::string_view> host;
    std::optional<std::string_view> origin;
    std::optional<std::string_view> cookie;
    bool launch = false;  // GET /launch authenticates by its query instead of the cookie
};

// Host must be 127.0.0.1:<port>; every POST must come from the page's own origin; every request
// except the launch must carry the token cookie.
Verdict check_request(const RequestFacts& r, uint16_t port, std::string_view token);

// The real path of `requested` (an absolute path, symbolic links and ".." resolved) when it is a
// regular file inside `scope_dir` (at any depth); an error otherwise.
Result<std::filesystem::path> resolve_in_scope(std::string_view requested, const std::filesystem::path& scope_dir);

// http, https, mailto and tel (any letter case), with a well-formed URI.
bool opener_url_allowed(std::string_view url);

// Decodes %XX escapes; none on a malformed escape or an encoded NUL.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace lunaro::host
