/*
 * Turns an image address written in a mail into the form a browser would send, then fetches it
 * without letting a connection reach this machine or its networks. fetch_remote_image first passes
 * the URL through remote_request_url, then makes one request per hop. Each request carries a
 * callback that puts the address being connected to before remote_image_address_allowed. A
 * redirect target goes through the same rewriting and the same callback. The answer starts as
 * Failed, so a plain early return means failure, while Refused and Image are set explicitly.
 */
#include "host/remote_images.h"

#include <glib.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "base/interface_networks.h"
#include "base/kernel_route.h"
#include "base/local_address.h"
#include "core/preview_image_kinds.h"
#include "platform/http_client.h"

namespace lunaro::host {

namespace {

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    // The size test comes first because a view need not end in a null byte, so the comparison must
    // not run past its end.
    return s.size() >= prefix.size() && g_ascii_strncasecmp(s.data(), prefix.data(), prefix.size()) == 0;
}

bool loopback_port(const sockaddr* address, socklen_t length, std::uint16_t port) {
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        return (ntohl(in.sin_addr.s_addr) >> 24) == 127 && ntohs(in.sin_port) == port;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        return IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr) && ntohs(in6.sin6_port) == port;
    }
    return false;
}

bool dot_segment(std::string_view s) {
    return s == "." || (s.size() == 3 && g_ascii_strcasecmp(std::string(s).c_str(), "%2e") == 0);
}

bool double_dot_segment(std::string_view s) {
    if (s.size() < 2) return false;
    // "..", ".%2e", "%2e." and "%2e%2e", any letter case
    const std::size_t first = s[0] == '.' ? 1 : 3;
    // The first dot takes one character or three, and the rest must be exactly one more dot.
    // ".%2e" splits into "." and "%2e"; "..." leaves "..", which is no single dot, so it stays an
    // ordinary segment.
    return s.size() > first && dot_segment(s.substr(0, first)) && dot_segment(s.substr(first));
}

// A path (empty, or "/" and its segments) as a browser's URL parser leaves it: every "." and
// ".." segment, also spelt with "%2e", removed; a ".." takes the segment before it, if any; one
// at the end leaves the path ending in "/". An empty path is "/".
std::string without_dot_segments(std::string_view path) {
    std::vector<std::string_view> kept;
    std::size_t at = path.empty() ? 0 : 1;
    for (;;) {
        const std::size_t slash = path.find('/', at);
        const bool last = slash == std::string_view::npos;
        const std::string_view segment = path.substr(at, last ? std::string_view::npos : slash - at);
        if (double_dot_segment(segment)) {
            if (!kept.empty()) kept.pop_back();
            // The empty segment makes the joined path end in a slash: "/a/b/.." keeps "a", then
            // "", and gives "/a/".
            if (last) kept.emplace_back();
        } else if (dot_segment(segment)) {
            if (last) kept.emplace_back();
        } else {
            // Empty segments are kept too, so "/a//b" is unchanged and a following ".." removes
            // only the empty one.
            kept.push_back(segment);
        }
        if (last) break;
        at = slash + 1;
    }
    std::string out;
    for (std::string_view s : kept) {
        out.push_back('/');
        out += s;
    }
    return out;
}

bool redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool remote_image_address_allowed(const sockaddr* address, socklen_t length, const RemoteImageRules& rules) {
    if (!address) return false;
    // The test port has to be asked about before the public check, which would otherwise decide
    // for loopback.
    if (rules.public_test_port && loopback_port(address, length, *rules.public_test_port)) return true;
    if (!is_public_address(address, length)) return false;
    // The interfaces and the kernel's routes as they are for this connection; when they cannot be
    // read, nothing is known to lie beyond this machine.
    Result<std::vector<InterfaceNetwork>> networks = interface_networks();
    if (!networks) return false;
    Result<ConnectionRoutes> routes = kernel_routes(address, length);
    return routes && is_beyond_this_machine(address, length, *networks, *routes);
}

std::optional<std::string> remote_request_url(std::string_view url) {
    // The value is the scheme's length with its colon, and 0 means neither matched. "https:" does
    // not match "http:", as its fifth character is "s".
    const std::size_t scheme = starts_with_ci(url, "http:") ? 5 : starts_with_ci(url, "https:") ? 6 : 0;
    if (scheme == 0) return std::nullopt;
    if (std::size_t hash = url.find('#'); hash != std::string_view::npos) url = url.substr(0, hash);
    // A web address's authority follows any number of slashes and backslashes, even none.
    std::string out;
    for (char c : url.substr(0, scheme)) out.push_back(g_ascii_tolower(c));
    out += "//";
    std::size_t i = scheme;
    while (i < url.size() && (url[i] == '/' || url[i] == '\\')) ++i;
    // The authority as it stands; a backslash ends it, as a slash does.
    while (i < url.size() && url[i] != '/' && url[i] != '\\' && url[i] != '?') out.push_back(url[i++]);
    static const char hex[] = "0123456789ABCDEF";
    std::string path, query;
    for (; i < url.size(); ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        // The "?" itself is stored in the query, so the query is non-empty from then on and later
        // backslashes or question marks stay in it.
        const bool in_query = !query.empty() || c == '?';
        std::string& to = in_query ? query : path;
        if (c == '\\' && !in_query) {
            to.push_back('/');
        } else if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
            // A "%" already in the URL is not encoded again, so "%20" stays as it is. A space,
            // 0x20, becomes "%20" from its two half-bytes.
            to.push_back('%');
            to.push_back(hex[c >> 4]);
            to.push_back(hex[c & 15]);
        } else {
            to.push_back(static_cast<char>(c));
        }
    }
    // Segments are removed only after backslashes became slashes: "/a\..\b?x=../c" gives the path
    // "/a/../b", then "/b?x=../c".
    out += without_dot_segments(path);
    out += query;
    return out;
}

RemoteImage fetch_remote_image(std::string_view url, const RemoteImageRules& rules,
                               const std::function<bool()>& cancelled) {
    RemoteImage answer;
    std::optional<std::string> next = remote_request_url(url);
    if (!next) {
        answer.status = RemoteImageStatus::Refused;
        return answer;
    }
    // Set once before the loop, so a hop gets only what earlier ones left: after 8 of 20 seconds,
    // the next has at most 12.
    const auto deadline = std::chrono::steady_clock::now() + rules.time;
    std::atomic<bool> refused{false};
    for (int hop = 0;; ++hop) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return answer;
        HttpRequest request;
        request.url = *next;
        request.allow_http = true;
        request.timeout = left;
        request.max_body_bytes = rules.max_bytes;
        request.headers = {"Accept: image/avif,image/webp,image/png,image/jpeg,image/gif,image/bmp,image/*;q=0.8"};
        request.accept_address = [&rules, &refused](const sockaddr* a, socklen_t n) {
            if (remote_image_address_allowed(a, n, rules)) return true;
            // The flag lets the code after the request tell a refused address from an ordinary
            // connection failure.
            refused = true;
            return false;
        };
        request.cancelled = cancelled;
        auto response = http_request(request);
        if (refused) answer.status = RemoteImageStatus::Refused;
        // One refused address ends the fetch, even if the request itself succeeded through
        // another.
        if (!response.ok() || refused || response->body_failure) return answer;
        if (redirect_status(response->status)) {
            // Hops count from 0, so a limit of 5 allows six requests: a redirect in answer to the
            // sixth is not followed.
            if (hop >= rules.max_redirects || response->redirect_url.empty()) return answer;
            next = remote_request_url(response->redirect_url);
            if (!next) {
                answer.status = RemoteImageStatus::Refused;
                return answer;
            }
            continue;
        }
        if (response->status != 200) return answer;
        // The kind comes from the body's bytes, and the type handed on comes from that kind, not
        // from what the remote server declared.
        const PreviewImageKind* kind = preview_kind_of_bytes(response->body);
        if (!kind) {
            answer.status = RemoteImageStatus::Refused;
            return answer;
        }
        answer.status = RemoteImageStatus::Image;
        answer.type = std::string(kind->stored_type);
        answer.bytes = std::move(response->body);
        return answer;
    }
}

}  // namespace lunaro::host
