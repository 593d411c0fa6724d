// Attachment file names: encoded words and characters a file name cannot hold.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lunaro {

// RFC 2047 words decoded by the MIME parser; values without "=?" are returned unchanged.
std::string decode_encoded_words(std::string_view value);

// A name safe as a file name: reserved and control characters replaced, trimmed, at most
// 120 characters and 255 UTF-8 octets; "vedhaeftning" when nothing is left.
std::string sanitize_file_name(std::string_view name);

// Each character a file name cannot hold (reserved or control) replaced by "_", and bidirectional
// and invisible format characters dropped; nothing else changes.
std::string replace_reserved_file_name_characters(std::string_view name);

// Linux file names hold at most this many octets.
inline constexpr std::size_t kMaxFileNameBytes = 255;

inline constexpr const char* kFallbackFileName = "vedhaeftning";

}  // namespace lunaro
