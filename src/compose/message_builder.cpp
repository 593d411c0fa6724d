/*
 * Turns the fields of a compose form and its loaded attachments into a mail message with its
 * envelope. build_message parses the addresses, fills a HeaderList and picks an encoding for each
 * body; BuiltMessage::format later writes the result out as octets. Header values are kept
 * unfolded and are folded in that last step, except attachment dispositions, which carry their own
 * line breaks. Body text has its line ends turned into CRLF before an encoding is chosen, because
 * both the choice and the quoted-printable writer look for that pair. Subjects, display names and
 * file names are written plainly or quoted only when they are printable ASCII.
 */
#include "compose/message_builder.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "base/base64.h"
#include "base/unicode.h"
#include "compose/mailbox_parser.h"
#include "compose/recipients.h"
#include "core/error_model.h"

namespace lunaro {

namespace {

// A goal rather than a limit: fold() goes past it when a token offers no place to break.
constexpr size_t kFoldAt = 78;          // preferred line length
constexpr size_t kMaxLine = 998;        // octets per line without its CRLF (RFC 5322)
// A run of 76 and the space before it make 77 octets, which still fits on a folded line.
constexpr size_t kMaxPlainWord = 76;    // longer runs without a space are written as encoded words
constexpr size_t kMaxQuotedName = 64;   // longer display names are written as encoded words
// Being a multiple of three, a full payload turns into base64 without padding.
constexpr size_t kWordPayload = 45;     // octets per encoded word: 60 base64 characters, 75 in all

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Bytes from 0x80 up fail whether char is signed (negative, so below 0x20) or unsigned (above
// 0x7E). Tab and DEL fail too; empty text passes.
bool printable_ascii(std::string_view s) {
    for (char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// Decodes one scalar value of possibly invalid UTF-8; an invalid byte counts as U+FFFD.
char32_t decode_at(std::string_view s, size_t& pos) {
    // Needs pos < s.size(). Each path moves pos on by at least one byte, so loops that step with
    // this function come to an end.
    unsigned char c = static_cast<unsigned char>(s[pos]);
    // The lead byte gives the length: 0xC3 is 110xxxxx, so 2. Zero stands for a stray continuation
    // byte or a value from 0xF8 up.
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || pos + n > s.size()) {
        ++pos;
        return 0xFFFD;
    }
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
        unsigned char cc = static_cast<unsigned char>(s[pos + k]);
        // Only the lead byte is consumed here, so the byte that broke the sequence is read again
        // by itself: 0xC3 0x41 gives U+FFFD and then 'A'.
        if ((cc & 0xC0) != 0x80) {
            ++pos;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
        cp = (cp << 6) | (cc & 0x3F);
    }
    pos += n;
    return cp;
}

// Unicode general category Cc.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Tests decoded characters, not bytes: U+0085 (0xC2 0x85) is a control character, but the same
// last byte in U+00C5 (0xC3 0x85) is not.
bool has_control(std::string_view s) {
    for (size_t i = 0; i < s.size();)
        if (is_control(decode_at(s, i))) return true;
    return false;
}

// Lines of at most kFoldAt octets where the value allows: a line break goes in before a space
// that follows a non-space outside quotes, so unfolding (removing the CRLF) gives the value back.
std::string fold(std::string_view name, std::string_view value) {
    std::string out(name);
    out += ':';
    if (value.empty()) return out;
    out += ' ';
    // Tokens start at a run of spaces that follows a non-space; trailing spaces stay with the
    // last token so that no line is only white space.
    // No break inside a quoted string: some readers (GMime) keep the line break in the name.
    std::vector<std::string_view> tokens;
    size_t start = 0;
    bool quoted = value[0] == '"', escaped = false;
    // Starts at 1 because value[0] has already set the quote state and the space test looks back
    // at value[i - 1].
    for (size_t i = 1; i < value.size(); ++i) {
        if (quoted) {
            // The character after a backslash is passed over, so an escaped quote does not end the
            // quoted string.
            if (escaped) escaped = false;
            else if (value[i] == '\\') escaped = true;
            else if (value[i] == '"') quoted = false;
            continue;
        }
        if (value[i] == '"') {
            quoted = true;
            continue;
        }
        if (value[i] == ' ' && value[i - 1] != ' ') {
            size_t j = i;
            while (j < value.size() && value[j] == ' ') ++j;
            if (j == value.size()) break;
            // The space itself goes to the next token. A continuation line therefore begins with
            // the white space that marks it as part of the same field.
            tokens.push_back(value.substr(start, i - start));
            start = i;
        }
    }
    tokens.push_back(value.substr(start));
    // Counts the field name, colon and space already written, so the first line gets less room for
    // the value.
    size_t line = out.size();
    for (size_t t = 0; t < tokens.size(); ++t) {
        // The first token stays beside the field name however long it is. After that, with 70
        // octets on the line, a token of 8 still fits (78) and one of 9 starts a new line.
        if (t > 0 && line + tokens[t].size() > kFoldAt) {
            out += "\r\n";
            line = 0;
        }
        out += tokens[t];
        line += tokens[t].size();
    }
    return out;
}

// Plain ASCII that no reader would take for encoded words, in runs short enough to fold.
bool writable_as_is(std::string_view text) {
    // Text holding "=?" is encoded even when it is plain ASCII, or a reader might decode a part
    // that the user typed literally.
    if (!printable_ascii(text) || text.find("=?") != std::string_view::npos) return false;
    size_t run = 0;
    for (char c : text) {
        run = c == ' ' ? 0 : run + 1;
        if (run > kMaxPlainWord) return false;
    }
    return true;
}

// Either the whole text is encoded or none of it. A line break in a subject fails the printable
// test, so it ends up inside base64 and cannot end the field.
std::string unstructured(std::string_view text) {
    if (writable_as_is(text)) return std::string(text);
    return encode_words(text);
}

// Expects printable ASCII, which both callers check first; only the quote and the backslash are
// escaped here. For example, a"b becomes "a\"b".
std::string quoted_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Uses the ASCII domain, as header fields must not hold UTF-8. A missing or empty name gives the
// bare address without angle brackets.
std::string format_mailbox(const MailboxAddress& m) {
    std::string addr = m.local + "@" + m.ascii_domain;
    if (!m.name || m.name->empty()) return addr;
    const std::string& name = *m.name;
    // An ASCII name is quoted without checking whether it needs it, so commas or dots in it cannot
    // be read as address syntax.
    std::string phrase = printable_ascii(name) && name.find("=?") == std::string::npos && name.size() <= kMaxQuotedName
                             ? quoted_string(name)
                             : encode_words(name);
    return phrase + " <" + addr + ">";
}

std::string format_mailbox_list(const std::vector<MailboxAddress>& list) {
    std::string out;
    for (const auto& m : list) {
        // The space after the comma is where fold() can break a long list; commas inside quoted
        // names are not break points.
        if (!out.empty()) out += ", ";
        out += format_mailbox(m);
    }
    return out;
}

// Leaves an id that already has its brackets alone, so wrapping twice changes nothing. Callers
// pass non-empty ids; an empty one would become "<>".
std::string wrap_id(std::string_view id) {
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>') return std::string(id);
    return "<" + std::string(id) + ">";
}

// Forty characters out of 62 give about 238 random bits. The parts are not searched for the
// boundary, so its randomness is what keeps it from occurring in their content.
Result<std::string> random_boundary() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    unsigned char buf[64];
    while (out.size() < 40) {
        ssize_t n = getrandom(buf, sizeof buf, 0);
        if (n < 0) {
            // A signal can interrupt the call before any bytes arrive; that is no failure, so it
            // is tried again.
            if (errno == EINTR) continue;
            return io_error_from_errno(errno, "getrandom");
        }
        // Bytes 248 to 255 are dropped, as they would make the first eight letters more likely.
        // One buffer usually suffices, and the outer loop fetches more if too many bytes were
        // dropped.
        for (ssize_t i = 0; i < n && out.size() < 40; ++i)
            if (buf[i] < 248) out += kAlphabet[buf[i] % 62];  // 248 = 4 * 62: no bias
    }
    return out;
}

// Characters that may stand unescaped in an RFC 2231 extended value. The percent sign, asterisk
// and apostrophe are not among them because they are part of that syntax.
bool is_attr_char(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '&': case '+': case '-': case '.': case '^': case '_': case '`':
        case '|': case '~':
            return true;
        default:
            return false;
    }
}

int64_t now_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

struct EncodedText {
    OutgoingEncoding encoding;
    std::string content;  // without a final line break unless the text had one
};

// The line ends have to be normalized before the choice: a bare LF would rule out 7bit, and
// quoted-printable would write it as "=0A" instead of a line break.
EncodedText encode_text(std::string_view body) {
    std::string text = normalize_line_ends(body);
    OutgoingEncoding e = choose_text_encoding(text);
    switch (e) {
        case OutgoingEncoding::SevenBit: return {e, std::move(text)};
        case OutgoingEncoding::QuotedPrintable: return {e, encode_quoted_printable(text)};
        case OutgoingEncoding::Base64: return {e, encode_base64_lines(text)};
    }
    return {e, std::move(text)};
}

bool ends_with_crlf(std::string_view s) { return s.size() >= 2 && s.substr(s.size() - 2) == "\r\n"; }

}  // namespace

// A replaced field keeps its position and the spelling of its first name; only the value and the
// folding flag change. This is what keeps names unique, which remove() and find() rely on.
void HeaderList::set(std::string name, std::string value, bool prefolded) {
    for (auto& f : fields_) {
        if (ascii_iequal(f.name, name)) {
            f.value = std::move(value);
            f.prefolded = prefolded;
            return;
        }
    }
    fields_.push_back({std::move(name), std::move(value), prefolded});
}

// Stops at the first match, since there can be no second and erasing invalidates the iterator. An
// absent name is ignored.
void HeaderList::remove(std::string_view name) {
    for (auto it = fields_.begin(); it != fields_.end(); ++it) {
        if (ascii_iequal(it->name, name)) {
            fields_.erase(it);
            return;
        }
    }
}

// The pointer leads into the list's own storage, so a later set() that appends, or a remove(), can
// leave it dangling.
const OutgoingHeader* HeaderList::find(std::string_view name) const {
    for (const auto& f : fields_)
        if (ascii_iequal(f.name, name)) return &f;
    return nullptr;
}

std::string HeaderList::format() const {
    std::string out;
    for (const auto& f : fields_) {
        // A prefolded value must not go through fold(). That would see the space after an existing
        // CRLF as a break point and could put a second CRLF before it, and the empty line would
        // end the headers.
        if (f.prefolded) {
            out += f.name + ": " + f.value;
        } else {
            out += fold(f.name, f.value);
        }
        out += "\r\n";
    }
    return out;
}

std::string BuiltMessage::format() const {
    std::string out = headers.format();
    // No boundary means a single part. An empty line separates the headers from the text, which
    // build_message has already ended with CRLF.
    if (!boundary) {
        out += "\r\n";
        out += text;
        return out;
    }
    // The multipart Content-Type is written here and is not in the header list, so
    // find("Content-Type") on a multipart message returns null.
    out += "Content-Type: multipart/mixed; boundary=\"" + *boundary + "\"\r\n\r\n";
    for (const auto& p : parts) {
        out += "--" + *boundary + "\r\n";
        out += p.headers.format();
        out += "\r\n";
        out += p.content;
        // By the MIME rules this CRLF belongs to the delimiter that follows, not to the part, so
        // an attachment without a final line break comes back without one.
        out += "\r\n";
    }
    out += "--" + *boundary + "--\r\n";
    return out;
}

// The 2 is for the colon and space: "References" leaves 998 - 12 = 986 octets for a word,
// "In-Reply-To" 985.
bool header_fits(std::string_view name, std::string_view word) { return name.size() + 2 + word.size() <= kMaxLine; }

// Brackets are added after trimming, so white space around the id does not end up inside them.
std::optional<std::string> reply_id(std::string_view in_reply_to) {
    std::string_view id = unicode::trim_white_space(in_reply_to);
    // A control character inside would end the header line early or hide in it.
    if (id.empty() || has_control(id)) return std::nullopt;
    return wrap_id(id);
}

std::string reference_chain(std::string_view refs, const std::string& reply) {
    std::vector<std::string> ids;
    size_t pos = 0, word_start = 0;
    // Handles the word from word_start up to `end`. Two white space characters in a row give an
    // empty word, which is dropped here.
    auto take = [&](size_t end) {
        std::string_view w = refs.substr(word_start, end - word_start);
        if (w.empty() || has_control(w)) return;
        std::string id = wrap_id(w);
        if (header_fits("References", id)) ids.push_back(std::move(id));
    };
    while (pos < refs.size()) {
        // The start of the character is kept because decode_at moves pos past it: the word ends at
        // `at`, and the next one starts at pos, after a white space character of possibly several
        // bytes.
        size_t at = pos;
        char32_t c = decode_at(refs, pos);
        if (unicode::is_white_space(c)) {
            take(at);
            word_start = pos;
        }
    }
    // The last word has no white space after it to trigger take().
    take(refs.size());
    bool present = false;
    // Both sides are wrapped by now, so an id given without brackets in `refs` still matches. A
    // reply id found earlier in the chain stays where it is, and repeats within `refs` are kept.
    for (const auto& id : ids) present = present || id == reply;
    if (!present && header_fits("References", reply)) ids.push_back(reply);
    std::string out;
    for (const auto& id : ids) {
        if (!out.empty()) out += ' ';
        out += id;
    }
    // Empty when no id fits on a line; build_message then leaves the field out.
    return out;
}

// Works in UTC, which is why the offset is a constant. Zero gives "Thu, 01 Jan 1970 00:00:00
// +0000".
std::string rfc5322_date(int64_t unix_seconds) {
    static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t t = static_cast<time_t>(unix_seconds);
    // tm_wday counts from Sunday and tm_mon from January, both starting at 0, so they index the
    // tables directly; tm_year counts from 1900.
    struct tm tm {};
    gmtime_r(&t, &tm);
    auto two = [](int v) {
        std::string s = std::to_string(v);
        return s.size() < 2 ? "0" + s : s;
    };
    std::string year = std::to_string(tm.tm_year + 1900);
    while (year.size() < 4) year = "0" + year;
    return std::string(kDays[tm.tm_wday]) + ", " + two(tm.tm_mday) + " " + kMonths[tm.tm_mon] + " " + year + " " +
           two(tm.tm_hour) + ":" + two(tm.tm_min) + ":" + two(tm.tm_sec) + " +0000";
}

// Readers drop the space between two adjacent encoded words, so splitting adds nothing to the
// text. Empty input gives an empty string, and a rest of at most 45 octets is taken whole.
std::string encode_words(std::string_view utf8) {
    std::string out;
    size_t start = 0;
    while (start < utf8.size()) {
        size_t end = utf8.size();
        if (end - start > kWordPayload) {
            // Prefer a piece of whole characters whose length is a multiple of three: no base64
            // padding inside the text, which decoders that join adjacent words (GMime) stop at.
            size_t any = 0, whole = 0;
            // `any` is the last character boundary within 45 octets, `whole` the last one that is
            // also a multiple of three. Two-byte characters reach 44 and 42, so 42 is used;
            // four-byte ones reach 44 and 36.
            for (size_t pos = start; pos < utf8.size();) {
                decode_at(utf8, pos);
                if (pos - start > kWordPayload) break;
                any = pos;
                if ((pos - start) % 3 == 0) whole = pos;
            }
            // One ASCII letter followed by three-byte characters has boundaries at 1, 4, 7 and so
            // on, never at a multiple of three. The piece then ends at 43 with padding, and the
            // next word is aligned again.
            end = whole ? whole : any ? any : start + 1;
        }
        if (!out.empty()) out += ' ';
        out += "=?utf-8?b?" + base64_encode(utf8.substr(start, end - start)) + "?=";
        start = end;
    }
    return out;
}

std::string attachment_disposition(std::string_view name) {
    // A name with "=?" takes the percent-encoded path, where both characters are escaped, so no
    // reader can take it for an encoded word.
    const bool ascii = printable_ascii(name) && name.find("=?") == std::string_view::npos;
    if (ascii) {
        std::string simple = "attachment; filename=" + quoted_string(name);
        // The field name and "attachment; filename=" take 21 octets each and the quotes 2, so a
        // name of up to 34 characters without escapes stays on one line.
        if (std::string_view("Content-Disposition: ").size() + simple.size() <= kFoldAt) return simple;
    }
    // Continuations, each piece on its own folded line.
    std::vector<std::string> pieces;
    std::string cur;
    // The first extended piece is the tightest: 20 octets of prefix, 50 of payload and the
    // semicolon make 71, below the folding width.
    const size_t budget = 50;  // leaves room for " filename*NN*=utf-8''" and ";"
    if (ascii) {
        for (char c : name) {
            // A backslash and the character it escapes form one unit. Split over two pieces, the
            // backslash would escape the closing quote of the first.
            std::string unit = (c == '"' || c == '\\') ? std::string{'\\', c} : std::string(1, c);
            if (cur.size() + unit.size() > budget) pieces.push_back(std::exchange(cur, {}));
            cur += unit;
        }
    } else {
        static const char* hex = "0123456789ABCDEF";
        for (size_t pos = 0; pos < name.size();) {
            size_t start = pos;
            // Only the advance of pos matters here: all bytes of one character go into one unit,
            // so a piece never ends in the middle of it. Four escaped bytes make at most 12
            // characters.
            decode_at(name, pos);
            std::string unit;
            for (size_t i = start; i < pos; ++i) {
                unsigned char c = static_cast<unsigned char>(name[i]);
                if (is_attr_char(c)) {
                    unit += static_cast<char>(c);
                } else {
                    unit += '%';
                    unit += hex[c >> 4];
                    unit += hex[c & 15];
                }
            }
            if (cur.size() + unit.size() > budget && !cur.empty()) pieces.push_back(std::exchange(cur, {}));
            cur += unit;
        }
    }
    if (!cur.empty() || pieces.empty()) pieces.push_back(cur);
    std::string out = "attachment;";
    for (size_t i = 0; i < pieces.size(); ++i) {
        // Numbering starts at 0 and has no gaps, as readers join the pieces by number. The leading
        // space makes each line a continuation of the field.
        out += "\r\n filename*" + std::to_string(i);
        if (ascii) {
            out += "=\"" + pieces[i] + "\"";
        } else {
            out += "*=";
            // The charset is named once, on the first piece; the language between the two
            // apostrophes is left empty.
            if (i == 0) out += "utf-8''";
            out += pieces[i];
        }
        if (i + 1 < pieces.size()) out += ';';
    }
    return out;
}

std::string attachment_content_type(std::string_view file_name) {
    size_t dot = file_name.rfind('.');
    // A name without a dot is looked up whole, so "pdf" counts as a PDF. Only the last extension
    // matters: "a.tar.gz" is looked up as "gz" and gets the general binary type.
    std::string ext = ascii_lower(dot == std::string_view::npos ? file_name : file_name.substr(dot + 1));
    static const std::pair<const char*, const char*> kTypes[] = {
        {"md", "text/plain; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
        {"csv", "text/csv; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"html", "text/html; charset=utf-8"},
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"svg", "image/svg+xml"},
        {"zip", "application/zip"},
        {"json", "application/json"},
        {"eml", "message/rfc822"},
        {"doc", "application/msword"},
        {"xls", "application/vnd.ms-excel"},
        {"ppt", "application/vnd.ms-powerpoint"},
        {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    };
    // A linear search over exact matches; an empty extension, as in "a.", matches nothing.
    for (const auto& [e, type] : kTypes)
        if (ext == e) return type;
    return "application/octet-stream";
}

const char* transfer_encoding_name(OutgoingEncoding e) {
    switch (e) {
        case OutgoingEncoding::SevenBit: return "7bit";
        case OutgoingEncoding::QuotedPrintable: return "quoted-printable";
        case OutgoingEncoding::Base64: return "base64";
    }
    return "base64";
}

std::string normalize_line_ends(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 32);
    for (size_t i = 0; i < text.size(); ++i) {
        // Looks back in the input, not the output, so an existing CRLF is not doubled: "a\nb\r\n"
        // becomes "a\r\nb\r\n". A lone CR is left as it is, which later rules out 7bit.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
        out += text[i];
    }
    return out;
}

namespace {

// ASCII without NUL, CR only before LF, LF only after CR, lines of at most kFoldAt octets.
bool seven_bit_safe(std::string_view s) {
    size_t line = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == 0 || c >= 0x80) return false;
        if (c == '\r') {
            // A CR as the very last byte fails too. A valid one is skipped without being counted,
            // so line lengths exclude the CRLF.
            if (i + 1 >= s.size() || s[i + 1] != '\n') return false;
            continue;
        }
        if (c == '\n') {
            if (i == 0 || s[i - 1] != '\r') return false;
            line = 0;
            continue;
        }
        if (++line > kFoldAt) return false;
    }
    return true;
}

}  // namespace

OutgoingEncoding choose_text_encoding(std::string_view text) {
    // Empty text is 7bit. ASCII text with a line of more than 78 octets is not, and moves on to
    // the count below.
    if (seven_bit_safe(text)) return OutgoingEncoding::SevenBit;
    // Counts bytes that grow to three characters in quoted-printable. The limit is one third: 100
    // of 300 still gives quoted-printable, 101 gives base64.
    size_t escaped = 0;
    for (unsigned char c : text)
        if (c >= 0x80 || c == 0 || c == '=') ++escaped;
    // Mostly-ASCII text stays readable as quoted-printable; other scripts are shorter in base64.
    return escaped * 3 <= text.size() ? OutgoingEncoding::QuotedPrintable : OutgoingEncoding::Base64;
}

OutgoingEncoding choose_binary_encoding(std::string_view data) {
    // Quoted-printable is not considered, since it treats CRLF as a text line break and
    // attachments may be any kind of data.
    return seven_bit_safe(data) ? OutgoingEncoding::SevenBit : OutgoingEncoding::Base64;
}

std::string encode_quoted_printable(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    size_t line = 0;
    auto put = [&](std::string_view unit) {
        // A soft break keeps every line at 76 characters or less, the "=" included.
        if (line + unit.size() > 75) {
            out += "=\r\n";
            line = 0;
        }
        out += unit;
        line += unit.size();
    };
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Only a full CRLF is a real line break; a CR or LF alone falls through and is written as
        // "=0D" or "=0A".
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out += "\r\n";
            line = 0;
            ++i;
            continue;
        }
        // White space at the end of a line may be stripped on the way, so there it is escaped:
        // "a=b \r\n" becomes "a=3Db=20\r\n".
        bool at_line_end = i + 1 == text.size() || (text[i + 1] == '\r' && i + 2 < text.size() && text[i + 2] == '\n');
        bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_line_end);
        if (literal) {
            char ch = static_cast<char>(c);
            put(std::string_view(&ch, 1));
        } else {
            char enc[3] = {'=', hex[c >> 4], hex[c & 15]};
            put(std::string_view(enc, 3));
        }
    }
    return out;
}

std::string encode_base64_lines(std::string_view data) {
    std::string b = base64_encode(data);
    std::string out;
    // Two octets of CRLF for every 76 characters is one in 38, hence the extra room.
    out.reserve(b.size() + b.size() / 38 + 2);
    for (size_t i = 0; i < b.size(); i += 76) {
        if (i) out += "\r\n";
        // append() stops at the end of the string, so the last line may be shorter: 100 bytes give
        // 136 characters, in lines of 76 and 60.
        out.append(b, i, 76);
    }
    return out;
}

Result<BuiltMessage> build_message(const AccountInfo& account, const OutgoingMessage& message,
                                   const std::vector<OutgoingAttachment>& attachments, bool keep_bcc) {
    // The sender goes through the same parser as the recipients, as its ASCII form is needed for
    // both the From field and the envelope.
    auto from = parse_mailbox(account.email);
    if (!from.ok())
        return Error::message("kontoens egen adresse kan ikke bruges: " + account.email).with_cause(std::move(from).error());
    auto to = LUNARO_TRY_CTX(parse_address_list(message.to), "modtagerfeltet");
    // Cc or Bcc recipients alone are not enough; the To field must hold at least one address.
    if (to.empty()) return Error::message("der er ingen modtager");
    auto cc = LUNARO_TRY_CTX(parse_address_list(message.cc), "cc-feltet");
    auto bcc = LUNARO_TRY_CTX(parse_address_list(message.bcc), "bcc-feltet");

    BuiltMessage m;
    m.headers.set("From", format_mailbox(*from));
    m.headers.set("To", format_mailbox_list(to));
    if (!cc.empty()) m.headers.set("Cc", format_mailbox_list(cc));
    if (!bcc.empty()) m.headers.set("Bcc", format_mailbox_list(bcc));
    m.headers.set("Subject", unstructured(message.subject));
    if (auto id = reply_id(message.in_reply_to)) {
        // An id too long for one line is left out: a longer line is refused by servers.
        if (header_fits("In-Reply-To", *id)) m.headers.set("In-Reply-To", *id);
        // `refs` is used only when there is a reply id. With an id of 986 octets In-Reply-To is
        // left out, but References still has room for it.
        std::string chain = reference_chain(message.refs, *id);
        if (!chain.empty()) m.headers.set("References", std::move(chain));
    }

    EncodedText text = encode_text(message.body);
    if (attachments.empty()) {
        m.headers.set("MIME-Version", "1.0");
        m.headers.set("Content-Type", "text/plain; charset=utf-8");
        m.headers.set("Content-Transfer-Encoding", transfer_encoding_name(text.encoding));
        m.text = std::move(text.content);
        // The message ends with a line break; for quoted-printable a soft one keeps the text exact.
        if (!ends_with_crlf(m.text)) m.text += text.encoding == OutgoingEncoding::QuotedPrintable ? "=\r\n" : "\r\n";
    } else {
        // Having a boundary is what makes format() write the multipart form, so `text` stays empty
        // on this path.
        m.boundary = LUNARO_TRY_CTX(random_boundary(), "kunne ikke bygge beskeden");
        MimePart tp;
        tp.headers.set("Content-Type", "text/plain; charset=utf-8");
        tp.headers.set("Content-Transfer-Encoding", transfer_encoding_name(text.encoding));
        // No final line break is added here, since format() writes one before the next delimiter.
        tp.content = std::move(text.content);
        m.parts.push_back(std::move(tp));
        // Takes the loaded names and data from the `attachments` argument; the paths in
        // message.attachments are not read here.
        for (const auto& a : attachments) {
            MimePart p;
            // Passed as prefolded because a long or non-ASCII name comes back with line breaks
            // already in it.
            p.headers.set("Content-Disposition", attachment_disposition(a.name), true);
            p.headers.set("Content-Type", attachment_content_type(a.name));
            OutgoingEncoding e = choose_binary_encoding(a.data);
            p.headers.set("Content-Transfer-Encoding", transfer_encoding_name(e));
            p.content = e == OutgoingEncoding::SevenBit ? a.data : encode_base64_lines(a.data);
            m.parts.push_back(std::move(p));
        }
        m.headers.set("MIME-Version", "1.0");
    }

    m.headers.set("Date", rfc5322_date(now_seconds()));
    m.envelope_from = from->ascii_address();
    // Built from the parsed lists, not from the header fields, so the Bcc recipients stay in the
    // envelope when their field is removed below.
    for (const auto* list : {&to, &cc, &bcc})
        for (const auto& r : *list) m.envelope_to.push_back(r.ascii_address());
    if (!keep_bcc) m.headers.remove("Bcc");
    return m;
}

}  // namespace lunaro
