#include "host/navigation_policy.h"

#include "host/access.h"

namespace lunaro::host {

namespace {
bool on_origin(std::string_view uri, std::string_view origin) {
    if (uri.size() < origin.size() || uri.substr(0, origin.size()) != origin) return false;
    return uri.size() == origin.size() || uri[origin.size()] == '/' || uri[origin.size()] == '?' ||
           uri[origin.size()] == '#';
}
}  // namespace

NavigationVerdict decide_navigation(const NavigationRequest& r, std::string_view origin) {
    if (r.new_window || (r.link_click && r.ctrl_or_shift))
        return r.user_gesture && opener_url_allowed(r.uri) ? NavigationVerdict::OpenExternally : NavigationVerdict::Refuse;
    // The page's own origin, and the documents of its own frames (the mail frame's srcdoc). Our
    // pages cannot be framed (X-Frame-Options), so no frame can navigate to them either.
    if (on_origin(r.uri, origin) || r.uri == "about:blank" || r.uri == "about:srcdoc") return NavigationVerdict::Allow;
    return NavigationVerdict::Refuse;
}

}  // namespace lunaro::host
