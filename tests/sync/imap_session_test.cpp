// IMAP sessions against a real Dovecot and, for answers Dovecot cannot give, a scripted server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <atomic>
#include <map>
#include <thread>

#include "core/error_model.h"
#include "base/base64.h"
#include "compose/send_message.h"
#include "support/imap_servers.h"
#include "support/smtp_server.h"
#include "sync/folders.h"
#include "platform/imap_session.h"

namespace lunaro {
namespace {

using testsrv::Dovecot;
using testsrv::FakeImap;

const std::string kAlice = "alice@example.test";
// Holds a double quote, a backslash and an apostrophe. The first two must be escaped inside an
// IMAP quoted string, and the apostrophe must pass unchanged.
const std::string kAlicePassword = "qu\"ote\\back'slash";
const std::string kOauthUser = "oauth@example.test";
const std::string kToken = "ya29.valid-token";

// One server for the tests in this file, started at first use, with one user who logs in by
// password and another by OAuth token.
Dovecot& dovecot() {
    static Dovecot d({{kAlice, kAlicePassword}}, {{kOauthUser, kToken}});
    return d;
}

// The address is kAlice in each account built here. The name used for login comes from the
// credential instead, which lets a test log in as somebody else on the same account.
AccountInfo account_at(const std::string& host, uint16_t port) {
    AccountInfo a;
    a.email = kAlice;
    a.host = host;
    a.port = port;
    return a;
}

LoginCredential password(const std::string& pw, const std::string& user = kAlice) {
    return PasswordCredential{user, pw};
}

CommandError described(const Error& e) { return describe_error(e); }

// A round trip through a real server: had the password been escaped wrongly, the login would be
// refused, so success here also tests the quoting.
TEST(ImapSession, LogsInWithQuotedPasswordAndListsFolders) {
    auto session = open_imap_session(account_at("127.0.0.1", dovecot().tls_port()), password(kAlicePassword));
    ASSERT_TRUE(session.ok()) << describe_error(session.error()).detail;
    auto caps = (*session)->capability();
    ASSERT_TRUE(caps.ok());
    EXPECT_NE(std::find(caps->begin(), caps->end(), "IMAP4rev1"), caps->end());
    auto info = (*session)->select("INBOX");
    ASSERT_TRUE(info.ok()) << describe_error(info.error()).detail;
    EXPECT_TRUE(info->uidvalidity.has_value());
    EXPECT_TRUE((*session)->logout().ok());
}

TEST(ImapSession, HostWithSeveralAddressesFallsBackToTheOneThatAnswers) {
    // Where "localhost" resolves to ::1 and 127.0.0.1 (Dovecot listens on the latter only); Debian's
    // default hosts file gives one address, so TlsStream.TriesEachAddressInTurn... covers the fallback.
    auto session = open_imap_session(account_at("localhost", dovecot().tls_port()), password(kAlicePassword));
    ASSERT_TRUE(session.ok()) << describe_error(session.error()).detail;
    (void)(*session)->logout();
}

TEST(ImapSession, SessionsOfSeveralThreadsRunSideBySide) {
    std::vector<std::thread> threads;
    // Counted across threads, hence atomic. The threads make no assertions of their own: one that
    // fails to log in or select just does not count, and the total is checked after the join.
    std::atomic<int> selected{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            auto s = open_imap_session(account_at("127.0.0.1", dovecot().tls_port()), password(kAlicePassword));
            if (!s.ok()) return;
            if ((*s)->select("Sent").ok()) ++selected;
            (void)(*s)->logout();
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(selected.load(), 4);
}

TEST(ImapSession, WrongPasswordIsAuthWithTheServersCode) {
    auto session = open_imap_session(account_at("127.0.0.1", dovecot().tls_port()), password("wrong"));
    ASSERT_FALSE(session.ok());
    auto ce = described(session.error());
    EXPECT_EQ(ce.cls, ErrorClass::Auth);
    // rfind with position 0 tests whether the text starts with the prefix; the same form is used
    // throughout these tests. The bracketed code must survive into the message, ahead of the
    // server's own wording.
    EXPECT_EQ(ce.detail.rfind("login afvist — [AUTHENTICATIONFAILED]", 0), 0u) << ce.detail;
}

TEST(ImapSession, ConnectionFailuresAreNetworkWithHostAndPort) {
    struct Case {
        const char* name;
        std::string host;
        uint16_t port;
        std::string cert;  // a scripted server with this certificate when not empty
        std::string cause_part;
        std::string mode = "ok";
        std::string server_refusal = "";  // the reason the scripted server gives for the failed handshake
    };
    // A port with nothing listening, so the connection is refused at once rather than timing out.
    const uint16_t closed_port = testsrv::closed_port();
    // The plaintext listener accepts the connection but does not speak TLS, so it is the handshake
    // that fails. Its cause is left empty, which matches any text. Names under .invalid are
    // reserved and do not resolve.
    std::vector<Case> cases = {
        {"plaintext listener", "127.0.0.2", dovecot().plain_port(), "", ""},
        {"nothing listening", "127.0.0.1", closed_port, "", "refused"},
        {"no such host", "no-such-host.invalid", 993, "", "could not resolve to any addresses"},
    };
    for (auto& c : cases) {
        std::optional<FakeImap> fake;
        if (!c.cert.empty()) {
            fake.emplace(c.mode, c.cert);
            c.port = fake->port();
        }
        auto session = open_imap_session(account_at(c.host, c.port), password(kAlicePassword));
        ASSERT_FALSE(session.ok()) << c.name;
        auto ce = described(session.error());
        EXPECT_EQ(ce.cls, ErrorClass::Network) << c.name << ": " << ce.detail;
        // Host and port belong in the outer message, so the user can see which address was tried
        // whatever the inner cause says.
        const std::string outer = "kunne ikke forbinde til " + c.host + ":" + std::to_string(c.port);
        EXPECT_EQ(ce.detail.rfind(outer, 0), 0u) << c.name << ": " << ce.detail;
        EXPECT_NE(ce.detail.find(c.cause_part), std::string::npos) << c.name << ": " << ce.detail;
        if (fake) {
            EXPECT_TRUE(fake->received().empty()) << c.name;
            if (!c.server_refusal.empty()) {
                EXPECT_EQ(fake->tls_errors(), std::vector<std::string>{c.server_refusal}) << c.name;
            }
        }
    }
}

// A certificate or TLS version the program refuses says which, with advice of its own, for IMAP
// (our TLS stream) and SMTP (curl) alike; it is not a network failure to be retried.
TEST(ImapSession, RefusedCertificatesSayWhatIsWrong) {
    struct Case {
        const char* name;
        std::string cert;
        bool old_tls;
        std::string detail;
        std::string advice_part;
    };
    // Each row runs twice, once over IMAP and once over SMTP, and must give the same explanation
    // both times. The first three differ in the certificate; the last has a good one but offers no
    // TLS version the program accepts.
    const Case cases[] = {
        {"certificate for another name", "wrongname", false, "serverens certifikat gælder ikke for navnet 127.0.0.1",
         "passer ikke til serveradressen"},
        {"unknown issuer", "untrusted", false, "serverens certifikat er udstedt af en ukendt myndighed",
         "stoler ikke på serverens certifikat"},
        {"expired certificate", "expired", false, "serverens certifikat er udløbet", "certifikat er udløbet"},
        {"server with TLS 1.0 and 1.1 only", "server", true,
         "serveren taler kun en for gammel TLS-version (ældre end TLS 1.2)", "TLS 1.2 eller nyere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Shared by both halves, which differ in the prefix alone. Advice about the internet
        // connection must not appear, since it would send the user looking in the wrong place, and
        // the error must not be marked for retry.
        auto check = [&](const CommandError& ce, const std::string& prefix) {
            EXPECT_EQ(ce.detail, prefix + c.detail);
            EXPECT_EQ(ce.cls, ErrorClass::Protocol);
            const std::string json = serialize_command_error(ce).dump();
            EXPECT_NE(ce.action.find(c.advice_part), std::string::npos) << json;
            EXPECT_EQ(json.find("internetforbindelse"), std::string::npos) << json;
            EXPECT_FALSE(serialize_command_error(ce)["retryable"].get<bool>());
        };

        FakeImap fake(c.old_tls ? "old-tls" : "ok", c.cert);
        auto session = open_imap_session(account_at("127.0.0.1", fake.port()), password(kAlicePassword));
        ASSERT_FALSE(session.ok());
        check(described(session.error()), "kunne ikke forbinde til 127.0.0.1:" + std::to_string(fake.port()) + " — ");
        // The refusal comes before any command, so neither the user name nor the password has been
        // sent.
        EXPECT_TRUE(fake.received().empty());

        testsrv::SmtpOptions o;
        o.cert = c.cert;
        o.old_tls = c.old_tls;
        o.users = {{kAlice, "pw"}};
        testsrv::SmtpServer smtp(o);
        // Port 1 is only a filler for IMAP; the error expected below has to come from the SMTP
        // host and port set next.
        AccountInfo a = account_at("127.0.0.1", 1);
        a.smtp_host = smtp.host();
        a.smtp_port = smtp.port();
        OutgoingMessage m;
        m.to = "bo@example.test";
        m.subject = "Hej";
        auto sent = deliver_message(a, password("pw"), m);
        ASSERT_FALSE(sent.ok());
        check(described(sent.error()), "kunne ikke sende: ");
        // As for IMAP, the sending stops before authentication, even though this server knows the
        // user.
        EXPECT_TRUE(smtp.events("auth").empty());
    }
}

TEST(ImapSession, EveryResolverFailureIsNetwork) {
    // EAI_SYSTEM carries an errno (ENOENT when the resolver configuration is unreadable) that
    // would classify as local if it stood in the chain as an OS error.
    for (int code : {EAI_NONAME, EAI_NODATA, EAI_AGAIN, EAI_FAIL, EAI_MEMORY, EAI_SYSTEM}) {
        // The context is added as it would be for a real connection, to check that wrapping the
        // error does not change its class.
        Error e = resolver_error(code, ENOENT).context("kunne ikke forbinde til x.test:993");
        EXPECT_EQ(classify_error(e), ErrorClass::Network) << code << ": " << describe_error(e).detail;
    }
    // The same text the unresolvable host name gives in the connection test above.
    EXPECT_EQ(resolver_error(EAI_NONAME, 0).text, "could not resolve to any addresses");
}

TEST(ImapSession, LineBreaksAndNulAreRefusedBeforeSending) {
    FakeImap fake("ok");
    // Sent as it stands, the first password would end the LOGIN line and begin a second command.
    // The other two have a line feed in the user name and a NUL in the password; the explicit
    // length 3 is needed because the string would otherwise stop at the NUL.
    for (const auto& [user, pw] : std::vector<std::pair<std::string, std::string>>{
             {kAlice, "pass\r\nA2 DELETE INBOX"}, {kAlice + "\n", "pw"}, {kAlice, std::string("p\0w", 3)}}) {
        auto session = open_imap_session(account_at("127.0.0.1", fake.port()), password(pw, user));
        ASSERT_FALSE(session.ok());
        auto ce = described(session.error());
        EXPECT_EQ(ce.cls, ErrorClass::Protocol) << ce.detail;
        EXPECT_EQ(ce.detail.rfind("login afvist", 0), 0u) << ce.detail;
    }
    // Checked after all three attempts: no command line reached the server, not even the start of
    // a LOGIN.
    EXPECT_TRUE(fake.received().empty());
}

TEST(ImapSession, LoginIsQuotedOnTheWire) {
    FakeImap fake("ok");
    auto session = open_imap_session(account_at("127.0.0.1", fake.port()), password("a\"b\\c"));
    ASSERT_TRUE(session.ok());
    auto lines = fake.received();
    ASSERT_FALSE(lines.empty());
    // The password a"b\c has to travel as "a\"b\\c". The search starts with a space because the
    // command follows a tag whose value does not matter here.
    EXPECT_NE(lines[0].find(" LOGIN \"" + kAlice + "\" \"a\\\"b\\\\c\""), std::string::npos) << lines[0];
}

// The client goes on to LOGIN even when the greeting is a BYE or says that the session is already
// authenticated.
TEST(ImapSession, GreetingContentIsNotExamined) {
    for (const char* mode : {"bye", "preauth"}) {
        FakeImap fake(mode);
        auto session = open_imap_session(account_at("127.0.0.1", fake.port()), password("pw"));
        ASSERT_TRUE(session.ok()) << mode << ": " << describe_error(session.error()).detail;
        auto lines = fake.received();
        ASSERT_FALSE(lines.empty()) << mode;
        EXPECT_NE(lines[0].find(" LOGIN "), std::string::npos) << mode;
    }
}

TEST(ImapSession, BracketedCodeIsKeptForClassification) {
    // The bracketed code decides the class: the same refusal of a login is RateLimit with [LIMIT]
    // and Auth with [AUTHENTICATIONFAILED].
    struct Case {
        const char* mode;
        ErrorClass cls;
        const char* detail;
    };
    // refused-bye: the tagged NO and a BYE arrive in one read; the tagged line decides.
    for (const auto& c : std::vector<Case>{
             {"limit", ErrorClass::RateLimit, "login afvist — [LIMIT] Come back in a while"},
             {"refused-bye", ErrorClass::Auth, "login afvist — [AUTHENTICATIONFAILED] Wrong password"}}) {
        FakeImap fake(c.mode);
        auto session = open_imap_session(account_at("127.0.0.1", fake.port()), password("pw"));
        ASSERT_FALSE(session.ok()) << c.mode;
        auto ce = described(session.error());
        EXPECT_EQ(ce.cls, c.cls) << c.mode << ": " << ce.detail;
        EXPECT_EQ(ce.detail, c.detail) << c.mode;
    }
}

TEST(ImapSession, CompletionUnderAnotherTagIsAnUnexpectedAnswer) {
    // wrong-tag-no: a NO [AUTHENTICATIONFAILED] under another tag is no refusal of ours.
    for (const char* mode : {"wrong-tag", "wrong-tag-no"}) {
        FakeImap fake(mode);
        auto session = open_imap_session(account_at("127.0.0.1", fake.port()), password("pw"));
        ASSERT_FALSE(session.ok()) << mode;
        auto ce = described(session.error());
        // Unknown rather than Auth, because an Auth error would blame the password for an answer
        // that did not concern this command.
        EXPECT_EQ(ce.cls, ErrorClass::Unknown) << mode << ": " << ce.detail;
        EXPECT_EQ(ce.detail.rfind("login afvist — unexpected answer to LOGIN", 0), 0u) << mode << ": " << ce.detail;
    }
}

// The TLS server name extension is defined for host names and does not allow IP addresses, so none
// may be sent for 127.0.0.1.
TEST(ImapSession, ServerNameIsSentForHostNamesButNotForAddresses) {
    FakeImap fake("ok");
    for (const char* host : {"127.0.0.1", "localhost"}) {
        auto session = open_imap_session(account_at(host, fake.port()), password("pw"));
        ASSERT_TRUE(session.ok()) << host << ": " << describe_error(session.error()).detail;
        (void)(*session)->logout();
    }
    // One server takes both connections, so the list shows them in order; "-" is its entry for a
    // connection without a server name.
    EXPECT_EQ(fake.server_names(), (std::vector<std::string>{"-", "localhost"}));
}

TEST(ImapSession, SilentServerFailsWithinTheIdleTimeout) {
    // The timeouts are shared by the whole process. They are put back before the first assertion,
    // since a failed ASSERT leaves the test at once and would pass the short values on to the
    // tests that follow.
    const NetTimeouts saved = net_timeouts();
    // The third value is the one meant to expire, at 800 ms, when the server stays silent after
    // the connection is made.
    set_net_timeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(2000), std::chrono::milliseconds(800)});
    FakeImap fake("silent");
    auto start = std::chrono::steady_clock::now();
    auto session = open_imap_session(account_at("127.0.0.1", fake.port()), password("pw"));
    auto took = std::chrono::steady_clock::now() - start;
    set_net_timeouts(saved);
    ASSERT_FALSE(session.ok());
    auto ce = described(session.error());
    EXPECT_EQ(ce.cls, ErrorClass::Network) << ce.detail;
    // Far above the configured times, so a slow machine does not fail the test while a hang still
    // does.
    EXPECT_LT(took, std::chrono::seconds(10));
}

TEST(ImapSession, ServerThatNeverAnswersTheHandshakeFailsWithinTheTimeout) {
    // A listening socket that is never accepted: TCP connects, TLS gets no answer.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port is left at 0, so the system picks a free one; it is read back with getsockname
    // after the bind.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Listening is enough for the kernel to complete the TCP connection, so the client gets as far
    // as sending its TLS hello and then waits.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const NetTimeouts saved = net_timeouts();
    // The second value, the limit for the handshake, is the shortest at 700 ms. The third is 5 s,
    // so finishing in under 4 s shows that it was not the idle limit that ended the wait.
    set_net_timeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(700), std::chrono::milliseconds(5000)});
    auto start = std::chrono::steady_clock::now();
    auto session = open_imap_session(account_at("127.0.0.1", ntohs(addr.sin_port)), password("pw"));
    auto took = std::chrono::steady_clock::now() - start;
    set_net_timeouts(saved);
    ::close(fd);
    ASSERT_FALSE(session.ok());
    auto ce = described(session.error());
    EXPECT_EQ(ce.cls, ErrorClass::Network) << ce.detail;
    EXPECT_NE(ce.detail.find("timed out"), std::string::npos) << ce.detail;
    EXPECT_LT(took, std::chrono::seconds(4));
}

TEST(ImapSession, Xoauth2LogsInAgainstDovecot) {
    // The account carries kAlice's address while the token belongs to kOauthUser, so the login
    // works only if the name is taken from the credential.
    AccountInfo a = account_at("127.0.0.1", dovecot().tls_port());
    auto ok = open_imap_session(a, OAuth2Credential{kOauthUser, kToken});
    ASSERT_TRUE(ok.ok()) << describe_error(ok.error()).detail;
    EXPECT_TRUE((*ok)->select("INBOX").ok());
    (void)(*ok)->logout();

    auto refused = open_imap_session(a, OAuth2Credential{kOauthUser, "expired-token"});
    ASSERT_FALSE(refused.ok());
    auto ce = described(refused.error());
    EXPECT_EQ(ce.detail.rfind("OAuth-login afvist", 0), 0u) << ce.detail;
    EXPECT_EQ(ce.cls, ErrorClass::Auth) << ce.detail;
}

TEST(ImapSession, Xoauth2AnswersTheErrorChallengeWithTheSameString) {
    FakeImap fake("xoauth2-error");
    auto session = open_imap_session(account_at("127.0.0.1", fake.port()), OAuth2Credential{"a@b.test", "tok"});
    ASSERT_FALSE(session.ok());
    auto ce = described(session.error());
    EXPECT_EQ(ce.detail, "OAuth-login afvist — [AUTHENTICATIONFAILED] Go away");
    EXPECT_EQ(ce.cls, ErrorClass::Auth);
    auto lines = fake.received();
    // Two lines in all: the bare AUTHENTICATE command and one reply in base64. Nothing more is
    // sent after the server's refusal.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(" AUTHENTICATE XOAUTH2"), std::string::npos);
    EXPECT_EQ(lines[0].substr(lines[0].find(' ') + 1), "AUTHENTICATE XOAUTH2");  // nothing inline
    auto decoded = base64_decode(lines[1]);
    ASSERT_TRUE(decoded.has_value()) << lines[1];
    // The literal is split after \x01 because a hex escape takes in as many hex digits as follow,
    // and the "a" of "auth" is one.
    EXPECT_EQ(*decoded, std::string("user=a@b.test\x01" "auth=Bearer tok\x01\x01"));
}

TEST(ImapSession, Xoauth2ContinuationLoopIsBounded) {
    // xoauth2-loop ends the exchange after the cancel; xoauth2-endless goes on asking regardless.
    for (const char* mode : {"xoauth2-loop", "xoauth2-endless"}) {
        FakeImap fake(mode);
        auto session = open_imap_session(account_at("127.0.0.1", fake.port()), OAuth2Credential{"a@b.test", "tok"});
        ASSERT_FALSE(session.ok()) << mode;
        EXPECT_EQ(described(session.error()).detail.rfind("OAuth-login afvist — ", 0), 0u) << mode;
        auto lines = fake.received();
        ASSERT_FALSE(lines.empty()) << mode;
        EXPECT_EQ(lines.back(), "*") << mode;  // the exchange was cancelled, once
        // Seven lines leave room for the AUTHENTICATE command, the closing "*" and at most five
        // answers between them, so a server that keeps asking cannot hold the client.
        EXPECT_LE(lines.size(), 7u) << mode;
    }
}

TEST(ImapSession, SaslStringHasExactlyTheSpecifiedBytes) {
    // Fields are separated by the byte 01, with two of them at the end and no line break. The
    // encoded form below pins the same bytes once more.
    EXPECT_EQ(xoauth2_sasl_string("u@x.dk", "T"), std::string("user=u@x.dk\x01" "auth=Bearer T\x01\x01"));
    EXPECT_EQ(base64_encode(xoauth2_sasl_string("a", "b")), "dXNlcj1hAWF1dGg9QmVhcmVyIGIBAQ==");
}

// The server adds FETCH data for messages outside the request. The batch must drop these, or a
// caller would take another message's data for the one it asked for.
TEST(ImapSession, FetchKeepsOnlyTheUidsAskedFor) {
    FakeImap fake("unsolicited");
    auto session = open_imap_session(account_at("127.0.0.1", fake.port()), password("pw"));
    ASSERT_TRUE(session.ok());
    ASSERT_TRUE((*session)->select("INBOX").ok());
    mailimap_fetch_type* ft = mailimap_fetch_type_new_fetch_att_list_empty();
    mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_uid());
    mailimap_fetch_type_new_fetch_att_list_add(ft, mailimap_fetch_att_new_flags());
    auto batch = (*session)->uid_fetch({{5, 5}}, ft);
    // The fetch type is still the caller's after uid_fetch and is freed before the assertions, so
    // that a failing one does not leak it.
    mailimap_fetch_type_free(ft);
    ASSERT_TRUE(batch.ok()) << describe_error(batch.error()).detail;
    ASSERT_EQ(batch->items().size(), 1u);
    EXPECT_EQ(FetchBatch::uid_of(batch->items()[0]), 5u);
}

TEST(ImapSession, FolderNamesWithLineBreaksAreRefused) {
    FakeImap fake("ok");
    auto session = open_imap_session(account_at("127.0.0.1", fake.port()), password("pw"));
    ASSERT_TRUE(session.ok());
    auto r = (*session)->select("INBOX\r\nA9 DELETE INBOX");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(classify_error(r.error()), ErrorClass::Protocol);
    // The LOGIN line is in the record, so it cannot be expected to be empty; what matters is that
    // no part of the folder name was sent.
    for (const auto& l : fake.received()) EXPECT_EQ(l.find("DELETE"), std::string::npos);
}

TEST(FolderList, NamesAndAttributesAsTheServerSentThem) {
    FakeImap fake("list");
    // Opens its own session, lists the folders and logs out again, so the server's record holds
    // the entire exchange: LOGIN first, then LIST, and LOGOUT last.
    auto folders = list_server_folders(account_at("127.0.0.1", fake.port()), password("pw"));
    ASSERT_TRUE(folders.ok()) << describe_error(folders.error()).detail;
    ASSERT_EQ(folders->size(), 3u);
    EXPECT_EQ((*folders)[0].role, "inbox");
    EXPECT_EQ((*folders)[0].delimiter, std::optional<std::string>("."));
    EXPECT_EQ((*folders)[1].name, "Top");
    EXPECT_FALSE((*folders)[1].selectable);
    // A NIL delimiter in the answer is kept as no value, as classify_folder does for a name given
    // without one.
    EXPECT_FALSE((*folders)[1].delimiter.has_value());
    // The escaped quote in the server's answer is unescaped. The name says nothing about sent
    // mail, so the certain role on this folder has to come from its attribute.
    EXPECT_EQ((*folders)[2].name, "ab\"cd");
    EXPECT_EQ((*folders)[2].role, "sent");
    EXPECT_TRUE((*folders)[2].role_certain);
    auto lines = fake.received();
    ASSERT_GE(lines.size(), 2u);
    // The empty reference as a quoted string; libetpan quotes the pattern too, which servers read alike.
    EXPECT_EQ(lines[1].substr(lines[1].find(" ") + 1), "LIST \"\" \"*\"");
    EXPECT_NE(lines.back().find("LOGOUT"), std::string::npos);
    EXPECT_EQ((*folders)[0].name, "inbox");  // not normalised to INBOX
}

TEST(FolderList, DovecotFoldersGetTheirRoles) {
    auto folders = list_server_folders(account_at("127.0.0.1", dovecot().tls_port()), password(kAlicePassword));
    ASSERT_TRUE(folders.ok()) << describe_error(folders.error()).detail;
    std::map<std::string, ServerFolder> by_name;
    for (const auto& f : *folders) by_name[f.name] = f;
    // Checked first because operator[] below would quietly add an empty entry for a missing name.
    ASSERT_EQ(by_name.size(), 6u);
    EXPECT_EQ(by_name["INBOX"].role, "inbox");
    EXPECT_EQ(by_name["Sent"].role, "sent");
    EXPECT_TRUE(by_name["Sent"].role_certain);
    // Two folders may hold the same role at this point: list_server_folders reports what it finds,
    // and choosing between them is left to dedupe_roles.
    EXPECT_EQ(by_name["Sent Items"].role, "sent");
    EXPECT_FALSE(by_name["Sent Items"].role_certain);
    EXPECT_EQ(by_name["Junk"].role, "junk");
    EXPECT_EQ(by_name["Spam"].role, "junk");
    EXPECT_EQ(by_name["Archive"].role, "archive");
    EXPECT_EQ(by_name["Sent"].delimiter, std::optional<std::string>("/"));
    // "Sent" wins by its attribute. "Junk" and "Spam" are equally long, so between them it takes
    // an attribute or the order of the list to decide.
    dedupe_roles(*folders);
    for (const auto& f : *folders) {
        if (f.name == "Sent Items" || f.name == "Spam") {
            EXPECT_EQ(f.role, "other") << f.name;
        }
        if (f.name == "Sent") {
            EXPECT_EQ(f.role, "sent");
        }
    }
}

}  // namespace
}  // namespace lunaro
