// The sanitiser over a corpus of hostile and ordinary mail HTML: every output keeps the rules when
// read back, and the behaviour the reader relies on is exact.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "fuzz/sanitized_invariants.h"
#include "platform/html.h"
#include "reading/sanitize.h"

namespace lunaro {
namespace {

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
    ASSERT_GT(cases.size(), 100u);
    for (const auto& c : cases) {
        std::string label = c["group"].get<std::string>() + ": " + c["name"].get<std::string>();
        SanitizedHtml out = sanitize_message_html(c["html"].get<std::string>());
        EXPECT_EQ(testing::sanitized_violation(out.html), "") << label << "\n" << out.html;
        if (c.contains("expect")) {
            EXPECT_EQ(out.html, c["expect"].get<std::string>()) << label;
        }
        if (c.contains("hidden_images")) {
            EXPECT_EQ(out.hidden_images, c["hidden_images"].get<std::uint64_t>()) << label;
        }
        // Read back and cleaned again, nothing changes: the browser sees what was checked.
        EXPECT_EQ(sanitize_message_html(out.html).html, out.html) << label;
    }
}

TEST(Sanitize, ForeignAndRawTextElementsLeaveOnlyEscapedText) {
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
    for (const Case& c : cases) EXPECT_EQ(sanitize_message_html(c.in).html, c.out) << c.in;
}

TEST(Sanitize, UrlCheckReadsAddressesAsABrowserDoes) {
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
    EXPECT_EQ(filter_image_attribute(hidden, "img", "src", "Data:image/png;base64,x"), "Data:image/png;base64,x");
    EXPECT_EQ(filter_image_attribute(hidden, "img", "src", "cid:x"), std::nullopt);
    EXPECT_EQ(filter_image_attribute(hidden, "img", "src", ""), std::nullopt);
    EXPECT_EQ(filter_image_attribute(hidden, "img", "srcset", "a.png 2x"), std::nullopt);
    EXPECT_EQ(filter_image_attribute(hidden, "a", "href", "cid:x"), "cid:x");
    EXPECT_EQ(filter_image_attribute(hidden, "img", "alt", "x"), "x");
    EXPECT_EQ(hidden.load(), 2u);
}

TEST(Sanitize, HostileNestingEndsInTimeWithEscapedText) {
    std::string hostile;
    for (int i = 0; i < 200000; ++i) hostile += "<a><b><i>";
    hostile += "<script>alert(1)</script>x";
    auto start = std::chrono::steady_clock::now();
    SanitizedHtml out = sanitize_message_html(hostile);
    auto took = std::chrono::steady_clock::now() - start;
    // Whichever way it ends (sanitised or the text fallback), nothing active is left.
    EXPECT_EQ(testing::sanitized_violation(out.html), "");
    EXPECT_EQ(out.html.find("<script"), std::string::npos);
    EXPECT_LT(took, std::chrono::seconds(20));  // a bound for a loaded machine; the benchmark measures
}

TEST(Sanitize, OutputIsValidUtf8ForInvalidInput) {
    const std::string in = std::string("<p title=\"\xff\">a\xc3(b") + '\0' + "c</p>";
    SanitizedHtml out = sanitize_message_html(in);
    EXPECT_EQ(testing::sanitized_violation(out.html), "");
    EXPECT_EQ(out.html.find('\0'), std::string::npos);
    EXPECT_TRUE(out.html.find("a\xEF\xBF\xBD") != std::string::npos) << out.html;
}

}  // namespace
}  // namespace lunaro

TEST(Sanitize, ImagesAndStylesThatReachThisMachineAreRemoved) {
    const struct {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"image at another loopback port", R"h(<img src="http://127.0.0.1:12281/logo.gif" alt="a">)h", R"h(<img alt="a">)h"},
        {"image at localhost in upper case", R"h(<img src="HTTP://LOCALHOST./x.png">)h", "<img>"},
        {"image at a hex address", R"h(<img src="http://0x7f.1/x.png">)h", "<img>"},
        {"image at bracketed IPv6", R"h(<img src="http://[::1]:9/x.png">)h", "<img>"},
        {"image at a name below localhost", R"h(<img src="https://bridge.localhost/x.png">)h", "<img>"},
        {"a remote image stays", R"h(<img src="https://cdn.example/x.png">)h", R"h(<img src="https://cdn.example/x.png">)h"},
        {"style attribute with a local image", R"h(<p style="background:url(http://127.0.0.1:9/x)">t</p>)h", "<p>t</p>"},
        {"style attribute with an escaped local image", R"h(<p style="background:url(http://\31 27.0.0.1/x)">t</p>)h",
         "<p>t</p>"},
        {"style element with a local image", R"h(<style>p{background:url('//localhost:9/x')}</style>)h", "<style></style>"},
        {"style element with a remote image stays", R"h(<style>p{background:url(https://cdn.example/x)}</style>)h",
         R"h(<style>p{background:url(https://cdn.example/x)}</style>)h"},
    };
    for (const auto& c : cases) EXPECT_EQ(lunaro::sanitize_message_html(c.in).html, c.out) << c.what;
}

// An image or style address on the user's own network (a router's pages, a cloud's metadata)
// would have the frame send a request there: private, link-local, shared and unique-local
// literals go, in the spellings a browser reads; the public addresses beside them stay.
TEST(Sanitize, ImagesOnTheUsersNetworkAreRemovedAndPublicOnesKept) {
    const struct {
        const char* host;
        bool kept;
    } cases[] = {
        {"10.0.0.1", false},           {"10.255.255.255", false},   {"172.16.0.1", false},
        {"172.31.255.254", false},     {"192.168.1.1", false},      {"169.254.169.254", false},
        {"100.64.0.1", false},         {"100.127.255.255", false},  {"3232235777", false},
        {"0xc0a80101", false},         {"0300.0250.1.1", false},    {"0xa9.0xfe.0xa9.0xfe", false},
        {"10.1", false},               {"192.168.257", false},      {"%31%39%32.168.1.1", false},
        {"[fc00::1]", false},          {"[fd12:3456::1]", false},   {"[fe80::1]", false},
        {"[febf::1]", false},          {"[::ffff:192.168.1.1]", false}, {"[::ffff:a9fe:a9fe]", false},
        {"[::10.0.0.1]", false},
        {"8.8.8.8", true},             {"172.32.0.1", true},        {"172.15.255.255", true},
        {"100.128.0.1", true},         {"100.63.255.255", true},    {"192.169.0.1", true},
        {"169.255.0.1", true},         {"11.0.0.1", true},          {"134744072", true},
        {"[2001:db8::1]", true},       {"[fbff::1]", true},         {"[::ffff:8.8.8.8]", true},
        {"router.lan", true},
    };
    for (const auto& c : cases) {
        const std::string url = std::string("http://") + c.host + "/x.png";
        const std::string img = "<img src=\"" + url + "\">";
        EXPECT_EQ(lunaro::sanitize_message_html(img).html, c.kept ? img : "<img>") << c.host;
        const std::string style = "<p style=\"background:url(" + url + ")\">t</p>";
        EXPECT_EQ(lunaro::sanitize_message_html(style).html, c.kept ? style : "<p>t</p>") << c.host;
    }
}
