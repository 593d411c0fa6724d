#include "compose/smtp_send.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/unicode.h"
#include "core/error_model.h"
#include "platform/tls_stream.h"

namespace lunaro {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c); }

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

// How far the dialogue got: the command whose reply is awaited next.
enum class Stage { Greeting, Ehlo, StartTls, Auth, Mail, Rcpt, Data, Body, Done };

// One reply of the server, as the texts quote it.
struct Reply {
    int code = 0;
    std::string text;  // the lines after the code, joined by spaces, fit to be quoted
    Stage stage = Stage::Greeting;
    size_t rcpt = 0;   // at Rcpt: the recipient it answered
};

// What the callbacks of one transfer share. Only what the server says passes here: nothing the
// client sends (the login among it) is ever seen or kept.
struct Transfer {
    std::string_view message;
    size_t sent = 0;
    bool starttls = false;        // the EHLO that counts comes after STARTTLS
    size_t recipients = 0;
    Stage stage = Stage::Greeting;
    size_t rcpt_done = 0;
    int ehlo_done = 0;
    bool auth_in_reply = false;
    bool auth_offered = false;    // the EHLO that counts announced AUTH
    bool refused_no_auth = false;
    std::string lines;            // the reply being read, its lines' texts
    std::optional<Reply> last;    // the last whole reply
};

constexpr size_t kQuotedMax = 300;

// The dialogue moves on as curl conducts it, one command after each reply.
void advance(Transfer& t, int code) {
    const int kind = code / 100;
    switch (t.stage) {
        case Stage::Greeting: t.stage = Stage::Ehlo; break;
        case Stage::Ehlo:  // a refused EHLO is followed by HELO, answered at the same point
            if (kind == 2) t.stage = t.starttls && ++t.ehlo_done == 1 ? Stage::StartTls : Stage::Auth;
            break;
        case Stage::StartTls:
            if (kind == 2) t.stage = Stage::Ehlo;
            break;
        case Stage::Auth:
            if (kind == 2) t.stage = Stage::Mail;
            break;
        case Stage::Mail:
            if (kind == 2) t.stage = Stage::Rcpt;
            break;
        case Stage::Rcpt:
            if (kind == 2 && ++t.rcpt_done >= t.recipients) t.stage = Stage::Data;
            break;
        case Stage::Data:
            if (kind == 3) t.stage = Stage::Body;
            break;
        case Stage::Body:
            if (kind == 2) t.stage = Stage::Done;
            break;
        case Stage::Done: break;
    }
}

// Every reply line of the dialogue passes here (curl hands SMTP replies to the header callback).
size_t on_reply_line(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2])) return size * n;
    const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    const bool final_line = line.size() == 3 || line[3] == ' ';
    const std::string_view text = line.size() > 4 ? line.substr(4) : std::string_view{};
    if (t->lines.size() < 2 * kQuotedMax) {
        if (!t->lines.empty()) t->lines += ' ';
        t->lines.append(text.substr(0, 2 * kQuotedMax));
    }
    if (t->stage == Stage::Ehlo && code == 250 && starts_with_ci(text, "AUTH") &&
        (text.size() == 4 || text[4] == ' ' || text[4] == '='))
        t->auth_in_reply = true;
    if (!final_line) return size * n;
    // The answer to the QUIT that follows a failure: it tells nothing of the mail.
    if (code == 221) {
        t->lines.clear();
        return size * n;
    }

    Reply reply{code, unicode::quoted_outside_text(t->lines, kQuotedMax), t->stage, t->rcpt_done};
    t->lines.clear();
    const bool counted_ehlo = t->stage == Stage::Ehlo && code / 100 == 2 && (!t->starttls || t->ehlo_done == 1);
    t->last = std::move(reply);
    advance(*t, code);
    if (counted_ehlo) {
        t->auth_offered = t->auth_in_reply;
        // Without AUTH libcurl would go on unauthenticated: stop before MAIL FROM.
        if (!t->auth_offered) {
            t->refused_no_auth = true;
            return 0;
        }
    }
    if (t->stage == Stage::Ehlo) t->auth_in_reply = false;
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
    e.port = port;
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

constexpr std::string_view kRefusedForNowAdvice = "Mailen blev ikke sendt. Vent lidt, og send den igen.";
constexpr std::string_view kRecipientRefusedAdvice =
    "Mailen blev ikke sendt, fordi serveren afviste en modtager. Ret eller fjern adressen, og send mailen igen.";
constexpr std::string_view kRefusedAdvice =
    "Mailen blev ikke sendt, fordi serveren afviste den. Serverens svar siger hvorfor — kan du ikke rette det, så "
    "spørg din udbyder.";

Error with_advice(Error e, std::string_view advice) {
    e.action = std::string(advice);
    return e;
}

std::string endpoint_text(const SmtpEndpoint& endpoint) {
    return endpoint.host + " port " + std::to_string(endpoint.port);
}

// An enhanced status code (RFC 3463) of the transient class at the start of a reply's text.
bool transient_enhanced_code(std::string_view text) {
    auto digits = [&](size_t& i) {
        const size_t start = i;
        while (i < text.size() && i - start < 3 && is_digit(text[i])) ++i;
        return i > start;
    };
    if (text.size() < 5 || text[0] != '4' || text[1] != '.') return false;
    size_t i = 2;
    if (!digits(i) || i >= text.size() || text[i] != '.') return false;
    ++i;
    if (!digits(i)) return false;
    return i == text.size() || text[i] == ' ';
}

// Microsoft's answer to a login its tenant's policy refuses whatever the password: basic
// (password) authentication or SMTP AUTH switched off, or security defaults. No app password
// mends it; a Microsoft sign-in or the administrator does.
constexpr std::string_view kPasswordLoginOffCode = "5.7.139";
constexpr std::string_view kPasswordLoginOffAdvice =
    "Mailen blev ikke sendt: udbyderen har slået login med adgangskode fra for kontoen, så ingen adgangskode kan "
    "hjælpe. Klik på Log ind med Microsoft ved kontoen, og log ind dér — eller bed din administrator om at slå "
    "SMTP-login med adgangskode til igen. Kontoens post og kladder bliver, hvor de er.";

// The enhanced status code (RFC 3463) the reply's text begins with, or "".
std::string_view enhanced_code(std::string_view text) {
    const size_t end = text.find(' ');
    const std::string_view code = text.substr(0, end);
    int dots = 0;
    for (char c : code) {
        if (c == '.') ++dots;
        else if (!is_digit(c)) return {};
    }
    return dots == 2 ? code : std::string_view{};
}

// What the server refused, told in its own words.
Error refusal_error(const Reply& r, const SmtpEnvelope& envelope) {
    const std::string quoted = std::to_string(r.code) + (r.text.empty() ? "" : " " + r.text);
    if (r.code / 100 == 4 || transient_enhanced_code(r.text))
        return with_advice(Error::classified(ErrorClass::RateLimit, "serveren afviste mailen for nu: " + quoted),
                           kRefusedForNowAdvice);
    switch (r.stage) {
        case Stage::Auth: {
            Error e = Error::classified(ErrorClass::Auth, "serveren afviste login: " + quoted);
            if (enhanced_code(r.text) == kPasswordLoginOffCode) {
                e.action = std::string(kPasswordLoginOffAdvice);
                e.repair = std::string(kRepairMicrosoft);
            }
            return e;
        }
        case Stage::Mail:
            return with_advice(Error::classified(ErrorClass::Unknown, "serveren afviste afsenderen " + envelope.from + ": " + quoted),
                               kRefusedAdvice);
        case Stage::Rcpt:
            if (r.rcpt < envelope.recipients.size())
                return with_advice(Error::classified(ErrorClass::Unknown, "serveren afviste modtageren " +
                                                                              envelope.recipients[r.rcpt] + ": " + quoted),
                                   kRecipientRefusedAdvice);
            break;
        case Stage::Greeting:
        case Stage::Ehlo:
        case Stage::StartTls:
            return with_advice(Error::classified(ErrorClass::Unknown, "serveren afviste forbindelsen: " + quoted),
                               kRefusedAdvice);
        default: break;
    }
    return with_advice(Error::classified(ErrorClass::Unknown, "serveren afviste mailen: " + quoted), kRefusedAdvice);
}

// Whether every byte of the message went to the server: handed to curl and written by it.
bool whole_message_written(CURL* c, const Transfer& t) {
    curl_off_t uploaded = 0;
    if (curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &uploaded) != CURLE_OK) return false;
    return t.sent == t.message.size() && uploaded >= static_cast<curl_off_t>(t.message.size());
}

// No refusal: how far the dialogue got and how it ended. Before the final dot nothing can have
// been delivered; after it a lost answer may hide a delivery.
Error unanswered_error(CURL* c, CURLcode rc, const Transfer& t, const SmtpEndpoint& endpoint) {
    if (t.stage == Stage::Body && rc != CURLE_SEND_ERROR && whole_message_written(c, t))
        return with_advice(Error::classified(ErrorClass::Unknown, std::string(kMaybeSentDetail)), kMaybeSentAdvice);
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_HOST:
            return Error::classified(ErrorClass::Network, "serveren " + endpoint.host + " kunne ikke findes");
        case CURLE_COULDNT_CONNECT: {
            long os_errno = 0;
            if (curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno == ECONNREFUSED)
                return with_advice(
                    Error::classified(ErrorClass::Network,
                                      "ingen server tager imod forbindelser på " + endpoint_text(endpoint)),
                    "Mailen blev ikke sendt: der er ingen SMTP-server på " + endpoint_text(endpoint) +
                        ". Tjek serveradresse og port hos din udbyder, vælg så Tilføj konto med den samme adresse, "
                        "og ret SMTP-server og port under Serverindstillinger. Kontoens post og kladder bliver, hvor "
                        "de er.");
            return Error::classified(ErrorClass::Network, "kunne ikke forbinde til " + endpoint_text(endpoint));
        }
        case CURLE_OPERATION_TIMEDOUT: {
            curl_off_t connected = 0;
            if (curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected) == CURLE_OK && connected == 0)
                return Error::classified(ErrorClass::Network,
                                         "kunne ikke forbinde til " + endpoint_text(endpoint) + " inden for tidsgrænsen");
            return Error::classified(ErrorClass::Network, "serveren svarede ikke, før mailen var sendt");
        }
        case CURLE_SSL_CONNECT_ERROR:
            return Error::classified(ErrorClass::Network, "kunne ikke oprette en krypteret forbindelse til " + endpoint.host);
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
            return Error::classified(ErrorClass::Network, "forbindelsen til serveren blev afbrudt, før mailen var sendt");
        case CURLE_USE_SSL_FAILED:
            return Error::message("serveren tilbyder ikke STARTTLS, så forbindelsen kan ikke krypteres");
        case CURLE_PEER_FAILED_VERIFICATION:
            return Error::message("serverens certifikat kunne ikke godkendes");
        case CURLE_LOGIN_DENIED:
            return Error::message("serveren tilbyder ingen login-metode, der passer til kontoen");
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_REMOTE_ACCESS_DENIED:
            if (t.last) return Error::message("serveren svarede noget uventet: " + std::to_string(t.last->code) +
                                              (t.last->text.empty() ? "" : " " + t.last->text));
            return Error::message("serveren svarede noget uventet");
        default:
            return Error::message("afsendelsen mislykkedes i SMTP-klienten (fejlkode " + std::to_string(static_cast<int>(rc)) +
                                  ")");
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
    t.starttls = endpoint.starttls;
    t.recipients = envelope.recipients.size();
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
    if (rc == CURLE_OK) return {};
    // The code of the server's last reply, as curl read it; its text and point from our record.
    long code = 0;
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK) code = 0;
    if (code >= 400 && code <= 599) {
        Reply last = t.last && t.last->code == code ? *t.last : Reply{static_cast<int>(code), "", t.stage, t.rcpt_done};
        return refusal_error(last, envelope);
    }
    return unanswered_error(c, rc, t, endpoint);
}

bool maybe_delivered(const Error& error) {
    return error.kind == ErrorKind::Classified && error.text == kMaybeSentDetail;
}

Error wrap_send_error(const Error& client_error) {
    if (maybe_delivered(client_error)) return client_error;
    // A refused certificate keeps its class and advice: trying again mends nothing.
    if (client_error.kind == ErrorKind::Classified) {
        Error e = client_error;
        e.text = "kunne ikke sende: " + e.text;
        return e;
    }
    return Error::message("kunne ikke sende: " + client_error.text);
}

}  // namespace lunaro
