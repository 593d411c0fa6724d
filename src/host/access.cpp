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
    volatile unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string cookie_name(uint16_t port) {
    return "lunaro_" + std::to_string(port);
}

namespace {
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}
}  // namespace

std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
    while (!header.empty()) {
        size_t semi = header.find(';');
        std::string_view pair = trim(header.substr(0, semi));
        header = semi == std::string_view::npos ? std::string_view{} : header.substr(semi + 1);
        size_t eq = pair.find('=');
        if (eq == std::string_view::npos) continue;
        if (trim(pair.substr(0, eq)) == name) return std::string(trim(pair.substr(eq + 1)));
    }
    return std::nullopt;
}

Verdict check_request(const RequestFacts& r, uint16_t port, std::string_view token) {
    const std::string authority = "127.0.0.1:" + std::to_string(port);
    if (!r.host || *r.host != authority) return Verdict::WrongHost;
    if (r.method == "POST" && (!r.origin || *r.origin != "http://" + authority)) return Verdict::Forbidden;
    if (r.launch) return Verdict::Ok;
    if (!r.cookie) return Verdict::Unauthorized;
    auto value = cookie_value(*r.cookie, cookie_name(port));
    if (!value || !tokens_equal(*value, token)) return Verdict::Unauthorized;
    return Verdict::Ok;
}

Result<std::filesystem::path> resolve_in_scope(std::string_view requested, const std::filesystem::path& scope_dir) {
    auto refuse = [] { return Error::message("uden for det tilladte område"); };
    if (requested.empty() || requested.front() != '/' || requested.find('\0') != std::string_view::npos) return refuse();
    char buf[PATH_MAX];
    std::string req(requested);
    if (!realpath(req.c_str(), buf)) return refuse();
    std::string real = buf;
    std::string scope_s = scope_dir.string();
    if (!realpath(scope_s.c_str(), buf)) return refuse();
    std::string scope = buf;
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
