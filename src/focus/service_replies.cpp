/*
 * Reads a reply in one forward pass without building a JSON tree. A Cursor walks the text,
 * read_record and read_list handle the object and array syntax, and their callbacks put the values
 * straight into the result structs. The readers share the Cursor's position, so a callback must
 * consume exactly one value before it returns. The first failure ends the whole read, and a partly
 * filled result never reaches the caller. Both entry points check the encoding first, then read
 * one record, then refuse anything left after it.
 */
#include "focus/service_replies.h"

#include <charconv>
#include <limits>

#include "base/bounded_json.h"
#include "base/unicode.h"

namespace lunaro {

namespace {

constexpr int kMaxDepth = static_cast<int>(kMaxJsonDepth);
// Counted in characters, not bytes: a text of 60 is shown whole, one of 61 gets the ellipsis after
// its 60th.
constexpr size_t kMaxEchoedChars = 60;

// A JSON text read token by token, so that duplicates, number forms and the position of each
// failure stay visible (a DOM parser keeps the last duplicate and turns 80.0 into 80).
class Cursor {
public:
    // Keeps a view, not a copy, so the text must outlive the cursor and the Number values taken
    // from it.
    explicit Cursor(std::string_view s) : s_(s) {}

    size_t pos() const { return pos_; }
    bool at_end() const { return pos_ >= s_.size(); }
    // No bounds check here: callers rule out at_end() first.
    char peek() const { return s_[pos_]; }
    void advance() { ++pos_; }

    void skip_ws() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    }

    // The message with " at line L column C" for the place `at` (1-based, columns in characters).
    Error fail(std::string message, size_t at) const {
        size_t line = 1, column = 1;
        // The size check lets `at` be the end of the text, as it is for the EOF messages.
        for (size_t i = 0; i < at && i < s_.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(s_[i]);
            if (c == '\n') {
                ++line;
                column = 1;
            } else if ((c & 0xC0) != 0x80) {
                ++column;
            }
        }
        return Error::message(message + " at line " + std::to_string(line) + " column " + std::to_string(column));
    }
    Error fail(std::string message) const { return fail(std::move(message), pos_); }

    // Skips white space and fails at the end of the text.
    Result<char> next_value_start() {
        // The character is looked at but not consumed, so the caller can pick a reader by it and
        // that reader starts on it.
        skip_ws();
        if (at_end()) return fail("EOF while parsing a value");
        return peek();
    }

    // Returns the decoded text and leaves the position after the closing quote. Bytes outside
    // escapes are copied unchanged, which relies on check_utf8 having passed the whole text
    // before.
    Result<std::string> string() {
        ++pos_;  // the opening quote
        std::string out;
        for (;;) {
            if (at_end()) return fail("EOF while parsing a string");
            unsigned char c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return out;
            }
            // A raw line break or tab inside a string is refused; JSON allows them there only as
            // escapes.
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                ++pos_;
                continue;
            }
            ++pos_;
            if (at_end()) return fail("EOF while parsing a string");
            char e = s_[pos_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    uint32_t cp = LUNARO_TRY(hex4());
                    // Half a surrogate pair has no valid UTF-8 form, so it must not reach
                    // append_utf8.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                            return fail("unexpected end of hex escape");
                        pos_ += 2;
                        uint32_t lo = LUNARO_TRY(hex4());
                        if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    unicode::append_utf8(out, static_cast<char32_t>(cp));
                    break;
                }
                // The letter was already consumed, so one step back points the message at it.
                default: return fail("invalid escape", pos_ - 1);
            }
        }
    }

    // Keeps the digits as they were written, so a message can quote the number exactly and
    // read_i64 can do its own range check.
    struct Number {
        std::string_view text;
        bool integer = true;  // no fraction and no exponent
    };

    // At '-' or a digit; the JSON number grammar.
    Result<Number> number() {
        size_t start = pos_;
        bool integer = true;
        if (s_[pos_] == '-') ++pos_;
        if (at_end() || !digit(s_[pos_])) return fail("invalid number");
        // A leading zero stands alone. Of 012 only the 0 is taken, and the 1 then fails where a
        // comma or a closing bracket is expected.
        if (s_[pos_] == '0') {
            ++pos_;
        } else {
            while (!at_end() && digit(s_[pos_])) ++pos_;
        }
        if (!at_end() && s_[pos_] == '.') {
            integer = false;
            ++pos_;
            if (at_end() || !digit(s_[pos_])) return fail("invalid number");
            while (!at_end() && digit(s_[pos_])) ++pos_;
        }
        // An exponent makes the number a non-integer whatever its value: 1e2 is refused where an
        // integer is expected, although it equals 100.
        if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            integer = false;
            ++pos_;
            if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (at_end() || !digit(s_[pos_])) return fail("invalid number");
            while (!at_end() && digit(s_[pos_])) ++pos_;
        }
        return Number{s_.substr(start, pos_ - start), integer};
    }

    // A mismatch does not move the position, so the message points at the start of the word. What
    // follows the word is left to the caller: in nullx the x fails as a wrong separator.
    Status literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return fail("expected value");
        pos_ += word.size();
        return {};
    }

    // Reads and drops one value of any kind (unknown keys).
    Status skip_value(int depth) {
        // Nested values recurse, so this bound keeps a deeply nested unknown value from using up
        // the stack. A depth equal to the limit is still accepted.
        if (depth > kMaxDepth) return fail("recursion limit exceeded");
        char c = LUNARO_TRY(next_value_start());
        switch (c) {
            case '"': LUNARO_TRY(string()); return {};
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            case '[': {
                ++pos_;
                skip_ws();
                // The empty list is settled before the loop because the loop demands a value each
                // round; that is also why [1,] fails at its closing bracket.
                if (!at_end() && peek() == ']') {
                    ++pos_;
                    return {};
                }
                for (;;) {
                    LUNARO_TRY(skip_value(depth + 1));
                    skip_ws();
                    if (at_end()) return fail("EOF while parsing a list");
                    char d = s_[pos_++];
                    if (d == ']') return {};
                    if (d != ',') return fail("expected `,` or `]`", pos_ - 1);
                }
            }
            case '{': {
                ++pos_;
                skip_ws();
                if (!at_end() && peek() == '}') {
                    ++pos_;
                    return {};
                }
                for (;;) {
                    skip_ws();
                    if (at_end()) return fail("EOF while parsing an object");
                    if (peek() != '"') return fail("key must be a string");
                    // Keys inside a skipped object are checked for syntax and dropped, so repeats
                    // among them go unnoticed.
                    LUNARO_TRY(string());
                    LUNARO_TRY(colon());
                    LUNARO_TRY(skip_value(depth + 1));
                    skip_ws();
                    if (at_end()) return fail("EOF while parsing an object");
                    char d = s_[pos_++];
                    if (d == '}') return {};
                    if (d != ',') return fail("expected `,` or `}`", pos_ - 1);
                }
            }
            default:
                if (c == '-' || digit(c)) {
                    LUNARO_TRY(number());
                    return {};
                }
                return fail("expected value");
        }
    }

    Status colon() {
        skip_ws();
        if (at_end()) return fail("EOF while parsing an object");
        if (peek() != ':') return fail("expected `:`");
        ++pos_;
        return {};
    }

    // What stands at the start of a value, for a type error: "integer `5`", "string \"x\"", ...
    Result<std::string> describe_value() {
        // Scalars are consumed and a list or map is left unopened, which is fine because callers
        // stop with an error right after. A broken scalar such as tru yields its own syntax error
        // in place of the type error.
        char c = LUNARO_TRY(next_value_start());
        switch (c) {
            case '"': {
                std::string text = LUNARO_TRY(string());
                return "string " + echo(text);
            }
            case 't': LUNARO_TRY(literal("true")); return std::string("boolean `true`");
            case 'f': LUNARO_TRY(literal("false")); return std::string("boolean `false`");
            case 'n': LUNARO_TRY(literal("null")); return std::string("null");
            case '[': return std::string("sequence");
            case '{': return std::string("map");
            default:
                if (c == '-' || digit(c)) {
                    Number n = LUNARO_TRY(number());
                    return std::string(n.integer ? "integer `" : "floating point `") + std::string(n.text) + "`";
                }
                return fail("expected value");
        }
    }

    // `at` is passed in because describe_value may have moved the position past the value.
    Error type_error(size_t at, const std::string& found, std::string_view expected) const {
        return fail("invalid type: " + found + ", expected " + std::string(expected), at);
    }

private:
    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // Takes exactly four digits, so the result is at most 0xFFFF. For 00e9 the value goes 0, 0,
    // 14, then 14 * 16 + 9 = 233, which is é.
    Result<uint32_t> hex4() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail("EOF while parsing a string");
            char h = s_[pos_];
            uint32_t d;
            if (h >= '0' && h <= '9') d = static_cast<uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') d = static_cast<uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') d = static_cast<uint32_t>(h - 'A' + 10);
            else return fail("invalid escape");
            v = v * 16 + d;
            ++pos_;
        }
        return v;
    }

    // A quoted, shortened copy of a text for a message (which may reach the page as it is); controls,
    // line separators and direction characters are escaped.
    static std::string echo(std::string_view text) {
        static const char* hex = "0123456789abcdef";
        std::string out = "\"";
        size_t chars = 0, i = 0;
        while (i < text.size()) {
            if (chars == kMaxEchoedChars) {
                out += "…";
                break;
            }
            const size_t start = i;
            // next_char moves i past the whole character, so start to i covers all its bytes when
            // it is copied below.
            const char32_t c = unicode::next_char(text, i);
            if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 || unicode::is_invisible_format_char(c)) {
                out += "\\u";
                for (int shift = 12; shift >= 0; shift -= 4) out += hex[(c >> shift) & 15];
            } else if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else {
                out.append(text.substr(start, i - start));
            }
            // An escaped character counts as one, so the echoed text can hold more than
            // kMaxEchoedChars characters of output.
            ++chars;
        }
        return out + "\"";
    }

    std::string_view s_;
    size_t pos_ = 0;
};

// One known key of a record.
struct Field {
    std::string_view key;
    bool required;
};

// Reads one JSON object as the record `name` ("struct X") whose keys are `fields`: `read(i)` reads
// the value of field i; unknown keys are skipped; a known key twice fails at its second
// occurrence; after the closing brace the first missing required key (in field order) fails.
template <size_t N, typename ReadField>
Status read_record(Cursor& c, int depth, std::string_view name, const Field (&fields)[N], ReadField&& read) {
    if (depth > kMaxDepth) return c.fail("recursion limit exceeded");
    char first = LUNARO_TRY(c.next_value_start());
    // Taken before describe_value runs, so a type error points at the start of the value.
    size_t at = c.pos();
    if (first != '{') return c.type_error(at, LUNARO_TRY(c.describe_value()), name);
    c.advance();
    // Runs parallel to `fields`: the same index names the key, its mark here and the value for
    // `read`.
    bool seen[N] = {};
    c.skip_ws();
    // An empty object goes straight to the check for required keys, so {} as a response fails on
    // `model`.
    if (!c.at_end() && c.peek() == '}') {
        c.advance();
    } else {
        for (;;) {
            c.skip_ws();
            if (c.at_end()) return c.fail("EOF while parsing an object");
            if (c.peek() != '"') return c.fail("key must be a string");
            size_t key_at = c.pos();
            std::string key = LUNARO_TRY(c.string());
            LUNARO_TRY(c.colon());
            size_t i = 0;
            while (i < N && fields[i].key != key) ++i;
            if (i == N) {
                LUNARO_TRY(c.skip_value(depth + 1));
            } else {
                // Checked before the second value is read, so that value never overwrites the
                // first.
                if (seen[i]) return c.fail("duplicate field `" + key + "`", key_at);
                seen[i] = true;
                LUNARO_TRY(read(i));
            }
            c.skip_ws();
            if (c.at_end()) return c.fail("EOF while parsing an object");
            char d = c.peek();
            c.advance();
            if (d == '}') break;
            if (d != ',') return c.fail("expected `,` or `}`", c.pos() - 1);
        }
    }
    for (size_t i = 0; i < N; ++i)
        if (fields[i].required && !seen[i]) return c.fail("missing field `" + std::string(fields[i].key) + "`");
    return {};
}

// Reads a JSON array, calling `element()` for each element.
template <typename ReadElement>
Status read_list(Cursor& c, std::string_view expected, ReadElement&& element) {
    // An empty list succeeds without calling `element`. There is no depth here: an element that
    // nests further must carry its own.
    char first = LUNARO_TRY(c.next_value_start());
    size_t at = c.pos();
    if (first != '[') return c.type_error(at, LUNARO_TRY(c.describe_value()), expected);
    c.advance();
    c.skip_ws();
    if (!c.at_end() && c.peek() == ']') {
        c.advance();
        return {};
    }
    for (;;) {
        LUNARO_TRY(element());
        c.skip_ws();
        if (c.at_end()) return c.fail("EOF while parsing a list");
        char d = c.peek();
        c.advance();
        if (d == ']') return {};
        if (d != ',') return c.fail("expected `,` or `]`", c.pos() - 1);
    }
}

Result<std::string> read_text(Cursor& c) {
    char first = LUNARO_TRY(c.next_value_start());
    if (first == '"') return c.string();
    size_t at = c.pos();
    return c.type_error(at, LUNARO_TRY(c.describe_value()), "a string");
}

Result<int64_t> read_i64(Cursor& c) {
    char first = LUNARO_TRY(c.next_value_start());
    size_t at = c.pos();
    if (first == '-' || (first >= '0' && first <= '9')) {
        auto n = LUNARO_TRY(c.number());
        // 80.0 is refused even though it is a whole number; the form of the token decides.
        if (!n.integer) return c.type_error(at, "floating point `" + std::string(n.text) + "`", "i64");
        int64_t v = 0;
        // number() has already checked the syntax, so what fails here is range:
        // 9223372036854775807 is read, 9223372036854775808 is not.
        auto [end, ec] = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
        if (ec != std::errc() || end != n.text.data() + n.text.size())
            return c.fail("invalid value: integer `" + std::string(n.text) + "`, expected i64", at);
        return v;
    }
    return c.type_error(at, LUNARO_TRY(c.describe_value()), "i64");
}

// Order and repeated entries are kept as they came; one element that is not a string fails the
// whole list.
Result<std::vector<std::string>> read_text_list(Cursor& c) {
    std::vector<std::string> out;
    LUNARO_TRY(read_list(c, "a sequence", [&]() -> Status {
        out.push_back(LUNARO_TRY(read_text(c)));
        return {};
    }));
    return out;
}

Status end_of_text(Cursor& c) {
    c.skip_ws();
    if (!c.at_end()) return c.fail("trailing characters");
    return {};
}

Status check_utf8(const Cursor& c, std::string_view text) {
    if (!unicode::is_valid_utf8(text)) return c.fail("invalid UTF-8", 0);
    return {};
}

// The order is tied to `targets` in read_deadline, which is picked by the same index; change both
// together.
constexpr Field kDeadlineFields[] = {{"at", true}, {"quote", true}, {"evidence_message_id", true}};
// The positions are the case numbers in read_result, so a new or moved key needs its case changed
// too.
constexpr Field kResultFields[] = {{"id", true},         {"state", true},
                                   {"priority", true},   {"confidence", true},
                                   {"reason", true},     {"evidence_message_ids", true},
                                   {"next_action", true}, {"deadline", false}};
constexpr Field kResponseFields[] = {{"model", true}, {"results", true}};
constexpr Field kActivateFields[] = {{"access_token", true}};

Result<std::optional<ModelDeadline>> read_deadline(Cursor& c, int depth) {
    char first = LUNARO_TRY(c.next_value_start());
    // An n can only begin null here; any other word fails in literal(). An absent key never gets
    // this far and leaves the deadline empty as well.
    if (first == 'n') {
        LUNARO_TRY(c.literal("null"));
        return std::optional<ModelDeadline>();
    }
    ModelDeadline d;
    LUNARO_TRY(read_record(c, depth, "struct ModelDeadline", kDeadlineFields, [&](size_t i) -> Status {
        std::string* targets[] = {&d.at, &d.quote, &d.evidence_message_id};
        *targets[i] = LUNARO_TRY(read_text(c));
        return {};
    }));
    return std::optional<ModelDeadline>(std::move(d));
}

Result<ModelFocusResult> read_result(Cursor& c, int depth) {
    ModelFocusResult r;
    LUNARO_TRY(read_record(c, depth, "struct ModelFocusResult", kResultFields, [&](size_t i) -> Status {
        switch (i) {
            case 0: r.id = LUNARO_TRY(read_text(c)); break;
            case 1: r.state = LUNARO_TRY(read_text(c)); break;
            // Any 64-bit value passes; the range of a priority is not checked here.
            case 2: r.priority = LUNARO_TRY(read_i64(c)); break;
            case 3: r.confidence = LUNARO_TRY(read_text(c)); break;
            case 4: r.reason = LUNARO_TRY(read_text(c)); break;
            case 5: r.evidence_message_ids = LUNARO_TRY(read_text_list(c)); break;
            case 6: r.next_action = LUNARO_TRY(read_text(c)); break;
            // Index 7, the deadline, is an object inside the result, hence one level deeper.
            default: r.deadline = LUNARO_TRY(read_deadline(c, depth + 1)); break;
        }
        return {};
    }));
    return r;
}

bool header_safe(std::string_view token) {
    // The bytes are taken as unsigned because with a signed char those from 128 up would be
    // negative and fail the test for below 32.
    for (unsigned char ch : token)
        if ((ch < 32 && ch != '\t') || ch == 127) return false;
    return true;
}

}  // namespace

Result<ClassifyResponse> read_classify_response(std::string_view text) {
    Cursor c(text);
    // Must come before any reading, since the cursor copies string bytes without checking them.
    LUNARO_TRY(check_utf8(c, text));
    ClassifyResponse out;
    LUNARO_TRY(read_record(c, 0, "struct ClassifyResponse", kResponseFields, [&](size_t i) -> Status {
        if (i == 0) {
            out.model = LUNARO_TRY(read_text(c));
            return {};
        }
        // Repeated keys may not leave an earlier list behind.
        out.results.clear();
        return read_list(c, "a sequence", [&]() -> Status {
            // Depth 2 because the response object is 0 and its list is 1; a deadline inside the
            // result is then read at 3.
            out.results.push_back(LUNARO_TRY(read_result(c, 2)));
            return {};
        });
    }));
    // Without this, a complete object followed by more text would pass as a good reply.
    LUNARO_TRY(end_of_text(c));
    return out;
}

Result<ActivateResponse> read_activate_response(std::string_view text) {
    Cursor c(text);
    LUNARO_TRY(check_utf8(c, text));
    ActivateResponse out;
    LUNARO_TRY(read_record(c, 0, "struct ActivateResponse", kActivateFields, [&](size_t) -> Status {
        // Read before white space is skipped, so the message points right behind the colon.
        size_t at = c.pos();
        out.access_token = LUNARO_TRY(read_text(c));
        if (!header_safe(out.access_token))
            return c.fail("invalid value: a string with a control character, expected a token", at);
        return {};
    }));
    LUNARO_TRY(end_of_text(c));
    return out;
}

}  // namespace lunaro
