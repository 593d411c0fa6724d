// SMTP submission over libcurl: STARTTLS required on port 587, TLS from the first byte on every
// other port, the server certificate and name verified, AUTH restricted to the mechanisms of the
// credential, and no message byte sent to a server that offers no authentication.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/login_credential.h"

namespace lunaro {

struct SmtpEndpoint {
    std::string url;        // smtp://host:587/<ehlo> or smtps://host:port/<ehlo>
    bool starttls = false;  // STARTTLS required before anything else
    std::string host;       // as given, for the texts that name it
    uint16_t port = 0;
};

// True for a host name of LDH labels (letters, digits, hyphens; no label empty, longer than 63
// or starting or ending with a hyphen) or an IPv4/IPv6 literal.
bool valid_smtp_host(std::string_view host);

// The EHLO name for a host name as the system reports it: its first label when that is a valid
// label, else "[127.0.0.1]".
std::string ehlo_name_for(std::string_view system_host_name);
// ehlo_name_for(gethostname()).
std::string local_ehlo_name();

// The client settings for a server, or "kunne ikke slå {host} op" when the host cannot be
// written into an SMTP URL. No network work.
Result<SmtpEndpoint> smtp_endpoint(const std::string& host, uint16_t port, const std::string& ehlo_name);

struct SmtpEnvelope {
    std::string from;                     // ASCII address
    std::vector<std::string> recipients;  // ASCII addresses
};

struct SmtpTimeouts {
    std::chrono::seconds connect{60};
    std::chrono::seconds exchange{60};  // each reply, and the data transfer without progress
};

// The detail of a send whose final dot went out and whose answer never came (a time-out, a
// closed or reset connection): the mail may well have been delivered.
inline constexpr std::string_view kMaybeSentDetail = "serveren svarede ikke, efter at den havde fået hele mailen";
inline constexpr std::string_view kMaybeSentAdvice = "Mailen er måske sendt. Spørg modtageren, før du sender den igen.";

// Submits `message` once: MAIL FROM, RCPT TO for every recipient (any refusal fails the whole
// send), DATA. Password credentials may use PLAIN, then LOGIN; an OAuth2 credential only
// XOAUTH2. A failure is one of three, each with a Danish text that quotes the server's own reply
// where there is one:
// - maybe sent (kMaybeSentDetail, class unknown, its own advice): the whole message and its
//   final dot went out and no reply came;
// - refused for now (class rate_limit, its own advice): a 4xx reply or an enhanced code 4.x.x,
//   at any point of the dialogue;
// - not sent: a refusal (5xx; a refused login is auth), or the server not reached or lost
//   before the dot (network; a refused connection with advice that names server and port).
Status smtp_submit(const SmtpEndpoint& endpoint, const LoginCredential& credential, const SmtpEnvelope& envelope,
                   std::string_view message, const SmtpTimeouts& timeouts = {});

// Whether `error` is the maybe-sent answer of smtp_submit.
bool maybe_delivered(const Error& error);

// "kunne ikke sende: " + the client error's text; the client error is not kept as a cause, only
// its class and advice when it has them. A maybe-sent answer stays as it is: it was not refused.
Error wrap_send_error(const Error& client_error);

}  // namespace lunaro
