#include "host/navigation_policy.h"

#include <glib.h>

#include "host/access.h"

namespace lunaro::host {

namespace {
bool on_origin(std::string_view uri, std::string_view origin) {
    if (uri.size() < origin.size() || uri.substr(0, origin.size()) != origin) return false;
    return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
           uri[origin.size()] == '#';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ci(std::string_view a, std::string_view lower_b) {
    if (a.size() != lower_b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower_b[i]) return false;
    return true;
}

// The scheme in lower case, and what follows its colon; nothing when there is no scheme.
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
    std::string scheme;
    for (char c : url.substr(0, colon)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (!scheme.empty() && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) return std::nullopt;
        scheme.push_back(lower(c));
    }
    return std::make_pair(std::move(scheme), url.substr(colon + 1));
}

bool parses(const std::string& url) {
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return false;
    g_uri_unref(uri);
    return true;
}

std::optional<std::string> web_address(const std::string& scheme, std::string_view rest) {
    // A browser reads a backslash as a slash here; GLib does not, so the two could disagree on
    // which host the address names.
    if (rest.substr(0, 2) != "//" || rest.find('\\') != std::string_view::npos) return std::nullopt;
    rest.remove_prefix(2);
    const size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) authority.remove_prefix(at + 1);
    if (authority.empty() || authority.front() == ':') return std::nullopt;
    std::string out = scheme + "://" + std::string(authority);
    if (end != std::string_view::npos) out += rest.substr(end);
    GUri* uri = g_uri_parse(out.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return std::nullopt;
    const char* host = g_uri_get_host(uri);
    const bool has_host = host && *host;
    g_uri_unref(uri);
    if (!has_host) return std::nullopt;
    return out;
}

std::optional<std::string> mail_address(std::string_view rest) {
    rest = rest.substr(0, rest.find('#'));
    const size_t q = rest.find('?');
    std::string out = "mailto:" + std::string(rest.substr(0, q));
    if (q != std::string_view::npos) {
        std::string_view fields = rest.substr(q + 1);
        char sep = '?';
        while (!fields.empty()) {
            const size_t amp = fields.find('&');
            std::string_view field = fields.substr(0, amp);
            fields = amp == std::string_view::npos ? std::string_view() : fields.substr(amp + 1);
            std::string_view name = field.substr(0, field.find('='));
            if (equals_ci(name, "subject") || equals_ci(name, "body") || equals_ci(name, "cc") || equals_ci(name, "bcc")) {
                out.push_back(sep);
                out += field;
                sep = '&';
            }
        }
    }
    if (!parses(out)) return std::nullopt;
    return out;
}
}  // namespace

std::optional<std::string> opener_address(std::string_view url, bool tel_allowed) {
    if (url.size() > kMaxOpenedAddress) return std::nullopt;
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
    auto split = split_scheme(url);
    if (!split) return std::nullopt;
    const auto& [scheme, rest] = *split;
    if (scheme == "http" || scheme == "https") return web_address(scheme, rest);
    if (scheme == "mailto") return mail_address(rest);
    if (scheme == "tel" && tel_allowed) {
        std::string out = "tel:" + std::string(rest);
        if (!parses(out)) return std::nullopt;
        return out;
    }
    return std::nullopt;
}

bool names_web_or_mail(std::string_view url) {
    auto split = split_scheme(url);
    return split && (split->first == "http" || split->first == "https" || split->first == "mailto");
}

NavigationVerdict decide_navigation(const NavigationRequest& r, std::string_view origin) {
    // The page draws no links and opens no windows: a link click, or a window asked for, is the
    // mail's, and never loads anything in the window or in a frame, our own origin included.
    if (r.new_window || r.link_click)
        return r.user_gesture && mail_link_address(r.uri) ? NavigationVerdict::OpenExternally : NavigationVerdict::Refuse;
    // The page's own origin (its start and a reload), and an empty frame.
    if (on_origin(r.uri, origin) || r.uri == "about:blank" || r.uri == "about:srcdoc") return NavigationVerdict::Allow;
    // The mail frame's document, a blob the page made; only the page's own script loads one (the
    // mail cannot make blobs, and a click never reaches this far).
    auto split = split_scheme(r.uri);
    if (split && split->first == "blob" && on_origin(split->second, origin)) return NavigationVerdict::Allow;
    return NavigationVerdict::Refuse;
}

}  // namespace lunaro::host
