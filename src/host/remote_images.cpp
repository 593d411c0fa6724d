#include "host/remote_images.h"

#include <glib.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>

#include "base/interface_networks.h"
#include "base/local_address.h"
#include "core/preview_image_kinds.h"
#include "platform/http_client.h"

namespace lunaro::host {

namespace {

bool starts_with_ci(std::string_view s, std::string_view prefix) {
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

bool redirect_status(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool remote_image_address_allowed(const sockaddr* address, socklen_t length, const RemoteImageRules& rules) {
    if (!address) return false;
    if (rules.public_test_port && loopback_port(address, length, *rules.public_test_port)) return true;
    if (!is_public_address(address, length)) return false;
    // The interfaces as they are for this connection; when they cannot be read, nothing is known
    // to lie beyond this machine.
    Result<std::vector<InterfaceNetwork>> networks = interface_networks();
    return networks && is_beyond_this_machine(address, length, *networks);
}

std::optional<std::string> remote_request_url(std::string_view url) {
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
    bool query = false;
    for (; i < url.size(); ++i) {
        const auto c = static_cast<unsigned char>(url[i]);
        if (c == '?') query = true;
        if (c == '\\' && !query) {
            out.push_back('/');
        } else if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' || c == '{' || c == '}') {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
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
            refused = true;
            return false;
        };
        request.cancelled = cancelled;
        auto response = http_request(request);
        if (refused) answer.status = RemoteImageStatus::Refused;
        if (!response.ok() || refused) return answer;
        if (redirect_status(response->status)) {
            if (hop >= rules.max_redirects || response->redirect_url.empty()) return answer;
            next = remote_request_url(response->redirect_url);
            if (!next) {
                answer.status = RemoteImageStatus::Refused;
                return answer;
            }
            continue;
        }
        if (response->status != 200) return answer;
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
