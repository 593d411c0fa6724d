#include "platform/digest.h"

#include <gnutls/crypto.h>

#include <exception>

namespace lunaro {

std::array<unsigned char, 32> sha256(std::string_view bytes) {
    std::array<unsigned char, 32> out{};
    // Fails only when the library cannot hash at all (FIPS self-test failure): a wrong digest
    // would send a verifier the service refuses, or one it must not accept.
    if (gnutls_hash_fast(GNUTLS_DIG_SHA256, bytes.data(), bytes.size(), out.data()) != 0) std::terminate();
    return out;
}

}  // namespace lunaro
