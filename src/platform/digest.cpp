#include "platform/digest.h"

#include <gnutls/crypto.h>
#include <limits.h>
#include <stdlib.h>

#include <exception>

namespace lunaro {

namespace {

std::string hex_of(const unsigned char* bytes, std::size_t n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[bytes[i] >> 4]);
        out.push_back(kDigits[bytes[i] & 0xF]);
    }
    return out;
}

}  // namespace

std::array<unsigned char, 32> sha256(std::string_view bytes) {
    std::array<unsigned char, 32> out{};
    // Fails only when the library cannot hash at all (FIPS self-test failure): a wrong digest
    // would send a verifier the service refuses, or one it must not accept.
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), out.data()) != 0) std::terminate();
    return out;
}

Sha256::Sha256() {
    gnutls_hash_hd_t h = nullptr;
    // As above: a digest that could silently be wrong would let a file pass for another.
    if (gnutls_hash_init(&h, GNUTLS_DIG_SHA256) != 0) std::terminate();
    state_ = h;
}

Sha256::~Sha256() {
    if (state_) gnutls_hash_deinit(static_cast<gnutls_hash_hd_t>(state_), nullptr);
}

void Sha256::update(std::string_view bytes) {
    if (state_ && gnutls_hash(static_cast<gnutls_hash_hd_t>(state_), bytes.data(), bytes.size()) != 0) std::terminate();
}

std::string Sha256::hex() {
    std::array<unsigned char, 32> out{};
    if (!state_) return {};
    gnutls_hash_deinit(static_cast<gnutls_hash_hd_t>(state_), out.data());
    state_ = nullptr;
    return hex_of(out.data(), out.size());
}

std::string sha256_hex(std::string_view bytes) {
    const auto d = sha256(bytes);
    return hex_of(d.data(), d.size());
}

std::string folder_digest(const std::filesystem::path& folder) {
    std::filesystem::path p = folder.lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    std::string text = p.string();
    char real[PATH_MAX];
    if (::realpath(text.c_str(), real)) text = real;
    return sha256_hex(text).substr(0, 16);
}

}  // namespace lunaro
