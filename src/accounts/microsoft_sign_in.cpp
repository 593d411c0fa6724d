/*
 * Signs a user in to Microsoft through the system browser and sets up the mail account from the
 * result. A listener on a loopback port is opened first, then the browser is sent to an
 * authorization URL naming that port, and the redirect's request line is parsed for a code, which
 * is exchanged for tokens together with the PKCE verifier. The account command then tries the
 * access token against the mail server, saves the refresh token and finally writes the account
 * row, undoing the token change if the row fails. Time limits are shared state behind a mutex and
 * are copied at the start of each sign-in.
 */
#include "accounts/microsoft_sign_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

#include "accounts/account_commands.h"
#include "accounts/credentials.h"
#include "base/unicode.h"
#include "base/unique_fd.h"
#include "core/store/accounts.h"
#include "platform/digest.h"

namespace lunaro {

// No Content-Length is sent, so the browser takes the closing of the connection as the end of the
// page.
const std::string_view SIGN_IN_REPLY_PAGE =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "Connection: close\r\n"
    "\r\n"
    "<!doctype html><html lang=da><meta charset=utf-8><title>Lunaro</title>"
    "<body style=\"font-family:system-ui;text-align:center;padding-top:4rem\">"
    "<h1>Du er logget ind</h1><p>Luk fanen, og gå tilbage til Lunaro.</p>";

namespace {

using Clock = std::chrono::steady_clock;

// Guards g_timings; the accessors copy under the lock, so a sign-in already running keeps the
// limits it started with.
std::mutex g_timings_mutex;
SignInTimings g_timings;

Error deadline_error() { return Error::classified(ErrorClass::Local, "der kom intet svar fra browseren i tide"); }

// Milliseconds left for poll, where 0 means the time is up. The cap of 60000 keeps the value
// within int; it is not a limit of its own, since wait_readable asks again. With 90 seconds left
// it waits 60, then 30.
int remaining_ms(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

// Waits until `fd` is readable; false when `until` passed first.
Result<bool> wait_readable(int fd, Clock::time_point until) {
    for (;;) {
        int ms = remaining_ms(until);
        if (ms == 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A result of 0 or an interrupted call goes round again with a freshly computed wait. A
        // positive result also covers a hang-up or socket error, which the following recv or
        // accept then reports.
        int n = ::poll(&p, 1, ms);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return io_error_from_errno(errno);
    }
}

// Read means that reading ended, not that a full line came: the text may be partial or empty. Idle
// means nothing arrived within the connection's own limit, and Deadline that the whole sign-in ran
// out of time.
enum class LineOutcome { Read, Idle, Deadline };

// The request line: up to and including the first line feed, at most kMaxRequestLineBytes.
LineOutcome read_request_line(int fd, Clock::time_point deadline, std::chrono::milliseconds idle, std::string& line) {
    // Fixed once and not renewed by arriving data, so a peer sending one byte at a time cannot
    // hold the connection open longer.
    const Clock::time_point idle_until = Clock::now() + idle;
    char buf[8192];
    for (;;) {
        // The earlier limit is the one waited for, and a tie counts as the deadline, which ends
        // the sign-in instead of just this connection.
        const bool deadline_first = deadline <= idle_until;
        auto ready = wait_readable(fd, deadline_first ? deadline : idle_until);
        if (!ready.ok()) return LineOutcome::Read;
        if (!*ready) {
            if (deadline_first) return LineOutcome::Deadline;
            // A partial line is still handed on, and the parser decides whether it holds an
            // answer.
            return line.empty() ? LineOutcome::Idle : LineOutcome::Read;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return LineOutcome::Read;  // an error or a shut-down peer ends the reading
        std::string_view got(buf, static_cast<size_t>(n));
        size_t lf = got.find('\n');
        // Only the new chunk is searched, since an earlier line feed would already have ended the
        // loop. Bytes after it, such as headers, are dropped.
        line.append(got.substr(0, lf == std::string_view::npos ? got.size() : lf + 1));
        if (lf != std::string_view::npos || line.size() >= kMaxRequestLineBytes) {
            // The last chunk can carry the line past the limit, so it is cut back to exactly that
            // size.
            if (line.size() > kMaxRequestLineBytes) line.resize(kMaxRequestLineBytes);
            return LineOutcome::Read;
        }
    }
}

void send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // process. A send may take only part of the data, hence the loop. Failure is ignored, as
        // the page is only a courtesy to the user.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data.remove_prefix(static_cast<size_t>(n));
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

SignInTimings sign_in_timings() {
    std::lock_guard<std::mutex> lock(g_timings_mutex);
    return g_timings;
}

void set_sign_in_timings(const SignInTimings& t) {
    std::lock_guard<std::mutex> lock(g_timings_mutex);
    g_timings = t;
}

// Unpadded base64 with the URL alphabet: three bytes become four characters, and a remainder of
// one or two bytes becomes two or three. "Man" gives "TWFu", "M" gives "TQ", and 32 bytes give 43
// characters.
std::string base64url_encode(std::string_view bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The casts through uint8_t matter where char is signed: a byte of 0x80 or more would
        // otherwise extend its sign over the neighbouring bits.
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint8_t(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest == 1) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        uint32_t v = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
    }
    return out;
}

// getrandom may deliver fewer bytes than asked for or be interrupted, so the loop continues from
// the bytes already filled.
std::array<unsigned char, 32> random_bytes_32() {
    std::array<unsigned char, 32> out{};
    size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::terminate();  // no random source: a guessable state or verifier must never go out
        }
        got += static_cast<size_t>(n);
    }
    return out;
}

static std::string bytes_text(const std::array<unsigned char, 32>& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

PkcePair pkce_pair_from_verifier(std::string verifier) {
    PkcePair p;
    // The hash is taken over the verifier's text, not the random bytes behind it, because the
    // server repeats the calculation on the text it receives. It must come before the move on the
    // next line, which empties the argument.
    p.challenge = base64url_encode(bytes_text(sha256(verifier)));
    p.verifier = std::move(verifier);
    return p;
}

PkcePair pkce_pair() { return pkce_pair_from_verifier(base64url_encode(bytes_text(random_bytes_32()))); }

// Decodes one query value: "a%2Bb+c" becomes "a+b c". A "%" not followed by two hex digits is kept
// as it stands.
std::string decode_query_value(std::string_view raw) {
    std::string out;
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    // Repaired only after all escapes are decoded, because one character may span several of them,
    // as "%C3%B8" does.
    return unicode::repair_utf8(out);
}

std::optional<LoopbackReply> parse_loopback_request(std::string_view line) {
    // Tokens split at Unicode white space; the second is the target.
    std::vector<std::string_view> tokens;
    // `start` is npos between tokens and otherwise the offset where the current token began.
    // `here` is saved before next_char moves `pos`, so a token ends before the white space,
    // however many bytes that takes.
    size_t pos = 0, start = std::string_view::npos;
    while (pos < line.size()) {
        size_t here = pos;
        char32_t c = unicode::next_char(line, pos);
        if (unicode::is_white_space(c)) {
            if (start != std::string_view::npos) tokens.push_back(line.substr(start, here - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = here;
        }
    }
    if (start != std::string_view::npos) tokens.push_back(line.substr(start));
    if (tokens.size() < 2) return std::nullopt;
    std::string_view target = tokens[1];
    size_t q = target.find('?');
    // A request without a query, such as one for "/favicon.ico", is not an answer.
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    LoopbackReply reply;
    size_t from = 0;
    for (;;) {
        size_t amp = query.find('&', from);
        std::string_view piece = query.substr(from, amp == std::string_view::npos ? std::string_view::npos : amp - from);
        size_t eq = piece.find('=');
        // One piece without "=" refuses the whole request, and that includes the empty piece left
        // by "/?" or a trailing "&". Splitting at the first "=" lets a value contain more of them.
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view key = piece.substr(0, eq);
        std::string_view value = piece.substr(eq + 1);
        // Unknown keys are ignored, and when a key is repeated the last value counts.
        if (key == "code") reply.code = decode_query_value(value);
        else if (key == "state") reply.state = decode_query_value(value);
        else if (key == "error") reply.error = decode_query_value(value);
        if (amp == std::string_view::npos) break;
        from = amp + 1;
    }
    return reply;
}

// Only the challenge goes into the URL; the verifier stays in the process until the code is
// exchanged. Challenge and state are base64url text and need no escaping, whereas the redirect
// address and scopes do.
std::string authorize_url(uint16_t port, const PkcePair& pkce, const std::string& state) {
    const MicrosoftSettings s = microsoft_settings();
    const std::string redirect = "http://127.0.0.1:" + std::to_string(port);
    return s.authority + "/oauth2/v2.0/authorize?client_id=" + s.client_id + "&response_type=code&redirect_uri=" +
           percent_encode(redirect) + "&response_mode=query&scope=" + percent_encode(s.scopes) +
           "&code_challenge=" + pkce.challenge + "&code_challenge_method=S256&state=" + state +
           "&prompt=select_account";
}

Result<TokenSet> microsoft_sign_in(const AppHandle& app) {
    const SignInTimings timings = sign_in_timings();
    UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (listener.get() < 0) return io_error_from_errno(errno).context("kunne ikke lytte på loopback");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Bound to loopback, so other machines cannot connect. Port 0 lets the system pick a free
    // port, which getsockname reads back for the redirect address.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    // Listening starts before the browser is opened, so even an immediate redirect finds an open
    // port.
    if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener.get(), 8) != 0)
        return io_error_from_errno(errno).context("kunne ikke lytte på loopback");
    socklen_t len = sizeof addr;
    if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return io_error_from_errno(errno);
    const uint16_t port = ntohs(addr.sin_port);

    const PkcePair pkce = pkce_pair();
    const std::string state = base64url_encode(bytes_text(random_bytes_32()));
    (void)app.open_url(authorize_url(port, pkce, state));  // a browser that never opens ends at the deadline

    const Clock::time_point deadline = Clock::now() + timings.deadline;
    for (;;) {
        // Checked on each round, so a stream of unrelated connections cannot keep the sign-in
        // alive past its deadline.
        if (Clock::now() > deadline) return deadline_error();
        auto ready = wait_readable(listener.get(), deadline);
        if (!ready.ok()) return std::move(ready).error().context("browseren kom aldrig tilbage");
        if (!*ready) return deadline_error();
        UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (conn.get() < 0) {
            // An interrupted accept, or a client that left before being accepted, says nothing
            // about the listener, so waiting continues.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return io_error_from_errno(errno).context("browseren kom aldrig tilbage");
        }
        std::string line;
        LineOutcome got = read_request_line(conn.get(), deadline, timings.idle_connection, line);
        if (got == LineOutcome::Deadline) return deadline_error();
        if (got == LineOutcome::Idle) continue;  // a silent connection must not hold up the real redirect
        send_all(conn.get(), SIGN_IN_REPLY_PAGE);
        // An emptied line has no tokens, so it is passed over below like any other request that is
        // no answer.
        if (!unicode::is_valid_utf8(line)) line.clear();
        auto reply = parse_loopback_request(line);
        // Browsers may send other requests to the port, so anything without both code and state is
        // skipped. A reply carrying an error is skipped too, and the wait goes on until a complete
        // answer or the deadline.
        if (!reply || reply->error || !reply->code || !reply->state) continue;
        // Closing ends the page in the browser now, instead of after the token exchange.
        conn.reset();
        // The state ties the reply to the request made above. A different value ends the sign-in
        // before its code is used.
        if (*reply->state != state)
            return Error::classified(ErrorClass::Auth, "svaret fra browseren hørte ikke til dette login");
        listener.reset();
        // The port goes along because OAuth requires the token request to repeat the redirect
        // address used for authorization.
        return exchange_authorization_code(*reply->code, pkce.verifier, port);
    }
}

CommandResult<nlohmann::ordered_json> add_microsoft_account(const AppHandle& app) {
    // A refusal met while signing in (Microsoft's, or the trial login's) is about this sign-in:
    // the general advice of setup speaks of app passwords.
    auto sign_in_advice = [](CommandError ce) {
        // Advice already attached to an error is kept; only an authentication error without any
        // gets this text.
        if (ce.cls == ErrorClass::Auth && ce.action.empty())
            ce.action = "Microsoft godkendte ikke loginet. Klik på Prøv igen, og log ind med den konto, Lunaro skal "
                        "bruge. En konto, der allerede er sat op, beholder sin adgang.";
        return ce;
    };
    auto setup_error = [&](Error e) {
        CommandError ce = describe_error(std::move(e));
        ce.during_setup = true;
        return sign_in_advice(std::move(ce));
    };
    // This empty error is never reported: the try block replaces it, and the catch returns.
    Result<TokenSet> signed_in = Error::message("");
    try {
        signed_in = microsoft_sign_in(app);
    } catch (const std::exception& e) {
        return CommandError{std::string("loginet brød sammen: ") + e.what(), false, ErrorClass::Local, {}};
    }
    if (!signed_in.ok()) return setup_error(std::move(signed_in).error());
    const TokenSet tokens = std::move(signed_in).value();
    // The address is the key for both the stored secret and the account row, so nothing can be set
    // up without it.
    if (tokens.email.empty())
        return sign_in_advice(
            CommandError{"Microsoft oplyste ikke, hvilken adresse der blev logget ind med", true, ErrorClass::Auth, {}});
    if (tokens.refresh_token.empty()) return setup_error(Error::message("der kom intet token fra Microsoft"));

    const MicrosoftSettings s = microsoft_settings();
    AccountInfo account;
    account.id = 0;
    account.email = tokens.email;
    account.host = s.imap_host;
    account.port = s.imap_port;
    account.mailbox = "INBOX";
    account.smtp_host = std::string(MICROSOFT_SMTP_HOST);
    account.smtp_port = 587;
    account.cred_kind = "oauth2";
    // The short-lived access token is used for the trial login; the refresh token is what gets
    // saved afterwards.
    const LoginCredential credential = OAuth2Credential{tokens.email, tokens.access_token};

    // Nothing is stored before the new access has proved itself: a sign-in that fails here, as
    // a "Forbind igen" meeting a network fault would, leaves the account's credential as it was.
    if (Status probe = probe_imap_account(account, credential); !probe.ok()) return setup_error(std::move(probe).error());
    std::optional<std::string> sent;
    // Failing to find the sent mailbox does not stop setup; the row is then stored without one.
    if (auto found = detect_sent_mailbox(account, credential); found.ok()) sent = std::move(found).value();

    // The stored refresh token is put back if the account row cannot be stored after it; one that
    // cannot be read (a locked keyring) could not be put back, so nothing is changed then.
    const CredentialSource& source = credential_source_for("oauth2");
    std::optional<std::string> previous;
    // After this, an empty `previous` means the store answered that it had no entry, so undoing
    // the save means removing the new one.
    if (auto prev = source.read_secret(tokens.email); prev.ok()) previous = std::move(prev).value();
    else if (!prev.error().is_keyring_not_found())
        return setup_error(std::move(prev).error().context("kunne ikke gemme Microsoft-adgangen for " + tokens.email));
    if (Status st = source.save(tokens.email, tokens.refresh_token); !st.ok()) return setup_error(std::move(st).error());

    Result<int64_t> id = Error::message("");
    std::optional<AccountInfo> stored;
    {
        // The lock lasts only for this block, so the database is free again before the credential
        // store is touched below.
        auto db = app.state().db.lock();
        id = upsert_account(*db, tokens.email, account.host, account.port, "INBOX", account.smtp_host, 587, sent,
                            "oauth2");
        if (id.ok()) {
            auto loaded = load_account(*db, *id);
            if (!loaded.ok()) return describe_error(std::move(loaded).error());
            if (!loaded->has_value()) return account_vanished_error();
            stored = std::move(**loaded);
        }
    }
    if (!id.ok()) {  // the row is as it was (one transaction): so is its secret, once put back
        // Puts the earlier refresh token back, or removes the new one if there was none. The
        // result is ignored so that the database error is the one reported.
        if (previous) (void)source.restore_secret(tokens.email, *previous);
        else (void)source.remove(tokens.email);
        return describe_error(std::move(id).error());
    }
    // Comes last, so a setup that failed above leaves a secret of another kind untouched.
    remove_other_kind_secret(tokens.email, "oauth2");
    return account_to_response(*stored);
}

}  // namespace lunaro
