// gumbo behind a budget: normal parses, abandoned parses, deep trees and odd input.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/html.h"
#include "sync/parse/message_text.h"

namespace lunaro {
namespace {

// Names come in the order the walk enters the elements, parent before child; returning true makes
// it go down into the children, and text nodes are passed over.
std::vector<std::string> element_names(const html::Document& doc) {
    std::vector<std::string> names;
    html::walk(doc.root(), [&](const GumboNode& n) {
        if (n.type == GUMBO_NODE_ELEMENT) names.push_back(html::tag_name(n));
        return true;
    });
    return names;
}

TEST(Html, ParsesAndWalksInDocumentOrder) {
    auto doc = html::parse("<p>a<b>b</b><x-custom>c</x-custom></p><svg><circle/></svg>");
    ASSERT_TRUE(doc.has_value());
    // The input has no html, head or body tag; the parser supplies all three, which is why they
    // lead the list.
    EXPECT_EQ(element_names(*doc),
              (std::vector<std::string>{"html", "head", "body", "p", "b", "x-custom", "svg", "circle"}));
    std::vector<bool> html_ns;
    html::walk(doc->root(), [&](const GumboNode& n) {
        if (n.type == GUMBO_NODE_ELEMENT) html_ns.push_back(html::is_html_element(n));
        return true;
    });
    // Only svg and circle lie outside the HTML namespace; the unknown x-custom still counts as an
    // HTML element.
    EXPECT_EQ(html_ns, (std::vector<bool>{true, true, true, true, true, true, false, false}));

    std::string order;
    html::walk(
        doc->root(),
        [&](const GumboNode& n) {
            if (n.type == GUMBO_NODE_ELEMENT) order += "<" + html::tag_name(n) + ">";
            // Returning false for head skips its children and its leave callback too, so the
            // expected string has "<head>" but no "</head>".
            return n.type != GUMBO_NODE_ELEMENT || n.v.element.tag != GUMBO_TAG_HEAD;
        },
        [&](const GumboNode& n) {
            if (n.type == GUMBO_NODE_ELEMENT) order += "</" + html::tag_name(n) + ">";
        });
    EXPECT_EQ(order, "<html><head><body><p><b></b><x-custom></x-custom></p><svg><circle></circle></svg></body></html>");
}

TEST(Html, InputWithNulAndWithoutEnd) {
    // The explicit length carries the text past the embedded NUL, where a plain C string would end
    // after "<p>a"; 7 also takes in the literal's own terminator.
    std::string s("<p>a\0b", 7);
    auto doc = html::parse(s);
    ASSERT_TRUE(doc.has_value());
    // A view that ends mid-tag, cut out of a larger buffer.
    std::string big = "<div class=\"abc\">tekst</div>";
    // Nine characters give "<div clas", which stops inside an attribute name; the rest of the
    // buffer lies right behind the view, so reading past its end would go unnoticed by a
    // terminator check.
    auto cut = html::parse(std::string_view(big).substr(0, 9));
    ASSERT_TRUE(cut.has_value());
    // The opening tag is 17 characters and the word 5, so 22 ends just before "</div>"; none of
    // the closing tag may show up in the text.
    EXPECT_EQ(render_html_as_text(std::string_view(big).substr(0, 22)), "tekst");
}

TEST(Html, MemoryBudgetAbandonsTheParse) {
    std::string doc;
    for (int i = 0; i < 2000; ++i) doc += "<p>afsnit</p>";
    // The input is 2000 * 13 = 26000 bytes, well under 64 KiB, so it is the memory used for
    // parsing that has to pass the limit; a minute of time keeps the clock out of it.
    EXPECT_FALSE(html::parse(doc, html::Budget{std::chrono::milliseconds(60000), 64 * 1024}).has_value());
    // The same document parses within the normal budget afterwards.
    auto ok = html::parse(doc);
    ASSERT_TRUE(ok.has_value());
    // 2000 paragraphs plus html, head and body.
    EXPECT_EQ(element_names(*ok).size(), 2003u);
}

TEST(Html, DeepNestingFallsBackToText) {
    // Deep nesting makes gumbo super-linear; the budget stops it and the quick reduction is used.
    std::string doc;
    for (int i = 0; i < 200000; ++i) doc += "<div><a>";
    doc += "slut";
    // With 1 GiB of memory allowed, the 200 ms are meant to be the limit that ends this parse.
    EXPECT_FALSE(html::parse(doc, html::Budget{std::chrono::milliseconds(200), std::size_t{1} << 30}).has_value());
    EXPECT_EQ(render_html_as_text(doc), "slut");
}

TEST(Html, DeepTreeIsWalkedWithoutRecursion) {
    std::string doc;
    for (int i = 0; i < 3000; ++i) doc += "<span>";
    doc += "bund";
    auto parsed = html::parse(doc, html::Budget{std::chrono::milliseconds(60000), std::size_t{1} << 30});
    ASSERT_TRUE(parsed.has_value());
    std::size_t max_depth = 0, depth = 0;
    html::walk(
        parsed->root(),
        [&](const GumboNode& n) {
            // Entering adds one and the leave callback takes it off again; this balances because
            // the enter callback returns true for every node and both sides count elements only.
            if (n.type == GUMBO_NODE_ELEMENT) max_depth = std::max(max_depth, ++depth);
            return true;
        },
        [&](const GumboNode& n) {
            if (n.type == GUMBO_NODE_ELEMENT) --depth;
        });
    EXPECT_EQ(max_depth, 3002u);  // html, body, the spans
}

TEST(Html, FragmentIsParsedAsTheInnerHtmlOfADiv) {
    auto parsed = html::parse_fragment("<html><head><title>t</title></head><body class=x><p>a</p><svg><style>s</style></svg>");
    ASSERT_TRUE(parsed.has_value());
    std::vector<std::string> seen;
    html::walk(parsed->root(), [&](const GumboNode& n) {
        if (n.type == GUMBO_NODE_ELEMENT)
            seen.push_back(html::tag_name(n) + (html::is_html_element(n) ? "" : "(foreign)"));
        return true;
    });
    // No head or body element: what stood in them sits directly under the fragment's root.
    EXPECT_EQ(seen, (std::vector<std::string>{"html", "title", "p", "svg(foreign)", "style(foreign)"}));
}

// gumbo's own fragment mode fails an assertion (and ends the process) on these.
TEST(Html, FragmentsThatEmptyTheParsersStackParse) {
    for (const char* input : {"<math><head><mtext><table></table></t></math>",
                              "<svg><head><desc><table></table></x></svg>tekst"}) {
        auto parsed = html::parse_fragment(input);
        ASSERT_TRUE(parsed.has_value()) << input;
        const GumboNode* root = parsed->root();
        // Must hold before data[0] is read below: the fragment's document has a single child, its
        // html element.
        ASSERT_EQ(root->v.document.children.length, 1u);
        const auto* top = static_cast<const GumboNode*>(root->v.document.children.data[0]);
        EXPECT_EQ(html::tag_name(*top), "html");
    }
}

TEST(Html, FragmentKeepsNoQuirksTreeBuilding) {
    // Outside quirks mode a table closes an open paragraph.
    auto parsed = html::parse_fragment("<p>a<table><tr><td>b</td></tr></table>");
    ASSERT_TRUE(parsed.has_value());
    std::vector<std::string> path;
    html::walk(parsed->root(), [&](const GumboNode& n) {
        // Records the parent of each table, so the expected single entry also shows that just one
        // table was built. Had the paragraph stayed open, the entry would be "p".
        if (n.type == GUMBO_NODE_ELEMENT && html::tag_name(n) == "table")
            path.push_back(html::tag_name(*n.parent));
        return true;
    });
    EXPECT_EQ(path, std::vector<std::string>{"html"});
}

}  // namespace
}  // namespace lunaro
