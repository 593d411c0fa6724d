// The one way to open an authenticated IMAP session for an account.
#pragma once

#include <memory>
#include <string>

#include "core/login_credential.h"
#include "base/result.h"
#include "core/store/accounts.h"
#include "platform/imap_adapter.h"

namespace lunaro {

// Authenticated, no folder selected, TLS-protected. Driven by the thread that opened it; the
// caller sends LOGOUT when done (dropping it closes the connection without LOGOUT).
using ImapSession = std::unique_ptr<ImapConnection>;

// Connects to the account's host and port with TLS from the first byte, reads the greeting and
// logs in: LOGIN for a password, SASL XOAUTH2 for an access token. Only host and port are read
// from the account. Errors: "kunne ikke forbinde til {host}:{port}", "login afvist",
// "OAuth-login afvist", each over the cause.
Result<ImapSession> open_imap_session(const AccountInfo& account, const LoginCredential& credential);

// "user=" user 0x01 "auth=Bearer " token 0x01 0x01 (before base64).
std::string xoauth2_sasl_string(const std::string& user, const std::string& access_token);

}  // namespace lunaro
