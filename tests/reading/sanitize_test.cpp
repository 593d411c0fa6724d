// The sanitiser over a corpus of hostile and ordinary mail HTML: every output keeps the rules when
// read back, and the behaviour the reader relies on is exact.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz/sanitized_invariants.h"
#include "platform/html.h"
#include "reading/sanitize.h"

namespace lunaro {
namespace {

// The route is shared with the helpers in the testing namespace, so the expected texts below and
// sanitized_violation go by the same prefix.
constexpr std::string_view kRoute = testing::kTestImageRoute;

// Reads the corpus below LUNARO_SOURCE_DIR, or below the working directory when the variable is
// not set. A missing file is reported by the EXPECT but does not end the function; parsing the
// empty text then throws, which fails the test as well.
nlohmann::json corpus() {
    const char* src = std::getenv("LUNARO_SOURCE_DIR");
    std::ifstream in(std::string(src ? src : ".") + "/tests/reading/xss_corpus.json");
    EXPECT_TRUE(in.good()) << "tests/reading/xss_corpus.json";
    std::stringstream ss;
    ss << in.rdbuf();
    return nlohmann::json::parse(ss.str());
}

TEST(Sanitize, EveryCorpusCaseKeepsTheRulesWhenReadBack) {
    nlohmann::json cases = corpus();
    // Guards against a truncated corpus, with which the loop would pass after checking next to
    // nothing.
    ASSERT_GT(cases.size(), 100u);
    for (const auto& c : cases) {
        std::string label = c["group"].get<std::string>() + ": " + c["name"].get<std::string>();
        SanitizedHtml out = sanitize_message_html(c["html"].get<std::string>(), kRoute);
        // sanitized_violation answers with a text that is empty when no rule is broken, so
        // comparing it with an empty string prints the broken rule on failure.
        EXPECT_EQ(testing::sanitized_violation(out.html), "") << label << "\n" << out.html;
        // Both expectations are optional. A case without them is still held to the rules above and
        // to the second pass below.
        if (c.contains("expect")) {
            // "{route}" stands for the image route the corpus is sanitised with.
            std::string expect = c["expect"].get<std::string>();
            // Searches from the start after each replacement, 7 being the length of "{route}". The
            // loop ends because the route itself does not contain that text.
            for (size_t at; (at = expect.find("{route}")) != std::string::npos;) expect.replace(at, 7, kRoute);
            EXPECT_EQ(out.html, expect) << label;
        }
        if (c.contains("hidden_images")) {
            EXPECT_EQ(out.hidden_images, c["hidden_images"].get<std::uint64_t>()) << label;
        }
        // Read back and cleaned again, nothing changes: the browser sees what was checked.
        EXPECT_EQ(sanitize_message_html(out.html, kRoute).html, out.html) << label;
    }
}

TEST(Sanitize, ForeignAndRawTextElementsLeaveOnlyEscapedText) {
    // The expected texts follow the HTML parser. CDATA inside svg is plain text, so the img in it
    // comes out escaped. A style element ends at the first end tag in any letter case, which
    // leaves the following "} as ordinary text. The content of noscript is read as markup, so the
    // end tag inside the title stays part of the attribute value and is escaped there.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        // An HTML start tag inside foreign content leaves it, as a browser parses it: the img is
        // an HTML element, stripped of its attributes.
        {"<svg><style><img src=x onerror=alert(1)></style></svg>", "<img>"},
        {"<svg><a href=\"https://ok.invalid/\">link</a></svg>", "link"},
        {"<svg><![CDATA[<img src=x onerror=alert(1)>]]></svg>", "&lt;img src=x onerror=alert(1)&gt;"},
        {"<math><title><b>t</b></title><mi>x</mi></math>", "<b>t</b>x"},
        {"<xmp><script>alert(1)</script></xmp>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
        {"<style>b{content:\"</STYLE>\"}</style>", "<style>b{content:\"</style>\"}"},
        // Text that names the end tag without ending the element is not written raw.
        {"<style>a{}</stylex></style><p>x</p>", "<style></style><p>x</p>"},
        {"<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\"></noscript>",
         "<p title=\"&lt;/noscript&gt;&lt;img src=x onerror=alert(1)&gt;\"></p>"},
    };
    for (const Case& c : cases) EXPECT_EQ(sanitize_message_html(c.in, kRoute).html, c.out) << c.in;
}

TEST(Sanitize, UrlCheckReadsAddressesAsABrowserDoes) {
    // A browser drops leading spaces and control characters and removes tabs before it reads the
    // scheme, so "java<tab>script:" is javascript and refused. "https:example.invalid" passes
    // because http and https need no slashes. An address without a scheme is refused, as are port
    // 99999, which is above 65535, and a host that decodes to angle brackets.
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://example.invalid/a", true},   {"HTTP://example.invalid", true},   {"mailto:a@b", true},
        {"tel:+45", true},                     {"cid:x@y", true},                   {"data:,x", true},
        {"  https://example.invalid", true},   {"https:example.invalid", true},     {"https://u:p@h.invalid:8080/", true},
        {"https://[::1]:443/", true},          {"javascript:alert(1)", false},      {"java\tscript:alert(1)", false},
        {"\x01javascript:x", false},           {"ftp://x.invalid", false},          {"relative/path", false},
        {"#top", false},                       {"//host.invalid", false},           {"", false},
        {"https://", false},                   {"https://h.invalid:99999/", false}, {"https://a b.invalid/", false},
        {"https://h.invalid:8o/", false},      {"1http://x", false},                {"https://%3Cx%3E/", false},
    };
    for (const Case& c : cases) EXPECT_EQ(url_allowed(c.url), c.allowed) << c.url;
}

TEST(Sanitize, ImageFilterKeepsOrCountsOnly) {
    std::atomic<std::uint64_t> hidden{0};
    // The scheme is matched without regard to case, but the value is returned exactly as written.
    EXPECT_EQ(filter_image_attribute(hidden, "img", "src", "Data:image/png;base64,x"), "Data:image/png;base64,x");
    EXPECT_EQ(filter_image_attribute(hidden, "img", "src", "cid:x"), std::nullopt);
    EXPECT_EQ(filter_image_attribute(hidden, "img", "src", ""), std::nullopt);
    EXPECT_EQ(filter_image_attribute(hidden, "img", "srcset", "a.png 2x"), std::nullopt);
    // The filter concerns the image sources: the same cid: address passes in a link's href, and
    // other attributes of an img pass too.
    EXPECT_EQ(filter_image_attribute(hidden, "a", "href", "cid:x"), "cid:x");
    EXPECT_EQ(filter_image_attribute(hidden, "img", "alt", "x"), "x");
    // The two counted are the cid: source and the srcset. The empty src was dropped as well, but
    // there was no image in it to report as hidden.
    EXPECT_EQ(hidden.load(), 2u);
}

TEST(Sanitize, HostileNestingEndsInTimeWithEscapedText) {
    std::string hostile;
    // Makes 600,000 start tags, none of them closed, in 1.8 MB of text. The tags a, b and i are
    // formatting elements, which an HTML parser has to keep track of and reopen, so this nesting
    // costs far more than the same number of plain elements.
    for (int i = 0; i < 200000; ++i) hostile += "<a><b><i>";
    hostile += "<script>alert(1)</script>x";
    auto start = std::chrono::steady_clock::now();
    SanitizedHtml out = sanitize_message_html(hostile, kRoute);
    auto took = std::chrono::steady_clock::now() - start;
    // Whichever way it ends (sanitised or the text fallback), nothing active is left.
    EXPECT_EQ(testing::sanitized_violation(out.html), "");
    // Holds for the text fallback as well, where the tag would appear as "&lt;script".
    EXPECT_EQ(out.html.find("<script"), std::string::npos);
    EXPECT_LT(took, std::chrono::seconds(20));  // a bound for a loaded machine; the benchmark measures
}

TEST(Sanitize, OutputIsValidUtf8ForInvalidInput) {
    // Three kinds of bad input: 0xFF occurs nowhere in UTF-8, 0xC3 needs a continuation byte but
    // is followed by a parenthesis, and a zero byte. The zero is appended as a single char because
    // inside the literal it would end the string early.
    const std::string in = std::string("<p title=\"\xff\">a\xc3(b") + '\0' + "c</p>";
    SanitizedHtml out = sanitize_message_html(in, kRoute);
    EXPECT_EQ(testing::sanitized_violation(out.html), "");
    EXPECT_EQ(out.html.find('\0'), std::string::npos);
    // EF BF BD is U+FFFD, the replacement character. It must stand where the lone 0xC3 was,
    // directly after the "a".
    EXPECT_TRUE(out.html.find("a\xEF\xBF\xBD") != std::string::npos) << out.html;
}

// The bytes of a percent-encoded text.
std::string percent_decoded(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // Decodes a percent sign only when two more characters follow; one cut off at the end is
        // copied as it is. "%3A" gives 0x3A, a colon, and the index skips the two digits.
        // std::stoi throws if the first of them is no hex digit.
        if (s[i] == '%' && i + 2 < s.size()) {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Every address the markup would load through the route, decoded: what the route is asked for.
std::vector<std::string> routed_addresses(const std::string& html) {
    std::vector<std::string> out;
    for (size_t at = 0; (at = html.find(kRoute, at)) != std::string::npos;) {
        at += kRoute.size();
        size_t end = at;
        // Takes the characters that percent-encoding leaves alone, plus the percent sign itself. A
        // quote or parenthesis that closes the address in the markup is neither, so it ends the
        // scan.
        while (end < html.size() && (std::isalnum(static_cast<unsigned char>(html[end])) || std::strchr("-._~%", html[end])))
            ++end;
        out.push_back(percent_decoded(std::string_view(html).substr(at, end - at)));
        at = end;
    }
    return out;
}

TEST(Sanitize, RemoteImageAddressesAreWrittenThroughTheImageRoute) {
    const std::string r(kRoute);
    // The address is decoded before it is encoded for the route: "&amp;" becomes %26, a line break
    // inside it disappears, and the CSS escapes \72 and \31 are read as "r" and "1", the space
    // after \31 belonging to the escape. A quoted url() is written back with double quotes, which
    // become &quot; in an attribute. Text that loads nothing as CSS, such as a comment, a string
    // value or an unquoted url() with a space in its middle, has to come out unchanged.
    const struct {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"an image", R"h(<img src="https://cdn.example/x.png?a=1&amp;b=2" alt="a">)h",
         "<img src=\"" + r + "https%3A%2F%2Fcdn.example%2Fx.png%3Fa%3D1%26b%3D2\" alt=\"a\">"},
        {"an image with a line break and a space after it, as a browser reads it", "<img src=\"https://cdn.example/a\nb.png \">",
         "<img src=\"" + r + "https%3A%2F%2Fcdn.example%2Fab.png\">"},
        {"an unquoted url() of a style attribute", R"h(<p style="background:url(http://127.0.0.1:9/x)">t</p>)h",
         "<p style=\"background:url(" + r + "http%3A%2F%2F127.0.0.1%3A9%2Fx)\">t</p>"},
        {"a quoted one, its quotes in the attribute escaped", R"h(<p style="background:URL( 'https://a.example/x' )">t</p>)h",
         "<p style=\"background:URL( &quot;" + r + "https%3A%2F%2Fa.example%2Fx&quot; )\">t</p>"},
        {"escapes in the address and in the function's name",
         R"h(<p style="background:u\72l(http://\31 27.0.0.1/x)">t</p>)h",
         "<p style=\"background:url(" + r + "http%3A%2F%2F127.0.0.1%2Fx)\">t</p>"},
        {"image-set in a style element", R"h(<style>p{background:image-set("https://a.example/1.png" 1x,url(https://a.example/2.png) 2x)}</style>)h",
         "<style>p{background:image-set(\"" + r + "https%3A%2F%2Fa.example%2F1.png\" 1x,url(" + r +
             "https%3A%2F%2Fa.example%2F2.png) 2x)}</style>"},
        {"an address without slashes after its scheme", R"h(<style>p{background:url(http:a.example/x)}</style>)h",
         "<style>p{background:url(" + r + "http%3Aa.example%2Fx)}</style>"},
        {"a data image stays", R"h(<p style="background:url(data:image/png;base64,AAAA)">t</p>)h",
         R"h(<p style="background:url(data:image/png;base64,AAAA)">t</p>)h"},
        {"a relative one is left to the frame's policy", R"h(<style>p{background:url('//localhost:9/x')}</style>)h",
         R"h(<style>p{background:url('//localhost:9/x')}</style>)h"},
        {"an address in a comment or a string is no address",
         R"h(<style>/* url(https://a.example/x) */p::after{content:"url(https://a.example/y)"}</style>)h",
         R"h(<style>/* url(https://a.example/x) */p::after{content:"url(https://a.example/y)"}</style>)h"},
        {"a broken url() loads nothing and stays", R"h(<style>p{background:url(https://a.example/x y)}</style>)h",
         R"h(<style>p{background:url(https://a.example/x y)}</style>)h"},
    };
    for (const auto& c : cases) EXPECT_EQ(sanitize_message_html(c.in, kRoute).html, c.out) << c.what;
}

TEST(Sanitize, WithoutAnImageRouteNoRemoteImageIsKept) {
    // With an empty route the src is removed and the element stays with its other attributes.
    EXPECT_EQ(sanitize_message_html(R"h(<img src="https://cdn.example/x.png" alt="a"><img src="cid:x">)h", "").html,
              R"h(<img alt="a"><img>)h");
    // In CSS the address is replaced instead of removed, so the declaration still holds a
    // well-formed url() that loads nothing.
    EXPECT_EQ(sanitize_message_html(R"h(<p style="background:url(https://a.example/x)">t</p>)h", "").html,
              R"h(<p style="background:url(about:invalid)">t</p>)h");
    // A remote image dropped for want of a route is not counted as hidden.
    EXPECT_EQ(sanitize_message_html(R"h(<img src="https://cdn.example/x.png">)h", "").hidden_images, 0u);
}

// Whatever address a spelling names (this machine, the user's network, the open internet), the
// sanitiser cannot tell it from the text, and does not try: the image route judges where each
// connection goes. Each remote image of these leaves through the route, asking it for the address
// a browser reads; nothing else of them can load.
TEST(Sanitize, HostileSpellingsLeaveOnlyThroughTheRoute) {
    std::vector<std::pair<std::string, std::string>> spellings;  // the address, the browser's reading
    for (char c : std::string("(),;' {}<>")) {
        const std::string url = std::string("http://x") + c + "@127.0.0.1:8080/a.gif";
        spellings.emplace_back(url, url);
    }
    for (const char* url :
         {"http://127.0.0.1:12281/logo.gif", "HTTP://LOCALHOST./x.png", "http://0x7f.1/x.png", "http://[::1]:9/x.png",
          "https://bridge.localhost/x.png", "http://2130706433/x", "http://0177.0.0.1/x", "http://%31%32%37.0.0.1/x",
          "http://[::ffff:127.0.0.1]/x", "http://[64:ff9b::10.0.0.1]/x.png", "http://10.0.0.1/x", "http://192.168.1.1/x",
          "http://169.254.169.254/latest/meta-data", "http://100.64.0.1/x", "http://198.18.0.1/x", "http://192.0.0.1/x",
          "http://224.0.0.1/x", "http://[ff02::1]/x", "http://[fd00::1]/x", "http://pixel.example.test:8080/a.gif",
          "http://user:pw@127.0.0.1/x", "http://0.0.0.0:9/x"})
        spellings.emplace_back(url, url);
    for (const auto& [url, read] : spellings) {
        std::string attr;  // the address in a double-quoted attribute
        for (char c : url) attr += c == '"' ? std::string("&quot;") : c == '&' ? std::string("&amp;") : std::string(1, c);
        // Needs no CSS escaping, as none of the spellings contains a double quote or a backslash.
        const std::string css = "url(\"" + url + "\")";
        std::string css_attr;
        // Escaping the quotes is enough for the style attribute because no spelling contains an
        // ampersand.
        for (char c : css) css_attr += c == '"' ? std::string("&quot;") : std::string(1, c);
        // Places the address where a mail can load an image from: an img source, a style attribute
        // and a style element. The last takes the CSS unescaped, since character references are
        // not decoded inside style.
        const std::string mail = "<img src=\"" + attr + "\"><div style=\"background:" + css_attr + "\">a</div>" +
                                 "<style>.b{background-image:" + css + "}</style><div class=\"b\">b</div>";
        SanitizedHtml out = sanitize_message_html(mail, kRoute);
        EXPECT_EQ(testing::sanitized_violation(out.html), "") << url << "\n" << out.html;
        // Comparing the whole list demands exactly three requests, so an address that was lost,
        // cut short or split in two fails as well.
        EXPECT_EQ(routed_addresses(out.html), (std::vector<std::string>{read, read, read})) << url << "\n" << out.html;
        // A second pass must recognise addresses that already go through the route and not wrap
        // them again.
        EXPECT_EQ(sanitize_message_html(out.html, kRoute).html, out.html) << url;
    }
}

}  // namespace
}  // namespace lunaro

