/*
 * Splits a recipient field at its commas and checks each piece with parse_mailbox, either to get
 * the addresses or to name the bad pieces. Sending goes through parse_address_list, while
 * invalid_recipients gathers what fails; both share one splitter and one parser, so they agree on
 * what is valid.
 */
#include "compose/recipients.h"

#include "base/unicode.h"

namespace lunaro {

// The views point into `field`, which must outlive them. Commas inside quotes do not split: "a, b"
// <x>, y gives two pieces.
std::vector<std::string_view> split_recipients(std::string_view field) {
    std::vector<std::string_view> raw;
    bool in_quotes = false, escaped = false;
    size_t start = 0;
    // Byte-wise is enough: every delimiter is ASCII and UTF-8 never reuses ASCII bytes.
    for (size_t i = 0; i < field.size(); ++i) {
        char c = field[i];
        if (escaped) {
            escaped = false;
        } else if (in_quotes && c == '\\') {
            escaped = true;
        } else if (c == ',' && !in_quotes) {
            raw.push_back(field.substr(start, i - start));
            start = i + 1;
            in_quotes = escaped = false;
        } else if (c == '"') {
            in_quotes = !in_quotes;
        }
    }
    raw.push_back(field.substr(start));
    std::vector<std::string_view> out;
    for (auto p : raw) {
        p = unicode::trim_white_space(p);
        // Empty pieces are dropped, so doubled or trailing commas do no harm.
        if (!p.empty()) out.push_back(p);
    }
    return out;
}

std::optional<std::string> next_invalid_recipient(RecipientPieces& it) {
    while (it.next < it.pieces.size()) {
        // Moves on before the check, so the next call resumes after the piece returned.
        std::string_view p = it.pieces[it.next++];
        if (!parse_mailbox(p).ok()) return std::string(p);
    }
    return std::nullopt;
}

Result<MailboxAddress> parse_recipient(std::string_view piece) {
    auto m = parse_mailbox(piece);
    if (m.ok()) return m;
    return Error::message("»" + std::string(piece) + "« er ikke en gyldig mailadresse").with_cause(std::move(m).error());
}

// An empty field gives an empty list, not an error.
Result<std::vector<MailboxAddress>> parse_address_list(std::string_view field) {
    std::vector<MailboxAddress> out;
    for (auto piece : split_recipients(field)) out.push_back(LUNARO_TRY(parse_recipient(piece)));
    return out;
}

std::vector<std::string> invalid_recipients(std::string_view field) {
    std::vector<std::string> out;
    RecipientPieces it(field);
    while (auto p = next_invalid_recipient(it)) out.push_back(std::move(*p));
    return out;
}

}  // namespace lunaro
