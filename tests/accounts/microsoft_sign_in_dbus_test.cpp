// The Microsoft sign-in: PKCE and the loopback request rules as tables, and the whole command
// against a fake authority, a scripted browser, a real keyring and Dovecot's XOAUTH2.
#include "accounts/microsoft_sign_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "accounts/account_commands.h"
#include "accounts/credentials.h"
#include "platform/digest.h"
#include "platform/http_client.h"
#include "platform/keyring_entry.h"
#include "support/command_fixture.h"
#include "support/https_fake.h"
#include "support/keyring_lock.h"

namespace lunaro {
namespace {

using nlohmann::json;
using testsrv::Dovecot;
using testsrv::FakeHttps;
using testing::query_int;
using testing::query_text;

// The same address is the mailbox user in Dovecot, the email claim in the fake id_token and part
// of the keyring keys. These have to agree, or the trial login would be made for a user the server
// doesn't know.
const std::string kUser = "mona@outlook.test";
const std::string kToken = "EwB-valid-access-token";
const std::string kAppPassword = "mona-app-password";

// Started on first use and then shared by the tests of the process, because a static local is
// built once. The user can log in both with the app password and with the access token, which the
// rows for app password accounts depend on.
Dovecot& dovecot() {
    static Dovecot d({{kUser, kAppPassword}}, {{kUser, kToken}});
    return d;
}

std::string b64url(std::string_view s) { return base64url_encode(s); }

TEST(SignIn, PkceFollowsTheStandardsExample) {
    // The example of RFC 7636, appendix B.
    PkcePair p = pkce_pair_from_verifier("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(p.challenge, "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    PkcePair fresh = pkce_pair(), other = pkce_pair();
    // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
    // It is also the shortest verifier the standard allows.
    EXPECT_EQ(fresh.verifier.size(), 43u);
    EXPECT_EQ(fresh.challenge.size(), 43u);
    EXPECT_NE(fresh.verifier, other.verifier);
    // The URL alphabet only: a "+", "/" or "=" would have to be escaped in the query.
    EXPECT_EQ(fresh.verifier.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    auto empty = sha256("");
    // The length is given explicitly because a digest may contain zero bytes, which would end a C
    // string early. This digest encodes to text with both "-" and "_", the two characters in which
    // the URL alphabet differs from ordinary base64.
    EXPECT_EQ(b64url(std::string(reinterpret_cast<const char*>(empty.data()), 32)),
              "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU");
}

TEST(SignIn, LoopbackRequestLines) {
    // The outer flag says whether the line is an answer at all; the optionals then tell a
    // parameter that is absent from one that is present but empty.
    struct Case {
        std::string line;
        bool usable;
        std::optional<std::string> code, state, error;
    };
    using O = std::optional<std::string>;
    // Each part of the query must be a pair with "=", so a trailing "&" or a bare "flag" makes the
    // whole request unusable. Of a repeated key the last value wins, keys are case-sensitive, and
    // runs of spaces or tabs separate the parts of the line. A usable line need not have a code:
    // "Code=c" is read, but gives none.
    const std::vector<Case> cases = {
        {"GET /?code=abc&state=S HTTP/1.1\r\n", true, O("abc"), O("S"), std::nullopt},
        {"GET /?error=access_denied&error_description=x&state=S HTTP/1.1", true, std::nullopt, O("S"), O("access_denied")},
        {"GET /favicon.ico HTTP/1.1", false, {}, {}, {}},
        {"", false, {}, {}, {}},
        {"GET", false, {}, {}, {}},
        {"GET /?code=abc&state=S& HTTP/1.1", false, {}, {}, {}},
        {"GET /?code=abc&flag&state=S HTTP/1.1", false, {}, {}, {}},
        {"GET /?state=A&code=c&state=B HTTP/1.1", true, O("c"), O("B"), std::nullopt},
        {"GET /?Code=c&state=S HTTP/1.1", true, std::nullopt, O("S"), std::nullopt},
        {"  GET\t/?code=a%2Bb&state=a+b   HTTP/1.1", true, O("a+b"), O("a b"), std::nullopt},
        {"GET /?code=&state= HTTP/1.1", true, O(""), O(""), std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = parse_loopback_request(c.line);
        // A mismatch ends the test, since the fields can't be compared without a parsed request.
        ASSERT_EQ(r.has_value(), c.usable) << c.line;
        if (!r) continue;
        EXPECT_EQ(r->code, c.code) << c.line;
        EXPECT_EQ(r->state, c.state) << c.line;
        EXPECT_EQ(r->error, c.error) << c.line;
    }
    // A broken escape stays as it was written. Decoding gives bytes first and text afterwards:
    // %C3%A6 is one two-byte character, while a lone %e6 is not valid UTF-8 and becomes the
    // replacement character U+FFFD.
    const std::vector<std::pair<std::string, std::string>> values = {
        {"a%2Bb", "a+b"}, {"a+b", "a b"}, {"%zz", "%zz"}, {"%4", "%4"}, {"%", "%"}, {"%C3%A6%c3%b8", "æø"},
        {"%e6", "\xEF\xBF\xBD"},
    };
    for (const auto& [raw, want] : values) EXPECT_EQ(decode_query_value(raw), want) << raw;
}

TEST(SignIn, AuthorizeUrl) {
    PkcePair p = pkce_pair_from_verifier("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    std::string url = authorize_url(54321, p, "STATE");
    // The authority and client id are taken from the settings in force, so the test pins the shape
    // of the address and not those two values.
    const MicrosoftSettings s = microsoft_settings();
    // Compared as one string, so the order and the escaping are fixed too: the spaces between
    // scopes are %20 rather than "+", and the port stands inside the escaped redirect address.
    EXPECT_EQ(url, s.authority + "/oauth2/v2.0/authorize?client_id=" + s.client_id +
                       "&response_type=code&redirect_uri=http%3A%2F%2F127.0.0.1%3A54321&response_mode=query"
                       "&scope=https%3A%2F%2Foutlook.office.com%2FIMAP.AccessAsUser.All%20https%3A%2F%2Foutlook.office.com"
                       "%2FSMTP.Send%20offline_access%20openid%20email"
                       "&code_challenge=E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM&code_challenge_method=S256"
                       "&state=STATE&prompt=select_account");
}

// A browser: follows the authorize redirect of the fake authority to the loopback listener,
// after sending whatever `before` lines (each on its own connection; "" holds one open silently).
class ScriptedBrowser {
public:
    // Handled in order before the redirect. A line with text is sent and its answer awaited before
    // the next, while a silent connection runs on its own thread and so overlaps with what
    // follows.
    std::vector<std::string> before;
    std::chrono::milliseconds idle_hold{100};  // how long a silent connection stays open
    // When false, the authorize page is still fetched but its answer never reaches the listener,
    // as if the user had left the browser open.
    bool send_redirect = true;
    std::atomic<bool> opened{false};

    // What the listener answered to the real redirect, read once the browser is done: the command
    // may answer before the browser has read the page to its end.
    std::string finished_page() {
        // The worker thread writes the page, so it may be read only after the join. A later join
        // is skipped because the thread is no longer joinable.
        if (worker_.joinable()) worker_.join();
        return page_;
    }

    // The returned function keeps a pointer to this object, so the browser must outlive the
    // sign-in. It serves one sign-in only: assigning to a thread that has not been joined would
    // end the process.
    std::function<Status(const std::string&)> opener() {
        return [this](const std::string& url) -> Status {
            opened = true;
            // The work moves to a thread so that the opener returns at once and the command can go
            // on to listen; done inline, the browser would wait for an answer nobody is there to
            // give. The address is copied because the reference may not outlive the call.
            worker_ = std::thread([this, url] { run(url); });
            return {};
        };
    }
    ~ScriptedBrowser() {
        // Destroying a running thread object ends the process, and the thread uses the members
        // here. The tests declare the browser after the web fake, so it is destroyed first and has
        // finished before the fake goes away.
        if (worker_.joinable()) worker_.join();
    }

private:
    // One connection from start to end. With read_answer it reads until the listener closes;
    // without it, it holds the connection open for the given time. If the connection can't be
    // made, for instance because the deadline has passed, the result is an empty string and no
    // error.
    static std::string exchange(uint16_t port, const std::string& request, bool read_answer,
                                std::chrono::milliseconds hold = std::chrono::milliseconds(0)) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string out;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            // Without MSG_NOSIGNAL, sending to a listener that has already closed would raise
            // SIGPIPE and kill the test process.
            if (!request.empty()) (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            char buf[4096];
            ssize_t n;
            while (read_answer && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
        }
        if (!read_answer) std::this_thread::sleep_for(hold);
        ::close(fd);
        return out;
    }
    void run(const std::string& url) {
        HttpRequest req;
        req.url = url;
        auto r = http_request(req);
        // Anything but a redirect ends the browser quietly, and the sign-in then runs into its own
        // deadline.
        if (!r || r->status != 302) return;
        const std::string& loc = r->redirect_url;  // http://127.0.0.1:PORT/?code=..&state=..
        const size_t colon = loc.rfind(':'), slash = loc.find('/', colon);
        const uint16_t port = static_cast<uint16_t>(std::stoi(loc.substr(colon + 1, slash - colon - 1)));
        std::vector<std::thread> idle;
        for (const auto& line : before) {
            // A silent connection has to stay open while later requests are made; done in turn, it
            // would be closed before the next one began.
            if (line.empty()) idle.emplace_back([this, port] { exchange(port, "", false, idle_hold); });
            else exchange(port, line, true);
        }
        // From the slash on, the redirect address is already the path and query that a browser
        // would send.
        if (send_redirect) page_ = exchange(port, "GET " + loc.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true);
        // Threads still joinable when the vector is destroyed would end the process. The worker
        // therefore lasts at least as long as the longest silent connection.
        for (auto& t : idle) t.join();
    }
    std::string page_;
    std::thread worker_;
};

// Each test gets a new fixture object and with it a new application, while the settings, the
// keyring and Dovecot are shared by the whole process. The shared settings are therefore put back
// afterwards, and the keyring entries are cleared beforehand.
class MicrosoftSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = microsoft_settings();
        MicrosoftSettings s = saved_;
        s.authority = "https://login.test/common";
        s.imap_host = "127.0.0.1";
        // The trial login goes to the local Dovecot with the user and token it was started with,
        // so whether it succeeds depends on the access token the fake authority hands out.
        s.imap_port = dovecot().tls_port();
        set_microsoft_settings(s);
        saved_timings_ = sign_in_timings();
        set_sign_in_timings({std::chrono::milliseconds(20'000), std::chrono::milliseconds(300)});
        // The keyring keeps its entries between tests, and a leftover would make a check for a
        // missing or unchanged secret meaningless. The two keys are the OAuth refresh token and
        // the app password of the same address.
        drop("oauth2:" + kUser);
        drop(kUser);
    }
    void TearDown() override {
        set_microsoft_settings(saved_);
        set_sign_in_timings(saved_timings_);
    }
    static void drop(const std::string& key) {
        // Failures are ignored on purpose: usually there is no entry to remove.
        if (auto e = open_keyring_entry(key); e.ok()) (void)(*e)->remove();
    }
    // A missing entry and an unreadable keyring both give nullopt. The case with the locked
    // keyring therefore reads the secrets only before locking and after unlocking.
    static std::optional<std::string> secret(const std::string& key) {
        auto e = open_keyring_entry(key);
        if (!e.ok()) return std::nullopt;
        auto r = (*e)->read();
        return r.ok() ? std::optional<std::string>(*r) : std::nullopt;
    }
    // The token endpoint's answer to the code: the access token with "RT-1" and the user's id_token.
    static json token_answer(const std::string& access_token, const std::string& refresh_token = "RT-1") {
        // A token has three parts divided by dots, and only the middle one is real here: the
        // encoded claims with the email. The first and last are fillers.
        const std::string id_token = "h." + b64url(json{{"email", kUser}}.dump()) + ".s";
        // The body is JSON dumped to a string inside the route's own JSON, because the fake sends
        // it as plain text.
        return {{"body", json{{"access_token", access_token}, {"refresh_token", refresh_token}, {"id_token", id_token}}.dump()}};
    }
    static json authority(const std::string& access_token, const std::string& state_override = "") {
        return authority_answering(token_answer(access_token), state_override);
    }
    static json authority_answering(const json& token, const std::string& state_override = "") {
        json authorize = {{"redirect_with_code", "the-code"}};
        // Without an override the fake is left to supply the state itself; with one, the browser
        // brings back a state that the sign-in never issued.
        if (!state_override.empty()) authorize["state"] = state_override;
        return {{"login.test /common/oauth2/v2.0/authorize", authorize}, {"login.test /common/oauth2/v2.0/token", token}};
    }
    void use_browser(ScriptedBrowser& b) {
        HostServices h;
        // The application keeps this opener, which points into the browser object, so the browser
        // has to live until the command has answered.
        h.open_url = b.opener();
        f_.app().set_host(h);
    }
    testing::AppFixture f_;
    MicrosoftSettings saved_;
    SignInTimings saved_timings_;
};

TEST_F(MicrosoftSignIn, StoresTheAccountAfterIgnoringStrayRequests) {
    FakeHttps web(authority(kToken));
    ScriptedBrowser browser;
    // None of these may end the sign-in: a connection that says nothing, a request without a
    // query, an error with a foreign state, and bytes that are not text. Only the redirect that
    // follows carries the right state.
    browser.before = {"", "GET /favicon.ico HTTP/1.1\r\n\r\n", "GET /?error=access_denied&state=x HTTP/1.1\r\n\r\n",
                      "\xff\xfe\r\n"};
    use_browser(browser);
    auto v = f_.value("add_microsoft_account", json::object());
    EXPECT_EQ(v["email"], kUser);
    EXPECT_EQ(v["cred_kind"], "oauth2");
    EXPECT_EQ(v["smtp_port"], 587);
    // What is stored is the refresh token from the token answer, not the access token used for the
    // trial login.
    EXPECT_EQ(secret("oauth2:" + kUser), std::optional<std::string>("RT-1"));
    EXPECT_EQ(browser.finished_page(), std::string(SIGN_IN_REPLY_PAGE));

    // The code went to the token endpoint with the verifier whose challenge the browser carried.
    std::string challenge, verifier;
    for (const auto& r : web.requests()) {
        // The challenge travels in the query of the authorize request and the verifier in the body
        // of the token request, so each request is searched in the place where its value would be.
        std::string q = r["path"].get<std::string>().find("authorize") != std::string::npos ? r["query"] : r["body"];
        for (auto key : {"code_challenge=", "code_verifier="}) {
            size_t at = q.find(key);
            if (at == std::string::npos) continue;
            std::string value = q.substr(at + strlen(key), 43);
            (std::string(key) == "code_challenge=" ? challenge : verifier) = value;
        }
        if (r["method"] == "POST") {
            // The "&" on both sides makes sure the whole parameter matches, and not just the
            // beginning of a longer code.
            EXPECT_NE(r["body"].get<std::string>().find("&code=the-code&"), std::string::npos);
        }
    }
    // Hashing the verifier again must give the challenge. If neither had been found the check
    // would still fail, because the hash of an empty verifier is not an empty string.
    EXPECT_EQ(pkce_pair_from_verifier(verifier).challenge, challenge);
}

TEST_F(MicrosoftSignIn, WrongStateEndsAtOnce) {
    // Unlike the stray error with a foreign state, which is ignored, a code with a foreign state
    // ends the sign-in, and it must do so before the code is exchanged.
    FakeHttps web(authority(kToken, "not-the-state"));
    ScriptedBrowser browser;
    use_browser(browser);
    auto e = f_.error("add_microsoft_account", json::object());
    EXPECT_EQ(e["class"], "auth");
    EXPECT_EQ(e["detail"], "svaret fra browseren hørte ikke til dette login");
    EXPECT_EQ(query_int(f_.db(), "SELECT COUNT(*) FROM accounts"), 0);
    for (const auto& r : web.requests()) EXPECT_NE(r["method"], "POST") << "no code exchange";
}

TEST_F(MicrosoftSignIn, NoBrowserEndsAtTheDeadline) {
    set_sign_in_timings({std::chrono::milliseconds(1'200), std::chrono::milliseconds(300)});
    HostServices none;  // the opener fails: the sign-in still waits, then gives up
    // With no opener the authorize address is never fetched, so no web fake is needed.
    f_.app().set_host(none);
    auto e = f_.error("add_microsoft_account", json::object());
    EXPECT_EQ(e["class"], "local");
    EXPECT_EQ(e["detail"], "der kom intet svar fra browseren i tide");
}

TEST_F(MicrosoftSignIn, SilentConnectionDoesNotOutliveTheDeadline) {
    // The time for one connection, 10 seconds, is far beyond the whole deadline of 1 second, so
    // only the deadline can end the wait on the silent connection.
    set_sign_in_timings({std::chrono::milliseconds(1'000), std::chrono::milliseconds(10'000)});
    FakeHttps web(authority(kToken));
    ScriptedBrowser browser;
    browser.before = {""};  // holds a connection open and silent well past the deadline
    browser.idle_hold = std::chrono::milliseconds(5'000);
    browser.send_redirect = false;
    use_browser(browser);
    const auto start = std::chrono::steady_clock::now();
    auto e = f_.error("add_microsoft_account", json::object());
    EXPECT_EQ(e["detail"], "der kom intet svar fra browseren i tide");
    // The limit lies below the 5 seconds after which the browser itself closes the silent
    // connection. An end within 4 seconds therefore comes from the deadline and not from the
    // browser letting go.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4'000));
}

TEST_F(MicrosoftSignIn, FailedTrialLoginLeavesNothing) {
    // The authority accepts everything here; only the IMAP login fails, because Dovecot knows a
    // different token for this user.
    FakeHttps web(authority("a-token-dovecot-refuses"));
    ScriptedBrowser browser;
    use_browser(browser);
    auto e = f_.error("add_microsoft_account", json::object());
    EXPECT_EQ(e["class"], "auth");
    EXPECT_EQ(query_int(f_.db(), "SELECT COUNT(*) FROM accounts"), 0);
    // Neither half may remain: a secret without a row would be orphaned, and a row without a
    // secret could not log in.
    EXPECT_FALSE(secret("oauth2:" + kUser));
}

TEST_F(MicrosoftSignIn, AppPasswordAccountBecomesOauth) {
    {
        // The inner block releases the database lock before the queries and the command that
        // follow need the database.
        auto db = f_.state().db.lock();
        ASSERT_TRUE(db->exec("INSERT INTO accounts (email, host, port, mailbox, cred_kind) VALUES ('" + kUser +
                             "', 'old.host', 993, 'INBOX', 'app_password')")
                        .ok());
    }
    const int64_t id = query_int(f_.db(), "SELECT id FROM accounts");
    auto entry = open_keyring_entry(kUser);
    ASSERT_TRUE(entry.ok());
    ASSERT_TRUE((*entry)->write("old-app-password").ok());
    FakeHttps web(authority(kToken));
    ScriptedBrowser browser;
    use_browser(browser);
    auto v = f_.value("add_microsoft_account", json::object());
    // The existing row is changed rather than replaced, so whatever refers to the account by its
    // id still fits.
    EXPECT_EQ(v["id"], id);
    EXPECT_EQ(v["cred_kind"], "oauth2");
    EXPECT_FALSE(secret(kUser)) << "the app password of the address is gone";
}

// A stored account meets a sign-in ("Forbind igen") that fails at each step: at Microsoft, in
// Microsoft's answer, at the trial login, or at storing its secret or its row. Each leaves the
// account's row and secrets as they were, and its credential working; the last row, a sign-in
// that succeeds, shows that the checks see a change.
TEST_F(MicrosoftSignIn, AFailedSignInLeavesAStoredAccountAsItWas) {
    // The faults are set up in different places: a closed port in the settings, a locked keyring,
    // and a trigger that refuses the inbox row. Refusals by the authority or by Dovecot need no
    // fault, since the token answer alone brings them about.
    enum class Fault { None, LoginUnreachable, KeyringLocked, RowRefused };
    struct Case {
        const char* name;
        std::string stored_kind;  // how the stored account logs in: "oauth2" ("RT-old") or "app_password"
        json token;               // the token endpoint's answer to the code
        Fault fault;
        std::string cls;           // the error's class; "" when the sign-in succeeds
        std::string detail_start;  // how its detail begins
    };
    const json refused = {{"status", 400}, {"body", R"({"error":"invalid_grant"})"}};
    // The order follows the sign-in from the token answer to the stored row, so the later a row
    // fails, the more has to be undone. The app password rows check in addition that the account
    // keeps its old way of logging in and gains no OAuth secret.
    const std::vector<Case> cases = {
        {"refused by Microsoft", "oauth2", refused, Fault::None, "auth", "Microsofts tokenserver svarede 400 (invalid_grant)"},
        {"a broken refresh token", "oauth2", token_answer(kToken, "RT\r\nInjected"), Fault::None, "unknown",
         "Microsofts tokensvar kunne ikke bruges — opdateringstokenet indeholder tegn"},
        {"trial login refused", "oauth2", token_answer("a-token-dovecot-refuses"), Fault::None, "auth", ""},
        {"trial login refused, app password account", "app_password", token_answer("a-token-dovecot-refuses"),
         Fault::None, "auth", ""},
        {"mail server unreachable", "oauth2", token_answer(kToken), Fault::LoginUnreachable, "network", ""},
        {"keyring locked", "oauth2", token_answer(kToken), Fault::KeyringLocked, "local",
         "kunne ikke gemme Microsoft-adgangen for " + kUser},
        {"row refused", "oauth2", token_answer(kToken), Fault::RowRefused, "local", ""},
        {"row refused, app password account", "app_password", token_answer(kToken), Fault::RowRefused, "local", ""},
        {"signed in", "oauth2", token_answer(kToken), Fault::None, "", ""},
    };
    // Flattens the account and its mailboxes into one text, so a single comparison sees any change
    // in these columns. In SQL, joining text with NULL gives NULL, and group_concat over no rows
    // does too; the ifnull calls put "-" there so that one missing value doesn't blank out the
    // rest.
    const std::string row_sql =
        "SELECT (SELECT group_concat(email || '|' || host || '|' || port || '|' || mailbox || '|' || smtp_host || '|' "
        "|| smtp_port || '|' || ifnull(sent_mailbox, '-') || '|' || cred_kind, ';') FROM accounts) || ' / ' || "
        "ifnull((SELECT group_concat(name || ':' || role, ',') FROM mailboxes), '-')";
    // Both keys are read together, so a secret that was added shows up just as one that was lost
    // or changed.
    auto secrets = [] {
        return secret("oauth2:" + kUser).value_or("<none>") + " / " + secret(kUser).value_or("<none>");
    };
    const MicrosoftSettings signing_in = microsoft_settings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The trigger goes first, so that each row starts from a schema without it.
        f_.exec("DROP TRIGGER IF EXISTS refuse_inbox; DELETE FROM accounts");
        // The stored SMTP server differs from what a sign-in writes, so a successful one changes
        // the row even though the IMAP host and port stay the same.
        f_.exec("INSERT INTO accounts (email, host, port, mailbox, smtp_host, smtp_port, cred_kind) VALUES ('" + kUser +
                "', '127.0.0.1', " + std::to_string(dovecot().tls_port()) + ", 'INBOX', 'smtp.old.test', 465, '" +
                c.stored_kind + "')");
        drop("oauth2:" + kUser);
        drop(kUser);
        ASSERT_TRUE((*open_keyring_entry(c.stored_kind == "oauth2" ? "oauth2:" + kUser : kUser))
                        ->write(c.stored_kind == "oauth2" ? "RT-old" : kAppPassword)
                        .ok());
        const std::string row_before = query_text(f_.db(), row_sql);
        // Taken before any fault is set up; with the keyring locked, the secrets would read as
        // missing.
        const std::string secrets_before = secrets();

        MicrosoftSettings s = signing_in;
        // Only the sign-in's settings get the closed port. The stored row keeps Dovecot's real
        // one, so the later check of the old credential can still connect.
        if (c.fault == Fault::LoginUnreachable) s.imap_port = testsrv::closed_port();
        set_microsoft_settings(s);
        // Refusing the inbox makes the database step fail inside the storing of the account, so a
        // row or secret that was already written has to be taken back.
        if (c.fault == Fault::RowRefused)
            f_.exec("CREATE TRIGGER refuse_inbox BEFORE INSERT ON mailboxes BEGIN SELECT RAISE(ABORT, 'no inbox'); END");
        if (c.fault == Fault::KeyringLocked) lunaro::testing::lock_login_keyring();
        {
            // The inner block ends this fake and its browser before a second fake is started
            // further down.
            FakeHttps web(authority_answering(c.token));
            ScriptedBrowser browser;
            use_browser(browser);
            // Takes either outcome, so a sign-in that wrongly succeeds is reported and the stored
            // state is still examined.
            auto out = f_.call("add_microsoft_account", json::object());
            ASSERT_TRUE(out.reply.has_value());
            const nlohmann::ordered_json& reply = out.reply->ok ? out.reply->value : out.reply->error;
            // Every row goes on to what is stored, whatever the answer, so that each fault shows.
            if (c.cls.empty()) {
                EXPECT_TRUE(out.reply->ok) << reply.dump();
            } else if (out.reply->ok) {
                ADD_FAILURE() << "the sign-in succeeded";
            } else {
                EXPECT_EQ(reply["class"], c.cls) << reply.dump();
                // rfind from position 0 is a test for a prefix, and an empty prefix matches any
                // detail.
                EXPECT_EQ(reply["detail"].get<std::string>().rfind(c.detail_start, 0), 0u) << reply.dump();
                EXPECT_EQ(reply["action"].get<std::string>().find("app-adgangskode"), std::string::npos)
                    << "advice about an app password for a Microsoft sign-in: " << reply.dump();
            }
        }
        // The fault is lifted before anything is compared, because the secrets can't be read from
        // a locked keyring and the old credential needs it too.
        if (c.fault == Fault::KeyringLocked) lunaro::testing::unlock_login_keyring();
        set_microsoft_settings(signing_in);
        f_.exec("DROP TRIGGER IF EXISTS refuse_inbox");

        if (c.cls.empty()) {
            EXPECT_NE(query_text(f_.db(), row_sql), row_before);
            // The new refresh token has replaced "RT-old", and no app password has appeared.
            EXPECT_EQ(secrets(), "RT-1 / <none>");
            continue;
        }
        EXPECT_EQ(query_text(f_.db(), row_sql), row_before);
        EXPECT_EQ(secrets(), secrets_before);
        // The stored credential still logs in: a refresh with the stored token, then Dovecot.
        auto loaded = load_account(f_.db(), query_int(f_.db(), "SELECT id FROM accounts"));
        ASSERT_TRUE(loaded.ok() && loaded->has_value());
        // Serves only the token endpoint, and its answer holds an access token without a new
        // refresh token. A fresh fake also starts with an empty record, so just the requests of
        // this check are counted.
        FakeHttps web(json{{"login.test /common/oauth2/v2.0/token", {{"body", json{{"access_token", kToken}}.dump()}}}});
        auto credential = load_account_credential(**loaded);
        if (!credential.ok()) {
            ADD_FAILURE() << describe_error(credential.error()).detail;
            continue;
        }
        Status login = probe_imap_account(**loaded, *credential);
        // The error is read only when the expectation fails, that is, when there is one.
        EXPECT_TRUE(login.ok()) << describe_error(login.error()).detail;
        std::vector<std::string> refreshed_with;
        for (const auto& r : web.requests()) refreshed_with.push_back(r["body"]);
        if (c.stored_kind == "oauth2") {
            // Exactly one refresh, and with the old token: this shows that the login used the
            // stored secret and not something left over from the failed sign-in.
            EXPECT_EQ(refreshed_with.size(), 1u);
            for (const auto& body : refreshed_with) EXPECT_NE(body.find("&refresh_token=RT-old&"), std::string::npos) << body;
        } else {
            // An app password goes straight to the mail server, so the authority must not be asked
            // at all.
            EXPECT_TRUE(refreshed_with.empty());
        }
    }
}

}  // namespace
}  // namespace lunaro
