#include "accounts/microsoft_tokens.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "platform/http_client.h"
#include "base/unicode.h"
#include "core/error_model.h"

namespace lunaro {

namespace {

std::mutex g_settings_mutex;
MicrosoftSettings g_settings;

// Far above any real token answer; a larger one is not read into memory.
constexpr size_t kMaxTokenAnswerBytes = 1024 * 1024;

// An optional member: absent or null gives "", another type is a shape error.
bool optional_string(const nlohmann::json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// The provider's words bounded for an error text: an error code is a short identifier; a
// description is a sentence or two followed by trace identifiers.
constexpr size_t kErrorCodeMax = 100;
constexpr size_t kDescriptionMax = 300;

// White space of any kind (line breaks and separators too) becomes one space, and control and
// direction characters go, in one pass: a character dropped after the spacing would leave two.
std::string provider_words(std::string_view raw, size_t max_bytes) {
    const std::string valid = unicode::repair_utf8(raw);
    std::string flat;
    bool gap = false;
    for (size_t pos = 0; pos < valid.size();) {
        const char32_t c = unicode::next_char(valid, pos);
        if (unicode::is_white_space(c)) {
            gap = !flat.empty();
            continue;
        }
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || unicode::is_invisible_format_char(c)) continue;
        if (gap) flat += ' ';
        gap = false;
        unicode::append_utf8(flat, c);
    }
    return unicode::quoted_outside_text(flat, max_bytes);
}

// Longest token taken from an answer. Microsoft's access tokens are JWTs of a few kilobytes (more
// with many group claims), its refresh tokens shorter; a larger one is no token of theirs.
constexpr size_t kMaxTokenBytes = 32 * 1024;

// Why a token cannot be used, or "" when it can. A token is visible ASCII (RFC 6749's VSCHAR
// without the blank: it follows "Bearer " in the XOAUTH2 line, where a blank would split it).
std::string token_fault(const std::string& token) {
    if (token.empty()) return "er tomt";
    if (token.size() > kMaxTokenBytes) return "er længere end " + std::to_string(kMaxTokenBytes) + " byte";
    for (unsigned char c : token)
        if (c < 0x21 || c > 0x7E) return "indeholder tegn, der ikke hører hjemme i et token";
    return {};
}

// "Microsofts tokenserver svarede {status}", then " ({error})" and ": »{error_description}«" of
// a JSON error answer. Any other body (an HTML page, say) is not shown: the status tells it.
std::string refusal_text(long status, const std::string& body) {
    std::string text = "Microsofts tokenserver svarede " + std::to_string(status);
    if (!unicode::is_valid_utf8(body)) return text;
    auto j = parse_json_from_outside(body);
    if (j.is_discarded() || !j.is_object()) return text;
    auto err = j.find("error");
    std::string description;
    if (err == j.end() || !err->is_string() || !optional_string(j, "error_description", description)) return text;
    const std::string code = provider_words(err->get<std::string>(), kErrorCodeMax);
    description = provider_words(description, kDescriptionMax);
    if (!code.empty()) text += " (" + code + ")";
    if (!description.empty()) text += ": »" + description + "«";
    return text;
}

}  // namespace

MicrosoftSettings microsoft_settings() {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    return g_settings;
}

void set_microsoft_settings(const MicrosoftSettings& s) {
    std::lock_guard<std::mutex> lock(g_settings_mutex);
    g_settings = s;
}

std::string percent_encode(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string refresh_token_form(const std::string& refresh_token) {
    const MicrosoftSettings s = microsoft_settings();
    return "client_id=" + percent_encode(s.client_id) + "&grant_type=refresh_token&refresh_token=" +
           percent_encode(refresh_token) + "&scope=" + percent_encode(s.scopes);
}

Result<TokenSet> exchange_authorization_code(const std::string& code, const std::string& verifier, uint16_t port) {
    const MicrosoftSettings s = microsoft_settings();
    std::string body = "client_id=" + percent_encode(s.client_id) + "&grant_type=authorization_code&code=" +
                       percent_encode(code) + "&redirect_uri=" +
                       percent_encode("http://127.0.0.1:" + std::to_string(port)) +
                       "&code_verifier=" + percent_encode(verifier) + "&scope=" + percent_encode(s.scopes);
    return request_microsoft_tokens(body);
}

Result<TokenSet> request_microsoft_tokens(const std::string& form_body) {
    const MicrosoftSettings s = microsoft_settings();
    const std::string url = s.authority + "/oauth2/v2.0/token";
    const char* unreachable = "kunne ikke nå Microsofts tokenserver";

    HttpRequest request;
    request.method = "POST";
    request.url = url;
    request.headers = {"Content-Type: application/x-www-form-urlencoded"};
    request.body = form_body;
    request.timeout = s.timeout;
    request.max_body_bytes = kMaxTokenAnswerBytes;
    auto response = http_request(request);
    if (!response) return std::move(response).error().context(unreachable);
    const long status = response->status;
    // The status says what the answer is before anything of its body is read: a body too large
    // to keep, or not UTF-8, hides neither a refusal nor a request to wait.
    const std::string body = std::move(response->body);

    if (status >= 400 && status <= 599) {
        // Only a refusal is about the credential: a busy or failing server says nothing of it.
        ErrorClass cls = ErrorClass::Auth;
        if (status == 429) cls = ErrorClass::RateLimit;
        else if (status >= 500) cls = ErrorClass::Network;
        return Error::classified(cls, refusal_text(status, body));
    }
    if (status < 200 || status > 299)
        return Error::message("Microsofts tokenserver svarede " + std::to_string(status) +
                              ", hvor et tokensvar var ventet");

    const char* unreadable = "kunne ikke læse tokensvaret";
    if (response->body_failure) {
        // A body too large is Microsoft's, not the disk's: only a failing network keeps its class.
        Error cause = classify_error(*response->body_failure) == ErrorClass::Network
                          ? Error::classified(ErrorClass::Network, response->body_failure->text)
                          : Error::message(response->body_failure->text);
        return std::move(cause).context(unreadable);
    }
    if (!unicode::is_valid_utf8(body)) return Error::other("the answer is not valid UTF-8").context(unreadable);
    const char* shape = "tokensvaret havde en form, vi ikke forstod";
    auto j = parse_json_from_outside(body);
    if (j.is_discarded()) return Error::other("the answer is not JSON").context(shape);
    if (!j.is_object()) return Error::other("the answer is not a JSON object").context(shape);
    auto at = j.find("access_token");
    if (at == j.end() || !at->is_string()) return Error::other("missing field `access_token`").context(shape);
    TokenSet out;
    out.access_token = at->get<std::string>();
    std::string id_token;
    if (!optional_string(j, "refresh_token", out.refresh_token))
        return Error::other("invalid type of field `refresh_token`").context(shape);
    if (!optional_string(j, "id_token", id_token)) return Error::other("invalid type of field `id_token`").context(shape);

    // An answer is taken whole or not at all: a broken refresh token must never replace a stored one.
    const char* unusable = "Microsofts tokensvar kunne ikke bruges";
    if (std::string fault = token_fault(out.access_token); !fault.empty())
        return Error::message("adgangstokenet " + fault).context(unusable);
    const auto rt = j.find("refresh_token");
    const bool refresh_given = rt != j.end() && !rt->is_null();
    if (std::string fault = refresh_given ? token_fault(out.refresh_token) : std::string(); !fault.empty())
        return Error::message("opdateringstokenet " + fault).context(unusable);

    if (!id_token.empty()) out.email = email_from_id_token(id_token);
    return out;
}

Result<std::string> base64url_decode(std::string_view text) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '-') v = 62;
        else if (c == '_') v = 63;
        else if (c == '=') break;
        else return Error::other("invalid base64url character");
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

std::string email_from_id_token(std::string_view id_token) {
    size_t dot = id_token.find('.');
    if (dot == std::string_view::npos) return {};
    std::string_view payload = id_token.substr(dot + 1);
    size_t dot2 = payload.find('.');
    if (dot2 != std::string_view::npos) payload = payload.substr(0, dot2);
    auto bytes = base64url_decode(payload);
    if (!bytes.ok()) return {};
    auto j = parse_json_from_outside(*bytes);
    if (j.is_discarded() || !j.is_object()) return {};
    std::string email, preferred;
    if (!optional_string(j, "email", email) || !optional_string(j, "preferred_username", preferred)) return {};
    bool has_email = j.contains("email") && j["email"].is_string();
    const std::string& chosen = has_email ? email : preferred;
    // An address is stored and shown as it is, so one that cleaning or bounding would change is
    // no address.
    constexpr size_t kAddressMax = 254;
    if (chosen.find('@') == std::string::npos || unicode::quoted_outside_text(chosen, kAddressMax) != chosen) return {};
    return chosen;
}

}  // namespace lunaro
