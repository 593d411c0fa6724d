#include "accounts/microsoft_tokens.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/lib_errors.h"
#include "base/unicode.h"

namespace lunaro {

namespace {

std::mutex g_settings_mutex;
MicrosoftSettings g_settings;

size_t collect(char* data, size_t size, size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// An optional member: absent or null gives "", another type is a shape error.
bool optional_string(const nlohmann::json& obj, const char* key, std::string& out) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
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

    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return Error::other("could not start the HTTP client").context(unreachable);
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
    std::string body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);  // its trace would print the tokens
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form_body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form_body.size()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) return curl_to_error(rc, errbuf).context(unreachable);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

    if (status >= 400 && status <= 599) {
        if (!unicode::is_valid_utf8(body)) body.clear();
        std::string message = body;
        auto j = nlohmann::json::parse(body, nullptr, false);
        if (!j.is_discarded() && j.is_object()) {
            auto err = j.find("error");
            std::string description;
            if (err != j.end() && err->is_string() && optional_string(j, "error_description", description)) {
                const bool has_description = j.contains("error_description") && j["error_description"].is_string();
                message = has_description ? description : err->get<std::string>();
            }
        }
        return Error::classified(ErrorClass::Auth, message);
    }

    if (!unicode::is_valid_utf8(body)) return Error::other("the answer is not valid UTF-8").context("kunne ikke læse tokensvaret");
    const char* shape = "tokensvaret havde en form, vi ikke forstod";
    auto j = nlohmann::json::parse(body, nullptr, false);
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
    auto j = nlohmann::json::parse(*bytes, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return {};
    std::string email, preferred;
    if (!optional_string(j, "email", email) || !optional_string(j, "preferred_username", preferred)) return {};
    bool has_email = j.contains("email") && j["email"].is_string();
    const std::string& chosen = has_email ? email : preferred;
    return chosen.find('@') != std::string::npos ? chosen : std::string();
}

}  // namespace lunaro
