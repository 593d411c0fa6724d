// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lunaro {

std::string base64_encode(std::string_view bytes);
// None for a character outside the alphabet or misplaced padding. White space is not allowed.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace lunaro
