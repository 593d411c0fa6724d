// What sanitised HTML must be, read back as a browser reads it: only listed HTML elements and
// attributes, one fixed rel per link, addresses that pass the scheme check, no image srcset, no
// image source but data: and the image route, and no remote address in a style that does not go
// through the image route. Shared by the sanitiser's tests and the fuzzer.
#pragma once

#include <string>
#include <string_view>

#include "platform/html.h"
#include "reading/css_urls.h"
#include "reading/sanitize.h"

namespace lunaro::testing {

// The image route the tests sanitise with: a port and a capability no run ever has.
inline constexpr std::string_view kTestImageRoute =
    "http://127.0.0.1:9/remote/0000000000000000000000000000000000000000000000000000000000000000/?";

// An address as the sanitiser writes one through the route: the prefix and escaped bytes only.
inline bool sanitized_through_route(std::string_view url, std::string_view route) {
    if (url.size() <= route.size() || url.substr(0, route.size()) != route) return false;
    for (char c : url.substr(route.size())) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '%';
        if (!plain) return false;
    }
    return true;
}

inline bool sanitized_listed_tag(std::string_view name) {
    for (std::string_view t : ALLOWED_TAGS)
        if (t == name) return true;
    return false;
}

inline bool sanitized_listed_attribute(std::string_view element, std::string_view attribute) {
    for (std::string_view a : ALLOWED_GENERIC_ATTRIBUTES)
        if (a == attribute) return true;
    for (const TagAttributes& t : ALLOWED_TAG_ATTRIBUTES)
        if (t.element == element)
            for (std::string_view a : t.attributes)
                if (a == attribute) return true;
    return element == "a" && attribute == "rel";
}

inline bool sanitized_prefix_ci(std::string_view s, std::string_view lower) {
    if (s.size() < lower.size()) return false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        char c = s[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != lower[i]) return false;
    }
    return true;
}

// The first web address of `css` that does not go through the route; empty when there is none.
// (A relative one resolves against the mail frame's blob: address, which nothing can.)
inline std::string sanitized_css_escape(std::string_view css, std::string_view route) {
    std::string found;
    (void)rewrite_css_urls(css, [&](std::string_view url) -> std::optional<std::string> {
        std::string_view u = url;
        while (!u.empty() && static_cast<unsigned char>(u.front()) <= 0x20) u.remove_prefix(1);
        if (found.empty() && (sanitized_prefix_ci(u, "http:") || sanitized_prefix_ci(u, "https:")) &&
            !sanitized_through_route(u, route))
            found = std::string(url);
        return std::nullopt;
    });
    return found;
}

// Empty when the markup keeps every rule; otherwise what broke one.
inline std::string sanitized_violation(std::string_view markup, std::string_view route = kTestImageRoute) {
    // Generous: the check must not give up on output the sanitiser produced within its own budget.
    html::Budget budget{std::chrono::milliseconds(20000), std::size_t{1} << 30};
    auto doc = html::parse_fragment(markup, budget);
    if (!doc) return "the output does not parse";
    std::string problem;
    int depth = 0;
    html::walk(
        doc->root(),
        [&](const GumboNode& n) -> bool {
            if (!problem.empty()) return false;
            if (n.type == GUMBO_NODE_DOCUMENT) return true;
            if (n.type == GUMBO_NODE_COMMENT) {
                problem = "a comment";
                return false;
            }
            if (n.type != GUMBO_NODE_ELEMENT && n.type != GUMBO_NODE_TEMPLATE) return false;
            std::string name = html::tag_name(n);
            if (++depth == 1 && name == "html") return true;  // the fragment's own root
            if (!html::is_html_element(n)) {
                problem = "the foreign element " + name;
                return false;
            }
            if (!sanitized_listed_tag(name)) {
                problem = "the element " + name;
                return false;
            }
            int rels = 0;
            const GumboVector& attrs = n.v.element.attributes;
            for (unsigned i = 0; i < attrs.length; ++i) {
                const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
                std::string_view attr = a->name, value = a->value;
                if (!sanitized_listed_attribute(name, attr)) problem = "the attribute " + std::string(attr) + " on " + name;
                else if ((name == "a" && attr == "href") || (name == "img" && attr == "src")) {
                    if (!url_allowed(value)) problem = std::string(attr) + " \"" + std::string(value) + "\" fails the scheme check";
                    if (name == "img" && !sanitized_prefix_ci(value, "data:") && !sanitized_through_route(value, route))
                        problem = "the image source \"" + std::string(value) + "\"";
                } else if (name == "img" && attr == "srcset") problem = "an image srcset";
                else if (attr == "style") {
                    if (std::string url = sanitized_css_escape(value, route); !url.empty())
                        problem = "the style address \"" + url + "\"";
                }
                else if (attr == "rel") {
                    ++rels;
                    if (value != LINK_REL) problem = "the rel \"" + std::string(value) + "\"";
                }
            }
            if (problem.empty() && name == "a" && rels != 1) problem = "a link with " + std::to_string(rels) + " rel";
            if (problem.empty() && name == "style") {
                std::string css;
                for (unsigned i = 0; i < n.v.element.children.length; ++i) {
                    const auto* k = static_cast<const GumboNode*>(n.v.element.children.data[i]);
                    if (k->type == GUMBO_NODE_TEXT || k->type == GUMBO_NODE_WHITESPACE) css += k->v.text.text;
                }
                if (std::string url = sanitized_css_escape(css, route); !url.empty())
                    problem = "the style sheet address \"" + url + "\"";
            }
            return problem.empty();
        },
        [&](const GumboNode& n) {
            if (n.type == GUMBO_NODE_ELEMENT || n.type == GUMBO_NODE_TEMPLATE) --depth;
        });
    return problem;
}

}  // namespace lunaro::testing
