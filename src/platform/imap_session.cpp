#include "platform/imap_session.h"

namespace lunaro {

std::string xoauth2_sasl_string(const std::string& user, const std::string& access_token) {
    std::string s = "user=" + user;
    s += '\x01';
    s += "auth=Bearer " + access_token;
    s += "\x01\x01";
    return s;
}

Result<ImapSession> open_imap_session(const AccountInfo& account, const LoginCredential& credential) {
    const std::string where = "kunne ikke forbinde til " + account.host + ":" + std::to_string(account.port);
    ImapSession session = LUNARO_TRY_CTX(ImapConnection::connect(account.host, account.port), where);

    if (const auto* pw = std::get_if<PasswordCredential>(&credential)) {
        LUNARO_TRY_CTX(session->login(pw->user, pw->password), "login afvist");
        return session;
    }
    const auto& oauth = std::get<OAuth2Credential>(credential);
    const std::string sasl = xoauth2_sasl_string(oauth.user, oauth.access_token);
    // Every continuation request, the error challenge included, gets the same answer; the
    // server then ends the exchange with its tagged NO.
    auto responder = [&sasl](std::string_view) -> Result<std::string> { return sasl; };
    LUNARO_TRY_CTX(session->authenticate("XOAUTH2", responder), "OAuth-login afvist");
    return session;
}

}  // namespace lunaro
