// What a credential source yields for one login: the address with a password or an access token.
#pragma once

#include <string>
#include <variant>

namespace lunaro {

// What a credential source yields for one login. Never written anywhere.
struct PasswordCredential {
    std::string user;
    std::string password;
};
struct OAuth2Credential {
    std::string user;
    std::string access_token;
};
// Index 0: password, index 1: OAuth2.
using LoginCredential = std::variant<PasswordCredential, OAuth2Credential>;

inline const std::string& credential_user(const LoginCredential& c) {
    return std::visit([](const auto& v) -> const std::string& { return v.user; }, c);
}

}  // namespace lunaro
