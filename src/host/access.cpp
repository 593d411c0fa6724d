/*
 * Decides which requests the loopback server accepts and which files and links the host will open.
 * Random tokens form the access keys; launch_fragment and remote_prefix put them into addresses,
 * and check_request later compares what a request presents with the same keys. The event, asset
 * and image routes share one path matcher, so the form of a capability path is settled in one
 * place. Nothing is remembered between calls: keys, ports and the scope folder come in as
 * arguments.
 */
#include "host/access.h"

#include <glib.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/error_model.h"

namespace lunaro::host {

// User id 1000 gets 36000 to 36015. Ids 2000 apart share a block, so 3000 gets the same ports, and
// the highest block ends at 51999, within uint16_t.
std::vector<uint16_t> port_sequence(uid_t uid) {
    // 16 consecutive ports in 20000-51999, a different block for each of 2000 user ids.
    const uint32_t base = 20000 + (static_cast<uint32_t>(uid) % 2000) * 16;
    std::vector<uint16_t> ports;
    for (uint32_t i = 0; i < 16; ++i) ports.push_back(static_cast<uint16_t>(base + i));
    return ports;
}

Result<std::string> new_token() {
    std::array<unsigned char, 32> raw{};
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for what is still lacking.
    while (got < raw.size()) {
        ssize_t n = getrandom(raw.data() + got, raw.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error_from_errno(errno, "getrandom");
        }
        got += static_cast<size_t>(n);
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : raw) {
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
    }
    return out;
}

bool tokens_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Differences are gathered with OR rather than returned at the first one; volatile keeps the
    // compiler from shortening the loop.
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

Result<AccessKeys> new_access_keys() {
    AccessKeys k;
    k.secret = LUNARO_TRY(new_token());
    k.events = LUNARO_TRY(new_token());
    k.assets = LUNARO_TRY(new_token());
    k.remote = LUNARO_TRY(new_token());
    return k;
}

std::string launch_fragment(const AccessKeys& keys, uint16_t image_port) {
    return "secret=" + keys.secret + "&events=" + keys.events + "&assets=" + keys.assets +
           "&images=" + std::to_string(image_port);
}

namespace {
// "<prefix><capability>" exactly, or "<prefix><capability>/..." when `rest` may follow.
bool capability_path(std::string_view path, std::string_view prefix, std::string_view cap, bool rest,
                     std::string_view* tail = nullptr) {
    if (path.substr(0, prefix.size()) != prefix) return false;
    path.remove_prefix(prefix.size());
    // For /asset/K/mail/3 with prefix /asset/, `given` is K and the tail is /mail/3. Without a
    // slash, substr(0, npos) takes all that is left.
    const size_t slash = path.find('/');
    const std::string_view given = path.substr(0, slash);
    // Compared in full whatever the outcome, so that the time says nothing of the capability.
    const bool same = tokens_equal(given, cap);
    if (!same) return false;
    if (slash == std::string_view::npos) return !rest;
    // Here even a lone trailing slash after the capability is refused.
    if (!rest) return false;
    if (tail) *tail = path.substr(slash);
    return true;
}
}  // namespace

// The result points into `path` and is valid no longer than its buffer.
std::optional<std::string_view> asset_path_of(std::string_view path, const AccessKeys& keys) {
    std::string_view tail;
    if (!capability_path(path, "/asset/", keys.assets, true, &tail)) return std::nullopt;
    return tail;
}

std::string remote_prefix(const AccessKeys& keys) { return "/remote/" + keys.remote + "/?"; }

std::optional<std::string> remote_url_of(std::string_view path, std::optional<std::string_view> query,
                                         const AccessKeys& keys) {
    std::string_view tail;
    if (!capability_path(path, "/remote/", keys.remote, true, &tail) || tail != "/" || !query || query->empty())
        return std::nullopt;
    return percent_decode(*query);
}

bool route_needs_key(std::string_view path) {
    // These tests mirror the keyed branches of check_request; a new keyed route belongs in both.
    return path == "/invoke" || path == "/events" || path.substr(0, 8) == "/events/" || path == "/asset" ||
           path.substr(0, 7) == "/asset/";
}

Verdict check_request(const RequestFacts& r, uint16_t port, uint16_t image_port, const AccessKeys& keys) {
    const std::string authority = "127.0.0.1:" + std::to_string(r.to_image_port ? image_port : port);
    // The match is exact text: with port 36000, localhost:36000 is refused, and so is a missing
    // header.
    if (!r.host || *r.host != authority) return Verdict::WrongHost;
    if (r.method == "POST" && (!r.origin || *r.origin != "http://" + authority)) return Verdict::Forbidden;
    const std::string_view path = r.path;
    if (r.to_image_port) return remote_url_of(path, r.query, keys) ? Verdict::Ok : Verdict::Unauthorized;
    if (path == "/invoke")
        return r.secret && tokens_equal(*r.secret, keys.secret) ? Verdict::Ok : Verdict::Unauthorized;
    // Bare /events enters this branch too and fails on the prefix, instead of falling through to
    // the Ok at the end.
    if (path == "/events" || path.substr(0, 8) == "/events/")
        return capability_path(path, "/events/", keys.events, false) ? Verdict::Ok : Verdict::Unauthorized;
    if (path == "/asset" || path.substr(0, 7) == "/asset/")
        return asset_path_of(path, keys) ? Verdict::Ok : Verdict::Unauthorized;
    // Any other path passes, even one that names no file, so a route that needs a key must be
    // caught above.
    return Verdict::Ok;
}

Result<std::filesystem::path> resolve_in_scope(std::string_view requested, const std::filesystem::path& scope_dir) {
    auto refuse = [] { return Error::message("uden for det tilladte område"); };
    // realpath would resolve a relative path against the working directory, and an embedded NUL
    // would cut the string short.
    if (requested.empty() || requested.front() != '/' || requested.find('\0') != std::string_view::npos) return refuse();
    char buf[PATH_MAX];
    std::string req(requested);
    if (!realpath(req.c_str(), buf)) return refuse();
    std::string real = buf;
    std::string scope_s = scope_dir.string();
    if (!realpath(scope_s.c_str(), buf)) return refuse();
    std::string scope = buf;
    // The closing slash keeps a scope of /a/cache from matching /a/cache2/x.
    if (scope.back() != '/') scope.push_back('/');
    if (real.size() <= scope.size() || real.compare(0, scope.size(), scope) != 0) return refuse();
    struct stat st{};
    if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse();
    return std::filesystem::path(real);
}

bool opener_url_allowed(std::string_view url) {
    std::string u(url);
    if (u.find_first_of(std::string("\0\r\n\t ", 5)) != std::string::npos) return false;
    GUri* uri = g_uri_parse(u.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return false;
    // The scheme text belongs to `uri`, so a string of its own is made before the unref.
    std::string scheme = ascii_lower(g_uri_get_scheme(uri));
    g_uri_unref(uri);
    return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel";
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string in(text);
    gchar* out = g_uri_unescape_string(in.c_str(), nullptr);
    if (!out) return std::nullopt;
    std::string s = out;
    g_free(out);
    return s;
}

}  // namespace lunaro::host
