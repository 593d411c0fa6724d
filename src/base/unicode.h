// Unicode helpers over GLib's tables: validation and repair of UTF-8, lower-casing,
// White_Space and alphanumeric tests, byte-bounded truncation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lunaro::unicode {

bool is_valid_utf8(std::string_view s);

// NUL counts as invalid. Every invalid sequence becomes U+FFFD.
std::string repair_utf8(std::string_view s);
// The same with every NUL dropped rather than replaced.
std::string repair_utf8_without_nul(std::string_view s);

// Full Unicode lower-casing; invalid input is repaired first.
std::string to_lower(std::string_view utf8);

// Decodes one scalar value at `pos` of valid UTF-8 and advances `pos`.
char32_t next_char(std::string_view utf8, std::size_t& pos);
// The scalar value that ends just before `end` (valid UTF-8), with its start in `start`.
char32_t prev_char(std::string_view utf8, std::size_t end, std::size_t& start);
void append_utf8(std::string& out, char32_t c);

// The Unicode White_Space property.
bool is_white_space(char32_t c);
// The bidirectional embeddings, overrides, isolates and marks (U+202A-U+202E, U+2066-U+2069,
// U+200E, U+200F, U+061C): invisible, yet they reorder what is shown around them.
bool is_invisible_format_char(char32_t c);
// `utf8` without those characters.
std::string remove_invisible_format_chars(std::string_view utf8);
// Alphabetic letters and numeric categories (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// Removes Unicode White_Space at both ends of valid UTF-8.
std::string_view trim_white_space(std::string_view utf8);

// At most `max_bytes` octets of valid UTF-8, cut at a character boundary.
std::string_view truncate_bytes(std::string_view utf8, std::size_t max_bytes);

// Text from outside (a server's reply, a peer's error field), fit to stand in a message or a
// store: repaired UTF-8 without NUL, other control characters (C0, DEL, C1), line and paragraph separators
// (U+2028, U+2029) or invisible direction characters, at most `max_bytes` octets followed by "…"
// where it was cut.
std::string quoted_outside_text(std::string_view raw, std::size_t max_bytes);

}  // namespace lunaro::unicode
