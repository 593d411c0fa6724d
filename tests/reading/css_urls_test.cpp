// Addresses in style text found as a style engine tokenizes it: each one is replaced by "<...>"
// around its decoded text; what only looks like an address is left as written.
#include <gtest/gtest.h>

#include <string>

#include "reading/css_urls.h"

namespace {

std::string marked(const std::string& css) {
    auto out = lunaro::rewrite_css_urls(css, [](std::string_view url) { return "<" + std::string(url) + ">"; });
    return out ? *out : css;
}

}  // namespace

TEST(CssUrls, AddressesAsTheEngineReadsThem) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a{background:url(x.png)}", "a{background:url(<x.png>)}"},
        {"a{background:url(  x.png  )}", "a{background:url(<x.png>)}"},
        {"a{background:URL(x)}", "a{background:url(<x>)}"},
        {"a{background:url('x y')}", "a{background:url(\"<x y>\")}"},
        {"a{background:url( \"x\" )}", "a{background:url( \"<x>\" )}"},
        {"a{background:u\\72 l(x)}", "a{background:url(<x>)}"},
        {"a{background:\\75\\52\\4c(x)}", "a{background:url(<x>)}"},
        {"a{background:url(h\\74tp://a/\\29)}", "a{background:url(<http://a/)>)}"},
        {"a{background:url('h\\\nttp://a')}", "a{background:url(\"<http://a>\")}"},
        {"a{background:url(x", "a{background:url(<x>)"},
        {"a{background:url('x", "a{background:url(\"<x>\""},
        {"a{b:image-set('1.png' 1x, \"2.png\" 2x)}", "a{b:image-set(\"<1.png>\" 1x, \"<2.png>\" 2x)}"},
        {"a{b:-webkit-image-set(url(1.png) 1x)}", "a{b:-webkit-image-set(url(<1.png>) 1x)}"},
        {"a{b:image-set(linear-gradient(red,blue) 1x, 'x.png' 2x)}", "a{b:image-set(linear-gradient(red,blue) 1x, \"<x.png>\" 2x)}"},
        {"a{b:image-set(var(--x, 'y') 1x)}", "a{b:image-set(var(--x, 'y') 1x)}"},
        // Not addresses: a comment, a string of its own, a unit, a hash, an at-rule's name, a
        // name that only ends in "url", a space before the parenthesis.
        {"/* url(x) */a{}", "/* url(x) */a{}"},
        {"a::after{content:'url(x)'}", "a::after{content:'url(x)'}"},
        {"a{width:10url(x)}", "a{width:10url(x)}"},
        {"#url(x){}", "#url(x){}"},
        {"@url(x);", "@url(x);"},
        {"a{b:myurl(x)}", "a{b:myurl(x)}"},
        {"a{b:url (x)}", "a{b:url (x)}"},
        // Broken addresses load nothing: a quote, a parenthesis or a space inside one, a line
        // break in a string.
        {"a{b:url(x\"y)}", "a{b:url(x\"y)}"},
        {"a{b:url(x(y)}", "a{b:url(x(y)}"},
        {"a{b:url(x y)}", "a{b:url(x y)}"},
        {"a{b:url('x\ny')}", "a{b:url('x\ny')}"},
        // Only the first string of url() is its address.
        {"a{b:url('x' 'y')}", "a{b:url(\"<x>\" 'y')}"},
        // A closing brace inside a function does not end it.
        {"a{b:url('x'} c:url(y)}", "a{b:url(\"<x>\"} c:url(<y>)}"},
        {"a{color:red}", "a{color:red}"},
    };
    for (const auto& c : cases) EXPECT_EQ(marked(c.in), c.out) << c.in;
}

TEST(CssUrls, AnAddressKeptAsWrittenChangesNothing) {
    EXPECT_EQ(lunaro::rewrite_css_urls("a{b:url(x)} c{d:url('y')}", [](std::string_view) { return std::nullopt; }),
              std::nullopt);
    EXPECT_EQ(lunaro::rewrite_css_urls("a{b:red}", [](std::string_view) { return std::string("z"); }), std::nullopt);
}
