#include "focus/focus_client.h"

#include <curl/curl.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/bounded_json.h"
#include "base/unicode.h"
#include "core/error_model.h"
#include "platform/http_client.h"

namespace lunaro {

namespace {

constexpr const char* kUnreachable = "Fokus-serveren kan ikke nås lige nu";
constexpr const char* kUnreadable = "kunne ikke læse svaret fra Fokus-serveren";

std::atomic<int64_t> g_timeout_ms{FOCUS_HTTP_TIMEOUT_SECS * 1000};

struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.0.0.0/8 written as a dotted quad.
    if (host.substr(0, 4) != "127.") return false;
    int dots = 0;
    for (char c : host) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

// The URL may carry the token and mail bodies only over TLS, except to this machine; and no user
// name or password, which would then stand in an error text.
Status check_service_url(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    if (!u) return Error::other("adressen kunne ikke læses");
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) return Error::other(std::string("ugyldig adresse: ") + curl_url_strerror(rc));
    auto part = [&](CURLUPart p) -> std::optional<std::string> {
        char* v = nullptr;
        if (curl_url_get(u.get(), p, &v, 0) != CURLUE_OK || !v) return std::nullopt;
        std::string s(v);
        curl_free(v);
        return s;
    };
    if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD))
        return Error::other("adressen må ikke indeholde brugernavn eller adgangskode");
    std::string scheme = part(CURLUPART_SCHEME).value_or("");
    std::string host = part(CURLUPART_HOST).value_or("");
    if (scheme == "https") return {};
    if (scheme == "http" && is_loopback_host(host)) return {};
    return Error::other("adressen skal begynde med https:// (http kun til denne maskine)");
}

bool header_safe(std::string_view token) {
    for (unsigned char c : token)
        if ((c < 32 && c != '\t') || c == 127) return false;
    return true;
}

std::string status_message(long status, FocusRetry retry) {
    switch (status) {
        case 401: return "Fokus-adgangen er udløbet; aktivér med en ny invitation";
        case 413: return "Fokus-forsøget indeholdt for meget tekst";
        case 429: return retry == FocusRetry::ByRuns ? std::string(FOCUS_QUOTA_TEXT)
                                                     : "Dagens Fokus-kvote er brugt; prøv igen i morgen";
        default: return "Fokus-serveren kunne ikke gennemføre analysen";
    }
}

// The service's `error` text, or the status and address when the body is over the bound, no
// UTF-8, or no object with a text `error`.
std::string status_detail(const HttpResponse& reply, const std::string& url) {
    if (!reply.body_failure && unicode::is_valid_utf8(reply.body)) {
        auto j = parse_json_from_outside(reply.body);
        if (!j.is_discarded() && j.is_object()) {
            auto it = j.find("error");
            if (it != j.end() && it->is_string())
                return unicode::quoted_outside_text(it->get_ref<const std::string&>(), FOCUS_DETAIL_MAX_BYTES);
        }
    }
    return "HTTP " + std::to_string(reply.status) + " fra " + url;
}

Error refusal_error(const HttpResponse& reply, const std::string& url, FocusRetry retry) {
    std::string text = status_message(reply.status, retry) + " (" + status_detail(reply, url) + ")";
    if (reply.status != 429) {
        Error e = Error::message(std::move(text));
        e.http_status = static_cast<int>(reply.status);
        return e;
    }
    Error e = Error::classified(ErrorClass::RateLimit, std::move(text));
    e.http_status = 429;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    e.retry_not_before = focus_quota_wait_end(now, reply.retry_after);
    // The activation's caller gives the advice of a request that nothing repeats.
    if (retry == FocusRetry::ByRuns) e.action = std::string(FOCUS_QUOTA_ADVICE);
    return e;
}

// The first moment of the local day `days` after the one that holds `now`.
int64_t local_day_start(int64_t now, int days) {
    time_t t = static_cast<time_t>(now);
    tm local{};
    if (!localtime_r(&t, &local)) return now + days * int64_t{86'400};
    local.tm_mday += days;
    local.tm_hour = local.tm_min = local.tm_sec = 0;
    local.tm_isdst = -1;
    const time_t start = mktime(&local);
    return start == static_cast<time_t>(-1) ? now + days * int64_t{86'400} : static_cast<int64_t>(start);
}

bool optional_white_space(char c) { return c == ' ' || c == '\t'; }

// The client's error as one text, its causes joined by ": ".
std::string focus_failure_cause(const Error& e) {
    std::string text = e.text;
    for (const Error* c = e.cause.get(); c; c = c->cause.get()) text += ": " + c->text;
    return text;
}

// The client's own classes stay out: these failures are the focus service's to describe; only a
// network that fails is the network's, so the user is told to check the connection.
Error transfer_failure(const Error& e, bool replied) {
    const std::string text = focus_failure_cause(e);
    Error cause = classify_error(e) == ErrorClass::Network ? Error::classified(ErrorClass::Network, text)
                                                           : Error::other(text);
    return std::move(cause).context(replied ? kUnreadable : kUnreachable);
}

}  // namespace

std::string focus_api_base() {
    const char* env = std::getenv("LUNARO_AI_API_URL");
    if (!env) return std::string(DEFAULT_FOCUS_API_BASE);
    std::string value(env);
    if (!unicode::is_valid_utf8(value) || unicode::trim_white_space(value).empty())
        return std::string(DEFAULT_FOCUS_API_BASE);
    return value;
}

std::string focus_request_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    std::string url(base);
    url += '/';
    url += path;
    return url;
}

std::optional<int64_t> retry_after_time(std::string_view value, int64_t now) {
    while (!value.empty() && optional_white_space(value.front())) value.remove_prefix(1);
    while (!value.empty() && optional_white_space(value.back())) value.remove_suffix(1);
    if (value.empty() || value.size() > 64) return std::nullopt;
    if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        if (value.size() > 10) return std::nullopt;
        return now + std::stoll(std::string(value));
    }
    // libcurl reads the IMF-fixdate, the RFC 850 and the asctime forms alike.
    const time_t at = curl_getdate(std::string(value).c_str(), nullptr);
    if (at == static_cast<time_t>(-1)) return std::nullopt;
    return static_cast<int64_t>(at);
}

int64_t focus_quota_wait_limit(int64_t now) { return local_day_start(now, 2); }

int64_t focus_quota_wait_end(int64_t now, std::string_view retry_after) {
    const int64_t tomorrow = local_day_start(now, 1);
    const int64_t day_after = focus_quota_wait_limit(now);
    const std::optional<int64_t> asked = retry_after_time(retry_after, now);
    if (asked && *asked > tomorrow && *asked < day_after) return *asked;
    return tomorrow;
}

void set_focus_http_timeout_for_tests(std::chrono::milliseconds timeout) { g_timeout_ms = timeout.count(); }

Result<std::string> post_focus_request(std::string_view path, const std::optional<std::string>& token,
                                       const std::string& body, FocusRetry retry) {
    const std::string url = focus_request_url(focus_api_base(), path);
    if (Status ok = check_service_url(url); !ok) return std::move(ok).error().context(kUnreachable);
    if (token && !header_safe(*token))
        return Error::other("Fokus-adgangen indeholder tegn, der ikke kan sendes").context(kUnreachable);

    HttpRequest post;
    post.method = "POST";
    post.url = url;
    post.headers = {"content-type: application/json; charset=utf-8", "accept: application/json"};
    if (token) post.headers.push_back("authorization: Bearer " + *token);
    post.body = body;
    post.timeout = std::chrono::milliseconds(g_timeout_ms.load());
    post.max_body_bytes = FOCUS_REPLY_LIMIT;
    post.allow_http = true;  // the address check above admits http for loopback only
    bool replied = false;
    auto answer = http_request(post, replied);
    if (!answer) return transfer_failure(answer.error(), replied);
    HttpResponse reply = std::move(*answer);
    // The status says what the answer is before its body is read: a refused token or a quota wait
    // stays one whatever body came with it (past the bound, cut, not UTF-8), and only a 2xx is a
    // reply to read.
    if (reply.status < 200 || reply.status > 299) return refusal_error(reply, url, retry);
    if (reply.body_failure) return transfer_failure(*reply.body_failure, true);
    if (!unicode::is_valid_utf8(reply.body)) return Error::other("svaret er ikke gyldig UTF-8").context(kUnreadable);
    return std::move(reply.body);
}

}  // namespace lunaro
