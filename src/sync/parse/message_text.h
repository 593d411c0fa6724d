// Decoding of fetched text parts into plain text and HTML, and the conversions between them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace lunaro {

// At most this many octets of a text section are decoded.
inline constexpr std::size_t MAX_TEXT_PART_BYTES = 2097152;

struct DecodedText {
    std::string text;
    std::string html;
};

// The entity handed to decode_text_part: the header block (a part's mime_header, or the
// message's own header fields), CRLF unless the block already ends with its empty line, then
// at most MAX_TEXT_PART_BYTES octets of the section.
std::string text_part_entity(std::string_view header, std::string_view section);

// `raw` is a MIME entity: header fields, an empty line, the body.
DecodedText decode_text_part(std::string_view raw);

// The quick reduction of HTML to one line of text: tags become single spaces, script and
// style content is dropped, character references stay as written.
std::string html_to_text(std::string_view html);

// A plain text as HTML: CR dropped, LF as <br/>, "<" as &lt;.
std::string text_to_html(std::string_view text);

// A readable rendering of an HTML body on the HTML parser: references decoded, block
// elements on lines of their own. Falls back to html_to_text when the parse exceeds its budget.
std::string render_html_as_text(std::string_view html);

}  // namespace lunaro
