// One HTTP request over libcurl with explicit limits: time-out, protocols, no redirects, a cap on
// the body read. Statuses are answers, never errors.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace lunaro {

struct HttpRequest {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;
    std::vector<std::string> headers;  // "Name: value" lines, sent in this order
    std::string body;                  // POST only
    std::chrono::milliseconds timeout{20'000};
    size_t max_body_bytes = 10 * 1024 * 1024;
    // HTTPS only unless set; plain HTTP is for a loopback test service or a mail's images.
    bool allow_http = false;
    // When set, the address of every connection is put to it before its socket is opened, and a
    // refused one is never connected (other addresses of the name are still tried). No proxy is
    // used then: the address judged is the one the request goes to.
    std::function<bool(const sockaddr* address, socklen_t length)> accept_address;
    // Asked while the transfer runs; true ends it with an error.
    std::function<bool()> cancelled;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    // Why the body could not be read whole once the head was in: past the request's
    // `max_body_bytes`, cut, or too slow. None of it is kept then, while the status and headers
    // still say what the answer was.
    std::optional<Error> body_failure;
    std::string redirect_url;  // where a 3xx answer points (not followed)
    std::string retry_after;   // the answer's Retry-After value as sent, "" without one
};

// A failed transfer is a curl error (network kinds for resolve/connect/time-out/TLS). Once an
// answer's head is in, a body that cannot be read whole (larger than `max_body_bytes`: "svaret var
// større end {n} byte", class local; cut; too slow) is a response with `body_failure` set and an
// empty body, so that its status is never lost. A cancelled transfer is always an error.
Result<HttpResponse> http_request(const HttpRequest& request);
// The same; `replied` tells whether a status line had arrived, so that a failure while reading
// the reply (cut, too slow, too large) can be told from one before any reply.
Result<HttpResponse> http_request(const HttpRequest& request, bool& replied);

// Connect-to rules ("HOST:PORT:ADDRESS:PORT", libcurl's CURLOPT_CONNECT_TO) for every later
// request. Only tests set them: they send requests for real host names to local fakes.
void set_http_connect_to(std::vector<std::string> rules);

}  // namespace lunaro
