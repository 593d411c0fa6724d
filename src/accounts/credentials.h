// Login secrets per account: app passwords and Microsoft refresh tokens in the credential store.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/login_credential.h"
#include "core/store/accounts.h"

namespace lunaro {

class CredentialSource {
public:
    virtual ~CredentialSource() = default;
    virtual bool is_oauth() const = 0;
    // `email` selects the entry; `user` is copied into the credential.
    virtual Result<LoginCredential> load(const std::string& email, const std::string& user) const = 0;
    virtual Status save(const std::string& email, const std::string& secret) const = 0;
    // A missing entry counts as success.
    virtual Status remove(const std::string& email) const = 0;
    // The stored secret, for restoring it after a failed change. Not-found is a Keyring error with
    // `not_found` set.
    virtual Result<std::string> read_secret(const std::string& email) const = 0;
    // Writes a secret back exactly as it was read (no stripping).
    virtual Status restore_secret(const std::string& email, const std::string& secret) const = 0;
};

// The entry key of an app password: the address itself.
class AppPasswordSource final : public CredentialSource {
public:
    bool is_oauth() const override { return false; }
    Result<LoginCredential> load(const std::string& email, const std::string& user) const override;
    // Removes all Unicode white space; an empty result fails with "adgangskoden er tom".
    Status save(const std::string& email, const std::string& password) const override;
    Status remove(const std::string& email) const override;
    Result<std::string> read_secret(const std::string& email) const override;
    Status restore_secret(const std::string& email, const std::string& secret) const override;
};

// The entry key of a Microsoft refresh token: "oauth2:" + address. load() refreshes on every call.
class MicrosoftOAuthSource final : public CredentialSource {
public:
    bool is_oauth() const override { return true; }
    Result<LoginCredential> load(const std::string& email, const std::string& user) const override;
    // An empty token fails with "der kom intet token fra Microsoft".
    Status save(const std::string& email, const std::string& refresh_token) const override;
    Status remove(const std::string& email) const override;
    Result<std::string> read_secret(const std::string& email) const override;
    Status restore_secret(const std::string& email, const std::string& secret) const override;
};

// "oauth2" exactly gives the Microsoft source; anything else (empty, other case) the app password one.
const CredentialSource& credential_source_for(std::string_view cred_kind);

// The login credential of a stored account from its own source; what start-up puts in
// AppState::load_credential.
Result<LoginCredential> load_account_credential(const AccountInfo& account);

// Removes every character with the Unicode White_Space property.
std::string strip_white_space(std::string_view text);

}  // namespace lunaro
