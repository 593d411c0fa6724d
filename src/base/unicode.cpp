/*
 * Validates, repairs, decodes and filters UTF-8, with GLib supplying validation, lower-casing and
 * character classes. The decoding helpers do not validate, so text of unknown origin goes through
 * repair first, as the lower-casing and quoting functions do. The trimming and truncating
 * functions return views into the caller's text, which must outlive them.
 */
#include "base/unicode.h"

#include <glib.h>

namespace lunaro::unicode {

bool is_valid_utf8(std::string_view s) {
    return g_utf8_validate_len(s.data(), s.size(), nullptr);
}

std::string repair_utf8(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    const char* p = s.data();
    const char* end = s.data() + s.size();
    // Each round copies the valid run up to the first bad byte and writes one U+FFFD for it. The
    // bytes 61 FF 80 62 become "a", one U+FFFD and "b", because the stray 80 is skipped together
    // with FF.
    while (p < end) {
        const char* bad = nullptr;
        if (g_utf8_validate_len(p, end - p, &bad)) {
            out.append(p, end);
            break;
        }
        out.append(p, bad);
        // One replacement per maximal invalid prefix: skip continuation bytes that follow.
        out.append("\xEF\xBF\xBD");
        p = bad + 1;
        while (p < end && (static_cast<unsigned char>(*p) & 0xC0) == 0x80) ++p;
    }
    return out;
}

std::string to_lower(std::string_view utf8) {
    std::string valid = repair_utf8(utf8);
    gchar* low = g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size()));
    // Repair has replaced any NUL, so reading the result as a C string cannot cut it short.
    std::string out(low);
    g_free(low);
    return out;
}

char32_t next_char(std::string_view s, std::size_t& pos) {
    auto b = static_cast<unsigned char>(s[pos]);
    // The lead byte gives the length, and pos must be below s.size(). For E2 82 AC the length is
    // 3: E2 leaves 2, adding 82 gives 0x82, and adding AC gives 0x20AC, the euro sign.
    int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut off by the end of the text is shortened, so neither the reads nor pos go past
    // the end.
    if (pos + len > s.size()) len = static_cast<int>(s.size() - pos);
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int i = 1; i < len; ++i) c = (c << 6) | (static_cast<unsigned char>(s[pos + i]) & 0x3F);
    pos += len;
    return c;
}

char32_t prev_char(std::string_view s, std::size_t end, std::size_t& start) {
    start = end;
    // Steps back at least one byte, then over continuation bytes (10xxxxxx) to the lead byte. The
    // end passed in must therefore be above 0.
    do {
        --start;
    } while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80);
    std::size_t p = start;
    return next_char(s, p);
}

void append_utf8(std::string& out, char32_t c) {
    char buf[6];
    int n = g_unichar_to_utf8(static_cast<gunichar>(c), buf);
    out.append(buf, n);
}

bool is_invisible_format_char(char32_t c) {
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0x200E || c == 0x200F || c == 0x061C;
}

std::string remove_invisible_format_chars(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const std::size_t start = pos;
        const char32_t c = next_char(utf8, pos);
        // The original bytes are copied rather than encoded again.
        if (!is_invisible_format_char(c)) out.append(utf8.substr(start, pos - start));
    }
    return out;
}

bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
        case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // The range stops before U+200B, the zero-width space, which lacks the White_Space
            // property.
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_alphanumeric(char32_t c) {
    // Setting bit 0x20 folds ASCII capitals onto small letters: 'A' is 0x41 and becomes 0x61. No
    // table lookup is needed for ASCII.
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z');
    auto u = static_cast<gunichar>(c);
    if (g_unichar_isalpha(u)) return true;
    switch (g_unichar_type(u)) {
        case G_UNICODE_DECIMAL_NUMBER: case G_UNICODE_LETTER_NUMBER: case G_UNICODE_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t p = b;
        if (!is_white_space(next_char(s, p))) break;
        b = p;
    }
    std::size_t e = s.size();
    // Stopping at b keeps text made up entirely of white space from being trimmed twice; it yields
    // an empty view.
    while (e > b) {
        std::size_t start;
        if (!is_white_space(prev_char(s, e, start))) break;
        e = start;
    }
    return s.substr(b, e - b);
}

std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return s;
    // The byte at cut is the first one dropped; if it is a continuation byte, the cut would split
    // a character. For 61 C3 A9 with a limit of 2, the cut moves from 2 to 1 and leaves "a".
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
}

std::string repair_utf8_without_nul(std::string_view s) {
    if (s.find('\0') == std::string_view::npos) return repair_utf8(s);
    // NUL is never part of a longer sequence, so it can go before the repair.
    std::string kept;
    kept.reserve(s.size());
    for (char c : s)
        if (c != '\0') kept.push_back(c);
    return repair_utf8(kept);
}

std::string quoted_outside_text(std::string_view raw, std::size_t max_bytes) {
    const std::string valid = repair_utf8_without_nul(raw);
    std::string out;
    for (std::size_t pos = 0; pos < valid.size();) {
        const char32_t c = next_char(valid, pos);
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || is_invisible_format_char(c))
            continue;
        append_utf8(out, c);
    }
    // The limit is applied after filtering, so removed characters use up none of it. The ellipsis
    // comes on top: a cut result can be max_bytes plus 3 bytes long.
    if (out.size() <= max_bytes) return out;
    return std::string(truncate_bytes(out, max_bytes)) + "…";
}

}  // namespace lunaro::unicode
