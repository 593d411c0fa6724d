/*
 * Two heuristics over one message: the first reads header fields for signs of list or automatic
 * mail, the second looks in subject and body for a payment word together with a date or an amount.
 * Both are pure functions that share only the constant word tables. Offsets are byte offsets into
 * UTF-8 text, but neighbouring characters are decoded whole, so that "ø" or "å" can count as part
 * of a word.
 */
#include "sync/bulk_bills.h"

#include <array>
#include <string>

#include "core/error_model.h"
#include "base/unicode.h"

namespace lunaro {
namespace {

// Matched as plain substrings, so "faktura" also hits "fakturanummer". Entries must be lower case,
// because the text is lower-cased before the search.
constexpr std::array<std::string_view, 13> OBLIGATION_KEYWORDS = {
    "faktura", "regning", "betaling", "forfald", "rykker", "opkrævning", "restance",
    "indbetaling", "girokort", "invoice", "payment due", "amount due", "overdue"};
// Matched as whole words only: "kr" also occurs inside "skrive".
constexpr std::array<std::string_view, 5> CURRENCY_WORDS = {"kroner", "kr", "dkk", "eur", "usd"};
constexpr std::array<std::string_view, 12> MONTH_NAMES = {
    "januar", "februar", "marts", "april", "maj", "juni", "juli", "august", "september", "oktober",
    "november", "december"};
constexpr std::array<std::string_view, 7> WEEKDAY_NAMES = {"mandag", "tirsdag", "onsdag", "torsdag",
                                                            "fredag", "lørdag", "søndag"};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A field counts when present with a valid UTF-8 raw value (the last one of its name).
const mime::HeaderField* usable_field(const std::vector<mime::HeaderField>& fields, std::string_view name) {
    const mime::HeaderField* f = mime::last_field(fields, name);
    if (!f || !unicode::is_valid_utf8(f->raw_value)) return nullptr;
    return f;
}

// `start` and `end` must lie on character boundaries. An edge of the text counts as a word
// boundary.
bool whole_word_at(std::string_view text, std::size_t start, std::size_t end) {
    if (start > 0) {
        std::size_t s;
        if (unicode::is_alphanumeric(unicode::prev_char(text, start, s))) return false;
    }
    if (end < text.size()) {
        std::size_t p = end;
        if (unicode::is_alphanumeric(unicode::next_char(text, p))) return false;
    }
    return true;
}

// Finds dates and amounts such as "12-05" or "3.4": one to four digits, a separator and at once
// another digit. "12345.6" fails, since its first run has five digits and "6" ends the text.
bool short_number_with_separator(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_digit(text[i])) { ++i; continue; }
        std::size_t j = i;
        while (j < text.size() && is_digit(text[j])) ++j;
        if (j >= text.size()) return false;
        std::size_t run = j - i;
        if (run <= 4 && (text[j] == '-' || text[j] == '.' || text[j] == '/') && j + 1 < text.size() &&
            is_digit(text[j + 1]))
            return true;
        // The whole run is skipped, so the tail of a long number is never taken for a short one.
        i = j;
    }
    return false;
}

// Looks at up to 12 characters, not bytes, on each side. In "kr. 1250" the digit is the third
// character after the word.
bool digit_near(std::string_view text, std::size_t start, std::size_t end) {
    std::size_t pos = start;
    for (int n = 0; n < 12 && pos > 0; ++n) {
        std::size_t s;
        char32_t c = unicode::prev_char(text, pos, s);
        if (c >= '0' && c <= '9') return true;
        pos = s;
    }
    pos = end;
    for (int n = 0; n < 12 && pos < text.size(); ++n) {
        char32_t c = unicode::next_char(text, pos);
        if (c >= '0' && c <= '9') return true;
    }
    return false;
}

bool currency_next_to_number(std::string_view text) {
    for (std::string_view word : CURRENCY_WORDS) {
        std::size_t from = 0;
        while (true) {
            std::size_t at = text.find(word, from);
            if (at == std::string_view::npos) break;
            std::size_t end = at + word.size();
            if (whole_word_at(text, at, end) && digit_near(text, at, end)) return true;
            from = end;
        }
    }
    return false;
}

}  // namespace

bool looks_like_bulk(const std::vector<mime::HeaderField>& fields) {
    if (usable_field(fields, "List-Unsubscribe")) return true;
    if (usable_field(fields, "List-Id")) return true;
    if (const auto* f = usable_field(fields, "Precedence")) {
        std::string v = ascii_lower(unicode::trim_white_space(f->raw_value));
        if (v == "bulk" || v == "list" || v == "junk") return true;
    }
    if (const auto* f = usable_field(fields, "Auto-Submitted")) {
        // Any value but "no" marks automatic mail, an empty one included.
        if (ascii_lower(unicode::trim_white_space(f->raw_value)) != "no") return true;
    }
    return false;
}

bool contains_whole_word(std::string_view text, std::string_view word) {
    // An empty word is found at every offset, and `from` would then never advance.
    if (word.empty()) return false;
    std::size_t from = 0;
    while (true) {
        std::size_t at = text.find(word, from);
        if (at == std::string_view::npos) return false;
        std::size_t end = at + word.size();
        if (whole_word_at(text, at, end)) return true;
        from = end;
    }
}

bool looks_like_obligation(std::string_view subject, std::string_view body) {
    std::string joined;
    joined.reserve(subject.size() + 1 + body.size());
    // The line break keeps the subject's last word from running into the body's first.
    joined.append(subject).append("\n").append(body);
    const std::string text = unicode::to_lower(joined);
    bool keyword = false;
    for (std::string_view k : OBLIGATION_KEYWORDS)
        if (text.find(k) != std::string::npos) { keyword = true; break; }
    // A payment word alone is not enough; a number, amount, month or weekday must back it up.
    if (!keyword) return false;
    if (short_number_with_separator(text)) return true;
    if (currency_next_to_number(text)) return true;
    for (std::string_view m : MONTH_NAMES)
        if (contains_whole_word(text, m)) return true;
    for (std::string_view d : WEEKDAY_NAMES)
        if (contains_whole_word(text, d)) return true;
    return false;
}

}  // namespace lunaro
