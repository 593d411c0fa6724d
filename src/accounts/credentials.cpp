/*
 * Reads, writes and deletes login secrets in the keyring and turns them into credentials for a
 * mail login. Two sources share one interface: an app password is used as stored, while a
 * Microsoft refresh token is first exchanged for an access token over the network. Callers pick a
 * source by the account's kind, and the small entry helpers open the keyring entry afresh for each
 * operation. The sources hold no state of their own, so the keyring is the only thing they share.
 */
#include "accounts/credentials.h"

#include "platform/keyring_entry.h"
#include "accounts/microsoft_tokens.h"

namespace lunaro {

namespace {

// Tests code points, not bytes, so it also catches the no-break space U+00A0 that text copied from
// a web page often carries. Zero-width space U+200B does not have the property and is kept.
bool is_white_space(uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Decodes one UTF-8 sequence at s[i]; answers its length, or 0 when it is not valid UTF-8.
size_t utf8_at(std::string_view s, size_t i, uint32_t& cp) {
    // The caller must pass an `i` inside the text. On a 0 answer `cp` may hold a half-built value
    // and must not be used.
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len;
    if (c < 0x80) { cp = c; return 1; }
    // The lead byte gives the length and the top bits. For C2 A0, C2 gives length 2 and cp 0x02;
    // the second byte adds 0x20, so cp becomes (0x02 << 6) | 0x20 = 0xA0.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + len > s.size()) return 0;
    for (size_t k = 1; k < len; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    return len;
}

// Keeps the two kinds apart under one address, so a new secret of one kind can be stored before
// the old one of the other kind is removed.
const std::string kOAuthPrefix = "oauth2:";

// An absent entry is a success, which lets cleanup code call this without checking first.
Status delete_entry(const std::string& key, const std::string& context) {
    auto entry = LUNARO_TRY(open_keyring_entry(key));
    Status st = entry->remove();
    if (st.ok() || st.error().is_keyring_not_found()) return {};
    return std::move(st).error().context(context);
}

// The error is passed on unwrapped so that callers can still ask whether the entry was simply not
// found.
Result<std::string> read_entry(const std::string& key) {
    auto entry = LUNARO_TRY(open_keyring_entry(key));
    return entry->read();
}

Status write_entry(const std::string& key, const std::string& secret, const std::string& context) {
    auto entry = LUNARO_TRY(open_keyring_entry(key));
    return entry->write(secret).context(context);
}

}  // namespace

Result<LoginCredential> load_account_credential(const AccountInfo& account) {
    return credential_source_for(account.cred_kind).load(account.email, account.email);
}

std::string strip_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        uint32_t cp = 0;
        size_t len = utf8_at(text, i, cp);
        // Moving on by a single byte lets decoding pick up again at the next valid character.
        if (len == 0) {  // not UTF-8: kept byte by byte
            out += text[i++];
            continue;
        }
        if (!is_white_space(cp)) out.append(text.substr(i, len));
        i += len;
    }
    return out;
}

// The stored sign-in; none stored is no fault of the disk: the user signs in again, as after a
// refused login, with "Forbind igen", which the page offers beside an auth error.
static Result<std::string> read_sign_in(CredentialEntry& entry, const std::string& context, const char* action) {
    auto secret = entry.read();
    if (secret.ok()) return secret;
    // Other keyring failures keep their own class; only a missing secret is turned into an auth
    // error that asks for a new sign-in.
    if (!secret.error().is_keyring_not_found()) return std::move(secret).error().context(context);
    Error missing = Error::classified(ErrorClass::Auth, secret.error().text);
    missing.action = action;
    return std::move(missing).context(context);
}

// App passwords.

Result<LoginCredential> AppPasswordSource::load(const std::string& email, const std::string& user) const {
    auto entry = LUNARO_TRY(open_keyring_entry(email));
    auto secret = LUNARO_TRY(read_sign_in(*entry, "ingen adgangskode gemt for " + email,
                                          "Adgangskoden til kontoen er ikke gemt i nøgleringen. Klik på Forbind "
                                          "igen ved kontoen, og indsæt app-adgangskoden."));
    return LoginCredential(PasswordCredential{user, std::move(secret)});
}

Status AppPasswordSource::save(const std::string& email, const std::string& password) const {
    // Emptiness is tested after stripping, so a password of blanks alone is refused and the entry
    // already stored stays untouched.
    std::string stripped = strip_white_space(password);
    if (stripped.empty()) return Error::message("adgangskoden er tom");
    return write_entry(email, stripped, "kunne ikke gemme adgangskoden for " + email);
}

Status AppPasswordSource::remove(const std::string& email) const {
    return delete_entry(email, "kunne ikke slette adgangskoden for " + email);
}

Result<std::string> AppPasswordSource::read_secret(const std::string& email) const { return read_entry(email); }

// Skips the stripping in save(), so a rollback leaves the entry as it was read.
Status AppPasswordSource::restore_secret(const std::string& email, const std::string& secret) const {
    return write_entry(email, secret, "kunne ikke gemme adgangskoden for " + email);
}

// Microsoft refresh tokens.

Result<LoginCredential> MicrosoftOAuthSource::load(const std::string& email, const std::string& user) const {
    const std::string key = kOAuthPrefix + email;
    std::string stored;
    {
        auto entry = LUNARO_TRY(open_keyring_entry(key));
        stored = LUNARO_TRY(read_sign_in(*entry, "ingen Microsoft-adgang gemt for " + email,
                                         "Microsoft-adgangen til kontoen er ikke gemt i nøgleringen. Klik på "
                                         "Forbind igen ved kontoen, og log ind hos Microsoft igen."));
    }
    // Each load makes this network request, so callers should not hold a lock that others wait
    // for.
    auto refreshed = request_microsoft_tokens(refresh_token_form(stored));
    if (!refreshed.ok()) {
        // A refused refresh is mended by signing in again, never by an app password.
        Error refused = std::move(refreshed).error();
        // Only a refusal gets the advice to sign in again. Other failures, such as a lost
        // connection, pass through unchanged because the stored token may still be good.
        if (refused.kind == ErrorKind::Classified && refused.cls == ErrorClass::Auth)
            refused.action = "Microsoft afviste kontoens adgang. Klik på Forbind igen ved kontoen, og log ind hos "
                             "Microsoft igen. Kontoens post og kladder bliver, hvor de er.";
        return refused;
    }
    TokenSet tokens = std::move(*refreshed);
    // The server may replace the refresh token during the exchange, and the old one may then stop
    // working, so the new one is stored before the login goes on. A failed write fails the load.
    // An empty or identical token leaves the entry alone.
    if (!tokens.refresh_token.empty() && tokens.refresh_token != stored) {
        auto entry = LUNARO_TRY(open_keyring_entry(key));
        LUNARO_TRY_CTX(entry->write(tokens.refresh_token), "kunne ikke gemme det fornyede token for " + email);
    }
    // Only the short-lived access token goes into the credential; it is not written to the
    // keyring.
    return LoginCredential(OAuth2Credential{user, std::move(tokens.access_token)});
}

// The token is stored unaltered, without the white space stripping that app passwords get.
Status MicrosoftOAuthSource::save(const std::string& email, const std::string& refresh_token) const {
    if (refresh_token.empty()) return Error::message("der kom intet token fra Microsoft");
    return write_entry(kOAuthPrefix + email, refresh_token, "kunne ikke gemme Microsoft-adgangen for " + email);
}

Status MicrosoftOAuthSource::remove(const std::string& email) const {
    return delete_entry(kOAuthPrefix + email, "kunne ikke slette Microsoft-adgangen for " + email);
}

Result<std::string> MicrosoftOAuthSource::read_secret(const std::string& email) const {
    return read_entry(kOAuthPrefix + email);
}

Status MicrosoftOAuthSource::restore_secret(const std::string& email, const std::string& secret) const {
    return write_entry(kOAuthPrefix + email, secret, "kunne ikke gemme Microsoft-adgangen for " + email);
}

// The function-local statics live until the program ends, so the returned reference can be kept,
// and C++ makes their first initialisation thread-safe.
const CredentialSource& credential_source_for(std::string_view cred_kind) {
    static const AppPasswordSource app_password;
    static const MicrosoftOAuthSource microsoft;
    if (cred_kind == "oauth2") return microsoft;
    return app_password;
}

}  // namespace lunaro
