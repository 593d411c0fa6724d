#include "compose/smtp_send.h"

#include <curl/curl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/unicode.h"
#include "platform/tls_stream.h"

namespace lunaro {

namespace {

bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool valid_label(std::string_view label) {
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
        if (!is_alnum(c) && c != '-') return false;
    return true;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = s[i];
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c != prefix[i]) return false;
    }
    return true;
}

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks of one transfer share.
struct Transfer {
    std::string_view message;
    size_t sent = 0;
    int ehlo_replies_wanted = 1;  // the EHLO that counts: after STARTTLS on 587, the first otherwise
    int ehlo_replies = 0;
    bool expect_ehlo = false;     // the next reply answers EHLO (or the HELO curl falls back to)
    bool auth_in_reply = false;
    bool auth_offered = false;    // the EHLO that counts announced AUTH
    bool refused_no_auth = false;
    std::string last_reply;       // the server's last reply line, for the error text
};

// Every reply line of the dialogue passes here (curl hands SMTP replies to the header callback).
size_t on_reply_line(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    t->last_reply.assign(line);
    if (line.size() < 3) return size * n;
    std::string_view code = line.substr(0, 3);
    bool final_line = line.size() == 3 || line[3] == ' ';
    if (code == "220") {
        if (final_line) {
            t->expect_ehlo = true;
            t->auth_in_reply = false;
        }
        return size * n;
    }
    if (!t->expect_ehlo || code != "250") return size * n;
    std::string_view text = line.size() > 4 ? line.substr(4) : std::string_view{};
    if (starts_with_ci(text, "AUTH") && (text.size() == 4 || text[4] == ' ' || text[4] == '=')) t->auth_in_reply = true;
    if (!final_line) return size * n;
    t->expect_ehlo = false;
    if (++t->ehlo_replies == t->ehlo_replies_wanted) {
        t->auth_offered = t->auth_in_reply;
        // Without AUTH libcurl would go on unauthenticated: stop before MAIL FROM.
        if (!t->auth_offered) {
            t->refused_no_auth = true;
            return 0;
        }
    }
    return size * n;
}

size_t on_read(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->auth_offered) {
        // Second guard: no message byte goes to a server that never asked for a login.
        t->refused_no_auth = true;
        return CURL_READFUNC_ABORT;
    }
    size_t want = size * n;
    size_t left = t->message.size() - t->sent;
    size_t k = want < left ? want : left;
    std::memcpy(buf, t->message.data() + t->sent, k);
    t->sent += k;
    return k;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string percent_encode_path(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (is_alnum(static_cast<char>(c)) || c == '-' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

// One line of server text fit for an error message.
std::string clean_reply(std::string_view s) {
    std::string out;
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    return unicode::repair_utf8(unicode::truncate_bytes(unicode::repair_utf8(out), 300));
}

}  // namespace

bool valid_smtp_host(std::string_view host) {
    if (host.empty()) return false;
    if (is_ip_literal(host)) return true;
    if (host.size() > 253) return false;
    size_t start = 0;
    while (true) {
        size_t dot = host.find('.', start);
        if (!valid_label(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

std::string ehlo_name_for(std::string_view system_host_name) {
    std::string_view label = system_host_name.substr(0, system_host_name.find('.'));
    if (valid_label(label)) return std::string(label);
    return "[127.0.0.1]";
}

std::string local_ehlo_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return "[127.0.0.1]";
    return ehlo_name_for(buf);
}

Result<SmtpEndpoint> smtp_endpoint(const std::string& host, uint16_t port, const std::string& ehlo_name) {
    if (!valid_smtp_host(host))
        return Error::message("kunne ikke slå " + host + " op")
            .with_cause(Error::message("værtsnavnet er ikke et gyldigt DNS-navn eller en IP-adresse"));
    SmtpEndpoint e;
    e.starttls = port == 587;
    e.host = host;
    std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    e.url = std::string(e.starttls ? "smtp://" : "smtps://") + authority + ":" + std::to_string(port) + "/" +
            percent_encode_path(ehlo_name);
    return e;
}

namespace {

// The certificate or TLS version refused in the handshake, from curl's code, the TLS library's
// verification status and, for the version, curl's text (curl gives no alert code).
std::optional<CertificateRefusal> certificate_refusal(CURL* c, CURLcode rc, const char* errbuf) {
    if (rc == CURLE_PEER_FAILED_VERIFICATION) {
        long status = 0;
        if (curl_easy_getinfo(c, CURLINFO_SSL_VERIFYRESULT, &status) != CURLE_OK) status = 0;
        if (auto why = refusal_of_verify_status(static_cast<unsigned>(status))) return why;
        // The chain held; curl then compares the name itself.
        if (std::string_view(errbuf).find("does not match") != std::string_view::npos) return CertificateRefusal::WrongName;
        return std::nullopt;
    }
    // curl names the alert the server sent (GnuTLS's names) or the library's own text.
    if (rc == CURLE_SSL_CONNECT_ERROR) {
        const std::string text = ascii_lower(errbuf);  // "Error in protocol version" for the alert
        if (text.find("protocol version") != std::string::npos || text.find("unsupported version") != std::string::npos)
            return CertificateRefusal::OldTls;
    }
    return std::nullopt;
}

// A host not found, a refused connection, or one that went silent before the whole message had
// been handed over: nothing can have been delivered, so it is the network's to mend. After the
// last byte a lost answer may hide a delivery, and stays undecided. (curl also answers a refused
// sender or recipient with its send and receive errors, so those are not the network's.)
bool unreachable(CURLcode rc, const Transfer& t) {
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return true;
        case CURLE_OPERATION_TIMEDOUT:
            return t.sent < t.message.size();
        default:
            return false;
    }
}

}  // namespace

Status smtp_submit(const SmtpEndpoint& endpoint, const LoginCredential& credential, const SmtpEnvelope& envelope,
                   std::string_view message, const SmtpTimeouts& timeouts) {
    ensure_curl_initialised();
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return Error::message("SMTP-klienten kunne ikke startes");
    CURL* c = curl.get();

    Transfer t;
    t.message = message;
    t.ehlo_replies_wanted = endpoint.starttls ? 2 : 1;
    char errbuf[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, SlistDeleter> rcpts;
    for (const auto& r : envelope.recipients) {
        curl_slist* next = curl_slist_append(rcpts.get(), ("<" + r + ">").c_str());
        if (!next) return Error::message("SMTP-klienten løb tør for hukommelse");
        (void)rcpts.release();
        rcpts.reset(next);
    }
    const std::string from = "<" + envelope.from + ">";

    // Tracing stays off: it would print the login.
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_URL, endpoint.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    if (endpoint.starttls) curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeouts.connect.count()));
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(timeouts.exchange.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeouts.exchange.count()));

    // Credentials only through the login options, never in the URL.
    if (const auto* pw = std::get_if<PasswordCredential>(&credential)) {
        curl_easy_setopt(c, CURLOPT_USERNAME, pw->user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, pw->password.c_str());
        curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN;AUTH=LOGIN");
    } else {
        const auto& oauth = std::get<OAuth2Credential>(credential);
        curl_easy_setopt(c, CURLOPT_USERNAME, oauth.user.c_str());
        curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, oauth.access_token.c_str());
        curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=XOAUTH2");
    }

    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpts.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_reply_line);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);

    CURLcode rc = curl_easy_perform(c);
    if (t.refused_no_auth) {
        return Error::message("serveren tilbyder ingen login (AUTH), så beskeden er ikke sendt");
    }
    if (auto refusal = certificate_refusal(c, rc, errbuf)) return certificate_refusal_error(*refusal, endpoint.host);
    if (rc != CURLE_OK) {
        std::string text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (!t.last_reply.empty() && (t.last_reply[0] == '4' || t.last_reply[0] == '5'))
            text += " (" + clean_reply(t.last_reply) + ")";
        if (unreachable(rc, t)) return Error::classified(ErrorClass::Network, unicode::repair_utf8(text));
        return Error::message(unicode::repair_utf8(text));
    }
    return {};
}

Error wrap_send_error(const Error& client_error) {
    // A refused certificate keeps its class and advice: trying again mends nothing.
    if (client_error.kind == ErrorKind::Classified) {
        Error e = client_error;
        e.text = "kunne ikke sende: " + e.text;
        return e;
    }
    return Error::message("kunne ikke sende: " + client_error.text);
}

}  // namespace lunaro
