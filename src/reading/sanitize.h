// The sender's HTML made fit for the sandboxed mail frame: presentational markup kept, everything
// active or document-level removed, links given a fixed rel, hidden images counted.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lunaro {

struct SanitizedHtml {
    std::string html;            // a fragment: no html, head or body element
    std::uint64_t hidden_images = 0;  // img elements whose src the image filter removed

    bool operator==(const SanitizedHtml&) const = default;
};
// Keys html, hidden_images in that order.
nlohmann::ordered_json to_json(const SanitizedHtml& s);

inline constexpr std::array<std::string_view, 59> ALLOWED_TAGS = {
    "a",      "abbr",   "b",    "big",    "blockquote", "br",     "caption", "center", "cite",   "code",
    "col",    "colgroup", "dd", "del",    "div",        "dl",     "dt",      "em",     "figcaption", "figure",
    "font",   "h1",     "h2",   "h3",     "h4",         "h5",     "h6",      "hr",     "i",      "img",
    "ins",    "kbd",    "li",   "mark",   "ol",         "p",      "pre",     "q",      "s",      "samp",
    "small",  "span",   "strike", "strong", "style",    "sub",    "sup",     "table",  "tbody",  "td",
    "tfoot",  "th",     "thead", "tr",    "tt",         "u",      "ul",      "var",    "wbr",
};

// Removed together with everything inside them.
inline constexpr std::array<std::string_view, 6> CONTENT_REMOVED_TAGS = {"script", "head", "title", "meta", "link", "base"};

inline constexpr std::array<std::string_view, 23> ALLOWED_GENERIC_ATTRIBUTES = {
    "align", "alt",  "bgcolor", "border", "cellpadding", "cellspacing", "class", "color",
    "colspan", "dir", "id",     "face",   "height",      "hspace",      "lang",  "nowrap",
    "rowspan", "size", "style", "title",  "valign",      "vspace",      "width",
};

struct TagAttributes {
    std::string_view element;
    std::array<std::string_view, 3> attributes;
};
// The whole per-element list, beside the generic attributes.
inline constexpr std::array<TagAttributes, 2> ALLOWED_TAG_ATTRIBUTES = {{
    {"a", {"href", "name", "target"}},
    {"img", {"src", "srcset", "usemap"}},
}};

inline constexpr std::array<std::string_view, 6> ALLOWED_URL_SCHEMES = {"http", "https", "mailto", "tel", "data", "cid"};

inline constexpr std::string_view LINK_REL = "noopener noreferrer nofollow";

// Keeps or removes one attribute that survived the allow-lists: an img src only when it begins
// with "data:", "http://" or "https://" (ASCII case-insensitive; a removed one is counted in
// `hidden`), never an img srcset; everything else unchanged.
std::optional<std::string> filter_image_attribute(std::atomic<std::uint64_t>& hidden, std::string_view element,
                                                  std::string_view attribute, std::string_view value);

// Whether `value` is an absolute URL whose scheme is in ALLOWED_URL_SCHEMES, read as a browser
// reads an address (outer controls and spaces stripped, tabs and line breaks ignored).
bool url_allowed(std::string_view value);

// A remote image's address as it loads through the image route: `image_route` followed by `url`
// percent-encoded (every byte but ASCII letters, digits and "-._~"), after C0 controls and spaces
// around it and tabs and line breaks inside it are dropped, as a browser reads an address.
std::string image_route_address(std::string_view image_route, std::string_view url);

// Any text in, never fails. Input whose parse exceeds the HTML budget (hostile nesting) is
// answered as its text, escaped, with no markup. `image_route` is the host's image route up to
// the image's URL, which follows as its query ("http://127.0.0.1:<port>/remote/<capability>/?"):
// every http or https image address kept (an img src, a url() or image-set() of a style
// attribute or style element) is written as its image_route_address, so that the web engine
// never fetches one itself. With no route (""), such an img src is removed and such a style
// address becomes "about:invalid".
SanitizedHtml sanitize_message_html(std::string_view html, std::string_view image_route);

}  // namespace lunaro
