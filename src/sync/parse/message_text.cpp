/*
 * Builds a MIME entity from a header and a fetched section, decodes it, and derives whichever of
 * plain text and HTML the message did not bring. text_part_entity comes first and its result goes
 * to decode_text_part. HTML becomes text in one of two ways: render_html_as_text walks the parsed
 * tree and feeds a TextBuilder, which holds back spaces and line breaks until a visible character
 * follows, while html_to_text is a plain scanner that needs no tree and steps in when parsing
 * gives no document.
 */
#include "sync/parse/message_text.h"

#include <algorithm>

#include "platform/html.h"
#include "platform/mime.h"
#include "base/unicode.h"

namespace lunaro {
namespace {

// Folds ASCII letters of `s` alone, so the prefix must be given in lower case. `pos` may not
// exceed the size of `s`, or the unsigned subtraction wraps round.
bool starts_with_lower(std::string_view s, std::size_t pos, std::string_view lower_prefix) {
    if (s.size() - pos < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
        char c = s[pos + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != lower_prefix[i]) return false;
    }
    return true;
}

std::string join_words(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t start = pos;
        char32_t c = unicode::next_char(s, pos);
        if (unicode::is_white_space(c)) {
            // A space is owed only once something has been written, and is paid before the next
            // visible character. Blanks at both ends thus vanish: " a \n b " gives "a b".
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) out.push_back(' ');
        pending_space = false;
        out.append(s, start, pos - start);
    }
    return out;
}

// Collects text with HTML white-space collapsing and line breaks around blocks.
class TextBuilder {
public:
    void text(std::string_view s, bool preformatted) {
        for (char c : s) {
            bool ws = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
            if (preformatted) {
                if (c == '\r') continue;
                // Inside preformatted text a line feed is written at once and replaces the breaks
                // still pending: block(2) followed by "\nx" gives one line feed before the x, not
                // three.
                if (c == '\n') { out_.push_back('\n'); breaks_ = 0; space_ = false; continue; }
                flush();
                out_.push_back(c);
                continue;
            }
            // The blank is noted, not written, and the note outlives the call, so "a " and " b"
            // from neighbouring nodes join as "a b".
            if (ws) { space_ = true; continue; }
            flush();
            out_.push_back(c);
        }
    }
    // Takes the larger request instead of adding: the end of one paragraph and the start of the
    // next both ask for 2 and together give 2, a single empty line.
    void block(int lines) { breaks_ = std::max(breaks_, lines); }
    // Breaks do add up, but stop at 2, so three in a row still leave one empty line.
    void line_break() { breaks_ = std::min(breaks_ + 1, 2); }
    // Breaks and blanks that no character followed were never flushed, so they do not reach the
    // result.
    std::string finish() {
        // Trailing blanks on each line and at the ends go.
        std::string cleaned;
        cleaned.reserve(out_.size());
        for (char c : out_) {
            if (c == '\n')
                while (!cleaned.empty() && cleaned.back() == ' ') cleaned.pop_back();
            cleaned.push_back(c);
        }
        std::string_view v = cleaned;
        while (!v.empty() && (v.back() == ' ' || v.back() == '\n')) v.remove_suffix(1);
        while (!v.empty() && (v.front() == ' ' || v.front() == '\n')) v.remove_prefix(1);
        return std::string(v);
    }

private:
    // Runs just before a visible character is written. Pending breaks win over a pending space,
    // and neither is written while the output is empty, so the text cannot begin with them.
    void flush() {
        if (breaks_ > 0) {
            if (!out_.empty()) out_.append(static_cast<std::size_t>(breaks_), '\n');
            space_ = false;
        } else if (space_ && !out_.empty() && out_.back() != '\n') {
            out_.push_back(' ');
        }
        breaks_ = 0;
        space_ = false;
    }
    std::string out_;
    int breaks_ = 0;
    bool space_ = false;
};

// How many line feeds separate the element from its surroundings: 2 leaves an empty line, 1 only
// starts a new line, 0 keeps it in the running text.
int block_lines(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_P: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4:
        case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_TABLE:
        case GUMBO_TAG_UL: case GUMBO_TAG_OL: case GUMBO_TAG_PRE: case GUMBO_TAG_DL:
            return 2;
        case GUMBO_TAG_DIV: case GUMBO_TAG_LI: case GUMBO_TAG_TR: case GUMBO_TAG_HR: case GUMBO_TAG_DT:
        case GUMBO_TAG_DD: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_HEADER:
        case GUMBO_TAG_FOOTER: case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE: case GUMBO_TAG_ADDRESS:
        case GUMBO_TAG_CENTER: case GUMBO_TAG_FORM: case GUMBO_TAG_FIELDSET: case GUMBO_TAG_FIGURE:
        case GUMBO_TAG_MAIN: case GUMBO_TAG_CAPTION: case GUMBO_TAG_BODY:
            return 1;
        default:
            return 0;
    }
}

// Elements whose content is not part of the readable message; without this, script and style
// source would show up as text.
bool skipped(GumboTag tag) {
    switch (tag) {
        case GUMBO_TAG_HEAD: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_TITLE:
        case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_IFRAME: case GUMBO_TAG_OBJECT:
        case GUMBO_TAG_SELECT: case GUMBO_TAG_TEXTAREA:
            return true;
        default:
            return false;
    }
}

}  // namespace

// Raw ignores everything until the awaited closing tag begins, then Tag runs on to its '>'.
// "a<b>c</b>d" gives "a c d". A tag or script that is never closed swallows the rest of the input.
std::string html_to_text(std::string_view html) {
    enum class State { Outside, Tag, Raw };
    State state = State::Outside;
    std::string_view awaited;
    std::string written;
    written.reserve(html.size());
    for (std::size_t i = 0; i < html.size(); ++i) {
        char c = html[i];
        if (state == State::Raw) {
            if (starts_with_lower(html, i, awaited)) state = State::Tag;
            continue;
        }
        if (c == '<') {
            if (starts_with_lower(html, i, "<script")) { state = State::Raw; awaited = "</script"; }
            else if (starts_with_lower(html, i, "<style")) { state = State::Raw; awaited = "</style"; }
            else state = State::Tag;
        } else if (c == '>') {
            written.push_back(' ');
            state = State::Outside;
        } else if (state == State::Outside) {
            written.push_back(c);
        }
    }
    // Repair comes first because join_words reads whole characters, not bytes.
    return join_words(unicode::repair_utf8(written));
}

// An empty text still yields the html and body wrapper, so the result is never empty.
std::string text_to_html(std::string_view text) {
    std::string out = "<html><body>";
    out.reserve(text.size() + 32);
    for (char c : text) {
        if (c == '\r') continue;
        if (c == '\n') out += "<br/>";
        else if (c == '<') out += "&lt;";
        else out.push_back(c);
    }
    out += "</body></html>";
    return out;
}

std::string render_html_as_text(std::string_view html) {
    std::optional<html::Document> doc = html::parse(html);
    if (!doc) return html_to_text(html);
    TextBuilder b;
    // A counter, not a flag: leaving an inner pre must not end the outer one.
    int pre_depth = 0;
    html::walk(
        doc->root(),
        [&](const GumboNode& n) {
            switch (n.type) {
                case GUMBO_NODE_DOCUMENT:
                    return true;
                case GUMBO_NODE_ELEMENT:
                case GUMBO_NODE_TEMPLATE: {
                    if (!html::is_html_element(n) || skipped(n.v.element.tag)) return false;
                    GumboTag tag = n.v.element.tag;
                    if (tag == GUMBO_TAG_BR) { b.line_break(); return false; }
                    // Keeps neighbouring cells apart, "a b" instead of "ab". In the first cell of
                    // a row the pending line break absorbs this space.
                    if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) b.text(" ", false);
                    if (int lines = block_lines(tag)) b.block(lines);
                    if (tag == GUMBO_TAG_PRE) ++pre_depth;
                    return true;
                }
                case GUMBO_NODE_TEXT:
                case GUMBO_NODE_WHITESPACE:
                case GUMBO_NODE_CDATA:
                    b.text(n.v.text.text ? n.v.text.text : "", pre_depth > 0);
                    return false;
                default:
                    return false;
            }
        },
        [&](const GumboNode& n) {
            // Other node types do not carry the element data read below.
            if (n.type != GUMBO_NODE_ELEMENT) return;
            GumboTag tag = n.v.element.tag;
            if (tag == GUMBO_TAG_PRE) --pre_depth;
            // Asked for again on leaving, so that text after the element starts afresh:
            // "<p>a</p>b" gives "a", an empty line, then "b".
            if (int lines = block_lines(tag)) b.block(lines);
        });
    return unicode::repair_utf8(b.finish());
}

std::string text_part_entity(std::string_view header, std::string_view section) {
    std::string raw;
    // The limit applies to the section alone, in octets as fetched, so the cut may fall inside an
    // encoded character.
    std::size_t n = std::min(section.size(), MAX_TEXT_PART_BYTES);
    raw.reserve(header.size() + 2 + n);
    raw.append(header);
    // A fetched header block already ends with its empty line; a second one would become
    // a leading line break of the text.
    bool ends_with_empty_line = header.ends_with("\r\n\r\n") || header.ends_with("\n\n");
    // Completes the empty line after a header ending in a single line end; with an empty header
    // the entity simply starts with it.
    if (!ends_with_empty_line) raw.append("\r\n");
    raw.append(section.substr(0, n));
    return raw;
}

DecodedText decode_text_part(std::string_view raw) {
    std::optional<mime::TextBodies> bodies = mime::decode_text_bodies(raw);
    if (!bodies) return {};
    DecodedText out;
    // HTML must be derived before the plain text is moved out below, or text_to_html would read a
    // moved-from string. When both bodies exist, both are kept as decoded.
    if (bodies->html) out.html = std::move(*bodies->html);
    else if (bodies->plain) out.html = text_to_html(*bodies->plain);
    // With HTML alone the text is rendered from it; an empty HTML string skips the parser and
    // gives empty text.
    if (bodies->plain) out.text = std::move(*bodies->plain);
    else if (!out.html.empty()) out.text = render_html_as_text(out.html);
    else out.text = html_to_text(out.html);
    return out;
}

}  // namespace lunaro
