/*
 * Parses one mailbox, a bare address or a display name with the address in angle brackets, into
 * its name, local part, domain and ASCII domain. parse_mailbox checks the encoding first, then
 * picks the form by the last character and passes the address to parse_addr_spec, which splits it
 * at the @ and validates both sides. The helpers work byte by byte on text already known to be
 * well formed. A failure gives one of three messages, for the overall shape, the user or the
 * domain.
 */
#include "compose/mailbox_parser.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <cstdlib>
#include <string>

namespace lunaro {

namespace {

Error invalid_input() { return Error::message("Invalid input"); }
Error invalid_user() { return Error::message("Invalid email user"); }
Error invalid_domain() { return Error::message("Invalid email domain"); }

bool is_wsp(char c) { return c == ' ' || c == '\t'; }
bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
// The cast is needed where char is signed: bytes from 0x80 up would be negative there and compare
// as smaller.
bool is_non_ascii(char c) { return static_cast<unsigned char>(c) >= 0x80; }

// RFC 5322 atext (ASCII).
bool is_atext(char c) {
    if (is_ascii_alnum(c)) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
        case '/': case '=': case '?': case '^': case '_': case '`': case '{': case '|': case '}': case '~':
            return true;
        default:
            return false;
    }
}

// Well-formed UTF-8 without control characters (C0, DEL, C1).
bool clean_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            // Tab is let through because is_wsp treats it as white space.
            if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
            ++i;
            continue;
        }
        size_t n;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
        else return false;
        if (i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k) {
            unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static const uint32_t min_for[] = {0, 0, 0x80, 0x800, 0x10000};
        // min_for is indexed by sequence length and refuses overlong forms: C0 AF decodes to 0x2F,
        // below the 0x80 that two bytes must reach. Surrogates and values past the Unicode range
        // fail here too.
        if (cp < min_for[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp >= 0x80 && cp <= 0x9F) return false;
        i += n;
    }
    return true;
}

// A quoted string starting at s[pos] == '"'. On success `pos` stands after the closing quote and
// `value` holds the unescaped content. `ascii_only` limits the content to ASCII.
bool read_quoted(std::string_view s, size_t& pos, std::string& value, bool ascii_only) {
    size_t i = pos + 1;
    value.clear();
    while (i < s.size()) {
        char c = s[i];
        if (c == '"') {
            pos = i + 1;
            return true;
        }
        if (ascii_only && is_non_ascii(c)) return false;
        // The character after a backslash is taken as it is, so an escaped quote does not end the
        // string.
        if (c == '\\') {
            if (i + 1 >= s.size()) return false;
            char n = s[i + 1];
            if (ascii_only && is_non_ascii(n)) return false;
            value += n;
            i += 2;
            continue;
        }
        value += c;
        ++i;
    }
    return false;
}

bool valid_local_part(std::string_view local) {
    if (local.empty() || local.size() > 64) return false;
    if (local.front() == '"') {
        size_t pos = 0;
        std::string value;
        // The closing quote must be the last byte: in "a"b reading stops at 3 of 4, so it is
        // refused.
        return read_quoted(local, pos, value, true) && pos == local.size();
    }
    // dot-atom: atoms of atext joined by single dots.
    if (local.front() == '.' || local.back() == '.') return false;
    for (size_t i = 0; i < local.size(); ++i) {
        char c = local[i];
        if (c == '.') {
            // Reading one ahead stays in bounds, since a dot in last place was refused above.
            if (local[i + 1] == '.') return false;
        } else if (!is_atext(c)) {
            return false;
        }
    }
    return true;
}

bool valid_ldh_domain(std::string_view d) {
    if (d.empty() || d.size() > 253) return false;
    size_t start = 0;
    while (true) {
        size_t dot = d.find('.', start);
        std::string_view label = d.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The empty-label test catches leading, doubled and trailing dots: for "a." start becomes
        // 2, the size, and substr gives an empty label.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label)
            if (!is_ascii_alnum(c) && c != '-') return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// The domain's ASCII form, or none when it is not a usable domain.
std::optional<std::string> ascii_domain_of(std::string_view d) {
    if (d.size() >= 2 && d.front() == '[' && d.back() == ']') {
        // inet_pton needs a terminated string, hence the copy. The parsed bytes in buf are not
        // used; the literal is returned as typed, brackets included.
        std::string lit(d.substr(1, d.size() - 2));
        unsigned char buf[16];
        if (lit.rfind("IPv6:", 0) == 0) {
            if (inet_pton(AF_INET6, lit.c_str() + 5, buf) == 1) return std::string(d);
            return std::nullopt;
        }
        if (inet_pton(AF_INET, lit.c_str(), buf) == 1) return std::string(d);
        return std::nullopt;
    }
    bool ascii = true;
    for (char c : d) ascii = ascii && !is_non_ascii(c);
    if (ascii) {
        if (!valid_ldh_domain(d)) return std::nullopt;
        return std::string(d);
    }
    std::string in(d);
    char* out = nullptr;
    // Nontransitional mapping keeps letters such as ß distinct: faß.de becomes xn--fa-hia.de, not
    // fass.de.
    int rc = idn2_to_ascii_8z(in.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK || !out) {
        if (out) idn2_free(out);
        return std::nullopt;
    }
    std::string result(out);
    idn2_free(out);
    // The length limits apply to the converted form, which can be longer than what was typed.
    if (!valid_ldh_domain(result)) return std::nullopt;
    return result;
}

// No white space or angle bracket outside a leading quoted local part.
bool unspaced_addr_spec(std::string_view s) {
    size_t scan = 0;
    if (!s.empty() && s.front() == '"') {
        std::string ignored;
        if (!read_quoted(s, scan, ignored, false)) return false;
    }
    for (size_t i = scan; i < s.size(); ++i)
        if (is_wsp(s[i]) || s[i] == '<' || s[i] == '>') return false;
    return true;
}

Result<MailboxAddress> parse_addr_spec(std::string_view s) {
    if (s.empty()) return invalid_input();
    size_t at;
    if (s.front() == '"') {
        size_t pos = 0;
        std::string value;
        // Non-ASCII is allowed at this point, so that valid_local_part refuses it below as a bad
        // user and not as bad input.
        if (!read_quoted(s, pos, value, false)) return invalid_input();
        if (pos >= s.size() || s[pos] != '@') return s.find('@', pos) == std::string_view::npos ? invalid_input() : invalid_user();
        at = pos;
    } else {
        at = s.rfind('@');
        if (at == std::string_view::npos) return invalid_input();
    }
    MailboxAddress m;
    m.local = std::string(s.substr(0, at));
    m.domain = std::string(s.substr(at + 1));
    if (!valid_local_part(m.local)) return invalid_user();
    auto ascii = ascii_domain_of(m.domain);
    if (!ascii) return invalid_domain();
    m.ascii_domain = std::move(*ascii);
    return m;
}

}  // namespace

Result<MailboxAddress> parse_mailbox(std::string_view text) {
    if (!clean_utf8(text)) return invalid_input();
    while (!text.empty() && is_wsp(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_wsp(text.back())) text.remove_suffix(1);
    if (text.empty()) return invalid_input();

    if (text.back() != '>') {
        if (!unspaced_addr_spec(text)) return invalid_input();
        return parse_addr_spec(text);
    }

    // Display name (words: atoms, quoted strings, and dots as in "J. Doe"), then <addr-spec>.
    std::string name;
    size_t i = 0;
    // Starts true so that leading white space adds nothing; later runs shrink to a single space.
    bool last_was_space = true;
    while (i < text.size() && text[i] != '<') {
        char c = text[i];
        if (is_wsp(c)) {
            if (!last_was_space) name += ' ';
            last_was_space = true;
            ++i;
        } else if (c == '"') {
            std::string value;
            // Moves i past the closing quote, so a < inside the quotes does not end the name.
            if (!read_quoted(text, i, value, false)) return invalid_input();
            name += value;
            last_was_space = false;
        } else if (is_atext(c) || c == '.' || is_non_ascii(c)) {
            name += c;
            last_was_space = false;
            ++i;
        } else {
            return invalid_input();
        }
    }
    if (i >= text.size()) return invalid_input();
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::string_view inner = text.substr(i + 1, text.size() - i - 2);
    // Also refuses a second bracketed address, whose brackets would end up inside inner.
    if (!unspaced_addr_spec(inner)) return invalid_input();
    auto m = parse_addr_spec(inner);
    if (!m.ok()) return m;
    if (!name.empty()) m->name = std::move(name);
    return m;
}

}  // namespace lunaro
