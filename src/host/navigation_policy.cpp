#include "host/navigation_policy.h"

#include "host/access.h"

namespace lunaro::host {

namespace {
bool on_origin(std::string_view uri, std::string_view origin) {
    if (uri.size() < origin.size() || uri.substr(0, origin.size()) != origin) return false;
    return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
           uri[origin.size()] == '#';
}
// ASCII case-insensitive "scheme:" prefix.
bool has_scheme(std::string_view uri, std::string_view scheme) {
    if (uri.size() <= scheme.size() || uri[scheme.size()] != ':') return false;
    for (size_t i = 0; i < scheme.size(); ++i) {
        char c = uri[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    return true;
}
}  // namespace

NavigationVerdict decide_navigation(const NavigationRequest& r, std::string_view origin) {
    if (r.new_window || (r.link_click && r.ctrl_or_shift))
        return r.user_gesture && opener_url_allowed(r.uri) ? NavigationVerdict::OpenExternally : NavigationVerdict::Refuse;
    // The page's own origin, and the documents of its own frames (the mail frame's srcdoc). Our
    // pages cannot be framed (X-Frame-Options), so no frame can navigate to them either.
    if (on_origin(r.uri, origin) || r.uri == "about:blank" || r.uri == "about:srcdoc") return NavigationVerdict::Allow;
    // The mail frame's document, a blob the page made; only the page's own script loads one, never
    // a click (the mail cannot make blobs, and a link to an anchor in it stays where it is).
    if (!r.link_click && has_scheme(r.uri, "blob") && on_origin(r.uri.substr(5), origin)) return NavigationVerdict::Allow;
    // A web or mail link the user clicks in the mail frame: WebKit calls no listener in the
    // frame's script-less document, so the page cannot hand the link on itself; the click's
    // navigation of the frame is refused and the address goes to the opener instead.
    if (r.link_click && r.user_gesture && opener_url_allowed(r.uri) && !has_scheme(r.uri, "tel"))
        return NavigationVerdict::OpenExternally;
    return NavigationVerdict::Refuse;
}

}  // namespace lunaro::host
