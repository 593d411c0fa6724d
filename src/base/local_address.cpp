#include "base/local_address.h"

#include <arpa/inet.h>
#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lunaro {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::string percent_decoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%') {
            int h = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
            int l = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
            if (h >= 0 && l >= 0) {
                out.push_back(static_cast<char>(h * 16 + l));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

// One IPv4 part as the URL standard reads it: decimal, 0x hex or 0-led octal.
std::optional<uint64_t> ipv4_number(std::string_view p) {
    if (p.empty()) return std::nullopt;
    int base = 10;
    if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p.remove_prefix(2);
        if (p.empty()) return 0;
    } else if (p.size() >= 2 && p[0] == '0') {
        base = 8;
        p.remove_prefix(1);
    }
    uint64_t v = 0;
    for (char c : p) {
        int d = hex_value(c);
        if (d < 0 || d >= base) return std::nullopt;
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (v > 0xffffffffull) return 0x100000000ull;  // too large: invalid either way
    }
    return v;
}

// This machine (127/8, 0/8) or the user's own network: private (10/8, 172.16/12, 192.168/16),
// link-local (169.254/16, where cloud metadata answers) and shared carrier address space (100.64/10).
bool local_ipv4(uint32_t a) {
    auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return in(0x7F000000, 8) || in(0x00000000, 8) || in(0x0A000000, 8) || in(0xAC100000, 12) ||
           in(0xC0A80000, 16) || in(0xA9FE0000, 16) || in(0x64400000, 10);
}

// The host as a URL parser would take it for an IPv4 address: none when its last part is not
// a number (a name); an invalid address counts as local, as a browser would refuse it anyway.
std::optional<bool> ipv4_host_is_local(std::string_view host) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            parts.push_back(host.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    const std::string_view last = parts.back();
    bool numeric = !last.empty();
    for (char c : last) numeric = numeric && c >= '0' && c <= '9';
    bool hex = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
    for (size_t i = 2; hex && i < last.size(); ++i) hex = hex_value(last[i]) >= 0;
    if (!numeric && !hex) return std::nullopt;
    if (parts.size() > 4) return true;
    std::vector<uint64_t> nums;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return true;
        nums.push_back(*n);
    }
    for (size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return true;
    const unsigned rest_bits = 8 * static_cast<unsigned>(5 - nums.size());
    if (nums.back() >= (1ull << rest_bits)) return true;
    uint64_t addr = nums.back();
    for (size_t i = 0; i + 1 < nums.size(); ++i) addr += nums[i] << (8 * (3 - i));
    return local_ipv4(static_cast<uint32_t>(addr));
}

bool ipv6_is_local(const std::string& inside) {
    unsigned char b[16];
    std::string text = inside;
    if (size_t zone = text.find('%'); zone != std::string::npos) text.resize(zone);
    if (inet_pton(AF_INET6, text.c_str(), b) != 1) return true;  // not an address a browser takes
    auto zero = [&b](int from, int to) {
        for (int i = from; i < to; ++i)
            if (b[i] != 0) return false;
        return true;
    };
    auto bytes_are = [&b](int at, unsigned char hi, unsigned char lo) { return b[at] == hi && b[at + 1] == lo; };
    const uint32_t low = (uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15];
    if (zero(0, 10) && ((b[10] == 0xff && b[11] == 0xff) || (b[10] == 0 && b[11] == 0))) {
        // ::, ::1, and IPv4 inside (mapped ::ffff:a.b.c.d or the old compatible ::a.b.c.d).
        if (b[10] == 0 && low <= 1) return true;
        return local_ipv4(low);
    }
    // IPv4 inside, reached through a translator: the NAT64 prefix 64:ff9b::/96 and the
    // IPv4-translated ::ffff:0:a.b.c.d.
    if ((bytes_are(0, 0x00, 0x64) && bytes_are(2, 0xff, 0x9b) && zero(4, 12)) ||
        (zero(0, 8) && bytes_are(8, 0xff, 0xff) && zero(10, 12)))
        return local_ipv4(low);
    // The NAT64 prefix for local use, 64:ff9b:1::/48, where the IPv4 address sits depends on the
    // network's own prefix length; it is never reachable from outside.
    if (bytes_are(0, 0x00, 0x64) && bytes_are(2, 0xff, 0x9b) && bytes_are(4, 0x00, 0x01)) return true;
    // Unique-local fc00::/7, link-local fe80::/10 and the former site-local fec0::/10.
    return (b[0] & 0xFE) == 0xFC || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) || (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0);
}

}  // namespace

bool is_local_host(std::string_view raw) {
    std::string host = percent_decoded(raw);
    if (host.empty()) return false;
    if (host.front() == '[') {
        size_t close = host.find(']');
        return ipv6_is_local(host.substr(1, close == std::string::npos ? std::string::npos : close - 1));
    }
    bool ascii = true;
    for (unsigned char c : host) ascii = ascii && c < 0x80;
    if (!ascii) {
        // As a browser maps it: full-width digits and dots become plain ones.
        gchar* mapped = g_utf8_validate(host.data(), static_cast<gssize>(host.size()), nullptr)
                            ? g_hostname_to_ascii(host.c_str())
                            : nullptr;
        if (!mapped) return true;
        host = mapped;
        g_free(mapped);
    }
    for (char& c : host) c = lower(c);
    // Every trailing dot: "10.0.0.1.." is the address before them.
    while (!host.empty() && host.back() == '.') host.pop_back();
    if (auto v4 = ipv4_host_is_local(host)) return *v4;
    const std::string_view h = host;
    if (h == "localhost" || h == "localhost.localdomain" || h == "ip6-localhost" || h == "ip6-loopback") return true;
    if (h.size() > 10 && h.substr(h.size() - 10) == ".localhost") return true;
    // The machine's own name resolves to itself (Debian maps it to 127.0.1.1).
    std::string own = g_get_host_name();
    for (char& c : own) c = lower(c);
    return !own.empty() && (h == own || (h.size() > own.size() && h.substr(0, own.size()) == own && h[own.size()] == '.'));
}

bool mentions_local_address(std::string_view text) {
    std::string s;
    s.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r') s.push_back(lower(c));
    auto authority_at = [&](size_t i) {
        while (i < s.size() && (s[i] == '/' || s[i] == '\\')) ++i;
        size_t end = i;
        while (end < s.size() && std::string_view("/\\?#\"')(,; \f<>{}").find(s[end]) == std::string_view::npos) ++end;
        std::string_view auth = std::string_view(s).substr(i, end - i);
        if (size_t at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
        if (!auth.empty() && auth.front() == '[') {
            size_t close = auth.find(']');
            if (close != std::string_view::npos) auth = auth.substr(0, close + 1);
        } else if (size_t colon = auth.find(':'); colon != std::string_view::npos) {
            auth = auth.substr(0, colon);
        }
        return is_local_host(auth);
    };
    for (size_t i = 0; i < s.size(); ++i) {
        if (s.compare(i, 5, "http:") == 0 && authority_at(i + 5)) return true;
        if (s.compare(i, 6, "https:") == 0 && authority_at(i + 6)) return true;
        const bool two_slashes = i + 1 < s.size() && (s[i] == '/' || s[i] == '\\') && (s[i + 1] == '/' || s[i + 1] == '\\');
        if (two_slashes && (i == 0 || (s[i - 1] != '/' && s[i - 1] != '\\')) && authority_at(i)) return true;
    }
    return false;
}

}  // namespace lunaro
