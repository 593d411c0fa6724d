// Decoding fetched text parts: transfer encodings, charsets and the HTML/text conversions.
#include <gtest/gtest.h>

#include <string>

#include "base/unicode.h"
#include "sync/parse/body_structure.h"
#include "sync/parse/message_text.h"

namespace lunaro {
namespace {

// The header must already end in CRLF, or be empty, so that the CRLF added here forms the empty
// line that ends the header block.
std::string entity(const std::string& header, const std::string& body) { return header + "\r\n" + body; }

TEST(DecodeTextPart, TransferAndCharsetTable) {
    struct Row {
        const char* name;
        std::string raw;
        std::string text;
        std::string html;
    };
    const std::string qp_header = build_mime_header("text", "plain", {{"charset", "utf-8"}},
                                                    TransferEncoding::QuotedPrintable, "");
    // Each row checks both outputs, whichever kind the part holds: plain text gets a generated
    // HTML page, while HTML is kept as it is and rendered to text. With an unknown or missing
    // charset, valid UTF-8 is taken as such and other bytes as Windows-1252, where 0x80 is the
    // euro sign. The NUL row passes its length, 7, because the string would otherwise end at the
    // NUL. In the broken sequence only the stray C3 is replaced; the "(" after it survives.
    const Row rows[] = {
        {"quoted-printable UTF-8", entity(qp_header, "Hej Gr=C3=A6kenland=\r\n og <Ann>\r\nfarvel"),
         "Hej Grækenland og <Ann>\r\nfarvel", "<html><body>Hej Grækenland og &lt;Ann><br/>farvel</body></html>"},
        {"base64 Latin-1",
         entity("Content-Type: text/plain; charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: base64\r\n",
                "S/hiIOZibGVyIHDlIPhlbg==\r\n"),
         "Køb æbler på øen", "<html><body>Køb æbler på øen</body></html>"},
        {"unknown charset, valid UTF-8", entity("Content-Type: text/plain; charset=x-nonsense\r\n", "blåbær"),
         "blåbær", "<html><body>blåbær</body></html>"},
        {"unknown charset, 8-bit Windows-1252",
         entity("Content-Type: text/plain; charset=x-nonsense\r\n", "bl\xE5" "b\xE6r \x80"), "blåbær €",
         "<html><body>blåbær €</body></html>"},
        {"8-bit without charset", entity("Content-Type: text/plain\r\nContent-Transfer-Encoding: 8bit\r\n", "r\xF8" "d"),
         "rød", "<html><body>rød</body></html>"},
        {"undeclared UTF-8 with a NUL", entity("Content-Type: text/plain\r\n", std::string("gr\xC3\xB8n\0x", 7)),
         "grøn\xEF\xBF\xBDx", "<html><body>grøn\xEF\xBF\xBDx</body></html>"},
        {"declared UTF-8 with a broken sequence", entity("Content-Type: text/plain; charset=utf-8\r\n", "a\xC3(b"),
         "a\xEF\xBF\xBD(b", "<html><body>a\xEF\xBF\xBD(b</body></html>"},
        {"HTML part", entity("Content-Type: text/html; charset=utf-8\r\n", "<p>Hej&nbsp;<b>Ann</b> &amp; Bo</p><p>Ny</p>"),
         "Hej\xC2\xA0" "Ann & Bo\n\nNy", "<p>Hej&nbsp;<b>Ann</b> &amp; Bo</p><p>Ny</p>"},
        {"no header at all", "\r\nbare tekst", "bare tekst", "<html><body>bare tekst</body></html>"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        DecodedText d = decode_text_part(r.raw);
        EXPECT_EQ(d.text, r.text);
        EXPECT_EQ(d.html, r.html);
        EXPECT_TRUE(unicode::is_valid_utf8(d.text));
        EXPECT_TRUE(unicode::is_valid_utf8(d.html));
    }
}

// Both outputs come from their own part: HTML generated from the plain text would have been
// wrapped in html and body tags. The line break before a boundary belongs to the boundary, so the
// text is "Tekst" without a trailing CRLF.
TEST(DecodeTextPart, MultipartEntityGivesFirstPlainAndHtml) {
    std::string raw =
        "Content-Type: multipart/alternative; boundary=\"b\"\r\n\r\n"
        "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nTekst\r\n"
        "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<b>Html</b>\r\n"
        "--b--\r\n";
    DecodedText d = decode_text_part(raw);
    EXPECT_EQ(d.text, "Tekst");
    EXPECT_EQ(d.html, "<b>Html</b>");
}

TEST(DecodeTextPart, WholeBodyUnderTheFetchedHeaderBlock) {
    // The server's header-fields section ends with the empty line that separates the body.
    for (const char* header : {"Subject: x\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n",
                               "Subject: x\r\nContent-Type: text/plain; charset=utf-8\r\n"}) {
        // Both header forms must give the same entity. A second empty line after the first form
        // would show up as a CRLF at the start of the text.
        DecodedText d = decode_text_part(text_part_entity(header, "Hej\r\nAnn\r\n"));
        EXPECT_EQ(d.text, "Hej\r\nAnn\r\n") << header;
        EXPECT_EQ(d.html, "<html><body>Hej<br/>Ann<br/></body></html>") << header;
    }
    // With no header at all, the body must still not be read as header lines.
    EXPECT_EQ(decode_text_part(text_part_entity("", "bare tekst")).text, "bare tekst");
}

TEST(DecodeTextPart, OnlyTheFirstTwoMebibytesAreDecoded) {
    std::string header = build_mime_header("text", "plain", {}, TransferEncoding::SevenBit, "");
    std::string section(5 * 1024 * 1024, 'a');
    // The x lands on the last byte inside the limit and y and z just past it, so a cut one byte
    // too early or too late is noticed.
    section.replace(MAX_TEXT_PART_BYTES - 1, 3, "xyz");
    DecodedText d = decode_text_part(text_part_entity(header, section));
    // The size has to hold before going on, since back() on an empty string is undefined.
    ASSERT_EQ(d.text.size(), MAX_TEXT_PART_BYTES);
    EXPECT_EQ(d.text.back(), 'x');
    // A cut through a multi-octet character leaves valid UTF-8.
    std::string wide(MAX_TEXT_PART_BYTES - 1, 'a');
    // The two bytes of æ straddle the limit: C3 is the last one kept and A6 is cut off. Dropping
    // or replacing the orphan would both pass.
    wide += "\xC3\xA6tail";
    DecodedText w = decode_text_part(text_part_entity(header, wide));
    EXPECT_TRUE(unicode::is_valid_utf8(w.text));
}

TEST(HtmlToText, StateMachineTable) {
    // Tags and comments act as a space, then whitespace runs, including the em space U+2003,
    // shrink to one and the ends are trimmed. Character references are left undecoded. A bare "<"
    // opens a tag that lasts until the next ">", so "1 < 2 og 3 > 2" loses its middle. Script
    // content is skipped past an inner "<", and to the end of input if it is never closed.
    struct { const char* in; const char* out; } rows[] = {
        {"<p>Hej&nbsp;<b>Ann</b></p><script>x<y</script>!", "Hej&nbsp; Ann !"},
        {"<STYLE>p{color:red}</STYLE>Tekst", "Tekst"},
        {"a<!-- note -->b", "a b"},
        {"  mange   \r\n  mellemrum\xE2\x80\x83her ", "mange mellemrum her"},
        {"1 < 2 og 3 > 2", "1 2"},
        {"<script>aldrig slut", ""},
        {"", ""},
    };
    for (const auto& r : rows) EXPECT_EQ(html_to_text(r.in), r.out) << r.in;
}

TEST(TextToHtml, EscapesOnlyLessThan) {
    // CRLF and a lone LF each give a single br, and "&" passes through unchanged.
    EXPECT_EQ(text_to_html("a < b & c\r\nny linje\n"), "<html><body>a &lt; b & c<br/>ny linje<br/></body></html>");
    EXPECT_EQ(text_to_html(""), "<html><body></body></html>");
}

TEST(RenderHtmlAsText, BlocksReferencesAndSkippedContent) {
    // Unlike html_to_text, this decodes references and keeps line structure. Adjoining divs share
    // one line break, a list is followed by an empty line, and table cells are parted by a space.
    // Title, style and svg content is left out. In pre, the inner indent survives, but whitespace
    // at the very start of the output is trimmed.
    struct { const char* in; const char* out; } rows[] = {
        {"<html><head><title>T</title><style>x{}</style></head><body>Hej<br>Ann</body></html>", "Hej\nAnn"},
        {"<div>En</div><div>To</div>", "En\nTo"},
        {"<ul><li>a</li><li>b</li></ul>efter", "a\nb\n\nefter"},
        {"<pre>  to\n  linjer</pre>", "to\n  linjer"},
        {"<p>x &lt; y &#230;</p><svg><text>tegning</text></svg>", "x < y æ"},
        {"<table><tr><td>1</td><td>2</td></tr></table>", "1 2"},
    };
    for (const auto& r : rows) EXPECT_EQ(render_html_as_text(r.in), r.out) << r.in;
}

}  // namespace
}  // namespace lunaro
