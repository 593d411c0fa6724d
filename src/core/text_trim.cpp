/*
 * Strips Unicode white space from both ends of a UTF-8 view without copying: each pass measures
 * one white-space character at an edge and shortens the view by its bytes, until the measure is 0.
 */
#include "core/text_trim.h"

#include <cstdint>

namespace lunaro {

namespace {

bool is_white_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes one well-formed UTF-8 sequence of `n` bytes at `p`; returns false when it is not one.
bool decode_at(std::string_view s, size_t pos, size_t n, uint32_t& out) {
    if (pos + n > s.size()) return false;
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[pos + i]); };
    if (n == 1) {
        if (b(0) >= 0x80) return false;
        out = b(0);
        return true;
    }
    unsigned char lead = b(0);
    uint32_t c;
    if (n == 2 && (lead & 0xE0) == 0xC0) c = lead & 0x1F;
    else if (n == 3 && (lead & 0xF0) == 0xE0) c = lead & 0x0F;
    else return false;
    for (size_t i = 1; i < n; ++i) {
        if ((b(i) & 0xC0) != 0x80) return false;
        // E3 80 80 goes 0x3, 0xC0, 0x3000.
        c = (c << 6) | (b(i) & 0x3F);
    }
    out = c;
    return true;
}

}  // namespace

size_t leading_unicode_space(std::string_view s) {
    uint32_t c;
    // Three bytes are enough, since the largest code in is_white_space is 0x3000. A four-byte
    // character decodes at no length and gives 0, as does empty input.
    for (size_t n = 1; n <= 3; ++n)
        if (decode_at(s, 0, n, c)) return is_white_space(c) ? n : 0;
    return 0;
}

size_t trailing_unicode_space(std::string_view s) {
    uint32_t c;
    // A continuation byte is never taken as a lead, so the first length that decodes is the last
    // character. The size bound keeps the subtraction from wrapping.
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (decode_at(s, s.size() - n, n, c)) return is_white_space(c) ? n : 0;
    return 0;
}

std::string_view trim_unicode_space(std::string_view s) {
    while (size_t n = leading_unicode_space(s)) s.remove_prefix(n);
    while (size_t n = trailing_unicode_space(s)) s.remove_suffix(n);
    return s;
}

}  // namespace lunaro
