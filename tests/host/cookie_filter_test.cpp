// The filter that takes the Cookie lines out of a request head before libsoup reads it: what it
// removes and keeps, whatever the pieces the connection delivers the request in.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "host/cookie_filter.h"

using namespace lunaro::host;

namespace {

// Runs `in` through a fresh filter, `piece` input bytes and `room` output bytes at a time.
std::string filtered(const std::string& in, size_t piece, size_t room) {
    GConverter* f = new_cookie_filter();
    std::string out;
    std::string buf(room, '\0');
    size_t at = 0;
    for (int guard = 0; guard < 10000000; ++guard) {
        const size_t n = std::min(piece, in.size() - at);
        const bool end = at + n == in.size();
        gsize read = 0, written = 0;
        GError* err = nullptr;
        GConverterResult r = g_converter_convert(f, in.data() + at, n, buf.data(), buf.size(),
                                                 end ? G_CONVERTER_INPUT_AT_END : G_CONVERTER_NO_FLAGS, &read, &written, &err);
        EXPECT_NE(r, G_CONVERTER_ERROR) << (err ? err->message : "");
        if (err) {
            g_error_free(err);
            break;
        }
        at += read;
        out.append(buf.data(), written);
        if (r == G_CONVERTER_FINISHED) break;
    }
    g_object_unref(f);
    return out;
}

TEST(CookieFilter, TakesOutCookieLinesAndNothingElse) {
    const std::string body = "{\"Cookie: i kroppen\":1}\r\nCookie: også her\r\n";
    const struct {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"no cookies", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n"},
        {"one Cookie line", "GET / HTTP/1.1\r\nHost: h\r\nCookie: a=b; c=d\r\nAccept: */*\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: h\r\nAccept: */*\r\n\r\n"},
        {"any case, several lines, first and last", "GET / HTTP/1.1\r\ncookie: a\r\nHost: h\r\nCOOKIE:b\r\nCoOkIe: c\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"a folded continuation goes with its line", "GET / HTTP/1.1\r\nCookie: a\r\n\tb\r\n c\r\nHost: h\r\n X\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: h\r\n X\r\n\r\n"},
        {"names that only begin like it stay", "GET / HTTP/1.1\r\nCookies: a\r\nCookie2: b\r\nCook: c\r\nSet-Cookie: d\r\nX-Cookie: e\r\n\r\n",
         "GET / HTTP/1.1\r\nCookies: a\r\nCookie2: b\r\nCook: c\r\nSet-Cookie: d\r\nX-Cookie: e\r\n\r\n"},
        {"the body is never touched", "POST /invoke HTTP/1.1\r\nCookie: a\r\nContent-Length: 44\r\n\r\n" + body,
         "POST /invoke HTTP/1.1\r\nContent-Length: 44\r\n\r\n" + body},
        {"line feeds alone", "GET / HTTP/1.1\nCookie: a\nHost: h\n\nCookie: krop", "GET / HTTP/1.1\nHost: h\n\nCookie: krop"},
        {"the request line is never a header", "COOKIE: / HTTP/1.1\r\nHost: h\r\n\r\n", "COOKIE: / HTTP/1.1\r\nHost: h\r\n\r\n"},
        {"a head cut off in a name", "GET / HTTP/1.1\r\nHost: h\r\nCook", "GET / HTTP/1.1\r\nHost: h\r\nCook"},
        {"a head cut off in a Cookie line", "GET / HTTP/1.1\r\nHost: h\r\nCookie: a=", "GET / HTTP/1.1\r\nHost: h\r\n"},
        {"a cookie of 700 KB", "GET / HTTP/1.1\r\nCookie: " + std::string(700000, 'k') + "\r\nHost: h\r\n\r\n",
         "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
    };
    for (const auto& c : cases) {
        for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, c.in.size()}) {
            for (size_t room : {size_t{7}, size_t{8}, size_t{13}, size_t{4096}}) {
                EXPECT_EQ(filtered(c.in, piece, room), c.out) << c.what << ", pieces of " << piece << ", room " << room;
            }
        }
    }
}

// Read as libsoup reads it: through a stream over the connection's own.
TEST(CookieFilter, AsAStreamOverAnother) {
    const std::string in = "GET / HTTP/1.1\r\nCookie: " + std::string(200000, 'k') + "\r\nHost: h\r\n\r\n";
    GInputStream* raw = g_memory_input_stream_new_from_data(in.data(), static_cast<gssize>(in.size()), nullptr);
    GConverter* f = new_cookie_filter();
    GInputStream* s = g_converter_input_stream_new(raw, f);
    std::string out;
    char buf[1000];
    for (;;) {
        gssize n = g_input_stream_read(s, buf, sizeof buf, nullptr, nullptr);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(out, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_TRUE(g_pollable_input_stream_can_poll(G_POLLABLE_INPUT_STREAM(s)));
    g_object_unref(s);
    g_object_unref(f);
    g_object_unref(raw);
}

}  // namespace
