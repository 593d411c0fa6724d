// The HTTP client's bound on the body read, against a plain HTTP server of the test's own on loopback:
// an answer whose body passes it still says what it was.
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include "core/error_model.h"
#include "support/loopback_http.h"

using namespace lunaro;
using lunaro::testing::LoopbackHttp;

namespace {

TEST(HttpClient, ABodyPastTheBoundKeepsTheStatusAndHeaders) {
    constexpr size_t kBound = 16;
    struct Case {
        const char* what;
        std::string answer;  // the whole answer as the server sends it
        long status;
        bool over;
        std::string body;
        std::string retry_after;
    };
    const std::string megabyte(1024 * 1024, 'b');
    const Case cases[] = {
        {"a body of exactly the bound", LoopbackHttp::answer(200, "text/plain", std::string(kBound, 'a')), 200, false,
         std::string(kBound, 'a'), ""},
        {"401 one byte past the bound", LoopbackHttp::answer(401, "application/json", std::string(kBound + 1, 'a')), 401,
         true, "", ""},
        {"429 with Retry-After and a megabyte",
         LoopbackHttp::answer(429, "application/json", megabyte, {"Retry-After: 3600"}), 429, true, "", "3600"},
        {"a body without a length, read until the close",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nRetry-After: 5\r\n\r\n" + std::string(100, 'c'), 200, true, "", "5"},
        {"500 past the bound", LoopbackHttp::answer(500, "text/html", megabyte), 500, true, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackHttp server([&](const LoopbackHttp::Request&) { return std::optional<std::string>(c.answer); });
        ASSERT_TRUE(server.listening());
        HttpRequest request;
        request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/svar";
        request.allow_http = true;
        request.max_body_bytes = kBound;
        request.timeout = std::chrono::seconds(20);
        bool replied = false;
        auto r = http_request(request, replied);
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_TRUE(replied);
        EXPECT_EQ(r->status, c.status);
        EXPECT_EQ(r->body_over_limit, c.over);
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->retry_after, c.retry_after);
        EXPECT_EQ(server.connections(), 1u);
    }

    HttpRequest request;
    request.max_body_bytes = kBound;
    const Error e = body_over_limit_error(request);
    EXPECT_EQ(e.text, "svaret var større end 16 byte");
    EXPECT_EQ(classify_error(e), ErrorClass::Local);
}

}  // namespace
