#include "sync/parse/attachment_names.h"

#include "platform/mime.h"
#include "base/unicode.h"

namespace lunaro {

std::string decode_encoded_words(std::string_view value) {
    if (value.find("=?") == std::string_view::npos) return std::string(value);
    // The value becomes a header line of its own: a line break or NUL in it must not
    // start another field.
    std::string line = "Subject: ";
    for (char c : value) line.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
    line += "\r\n\r\n";
    auto fields = mime::parse_header_fields(line);
    if (!fields) return std::string(value);
    const mime::HeaderField* subject = mime::last_field(*fields, "Subject");
    if (!subject) return std::string(value);
    std::string decoded = mime::decode_text(subject->raw_value);
    if (decoded.empty()) return std::string(value);
    return decoded;
}

std::string replace_reserved_file_name_characters(std::string_view name) {
    // A NUL is a control character like any other here, not an invalid sequence.
    std::string nul_free(name);
    for (char& c : nul_free)
        if (c == '\0') c = '_';
    std::string valid = unicode::repair_utf8(nul_free);
    std::string replaced;
    replaced.reserve(valid.size());
    std::size_t pos = 0;
    while (pos < valid.size()) {
        std::size_t start = pos;
        char32_t c = unicode::next_char(valid, pos);
        // Bidirectional and other invisible format characters would let "invoice\u202Efdp.exe"
        // show as "invoiceexe.pdf": they are dropped.
        if (unicode::is_invisible_format_char(c)) continue;
        bool bad = c < 0x20 || (c >= 0x7F && c <= 0x9F);
        switch (c) {
            case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
                bad = true;
                break;
            default:
                break;
        }
        if (bad) replaced.push_back('_');
        else replaced.append(valid, start, pos - start);
    }
    return replaced;
}

std::string sanitize_file_name(std::string_view name) {
    std::string replaced = replace_reserved_file_name_characters(name);
    std::string_view s = unicode::trim_white_space(replaced);
    while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.remove_suffix(1);
    s = unicode::trim_white_space(s);
    if (s.empty()) return kFallbackFileName;
    std::size_t cut = 0;
    for (int n = 0; n < 120 && cut < s.size(); ++n) unicode::next_char(s, cut);
    return std::string(unicode::truncate_bytes(s.substr(0, cut), kMaxFileNameBytes));
}

}  // namespace lunaro
