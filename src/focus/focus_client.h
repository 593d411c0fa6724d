// The one way to talk to the focus service: a POST with a JSON body under its base address.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

// A build setting; the default host does not resolve, so a build without a service address
// configured never sends mail text anywhere.
#ifndef LUNARO_FOCUS_API_BASE
#define LUNARO_FOCUS_API_BASE "https://fokus.lunaro.invalid/api/v1/ai"
#endif

namespace lunaro {

inline constexpr std::string_view DEFAULT_FOCUS_API_BASE = LUNARO_FOCUS_API_BASE;
inline constexpr int64_t FOCUS_HTTP_TIMEOUT_SECS = 60;
inline constexpr size_t FOCUS_REPLY_LIMIT = 10'485'760;

// LUNARO_AI_API_URL as set, read anew each time, or DEFAULT_FOCUS_API_BASE when it is unset, not
// valid UTF-8, or blank.
std::string focus_api_base();
// The base without trailing "/", one "/", the path without leading "/".
std::string focus_request_url(std::string_view base, std::string_view path);

// Posts `body` to `path`; the reply body on a 2xx status. Failures: "Fokus-serveren kan ikke nås
// lige nu" (nothing or not all sent; also a token that cannot stand in a header, or an address
// that is neither https nor http to a loopback host), "kunne ikke læse svaret fra Fokus-serveren"
// (cut, too slow, over 10 MiB, not UTF-8) with the client's error as cause, or the status text
// with its detail. Blocks; never call it with a lock of AppState held.
Result<std::string> post_focus_request(std::string_view path, const std::optional<std::string>& token,
                                       const std::string& body);

// Tests shorten the time-out; the program always uses FOCUS_HTTP_TIMEOUT_SECS.
void set_focus_http_timeout_for_tests(std::chrono::milliseconds timeout);

}  // namespace lunaro
