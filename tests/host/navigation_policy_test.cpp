// The window's navigation policy: its own origin only; new windows and Ctrl/Shift clicks that
// the user made go to the opener for http, https, mailto and tel, plain clicks of the user's for
// http, https and mailto; everything else is refused.
#include <gtest/gtest.h>

#include "host/navigation_policy.h"

using namespace lunaro::host;

namespace {

constexpr std::string_view kOrigin = "http://127.0.0.1:20016";

TEST(NavigationPolicy, EveryKindOfNavigation) {
    using V = NavigationVerdict;
    struct Case {
        const char* what;
        NavigationRequest r;
        V expected;
    };
    auto nav = [](const char* uri) { return NavigationRequest{uri, false, false, false, false}; };
    auto click = [](const char* uri, bool mods = false, bool gesture = true) {
        return NavigationRequest{uri, false, true, mods, gesture};
    };
    auto new_window = [](const char* uri, bool gesture = true) { return NavigationRequest{uri, true, false, false, gesture}; };
    const Case cases[] = {
        {"the page itself", nav("http://127.0.0.1:20016/"), V::Allow},
        {"the bare origin", nav("http://127.0.0.1:20016"), V::Allow},
        {"a query and a fragment", nav("http://127.0.0.1:20016/?x=1#y"), V::Allow},
        {"a plain click within the page", click("http://127.0.0.1:20016/#mappe"), V::Allow},
        {"the mail frame's own document", nav("about:srcdoc"), V::Allow},
        {"an empty frame", nav("about:blank"), V::Allow},
        {"the mail frame's document made by the page", nav("blob:http://127.0.0.1:20016/5e0f2b3c-1d2e-4f00-9a7b-0c1d2e3f4a5b"), V::Allow},
        {"a blob of another port", nav("blob:http://127.0.0.1:20017/5e0f2b3c-1d2e-4f00-9a7b-0c1d2e3f4a5b"), V::Refuse},
        {"a blob of an opaque origin", nav("blob:null/5e0f2b3c-1d2e-4f00-9a7b-0c1d2e3f4a5b"), V::Refuse},
        {"a click on a link to a blob", click("blob:http://127.0.0.1:20016/5e0f2b3c-1d2e-4f00-9a7b-0c1d2e3f4a5b"), V::Refuse},
        {"a click on an anchor of the frame", click("blob:http://127.0.0.1:20016/5e0f2b3c-1d2e-4f00-9a7b-0c1d2e3f4a5b#bund"), V::Refuse},
        // Leaving the origin in place is refused, whatever the scheme.
        {"another site", nav("https://example.com/"), V::Refuse},
        // A plain click of the user's on a web or mail link (in the mail frame, whose document
        // runs no listener in WebKit) goes to the opener; a telephone link does nothing.
        {"a plain click on a mail link", click("https://example.com/"), V::OpenExternally},
        {"a plain click on an http link", click("HTTP://example.com/a?b#c"), V::OpenExternally},
        {"a plain click on a mailto link", click("mailto:kundeservice@butik.test"), V::OpenExternally},
        {"a plain click on a tel link", click("tel:+4512345678"), V::Refuse},
        {"a plain click on a TEL link", click("TEL:+4512345678"), V::Refuse},
        {"a plain click on a javascript link", click("javascript:alert(1)"), V::Refuse},
        {"a plain click on a file link", click("file:///etc/passwd"), V::Refuse},
        {"a plain click on a relative link of the frame", click("about:srcdoc#bund"), V::Refuse},
        {"a link click a script made", click("https://example.com/", false, false), V::Refuse},
        {"another port", nav("http://127.0.0.1:20017/"), V::Refuse},
        {"a port that only begins like ours", nav("http://127.0.0.1:200160/"), V::Refuse},
        {"a host that only begins like ours", nav("http://127.0.0.1:20016.evil.example/"), V::Refuse},
        {"localhost", nav("http://localhost:20016/"), V::Refuse},
        {"a local file", nav("file:///etc/passwd"), V::Refuse},
        {"a script URL", nav("javascript:alert(1)"), V::Refuse},
        {"a data URL", nav("data:text/html,<script>alert(1)</script>"), V::Refuse},
        // New windows and modified clicks go to the opener, for its schemes and by the user only.
        {"target _blank https", new_window("https://example.com/a"), V::OpenExternally},
        {"target _blank http", new_window("http://example.com/"), V::OpenExternally},
        {"target _blank mailto", new_window("mailto:anna@example.dk"), V::OpenExternally},
        {"target _blank tel", new_window("tel:+4512345678"), V::OpenExternally},
        {"Ctrl or Shift click", click("https://example.com/", true), V::OpenExternally},
        {"Ctrl or Shift click on mailto", click("mailto:a@example.dk", true), V::OpenExternally},
        {"target _blank file", new_window("file:///etc/passwd"), V::Refuse},
        {"target _blank javascript", new_window("javascript:alert(1)"), V::Refuse},
        {"target _blank ftp", new_window("ftp://example.com/"), V::Refuse},
        {"Ctrl click on a file link", click("file:///etc/passwd", true), V::Refuse},
        {"a window a script opened on its own", new_window("https://example.com/", false), V::Refuse},
        {"a modified click a script made", click("https://example.com/", true, false), V::Refuse},
        {"a new window with our own page is not kept in the window", new_window("about:blank"), V::Refuse},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.r, kOrigin), c.expected) << c.what;
}

}  // namespace
