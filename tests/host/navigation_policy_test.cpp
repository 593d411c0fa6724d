// The window's navigation policy and the addresses it hands to the opener: the page stays on its
// own origin; no link click loads anything, in the window or the mail frame; a web or mail link
// the user clicks, or a window the user asks for, goes to the opener, cleaned; everything else
// is refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "host/navigation_policy.h"

using namespace lunaro::host;

namespace {

constexpr std::string_view kOrigin = "http://127.0.0.1:20016";
const std::string kLong = "https://butik.test/?" + std::string(1981, 'a');  // 2001 characters

TEST(NavigationPolicy, EveryKindOfNavigation) {
    using V = NavigationVerdict;
    struct Case {
        const char* what;
        NavigationRequest r;
        V expected;
    };
    auto nav = [](const char* uri) { return NavigationRequest{uri, false, false, false}; };
    auto click = [](const char* uri, bool gesture = true) { return NavigationRequest{uri, false, true, gesture}; };
    auto new_window = [](const char* uri, bool gesture = true) { return NavigationRequest{uri, true, false, gesture}; };
    const Case cases[] = {
        {"the page itself", nav("http://127.0.0.1:20016/"), V::Allow},
        {"the bare origin", nav("http://127.0.0.1:20016"), V::Allow},
        {"a query and a fragment", nav("http://127.0.0.1:20016/?x=1#y"), V::Allow},
        // The page has no links: a link click to our own address is the mail frame's, and
        // loads nothing in it; the address is a web address like any other.
        {"a click on a link to our own page", click("http://127.0.0.1:20016/#mappe"), V::OpenExternally},
        {"a click on a link to our own routes", click("http://127.0.0.1:20016/events/x"), V::OpenExternally},
        {"a click on a link to the mail frame's own document", click("about:srcdoc"), V::Refuse},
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
        {"a link click a script made", click("https://example.com/", false), V::Refuse},
        {"a link click a script made to our own page", click("http://127.0.0.1:20016/", false), V::Refuse},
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
        {"target _blank tel", new_window("tel:+4512345678"), V::Refuse},
        {"target _blank with a password in the address", new_window("https://bank.dk:x@evil.example/"), V::OpenExternally},
        {"target _blank longer than 2000 characters", new_window(kLong.c_str()), V::Refuse},
        {"target _blank file", new_window("file:///etc/passwd"), V::Refuse},
        {"target _blank javascript", new_window("javascript:alert(1)"), V::Refuse},
        {"target _blank ftp", new_window("ftp://example.com/"), V::Refuse},
        {"a window a script opened on its own", new_window("https://example.com/", false), V::Refuse},
        {"a new window with our own page is not kept in the window", new_window("about:blank"), V::Refuse},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_navigation(c.r, kOrigin), c.expected) << c.what;
}

TEST(NavigationPolicy, WhatTheOpenerIsGiven) {
    const std::string at_limit = "https://butik.test/?" + std::string(1980, 'a');
    ASSERT_EQ(at_limit.size(), kMaxOpenedAddress);
    struct Case {
        const char* what;
        std::string url;
        std::optional<std::string> mail_link;  // from a mail: http, https, mailto
        std::optional<std::string> page_call;  // the page's own call, which may also name tel
    };
    using std::nullopt;
    const Case cases[] = {
        {"a web address as it stands", "https://butik.test/tilbud?uge=51#top", "https://butik.test/tilbud?uge=51#top",
         "https://butik.test/tilbud?uge=51#top"},
        {"the scheme in any letter case", "HTTP://butik.test/", "http://butik.test/", "http://butik.test/"},
        {"a port and no path", "http://butik.test:8080", "http://butik.test:8080", "http://butik.test:8080"},
        // A user name and password go, so the address says which host it leads to.
        {"a user name", "https://bank.dk@evil.example/konto", "https://evil.example/konto", "https://evil.example/konto"},
        {"a user name and password", "https://bank.dk:kode@evil.example:444/", "https://evil.example:444/",
         "https://evil.example:444/"},
        {"several @ signs", "http://a@b@evil.example/?x=@y", "http://evil.example/?x=@y", "http://evil.example/?x=@y"},
        {"an @ in the path only", "https://butik.test/@anna", "https://butik.test/@anna", "https://butik.test/@anna"},
        {"credentials and no host", "https://bank.dk@/", nullopt, nullopt},
        {"no host", "https:///evil.example", nullopt, nullopt},
        {"no slashes", "https:bank.dk@evil.example", nullopt, nullopt},
        {"a backslash a browser reads as a slash", "https://bank.dk\\@evil.example/", nullopt, nullopt},
        {"a space", "https://butik.test/a b", nullopt, nullopt},
        {"a line break", "https://butik.test/\r\nX: y", nullopt, nullopt},
        {"a tab", "https://butik.test/\t", nullopt, nullopt},
        {"NUL", std::string("https://butik.test/\0x", 21), nullopt, nullopt},
        // mailto keeps its addresses and only subject, body, cc and bcc.
        {"a plain mail address", "mailto:kundeservice@butik.test", "mailto:kundeservice@butik.test",
         "mailto:kundeservice@butik.test"},
        {"subject and body kept", "mailto:a@butik.test?subject=Ordre%204711&body=Hej", "mailto:a@butik.test?subject=Ordre%204711&body=Hej",
         "mailto:a@butik.test?subject=Ordre%204711&body=Hej"},
        {"attach dropped", "mailto:a@butik.test?attach=/etc/passwd&subject=Hej", "mailto:a@butik.test?subject=Hej",
         "mailto:a@butik.test?subject=Hej"},
        {"every other field dropped, the four kept in any case",
         "MAILTO:a@butik.test,b@butik.test?To=c@evil.example&CC=d@butik.test&attachment=x&BCC=e@butik.test&in-reply-to=y&Body=z",
         "mailto:a@butik.test,b@butik.test?CC=d@butik.test&BCC=e@butik.test&Body=z",
         "mailto:a@butik.test,b@butik.test?CC=d@butik.test&BCC=e@butik.test&Body=z"},
        {"only fields that are dropped", "mailto:a@butik.test?attach=x&x-mailer=y", "mailto:a@butik.test", "mailto:a@butik.test"},
        {"a fragment dropped", "mailto:a@butik.test?subject=Hej#x", "mailto:a@butik.test?subject=Hej", "mailto:a@butik.test?subject=Hej"},
        {"a field name only begins like a kept one", "mailto:a@butik.test?subjectx=1&ccc=2", "mailto:a@butik.test",
         "mailto:a@butik.test"},
        // tel only for the page's own call; no other scheme at all.
        {"tel", "tel:+4512345678", nullopt, "tel:+4512345678"},
        {"TEL", "TEL:+4512345678", nullopt, "tel:+4512345678"},
        {"javascript", "javascript:alert(1)", nullopt, nullopt},
        {"file", "file:///etc/passwd", nullopt, nullopt},
        {"data", "data:text/html,<b>x</b>", nullopt, nullopt},
        {"ftp", "ftp://butik.test/", nullopt, nullopt},
        {"a relative address", "/relativ", nullopt, nullopt},
        {"a fragment", "#bund", nullopt, nullopt},
        {"a scheme that only begins like http", "https-evil://butik.test/", nullopt, nullopt},
        {"empty", "", nullopt, nullopt},
        // Length: 2,000 characters are taken, one more is refused, also for mailto and tel.
        {"2000 characters", at_limit, at_limit, at_limit},
        {"2001 characters", kLong, nullopt, nullopt},
        {"a long mail address", "mailto:a@butik.test?subject=" + std::string(1980, 'x'), nullopt, nullopt},
        {"a long telephone link", "tel:" + std::string(1997, '1'), nullopt, nullopt},
        // Credentials count towards the length as written.
        {"over 2000 characters before the credentials go", "https://" + std::string(1988, 'u') + "@butik.test/", nullopt, nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mail_link_address(c.url), c.mail_link) << c.what;
        EXPECT_EQ(opener_address(c.url, true), c.page_call) << c.what;
    }
}

}  // namespace
