// Message digests from GnuTLS.
#pragma once

#include <array>
#include <string_view>

namespace lunaro {

// SHA-256 of `bytes`.
std::array<unsigned char, 32> sha256(std::string_view bytes);

}  // namespace lunaro
