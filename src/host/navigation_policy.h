// Where the window lets a navigation go, and what an address handed to the opener may carry.
// The page stays on its own origin. A link click never navigates anything: the page draws no
// links of its own, so every link is the mail's, and the mail frame loads nothing but its own
// document. A link the user clicks (or opens from the context menu) goes to the opener when it
// is a web or mail address, cleaned first; everything else is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lunaro::host {

enum class NavigationVerdict { Allow, Refuse, OpenExternally };

struct NavigationRequest {
    std::string_view uri;
    bool new_window = false;     // a target "_blank" link or window.open
    bool link_click = false;     // a click on a link (as opposed to a script, form or reload)
    bool user_gesture = false;   // the user did it, not a script on its own
};

// `origin` is the page's own, http://127.0.0.1:<port>. OpenExternally means: hand
// `mail_link_address(uri)` to the opener.
NavigationVerdict decide_navigation(const NavigationRequest& r, std::string_view origin);

// Longer addresses are refused: no honest link needs them, and they serve to hide where one leads.
inline constexpr std::size_t kMaxOpenedAddress = 2000;

// What the opener receives for an address, or nothing when it is refused. http and https lose
// any user name and password (`https://bank.dk@evil.example/` leads to evil.example, and says
// so); mailto keeps its addresses and only its subject, body, cc and bcc fields; tel passes
// only where `tel_allowed`. Any other scheme, a malformed address, one with spaces or control
// characters, or one longer than kMaxOpenedAddress is refused.
std::optional<std::string> opener_address(std::string_view url, bool tel_allowed);

// Whether the address names http, https or mailto (any letter case), well-formed or not.
bool names_web_or_mail(std::string_view url);

// A link of the mail: http, https and mailto only.
inline std::optional<std::string> mail_link_address(std::string_view url) { return opener_address(url, false); }

}  // namespace lunaro::host
