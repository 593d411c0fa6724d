// The image route's fetch over real loopback sockets. One server of the test stands for the open
// internet (its port made public with the test seam); listeners on other loopback ports stand for
// this machine's own services and must never see a connection, however the address is spelt or
// reached: by name, by a redirect, by any spelling of the address.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/remote_images.h"
#include "support/loopback_http.h"

using lunaro::host::fetch_remote_image;
using lunaro::host::remote_request_url;
using lunaro::host::RemoteImage;
using lunaro::host::RemoteImageRules;
using lunaro::host::RemoteImageStatus;
using lunaro::testing::LoopbackHttp;
using lunaro::testing::tiny_gif;
using lunaro::testing::tiny_png;

namespace {

// A local service that must never be reached.
struct Local {
    LoopbackHttp v4{[](const LoopbackHttp::Request&) { return LoopbackHttp::answer(200, "image/gif", tiny_gif()); }};
    // The same port on ::1 where it is free, so that IPv6 spellings have something to reach.
    LoopbackHttp v6{[](const LoopbackHttp::Request&) { return LoopbackHttp::answer(200, "image/gif", tiny_gif()); }, "::1",
                    v4.port()};
    uint16_t port() const { return v4.port(); }
    size_t connections() const { return v4.connections() + v6.connections(); }
};

class RemoteImages : public ::testing::Test {
protected:
    RemoteImages()
        : web([this](const LoopbackHttp::Request& r) { return route(r); }) {
        rules.public_test_port = web.port();
    }

    // The open internet: /png, /gif, /html (an HTML page declared as an image), /to-local (a
    // redirect to the local service), /hops/N (N more redirects), /big/N (N bytes of PNG),
    // /ftp (a redirect to another scheme), /hold (never answers).
    std::optional<std::string> route(const LoopbackHttp::Request& r) {
        const std::string& p = r.path;
        if (p == "/png") return LoopbackHttp::answer(200, "text/html", tiny_png());
        if (p == "/gif") return LoopbackHttp::answer(200, "image/gif", tiny_gif());
        if (p == "/html") return LoopbackHttp::answer(200, "image/png", "<!doctype html><script>alert(1)</script>");
        if (p == "/missing") return LoopbackHttp::answer(404, "image/png", tiny_png());
        if (p == "/to-local")
            return LoopbackHttp::answer(302, "", "", {"Location: http://127.0.0.1:" + std::to_string(local.port()) + "/r.gif"});
        if (p == "/to-local-name")
            return LoopbackHttp::answer(301, "", "", {"Location: http://localhost:" + std::to_string(local.port()) + "/r.gif"});
        if (p == "/ftp") return LoopbackHttp::answer(302, "", "", {"Location: ftp://127.0.0.1/x.gif"});
        if (p.rfind("/hops/", 0) == 0) {
            int n = std::atoi(p.c_str() + 6);
            return n == 0 ? LoopbackHttp::answer(200, "image/png", tiny_png())
                          : LoopbackHttp::answer(307, "", "", {"Location: /hops/" + std::to_string(n - 1)});
        }
        if (p.rfind("/big/", 0) == 0) {
            std::string body = tiny_png();
            body.resize(std::strtoull(p.c_str() + 5, nullptr, 10), 'x');
            return LoopbackHttp::answer(200, "image/png", body);
        }
        if (p == "/hold") return std::nullopt;
        return LoopbackHttp::answer(404, "text/plain", "nej");
    }

    std::string web_url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(web.port()) + path; }
    std::string local_port() const { return std::to_string(local.port()); }

    Local local;
    LoopbackHttp web;
    RemoteImageRules rules;
};

TEST_F(RemoteImages, AnImageIsAnsweredAsTheKindItsBytesShowWithoutCookieOrReferrer) {
    RemoteImage png = fetch_remote_image(web_url("/png"), rules);
    EXPECT_EQ(png.status, RemoteImageStatus::Image);
    EXPECT_EQ(png.type, "image/png");
    EXPECT_EQ(png.bytes, tiny_png());
    RemoteImage gif = fetch_remote_image(web_url("/gif#fragment"), rules);
    EXPECT_EQ(gif.type, "image/gif");
    ASSERT_EQ(web.requests().size(), 2u);
    for (const auto& r : web.requests()) {
        EXPECT_EQ(r.headers.count("cookie"), 0u) << r.path;
        EXPECT_EQ(r.headers.count("referer"), 0u) << r.path;
        EXPECT_EQ(r.headers.count("authorization"), 0u) << r.path;
    }
    EXPECT_EQ(web.requests()[1].path, "/gif");  // the fragment never leaves
}

TEST_F(RemoteImages, WhatIsNoImageOrNoAnswerIsNotServed) {
    EXPECT_EQ(fetch_remote_image(web_url("/html"), rules).status, RemoteImageStatus::Refused);
    EXPECT_EQ(fetch_remote_image(web_url("/missing"), rules).status, RemoteImageStatus::Failed);
    EXPECT_EQ(fetch_remote_image("ftp://127.0.0.1/x.gif", rules).status, RemoteImageStatus::Refused);
    EXPECT_EQ(fetch_remote_image(web_url("/ftp"), rules).status, RemoteImageStatus::Refused);
    // The size cap: 10 MiB is the most, a byte more is refused.
    RemoteImage whole = fetch_remote_image(web_url("/big/10485760"), rules);
    EXPECT_EQ(whole.status, RemoteImageStatus::Image);
    EXPECT_EQ(whole.bytes.size(), 10485760u);
    EXPECT_EQ(fetch_remote_image(web_url("/big/10485761"), rules).status, RemoteImageStatus::Failed);
}

TEST_F(RemoteImages, RedirectsAreFollowedHereAtMostFiveTimes) {
    RemoteImage five = fetch_remote_image(web_url("/hops/5"), rules);
    EXPECT_EQ(five.status, RemoteImageStatus::Image);
    EXPECT_EQ(fetch_remote_image(web_url("/hops/6"), rules).status, RemoteImageStatus::Failed);
    // One request per hop: the route follows them itself.
    EXPECT_EQ(web.requests().size(), 6u + 6u);
}

TEST_F(RemoteImages, NoConnectionReachesThisMachineHoweverTheAddressIsSpeltOrReached) {
    const std::string p = local_port();
    std::vector<std::string> urls = {
        "http://127.0.0.1:" + p + "/a.gif", "http://localhost:" + p + "/a.gif", "http://LOCALHOST.:" + p + "/a.gif",
        "http://127.1:" + p + "/a.gif", "http://2130706433:" + p + "/a.gif", "http://0x7f000001:" + p + "/a.gif",
        "http://0177.0.0.1:" + p + "/a.gif", "http://[::1]:" + p + "/a.gif", "http://[::ffff:127.0.0.1]:" + p + "/a.gif",
        "http://0.0.0.0:" + p + "/a.gif", "http://[::]:" + p + "/a.gif", "http://user:pw@127.0.0.1:" + p + "/a.gif",
        "http:127.0.0.1:" + p + "/a.gif", "http:\\\\127.0.0.1:" + p + "/a.gif", "http://127.0.0.2:" + p + "/a.gif",
        "https://127.0.0.1:" + p + "/a.gif", web_url("/to-local"), web_url("/to-local-name"),
    };
    for (char c : std::string("(),;' {}<>")) urls.push_back(std::string("http://x") + c + "@127.0.0.1:" + p + "/a.gif");
    for (const auto& url : urls) {
        RemoteImage r = fetch_remote_image(url, rules);
        EXPECT_NE(r.status, RemoteImageStatus::Image) << url;
    }
    EXPECT_EQ(local.connections(), 0u);
    // A connection the seam does not make public is refused, not failed: it was judged.
    EXPECT_EQ(fetch_remote_image("http://127.0.0.1:" + p + "/a.gif", rules).status, RemoteImageStatus::Refused);
    EXPECT_EQ(fetch_remote_image(web_url("/to-local"), rules).status, RemoteImageStatus::Refused);
    // Without the seam the test's own "internet" is this machine too.
    EXPECT_EQ(fetch_remote_image(web_url("/png"), RemoteImageRules{}).status, RemoteImageStatus::Refused);
    EXPECT_EQ(local.connections(), 0u);
}

// Run beside a hosts file of the test's own (tests/servers/private-hosts.sh), where the name in
// LUNARO_TEST_LOCAL_NAME resolves to 127.0.0.1; without it, localhost stands in.
TEST_F(RemoteImages, ANameResolvingToThisMachineIsRefusedAtTheConnection) {
    const char* name = std::getenv("LUNARO_TEST_LOCAL_NAME");
    const std::string host = name ? name : "localhost";
    EXPECT_EQ(fetch_remote_image("http://" + host + ":" + local_port() + "/a.gif", rules).status,
              RemoteImageStatus::Refused);
    // The same name on the seam's port is served: the name was resolved, and its address judged.
    EXPECT_EQ(fetch_remote_image("http://" + host + ":" + std::to_string(web.port()) + "/png", rules).status,
              RemoteImageStatus::Image);
    EXPECT_EQ(local.connections(), 0u);
}

TEST_F(RemoteImages, AnAnswerThatNeverComesEndsInTimeOrWhenCancelled) {
    RemoteImageRules quick = rules;
    quick.time = std::chrono::milliseconds(300);
    EXPECT_EQ(fetch_remote_image(web_url("/hold"), quick).status, RemoteImageStatus::Failed);
    std::atomic<int> asked{0};
    EXPECT_EQ(fetch_remote_image(web_url("/hold"), rules, [&] { return ++asked > 3; }).status, RemoteImageStatus::Failed);
    EXPECT_GT(asked.load(), 3);
}

TEST(RemoteImageUrl, SentAsABrowserSendsIt) {
    const struct {
        const char* in;
        std::optional<std::string> out;
    } cases[] = {
        {"https://a.example/x.png", "https://a.example/x.png"},
        {"HTTPS://a.example/x.png#frag", "https://a.example/x.png"},
        {"http:a.example/x", "http://a.example/x"},
        {"http:\\\\a.example\\b\\c.png?q=a\\b", "http://a.example/b/c.png?q=a\\b"},
        {"http://a.example/a b\"<>`{}.png?q=æ", "http://a.example/a%20b%22%3C%3E%60%7B%7D.png?q=%C3%A6"},
        {"ftp://a.example/x", std::nullopt},
        {"data:image/png;base64,AAAA", std::nullopt},
        {"//a.example/x", std::nullopt},
        // Dot segments: those of the path removed as a browser removes them, those of the query kept.
        {"http://a.example/a/../b.png", "http://a.example/b.png"},
        {"http://a.example/a/./b/../../c.png", "http://a.example/c.png"},
        {"http://a.example/a/%2e%2E/b/%2E/c.png", "http://a.example/b/c.png"},
        {"http://a.example/a/b/.%2e/%2E./c.png", "http://a.example/c.png"},
        {"http://a.example/../../b.png", "http://a.example/b.png"},
        {"http://a.example/a/b/..", "http://a.example/a/"},
        {"http://a.example/a/.", "http://a.example/a/"},
        {"https://a.example/a/%2e%2e", "https://a.example/"},
        {"http:\\\\a.example\\a\\..\\b.png", "http://a.example/b.png"},
        {"http://a.example/a/..%2fb/.../.a/b..", "http://a.example/a/..%2fb/.../.a/b.."},
        {"http://a.example/x/../y.png?from=/a/../b&p=./c#f/../z", "http://a.example/y.png?from=/a/../b&p=./c"},
        {"http://a.example?q=/../x", "http://a.example/?q=/../x"},
        {"http://a.example", "http://a.example/"},
    };
    for (const auto& c : cases) EXPECT_EQ(remote_request_url(c.in), c.out) << c.in;
}

}  // namespace
