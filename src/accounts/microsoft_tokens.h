// Token requests to Microsoft's identity platform (authorization code and refresh token grants).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

// Build settings; the client identifier is the public-client registration of the build.
#ifndef LUNARO_MICROSOFT_AUTHORITY
#define LUNARO_MICROSOFT_AUTHORITY "https://login.microsoftonline.com/common"
#endif
#ifndef LUNARO_MICROSOFT_CLIENT_ID
#define LUNARO_MICROSOFT_CLIENT_ID "00000000-0000-0000-0000-000000000000"
#endif

namespace lunaro {

inline constexpr std::string_view MICROSOFT_AUTHORITY = LUNARO_MICROSOFT_AUTHORITY;
inline constexpr std::string_view MICROSOFT_CLIENT_ID = LUNARO_MICROSOFT_CLIENT_ID;
inline constexpr std::string_view OUTLOOK_RESOURCE = "https://outlook.office.com";
inline constexpr std::string_view MICROSOFT_SCOPES =
    "https://outlook.office.com/IMAP.AccessAsUser.All https://outlook.office.com/SMTP.Send offline_access openid email";
inline constexpr std::string_view MICROSOFT_IMAP_HOST = "outlook.office365.com";
inline constexpr std::string_view MICROSOFT_SMTP_HOST = "smtp.office365.com";
inline constexpr std::chrono::milliseconds TOKEN_REQUEST_TIMEOUT{20'000};

// The values in force: the constants above unless a test pointed them elsewhere.
struct MicrosoftSettings {
    std::string authority{MICROSOFT_AUTHORITY};
    std::string client_id{MICROSOFT_CLIENT_ID};
    std::string scopes{MICROSOFT_SCOPES};
    std::chrono::milliseconds timeout{TOKEN_REQUEST_TIMEOUT};
    // Where the sign-in's trial login goes (tests point it at their own server).
    std::string imap_host{MICROSOFT_IMAP_HOST};
    uint16_t imap_port = 993;
};
MicrosoftSettings microsoft_settings();
void set_microsoft_settings(const MicrosoftSettings& s);

struct TokenSet {
    std::string access_token;
    std::string refresh_token;  // empty when the answer had none
    std::string email;          // empty when no usable address was found
};

// Letters, digits and "-._~" stay; every other byte becomes %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// POSTs the form body to the authority's token endpoint. Transport failure: "kunne ikke nå
// Microsofts tokenserver". The status decides first, whatever the body: 400-599 is Classified with
// a text naming the status and quoting the answer's error code and description (cleaned and cut;
// none from a body over the bound), class rate_limit for 429, network for 500-599, auth for the
// other refusals; any other status outside 200-299 is no token answer. A 2xx answer is taken only
// whole: a non-empty access token and, where given, refresh token, each of visible ASCII and at
// most 32 KiB.
Result<TokenSet> request_microsoft_tokens(const std::string& form_body);

Result<TokenSet> exchange_authorization_code(const std::string& code, const std::string& verifier, uint16_t port);

// The refresh_token grant's form body.
std::string refresh_token_form(const std::string& refresh_token);

// The address in an id_token's claims (email, else preferred_username), when it holds "@" and
// is fit to be stored as it is: at most 254 octets of valid UTF-8 without control or invisible
// direction characters.
std::string email_from_id_token(std::string_view id_token);
// RFC 4648 section 5 alphabet; "=" ends the data; leftover bits are dropped.
Result<std::string> base64url_decode(std::string_view text);

}  // namespace lunaro
