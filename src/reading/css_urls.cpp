/*
 * Rewrites the addresses in style text in one forward pass. Scanner::step() consumes one token at
 * a time, while a stack of open functions and brackets tells string_token() whether a string is an
 * address; unquoted addresses are read whole by url_token(). A replacement first copies the
 * untouched text before it into the output, then the new text, and run() appends the tail at the
 * end. The read index never moves back, so replaced spans come in order and cannot overlap.
 */
#include "reading/css_urls.h"

#include <cstdint>
#include <vector>

#include "base/unicode.h"

namespace lunaro {

namespace {

// Tokenizes as the CSS syntax does (preprocessing read into the tests: \r and \f are line breaks).
class Scanner {
public:
    // Keeps only a view of the text and a reference to `replace`, so both must outlive the
    // scanner.
    Scanner(std::string_view css, const std::function<std::optional<std::string>(std::string_view)>& replace)
        : s_(css), n_(css.size()), replace_(replace) {}

    // Good for one call, as the output is moved out. The loop ends because step() consumes at
    // least one character whichever branch it takes.
    std::optional<std::string> run() {
        while (i_ < n_) step();
        if (!changed_) return std::nullopt;
        out_.append(s_.substr(copied_));
        return std::move(out_);
    }

private:
    // Url still waits for its first token; UrlDone has had it, so a later string there is no
    // address. ImageSet stays as it is, since it may hold several addresses. A string counts only
    // directly inside: in image-set("a" type("b")) the top is Other when "b" is read, so "b" is
    // left alone.
    enum class Context : unsigned char { Other, Url, UrlDone, ImageSet, Square, Curly };

    static bool newline(char c) { return c == '\n' || c == '\r' || c == '\f'; }
    static bool space(char c) { return c == ' ' || c == '\t' || newline(c); }
    static bool digit(char c) { return c >= '0' && c <= '9'; }
    static bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
    // Bytes from 0x80 up count as name characters, so a UTF-8 name passes through whole without
    // being decoded.
    static bool name_start(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
    }
    static bool name_char(char c) { return name_start(c) || digit(c) || c == '-'; }

    // Past the end this answers NUL, which none of the character tests accept, so lookahead needs
    // no bounds check of its own.
    char at(std::size_t i) const { return i < n_ ? s_[i] : '\0'; }
    // A backslash as the last character counts as an escape; one before a line break does not.
    bool valid_escape(std::size_t i) const { return i < n_ && s_[i] == '\\' && !(i + 1 < n_ && newline(s_[i + 1])); }
    // A hyphen alone starts no name: "-a" and "--" do, "-5" is left for starts_number().
    bool starts_name(std::size_t i) const {
        if (i >= n_) return false;
        if (s_[i] == '-') return name_start(at(i + 1)) || at(i + 1) == '-' || valid_escape(i + 1);
        return name_start(s_[i]) || valid_escape(i);
    }
    // The sign is stepped over on the local index only: for "+.5" the test sees "." and then the
    // digit 5.
    bool starts_number(std::size_t i) const {
        char c = at(i);
        if (c == '+' || c == '-') c = at(++i);
        return digit(c) || (c == '.' && digit(at(i + 1)));
    }

    // At a backslash that starts a valid escape: appends what it stands for, answers the index after it.
    std::size_t escape(std::size_t i, std::string& into) const {
        ++i;
        if (i >= n_) {
            unicode::append_utf8(into, U'\uFFFD');
            return i;
        }
        if (hex(s_[i])) {
            std::uint32_t cp = 0;
            std::size_t digits = 0;
            // At most six digits are taken, so the value fits 32 bits. In "\75rl" the "r" ends the
            // digits, 0x75 is "u", and the name reads "url".
            while (i < n_ && digits < 6 && hex(s_[i])) {
                const char c = s_[i++];
                cp = cp * 16 + static_cast<std::uint32_t>(digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
                ++digits;
            }
            // One white space character after the digits belongs to the escape, with CR LF
            // counting as one. Left in place, it would split a name in two.
            if (i < n_ && space(s_[i])) i += (s_[i] == '\r' && at(i + 1) == '\n') ? 2 : 1;
            // Zero, surrogates and values beyond Unicode have no valid UTF-8 form and become the
            // replacement character.
            if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
            unicode::append_utf8(into, static_cast<char32_t>(cp));
            return i;
        }
        // Only the first byte of a multi-byte character is taken here; the caller's loop picks up
        // the others as ordinary characters.
        into.push_back(s_[i]);
        return i + 1;
    }

    // A name with its escapes undone.
    std::size_t name(std::size_t i, std::string& into) const {
        while (i < n_) {
            if (name_char(s_[i])) {
                into.push_back(s_[i++]);
            } else if (valid_escape(i)) {
                i = escape(i, into);
            } else {
                break;
            }
        }
        return i;
    }

    // `from` must not lie before copied_. For "a:url(x)" the span is 2 to 8: "a:" is copied,
    // `with` follows, and copying resumes at 8.
    void replace_span(std::size_t from, std::size_t to, const std::string& with) {
        out_.append(s_.substr(copied_, from - copied_));
        out_ += with;
        copied_ = to;
        changed_ = true;
    }

    // The string is read to its end before the context is looked at, because a string that is no
    // address must be skipped as one token too. Input that ends without the closing quote still
    // gives a usable string; a bare line break does not.
    void string_token() {
        const std::size_t start = i_;
        const char quote = s_[i_++];
        std::string value;
        bool bad = false;
        while (i_ < n_) {
            const char c = s_[i_];
            if (c == quote) {
                ++i_;
                break;
            }
            if (newline(c)) {
                bad = true;  // the line break ends it, and is not part of it
                break;
            }
            if (c == '\\') {
                if (i_ + 1 >= n_) {
                    ++i_;
                } else if (newline(s_[i_ + 1])) {
                    // An escaped line break continues the string and adds nothing to its value; CR
                    // LF after the backslash makes three characters to skip.
                    i_ += (s_[i_ + 1] == '\r' && at(i_ + 2) == '\n') ? 3 : 2;
                } else {
                    i_ = escape(i_, value);
                }
                continue;
            }
            value.push_back(c);
            ++i_;
        }
        if (stack_.empty()) return;
        Context& top = stack_.back();
        if (bad) {
            // Even a broken string uses up the first-token place of url(), so a later string
            // inside it is not taken for the address.
            if (top == Context::Url) top = Context::UrlDone;
            return;
        }
        if (top != Context::Url && top != Context::ImageSet) return;
        if (top == Context::Url) top = Context::UrlDone;
        // Only the quoted string is replaced, and the function name and parentheses stay as
        // written. The new text gets double quotes even where the old had single ones.
        if (auto with = replace_(value)) replace_span(start, i_, "\"" + *with + "\"");
    }

    // After "url(" and any white space, where no quote follows: the unquoted address.
    void url_token(std::size_t start) {
        std::string value;
        while (i_ < n_) {
            const char c = s_[i_];
            if (c == ')') {
                ++i_;
                break;
            }
            if (space(c)) {
                while (i_ < n_ && space(s_[i_])) ++i_;
                // White space may only trail the address: "url(a )" is accepted, "url(a b)" goes
                // to bad_url().
                if (i_ >= n_ || s_[i_] == ')') {
                    if (i_ < n_) ++i_;
                    break;
                }
                return bad_url();
            }
            const auto u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\'' || c == '(' || u <= 0x08 || u == 0x0B || (u >= 0x0E && u <= 0x1F) || u == 0x7F)
                return bad_url();
            if (c == '\\') {
                if (!valid_escape(i_)) return bad_url();
                i_ = escape(i_, value);
                continue;
            }
            value.push_back(c);
            ++i_;
        }
        // `start` is the index of the function name, so the replacement also covers a name spelt
        // with escapes and the closing parenthesis. An empty url() reaches `replace_` as an empty
        // address.
        if (auto with = replace_(value)) replace_span(start, i_, "url(" + *with + ")");
    }

    // What remains of an address the engine gives up on: it loads nothing.
    void bad_url() {
        while (i_ < n_ && s_[i_] != ')') {
            // Escapes are stepped over whole, so that "\)" does not end the skipping early.
            if (valid_escape(i_)) {
                std::string ignored;
                i_ = escape(i_, ignored);
            } else {
                ++i_;
            }
        }
        if (i_ < n_) ++i_;
    }

    void number() {
        if (s_[i_] == '+' || s_[i_] == '-') ++i_;
        while (digit(at(i_))) ++i_;
        if (at(i_) == '.' && digit(at(i_ + 1))) {
            ++i_;
            while (digit(at(i_))) ++i_;
        }
        const char e = at(i_);
        if (e == 'e' || e == 'E') {
            std::size_t j = i_ + 1;
            if (at(j) == '+' || at(j) == '-') ++j;
            // The exponent is taken only when a digit follows. "1e3" is one number, while in "1em"
            // the index stays at the "e" and "em" is read as the unit.
            if (digit(at(j))) {
                i_ = j;
                while (digit(at(i_))) ++i_;
            }
        }
        // A unit is part of the number: "10url(" is no function.
        if (starts_name(i_)) {
            std::string unit;
            i_ = name(i_, unit);
        } else if (at(i_) == '%') {
            ++i_;
        }
    }

    void step() {
        const char c = s_[i_];
        // The address of url("...") is its first token; anything else first makes it no address.
        if (!stack_.empty() && stack_.back() == Context::Url && !space(c) && c != '"' && c != '\'' &&
            !(c == '/' && at(i_ + 1) == '*'))
            stack_.back() = Context::UrlDone;
        if (c == '/' && at(i_ + 1) == '*') {
            const std::size_t end = s_.find("*/", i_ + 2);
            i_ = end == std::string_view::npos ? n_ : end + 2;
        } else if (c == '"' || c == '\'') {
            string_token();
        } else if (starts_name(i_)) {
            const std::size_t start = i_;
            std::string fn;
            i_ = name(i_, fn);
            // The parenthesis must follow at once: "url (x)" is a name and then a plain block, so
            // it holds no address.
            if (at(i_) != '(') return;
            for (char& ch : fn)
                if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
            ++i_;
            if (fn == "url") {
                std::size_t j = i_;
                while (j < n_ && space(s_[j])) ++j;
                if (at(j) == '"' || at(j) == '\'') {
                    stack_.push_back(Context::Url);
                } else {
                    // The unquoted form is read through its ")" in one go and needs no stack
                    // entry. The quoted form pushes one, and the string arrives in a later step().
                    i_ = j;
                    url_token(start);
                }
            } else {
                stack_.push_back(fn == "image-set" || fn == "-webkit-image-set" ? Context::ImageSet : Context::Other);
            }
        } else if (starts_number(i_)) {
            number();
        } else if (c == '#' || c == '@') {
            // The name after the sign is consumed here, so that "#url(" is not read as the
            // function; its parenthesis then opens a plain block.
            ++i_;
            if (i_ < n_ && (name_char(s_[i_]) || valid_escape(i_))) {
                std::string ignored;
                i_ = name(i_, ignored);
            }
        } else if (c == '(' || c == '[' || c == '{') {
            // A bare parenthesis shares Other with ordinary functions, since the same character
            // closes both.
            stack_.push_back(c == '(' ? Context::Other : c == '[' ? Context::Square : Context::Curly);
            ++i_;
        } else if (c == ')' || c == ']' || c == '}') {
            // Only its own closer ends a block or function; another one is a token inside it.
            if (!stack_.empty()) {
                const Context top = stack_.back();
                const bool square = top == Context::Square, curly = top == Context::Curly;
                if ((c == ')' && !square && !curly) || (c == ']' && square) || (c == '}' && curly)) stack_.pop_back();
            }
            ++i_;
        } else {
            ++i_;
        }
    }

    std::string_view s_;
    std::size_t n_;
    const std::function<std::optional<std::string>(std::string_view)>& replace_;
    std::size_t i_ = 0;
    std::vector<Context> stack_;
    std::string out_;
    // End of the input already written to out_ or replaced; what lies between it and i_ is still
    // to be copied.
    std::size_t copied_ = 0;
    bool changed_ = false;
};

}  // namespace

std::optional<std::string> rewrite_css_urls(std::string_view css,
                                            const std::function<std::optional<std::string>(std::string_view)>& replace) {
    // Without an opening parenthesis there is no function, so no address.
    if (css.find('(') == std::string_view::npos) return std::nullopt;
    return Scanner(css, replace).run();
}

}  // namespace lunaro
