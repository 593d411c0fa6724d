// Where the window lets a navigation go: the page stays on its own origin; a new-window request
// or a Ctrl/Shift link click that the user made goes to the opener when its scheme is one the
// opener takes, and so does a plain link click of the user's to a web or mail address (the
// mail frame's links); everything else is refused.
#pragma once

#include <string_view>

namespace lunaro::host {

enum class NavigationVerdict { Allow, Refuse, OpenExternally };

struct NavigationRequest {
    std::string_view uri;
    bool new_window = false;     // a target "_blank" link or window.open
    bool link_click = false;     // a click on a link (as opposed to a script, form or reload)
    bool ctrl_or_shift = false;  // held during that click
    bool user_gesture = false;   // the user did it, not a script on its own
};

// `origin` is the page's own, http://127.0.0.1:<port>.
NavigationVerdict decide_navigation(const NavigationRequest& r, std::string_view origin);

}  // namespace lunaro::host
