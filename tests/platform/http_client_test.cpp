// The HTTP client's body read, against a plain HTTP server of the test's own on loopback: an answer
// whose body passes the bound, or is cut, still says what it was.
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include "core/error_model.h"
#include "support/loopback_http.h"

using namespace lunaro;
using lunaro::testing::LoopbackHttp;

namespace {

TEST(HttpClient, ABodyPastTheBoundOrCutKeepsTheStatusAndHeaders) {
    constexpr size_t kBound = 16;
    struct Case {
        const char* what;
        std::string answer;  // the whole answer as the server sends it
        long status;
        std::optional<ErrorClass> failure;  // the class of the body's failure (a cut one is curl's), none for a whole body
        // Empty whenever a failure is expected: the bytes that did arrive are not handed out as a
        // body.
        std::string body;
        std::string retry_after;
    };
    const std::string megabyte(1024 * 1024, 'b');
    // The bound is inclusive: 16 bytes pass and 17 fail as Local. Cut bodies stay below it, such
    // as 3 bytes of a promised 12, or chunks without the closing zero chunk, and are Unknown. The
    // last case announces 40 bytes but sends 2 and is still expected as cut, not as too large; its
    // status must be the 401, not the 103 before it.
    const Case cases[] = {
        {"a body of exactly the bound", LoopbackHttp::answer(200, "text/plain", std::string(kBound, 'a')), 200,
         std::nullopt, std::string(kBound, 'a'), ""},
        {"401 one byte past the bound", LoopbackHttp::answer(401, "application/json", std::string(kBound + 1, 'a')), 401,
         ErrorClass::Local, "", ""},
        {"429 with Retry-After and a megabyte",
         LoopbackHttp::answer(429, "application/json", megabyte, {"Retry-After: 3600"}), 429, ErrorClass::Local, "",
         "3600"},
        {"a body without a length, read until the close",
         "HTTP/1.1 200 OK\r\nConnection: close\r\nRetry-After: 5\r\n\r\n" + std::string(100, 'c'), 200,
         ErrorClass::Local, "", "5"},
        {"500 past the bound", LoopbackHttp::answer(500, "text/html", megabyte), 500, ErrorClass::Local, "", ""},
        {"429 whose body is cut short",
         "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 12\r\nRetry-After: 60\r\nConnection: close\r\n\r\n{\"e",
         429, ErrorClass::Unknown, "", "60"},
        {"401 whose chunked body never ends",
         "HTTP/1.1 401 Unauthorized\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\n{}\r\n", 401,
         ErrorClass::Unknown, "", ""},
        {"an informational head before the answer",
         "HTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\nHTTP/1.1 401 Unauthorized\r\nContent-Length: 40\r\n"
         "Connection: close\r\n\r\nno",
         401, ErrorClass::Unknown, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server for each case, so the connection count at the end belongs to this request
        // alone.
        LoopbackHttp server([&](const LoopbackHttp::Request&) { return std::optional<std::string>(c.answer); });
        ASSERT_TRUE(server.listening());
        HttpRequest request;
        request.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/svar";
        request.allow_http = true;
        request.max_body_bytes = kBound;
        request.timeout = std::chrono::seconds(20);
        bool replied = false;
        auto r = http_request(request, replied);
        // The call succeeds even when the body fails; that failure travels in body_failure, beside
        // the status and headers that were already read.
        ASSERT_TRUE(r.ok()) << r.error().text;
        EXPECT_TRUE(replied);
        EXPECT_EQ(r->status, c.status);
        // An assertion that ends the test, since body_failure is dereferenced below whenever the
        // case expects one.
        ASSERT_EQ(r->body_failure.has_value(), c.failure.has_value());
        if (c.failure) {
            EXPECT_EQ(classify_error(*r->body_failure), *c.failure) << r->body_failure->text;
            // Only the bound's own message is compared word for word, with kBound as its number;
            // for a cut body the class is enough.
            if (*c.failure == ErrorClass::Local) {
                EXPECT_EQ(r->body_failure->text, "svaret var større end 16 byte");
            }
        }
        EXPECT_EQ(r->body, c.body);
        EXPECT_EQ(r->retry_after, c.retry_after);
        // One connection means that neither a failed body nor a 401, 429 or 500 made the client
        // ask again.
        EXPECT_EQ(server.connections(), 1u);
    }
}

}  // namespace
