/*
 * Parses a message's HTML into a tree and writes a new fragment from it, so only markup that the
 * lists in the header admit is copied out. The walk looks up a rule per tag: keep the element,
 * drop it with its content, or unwrap it and go on with its children. For a kept element start_tag
 * filters the attributes in two passes, first by name and URL, then by the image filter, and
 * rewrites remote image addresses to the image route. Style text takes a path of its own, and
 * other text is escaped. Input that exceeds the parse budget comes out as escaped plain text.
 */
#include "reading/sanitize.h"

#include <algorithm>
#include <functional>
#include <utility>
#include <vector>

#include "base/unicode.h"
#include "platform/html.h"
#include "reading/css_urls.h"
#include "sync/parse/message_text.h"

namespace lunaro {

namespace {

// Ordinary mail of several MiB parses well within this; hostile nesting gives up in time.
const html::Budget kSanitizeBudget{std::chrono::milliseconds(1200), std::size_t{160} << 20};

// An exact, case-sensitive match: names must arrive in lower case, as the parser gives them and as
// url_allowed makes its scheme.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

bool attribute_allowed(std::string_view element, std::string_view attribute) {
    if (listed(ALLOWED_GENERIC_ATTRIBUTES, attribute)) return true;
    // Names tied to one element count for that element alone: "href" passes on "a" and is refused
    // on "td".
    for (const TagAttributes& t : ALLOWED_TAG_ATTRIBUTES)
        if (t.element == element) return listed(t.attributes, attribute);
    return false;
}

// Per gumbo tag: what the walk does with an element of that name. Every listed name is a tag
// gumbo knows, so an unknown tag is never listed.
enum class TagRule : unsigned char { Unwrap, Keep, Remove };

// Indexed directly by the parser's tag number, hence one slot for each value up to GUMBO_TAG_LAST.
// The order of filling matters: Remove is written after Keep and would win if a name stood in both
// lists. The unknown slot is reset last, so a listed name the parser does not know cannot change
// what happens to all unknown tags.
struct TagRules {
    std::array<TagRule, GUMBO_TAG_LAST + 1> rule{};
    TagRules() {
        rule.fill(TagRule::Unwrap);
        for (std::string_view t : ALLOWED_TAGS) rule[gumbo_tagn_enum(t.data(), static_cast<unsigned>(t.size()))] = TagRule::Keep;
        for (std::string_view t : CONTENT_REMOVED_TAGS)
            rule[gumbo_tagn_enum(t.data(), static_cast<unsigned>(t.size()))] = TagRule::Remove;
        rule[GUMBO_TAG_UNKNOWN] = TagRule::Unwrap;
    }
};

const TagRules& tag_rules() {
    // Built on the first call and shared from then on; the language makes that first
    // initialisation thread-safe, and the table is const afterwards.
    static const TagRules rules;
    return rules;
}

bool is_url_attribute(std::string_view element, std::string_view attribute) {
    return (element == "a" && attribute == "href") || (element == "img" && attribute == "src");
}

// The kept elements that have no end tag. A void element added to ALLOWED_TAGS must be added here
// too, or the walk would write a closing tag for it.
bool is_void(std::string_view element) {
    return element == "br" || element == "col" || element == "hr" || element == "img" || element == "wbr";
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Only `s` is folded to lower case; a prefix containing capitals would never match.
bool starts_with_ci(std::string_view s, std::string_view lower_prefix) {
    if (s.size() < lower_prefix.size()) return false;
    for (std::size_t i = 0; i < lower_prefix.size(); ++i)
        if (lower(s[i]) != lower_prefix[i]) return false;
    return true;
}

bool contains_ci(std::string_view s, std::string_view lower_needle) {
    for (std::size_t i = 0; i + lower_needle.size() <= s.size(); ++i)
        if (starts_with_ci(s.substr(i), lower_needle)) return true;
    return false;
}

// Appends `s` with & < > (and " in attribute values) as references; NUL is dropped.
template <bool Attribute>
void escape(std::string& out, std::string_view s) {
    // `run` marks the start of the stretch not yet copied, so ordinary text is appended in blocks.
    // For "a<b" the "<" at 1 appends "a" and "&lt;" and sets run to 2; the append after the loop
    // adds "b". The `continue` branches leave the byte in the current stretch.
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char* ref;
        switch (s[i]) {
            case '&': ref = "&amp;"; break;
            case '<': ref = "&lt;"; break;
            case '>': ref = "&gt;"; break;
            case '"':
                if (!Attribute) continue;
                ref = "&quot;";
                break;
            case '\0': ref = ""; break;
            default: continue;
        }
        out.append(s.data() + run, i - run);
        out += ref;
        run = i + 1;
    }
    out.append(s.data() + run, s.size() - run);
}

void escape_text(std::string& out, std::string_view s) { escape<false>(out, s); }
void escape_attribute(std::string& out, std::string_view s) { escape<true>(out, s); }

bool keep_image_attribute(std::atomic<std::uint64_t>& hidden, std::string_view element, std::string_view attribute,
                          std::string_view value);

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }
int hex_value(char c) { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }

// Takes an unsigned char so that bytes from 0x80 up pass, which lets host names in other scripts
// through. The "%" in the list matters for decoded bytes: a raw one is handled by the caller
// first, but "%25" decodes to it and is refused.
bool forbidden_in_domain(unsigned char c) {
    if (c <= 0x20 || c == 0x7f) return true;
    switch (c) {
        case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@':
        case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// The authority of an http(s) address: [userinfo@]host[:port], host a name or [IPv6].
bool valid_authority(std::string_view authority) {
    // The last "@" ends the user part, so in "a@b@host" the host is "host". What stands before it
    // is not checked.
    std::size_t at = authority.rfind('@');
    std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view host, port;
    if (!hostport.empty() && hostport.front() == '[') {
        std::size_t close = hostport.find(']');
        // Refuses a bracket that is never closed and the empty "[]".
        if (close == std::string_view::npos || close == 1) return false;
        for (char c : hostport.substr(1, close - 1))
            if (!is_hex(c) && c != ':' && c != '.') return false;
        std::string_view after = hostport.substr(close + 1);
        if (!after.empty() && after.front() != ':') return false;
        port = after.empty() ? after : after.substr(1);
        host = hostport.substr(0, close + 1);
    } else {
        // The first colon ends the host, so "host:80:90" leaves "80:90" as the port, which fails
        // on its second colon.
        std::size_t colon = hostport.find(':');
        host = hostport.substr(0, colon);
        port = colon == std::string_view::npos ? std::string_view() : hostport.substr(colon + 1);
        if (host.empty()) return false;
        for (std::size_t i = 0; i < host.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(host[i]);
            if (c == '%') {
                // Both hex digits must lie within the host. The decoded byte is held to the same
                // rule as a plain one: "a%2Fb" gives 2 * 16 + 15 = 47, a slash, and is refused.
                if (i + 2 >= host.size() || !is_hex(host[i + 1]) || !is_hex(host[i + 2])) return false;
                unsigned char decoded = static_cast<unsigned char>(hex_value(host[i + 1]) * 16 + hex_value(host[i + 2]));
                if (decoded < 0x80 && forbidden_in_domain(decoded)) return false;
                i += 2;
                continue;
            }
            if (forbidden_in_domain(c)) return false;
        }
    }
    // An empty port, as in "host:", leaves 0 and is accepted. The bound is tested after each
    // digit, so a long run of digits stops at the first value above 65535 and cannot overflow.
    long value = 0;
    for (char c : port) {
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
        if (value > 65535) return false;
    }
    return value <= 65535;
}

}  // namespace

nlohmann::ordered_json to_json(const SanitizedHtml& s) {
    nlohmann::ordered_json j;
    j["html"] = s.html;
    j["hidden_images"] = s.hidden_images;
    return j;
}

namespace {

// Asks for both slashes, as the image filter does, so among the img addresses that pass the filter
// this tells the remote ones from data:.
bool remote_scheme(std::string_view url) { return starts_with_ci(url, "http://") || starts_with_ci(url, "https://"); }
// In a style, as a URL parser reads it: "http:" or "https:" with any slashes after it (or none).
bool remote_style_address(std::string_view url) { return starts_with_ci(url, "http:") || starts_with_ci(url, "https:"); }

// The address as a browser reads an attribute's or a style's URL: C0 controls and spaces around
// it dropped, tabs and line breaks inside it too.
std::string browser_form(std::string_view value) {
    while (!value.empty() && static_cast<unsigned char>(value.front()) <= 0x20) value.remove_prefix(1);
    while (!value.empty() && static_cast<unsigned char>(value.back()) <= 0x20) value.remove_suffix(1);
    std::string url;
    url.reserve(value.size());
    for (char c : value)
        if (c != '\t' && c != '\n' && c != '\r') url.push_back(c);
    return url;
}

// The bytes image_route_address writes unchanged. through_route accepts these and "%", so the two
// must stay in step, or output read again would be wrapped in the route a second time.
bool unreserved(char c) { return is_alpha(c) || is_digit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// An address this sanitiser already wrote (sanitised output read again): left as it is.
bool through_route(std::string_view url, std::string_view route) {
    // An empty route would be a prefix of every address, so it never matches; the bare route with
    // nothing after it does not count either.
    if (route.empty() || url.size() <= route.size() || url.substr(0, route.size()) != route) return false;
    for (char c : url.substr(route.size()))
        if (!unreserved(c) && c != '%') return false;
    return true;
}

}  // namespace

std::string image_route_address(std::string_view image_route, std::string_view url) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out(image_route);
    for (char c : browser_form(url)) {
        if (unreserved(c)) {
            out.push_back(c);
            continue;
        }
        // Without the cast a byte above 0x7F could be negative and index outside `hex`.
        const auto u = static_cast<unsigned char>(c);
        out.push_back('%');
        out.push_back(hex[u >> 4]);
        out.push_back(hex[u & 15]);
    }
    return out;
}

bool url_allowed(std::string_view value) {
    const std::string url = browser_form(value);
    // A scheme must begin with a letter, so "//host/x", "#top" and an empty value end here.
    if (url.empty() || !is_alpha(url[0])) return false;  // relative
    std::size_t i = 1;
    while (i < url.size() && (is_alpha(url[i]) || is_digit(url[i]) || url[i] == '+' || url[i] == '-' || url[i] == '.'))
        ++i;
    if (i == url.size() || url[i] != ':') return false;  // relative
    std::string scheme;
    for (std::size_t k = 0; k < i; ++k) scheme.push_back(lower(url[k]));
    if (!listed(ALLOWED_URL_SCHEMES, scheme)) return false;
    // For the other listed schemes the name alone decides; what follows the colon is not examined.
    if (scheme != "http" && scheme != "https") return true;
    std::string_view rest = std::string_view(url).substr(i + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    std::size_t end = rest.find_first_of("/\\?#");
    return valid_authority(rest.substr(0, end));
}

namespace {

// The filter's decision without copying the value.
bool keep_image_attribute(std::atomic<std::uint64_t>& hidden, std::string_view element, std::string_view attribute,
                          std::string_view value) {
    if (element == "img" && attribute == "src") {
        if (starts_with_ci(value, "data:") || starts_with_ci(value, "http://") || starts_with_ci(value, "https://"))
            return true;
        // Relaxed order is enough, as the counter is a plain tally that orders no other data.
        hidden.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return !(element == "img" && attribute == "srcset");
}

}  // namespace

std::optional<std::string> filter_image_attribute(std::atomic<std::uint64_t>& hidden, std::string_view element,
                                                  std::string_view attribute, std::string_view value) {
    if (!keep_image_attribute(hidden, element, attribute, value)) return std::nullopt;
    return std::string(value);
}

SanitizedHtml sanitize_message_html(std::string_view input, std::string_view image_route) {
    auto hidden = std::make_shared<std::atomic<std::uint64_t>>(0);
    // A style's remote address goes through the image route; any other is left to the mail
    // frame's policy, which loads images from that route and data: alone.
    const std::function<std::optional<std::string>(std::string_view)> css_address =
        [image_route](std::string_view raw) -> std::optional<std::string> {
        const std::string url = browser_form(raw);
        // Answering nullopt leaves the address as it stands in the style; an address already on
        // the route must not be wrapped again.
        if (!remote_style_address(url) || through_route(url, image_route)) return std::nullopt;
        if (image_route.empty()) return std::string("about:invalid");
        return image_route_address(image_route, url);
    };
    // Holds the text that `shown` points to in start_tag, so it must outlive the branch that fills
    // it. Each rewritten attribute reuses it, which works because the value is appended to the
    // output before the next one is looked at.
    std::string rewritten;
    std::optional<html::Document> doc = html::parse_fragment(input, kSanitizeBudget);
    SanitizedHtml result;
    // No tree within the budget: the answer is text only, and hidden_images stays 0.
    if (!doc) {
        escape_text(result.html, html_to_text(input));
        return result;
    }
    std::string& out = result.html;
    out.reserve(input.size() + input.size() / 8);
    const TagRules& rules = tag_rules();
    // One entry per entered node: the name to close it with, nullptr when it was unwrapped.
    std::vector<const char*> closers;
    // Views into the parsed tree, valid as long as `doc` lives; kept outside start_tag so its
    // storage is reused from tag to tag.
    std::vector<std::pair<std::string_view, std::string_view>> kept;

    auto start_tag = [&](std::string_view name, const GumboElement& e) {
        kept.clear();
        for (unsigned i = 0; i < e.attributes.length; ++i) {
            const auto* a = static_cast<const GumboAttribute*>(e.attributes.data[i]);
            std::string_view attr = a->name ? a->name : "";
            std::string_view value = a->value ? a->value : "";
            if (a->attr_namespace != GUMBO_ATTR_NAMESPACE_NONE || !attribute_allowed(name, attr)) continue;
            // A refused link loses its href but keeps the element and its text. An img src refused
            // here never reaches the image filter, so it is not counted as hidden.
            if (is_url_attribute(name, attr) && !url_allowed(value)) continue;
            kept.emplace_back(attr, value);
        }
        // "rel" is in no allow-list, so the sender's own is already gone and the tag carries just
        // this one.
        if (name == "a") kept.emplace_back("rel", LINK_REL);
        out.push_back('<');
        out += name;
        for (const auto& [attr, value] : kept) {
            if (!keep_image_attribute(*hidden, name, attr, value)) continue;
            std::string_view shown = value;
            if (name == "img" && attr == "src" && remote_scheme(value) && !through_route(value, image_route)) {
                // With no route the remote src is left out without being counted in `hidden`.
                if (image_route.empty()) continue;
                rewritten = image_route_address(image_route, value);
                shown = rewritten;
            } else if (attr == "style") {
                // No value from the rewriter means that nothing changed, and the original style is
                // written.
                if (auto css = rewrite_css_urls(value, css_address)) {
                    rewritten = std::move(*css);
                    shown = rewritten;
                }
            }
            out.push_back(' ');
            out += attr;
            out += "=\"";
            escape_attribute(out, shown);
            out.push_back('"');
        }
        out.push_back('>');
    };

    // The two callbacks keep `closers` in balance: each path that returns true pushes exactly one
    // entry, which the leaving callback pops, and each path that returns false pushes none. A new
    // branch must do the same, or later end tags would close the wrong elements.
    html::walk(
        doc->root(),
        [&](const GumboNode& n) -> bool {
            switch (n.type) {
                case GUMBO_NODE_DOCUMENT:
                    closers.push_back(nullptr);
                    return true;
                case GUMBO_NODE_ELEMENT:
                case GUMBO_NODE_TEMPLATE: {
                    GumboTag tag = n.v.element.tag;
                    TagRule rule = rules.rule[tag];
                    // Tested before the namespace, so a script or title inside an SVG is dropped
                    // with its content as well.
                    if (rule == TagRule::Remove) return false;
                    if (!html::is_html_element(n)) {
                        // Foreign style text would become markup once re-read as HTML.
                        if (tag == GUMBO_TAG_STYLE) return false;
                        // Other SVG and MathML elements are unwrapped whatever their tag's rule,
                        // so their text and any HTML nested in them are still visited.
                        closers.push_back(nullptr);
                        return true;
                    }
                    if (rule == TagRule::Unwrap) {
                        closers.push_back(nullptr);
                        return true;
                    }
                    const char* name = gumbo_normalized_tagname(tag);
                    start_tag(name, n.v.element);
                    if (tag == GUMBO_TAG_STYLE) {
                        // All the text is joined before it is tested, so an end tag split over two
                        // nodes, "</st" and "yle", is found too.
                        std::string css;
                        const GumboVector& kids = n.v.element.children;
                        for (unsigned i = 0; i < kids.length; ++i) {
                            const auto* k = static_cast<const GumboNode*>(kids.data[i]);
                            if (k->type == GUMBO_NODE_TEXT || k->type == GUMBO_NODE_WHITESPACE || k->type == GUMBO_NODE_CDATA)
                                css += k->v.text.text ? k->v.text.text : "";
                        }
                        // Raw text is written as it was; text that could end the element is not written.
                        if (!contains_ci(css, "</style") && css.find('\0') == std::string::npos) {
                            if (auto through = rewrite_css_urls(css, css_address)) out += *through;
                            else out += css;
                        }
                        // The element is closed here, even when its text was withheld, and its
                        // children are not entered, since the text branch would write them again
                        // in escaped form.
                        out += "</style>";
                        return false;
                    }
                    if (is_void(name)) return false;
                    closers.push_back(name);
                    return true;
                }
                case GUMBO_NODE_TEXT:
                case GUMBO_NODE_WHITESPACE:
                case GUMBO_NODE_CDATA:
                    escape_text(out, n.v.text.text ? n.v.text.text : "");
                    return false;
                default:  // comments
                    return false;
            }
        },
        [&](const GumboNode&) {
            if (closers.empty()) return;
            if (const char* name = closers.back()) {
                out += "</";
                out += name;
                out.push_back('>');
            }
            closers.pop_back();
        });
    // Escaping copies bytes above ASCII unchecked, and the JSON library by default throws when it
    // writes out a string that is not valid UTF-8.
    if (!unicode::is_valid_utf8(out)) out = unicode::repair_utf8(out);
    result.hidden_images = hidden->load();
    return result;
}

}  // namespace lunaro
