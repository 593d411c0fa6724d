// Adding a Microsoft account: an OAuth 2.0 authorization-code sign-in with PKCE (S256) and
// state in the user's browser, redirected to a one-shot listener on 127.0.0.1.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "accounts/microsoft_tokens.h"
#include "core/app_state.h"
#include "core/error_model.h"

namespace lunaro {

inline constexpr std::chrono::seconds SIGN_IN_DEADLINE{300};

extern const std::string_view SIGN_IN_REPLY_PAGE;

struct PkcePair {
    std::string verifier;   // 43 base64url characters
    std::string challenge;  // base64url of SHA-256 of the verifier
};

struct LoopbackReply {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
};

// Waits of the listener; tests shorten them.
struct SignInTimings {
    std::chrono::milliseconds deadline{SIGN_IN_DEADLINE};
    // A connection that sends no request line within this time is dropped, so that the next
    // one (the real redirect) can be served.
    std::chrono::milliseconds idle_connection{5'000};
};
SignInTimings sign_in_timings();
void set_sign_in_timings(const SignInTimings& t);

// Longest request line read from the browser; the rest is not looked at.
inline constexpr size_t kMaxRequestLineBytes = 16 * 1024;

PkcePair pkce_pair();
PkcePair pkce_pair_from_verifier(std::string verifier);
std::array<unsigned char, 32> random_bytes_32();
std::string base64url_encode(std::string_view bytes);

// Nothing when the line is to be ignored (no target, no query, a piece without "=").
std::optional<LoopbackReply> parse_loopback_request(std::string_view line);
std::string decode_query_value(std::string_view raw);
std::string authorize_url(uint16_t port, const PkcePair& pkce, const std::string& state);

// Blocks until the browser comes back with a code (then exchanges it) or the deadline passes.
Result<TokenSet> microsoft_sign_in(const AppHandle& app);

// The command: sign in, prove the new access with a trial login, then store the refresh token and
// the account. A failure at any step leaves an account already stored, and its credential, as they were.
CommandResult<nlohmann::ordered_json> add_microsoft_account(const AppHandle& app);

}  // namespace lunaro
