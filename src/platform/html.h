// HTML parsing on gumbo with a time and memory budget per parse, and an iterative tree walk.
// gumbo cannot be interrupted and is super-linear on deep nesting, so every allocation it
// makes checks the budget; an exceeded budget abandons the parse and frees all it allocated.
#pragma once

#include <gumbo.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace lunaro::html {

struct Budget {
    std::chrono::milliseconds time{1500};
    std::size_t memory = std::size_t{128} << 20;  // octets gumbo may hold at once (2 MiB of dense HTML needs ~45)
};

class Arena;

// A parsed document; the tree lives as long as the document.
class Document {
public:
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();
    const GumboNode* root() const;  // the document node

private:
    friend std::optional<Document> parse_with(std::string_view, const Budget&, bool);
    Document() = default;
    std::unique_ptr<Arena> arena_;
    std::unique_ptr<char[]> input_;  // gumbo's tree points into it
    GumboOutput* output_ = nullptr;
};

// nullopt when the budget was exceeded.
std::optional<Document> parse(std::string_view html, const Budget& budget = {});

// `html` parsed as the inner HTML of an HTML div (html, head and body tags make no elements).
// The document's one child is an html element holding the fragment's nodes. nullopt when the
// budget was exceeded.
std::optional<Document> parse_fragment(std::string_view html, const Budget& budget = {});

// Pre-order walk without recursion. `enter` returns whether to walk the node's children;
// `leave` (optional) runs after the children of every entered element or document.
void walk(const GumboNode* root, const std::function<bool(const GumboNode&)>& enter,
          const std::function<void(const GumboNode&)>& leave = {});

// The element's tag name, lower-cased; for unknown tags the name as written.
std::string tag_name(const GumboNode& element);

bool is_html_element(const GumboNode& node);

}  // namespace lunaro::html
