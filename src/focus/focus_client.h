// The one way to talk to the focus service: a POST with a JSON body under its base address.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The longest `error` text of the service that a failure quotes, in bytes (cleaned, then cut).
inline constexpr size_t FOCUS_DETAIL_MAX_BYTES = 300;

// Who repeats a request that the service refuses for its day's quota: the focus runs do, by
// themselves, once the wait is over; nothing repeats an activation but its user.
enum class FocusRetry { ByRuns, ByUser };

// What a focus run answers while the quota wait lasts, and the advice of the refusal itself.
inline constexpr std::string_view FOCUS_QUOTA_TEXT = "Dagens Fokus-kvote er brugt; der prøves igen i morgen";
inline constexpr std::string_view FOCUS_QUOTA_ADVICE =
    "Fokus-serveren har brugt dagens kvote. Lunaro spørger den ikke igen før i morgen og prøver så igen af sig selv.";

// Posts `body` to `path`; the reply body on a 2xx status. Failures: "Fokus-serveren kan ikke nås
// lige nu" (nothing or not all sent; also a token that cannot stand in a header, or an address
// that is neither https nor http to a loopback host), "kunne ikke læse svaret fra Fokus-serveren"
// (cut, too slow; a 2xx body over 10 MiB or not UTF-8) with the client's error as cause, or, for
// every status outside 200-299 whatever its body, the status text with its detail (the service's
// `error`, cleaned and cut to FOCUS_DETAIL_MAX_BYTES, or "HTTP {status} fra {url}" when the body
// holds none or cannot be read); the latter keeps the status as `http_status`, and a 429 is of the
// rate-limit class with the end of its wait (focus_quota_wait_end) as `retry_not_before`. Blocks;
// never call it with a lock of AppState held.
Result<std::string> post_focus_request(std::string_view path, const std::optional<std::string>& token,
                                       const std::string& body, FocusRetry retry = FocusRetry::ByRuns);

// A Retry-After value, delay-seconds or an HTTP-date in any of its three forms, as Unix seconds;
// none when it is neither (or has more than 10 digits, or more than 64 bytes).
std::optional<int64_t> retry_after_time(std::string_view value, int64_t now);

// When the wait after a 429 at `now` ends. The quota is a day's, so the wait lasts to the next
// local midnight ("i morgen" in the user's own day) and, when the service's Retry-After names a
// later moment within tomorrow, to that moment. A Retry-After past the end of tomorrow is not
// believed: the quota is renewed by then, and the next answer names its own wait.
int64_t focus_quota_wait_end(int64_t now, std::string_view retry_after);
// The end of tomorrow in local time (the midnight after it): no quota wait lasts longer, whatever
// was stored, since the user is told "i morgen".
int64_t focus_quota_wait_limit(int64_t now);

// Tests shorten the time-out; the program always uses FOCUS_HTTP_TIMEOUT_SECS.
void set_focus_http_timeout_for_tests(std::chrono::milliseconds timeout);

}  // namespace lunaro
