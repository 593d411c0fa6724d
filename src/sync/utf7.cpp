/*
 * Decodes modified UTF-7 folder names to UTF-8 for display and fills a MailboxInfo from a query
 * row. decode_runs splits the name at '&' and '-' and hands each non-empty shifted run to
 * decode_run, which turns base64 into UTF-16 units and those into UTF-8. A run that decode_run
 * rejects is copied back with its delimiters. The row reader keeps the raw name beside the decoded
 * one.
 */
#include "sync/utf7.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "base/unicode.h"

namespace lunaro {

namespace {

// Base64 with ',' in place of '/'; any other character, '=' included, gives -1 and makes the run
// invalid.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == ',') return 63;
    return -1;
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The UTF-8 text of one shifted run, or none when the run is invalid.
std::optional<std::string> decode_run(std::string_view run) {
    std::vector<uint8_t> bytes;
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : run) {
        int v = b64_value(c);
        if (v < 0) return std::nullopt;
        // Only the low `bits` bits are still pending; older ones shift out at the top. "AOk" gives
        // 0, 14, 36, that is the bytes 00 E9 and two spare bits, so U+00E9.
        buffer = (buffer << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    // A UTF-16 unit takes two bytes, so an odd count means the last unit was cut off.
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 2) {
        uint32_t u = (uint32_t{bytes[i]} << 8) | bytes[i + 1];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 3 >= bytes.size()) return std::nullopt;
            uint32_t lo = (uint32_t{bytes[i + 2]} << 8) | bytes[i + 3];
            if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
            // The pair D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra step of i
            // skips the low half, which would be refused if met alone.
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00));
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            append_utf8(out, u);
        }
    }
    return out;
}

std::string decode_runs(std::string_view name) {
    std::string out;
    out.reserve(name.size());
    while (true) {
        size_t amp = name.find('&');
        if (amp == std::string_view::npos) {
            out += name;
            return out;
        }
        out += name.substr(0, amp);
        name.remove_prefix(amp + 1);
        size_t dash = name.find('-');
        if (dash == std::string_view::npos) {
            out += '&';
            out += name;
            return out;
        }
        std::string_view run = name.substr(0, dash);
        // "&-" is how a plain '&' is written.
        if (run.empty()) {
            out += '&';
        } else if (auto text = decode_run(run)) {
            out += *text;
        } else {
            out += '&';
            out += run;
            out += '-';
        }
        name.remove_prefix(dash + 1);
    }
}

}  // namespace

// Filtering comes after decoding, because a control character can itself be encoded inside a
// base64 run.
std::string decode_modified_utf7(std::string_view name) {
    // A folder "Bank\u202Etxt-exe" would show as "Bankexe-txt": bidirectional controls are
    // dropped from what is shown, as from subjects. The name sent to the server keeps them.
    return unicode::remove_invisible_format_chars(decode_runs(name));
}

Result<MailboxInfo> mailbox_row_with_display_name(const Stmt& st) {
    MailboxInfo m;
    m.name = LUNARO_TRY(st.get_text(1));
    m.display_name = decode_modified_utf7(m.name);
    m.role = LUNARO_TRY(st.get_text(2));
    m.id = LUNARO_TRY(st.get_i64(0));
    m.account_id = LUNARO_TRY(st.get_i64(10));
    m.delimiter = LUNARO_TRY(st.get_opt_text(3));
    m.selectable = LUNARO_TRY(st.get_i64(4)) != 0;
    // The uidvalidity itself is not passed on; a folder counts as synced once one is stored.
    m.synced = LUNARO_TRY(st.get_opt_i64(5)).has_value();
    m.total = LUNARO_TRY(st.get_i64(6));
    m.unread = LUNARO_TRY(st.get_i64(7));
    m.history_done = LUNARO_TRY(st.get_i64(8)) != 0;
    m.remote_total = LUNARO_TRY(st.get_i64(9));
    return m;
}

}  // namespace lunaro
