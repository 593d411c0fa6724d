// SMTP submission against a real server (aiosmtpd) with the test CA: TLS modes, AUTH choice,
// refusals, and the bytes as the server received them.
#include "compose/smtp_send.h"

#include <gtest/gtest.h>

#include "core/error_model.h"
#include "support/imap_servers.h"
#include "support/smtp_server.h"

using namespace lunaro;
using testsrv::SmtpOptions;
using testsrv::SmtpServer;

namespace {

const std::string kUser = "anna@example.dk";
const std::string kPassword = "hemmeligt \"kodeord\" æ";
const std::string kToken = "ya29.token-for-anna";

const std::string kMessage =
    "From: anna@example.dk\r\nTo: bo@example.dk\r\nSubject: Hej\r\n\r\nlinje 1\r\n.\r\n..to punktummer\r\n"
    ".\r\nFrom the start\r\n";

SmtpOptions options(std::string tls, std::string auth = "PLAIN,LOGIN") {
    SmtpOptions o;
    o.tls = std::move(tls);
    o.auth = std::move(auth);
    o.users = {{kUser, kPassword}};
    o.tokens = {{kUser, kToken}};
    return o;
}

SmtpEndpoint endpoint_for(const SmtpServer& s, uint16_t port_override = 0) {
    auto e = smtp_endpoint(s.host(), port_override ? port_override : s.port(), "lunaro-test");
    EXPECT_TRUE(e.ok());
    return e.ok() ? *e : SmtpEndpoint{};
}

Status submit(const SmtpServer& s, const LoginCredential& cred, std::vector<std::string> rcpts = {"bo@example.dk"}) {
    return smtp_submit(endpoint_for(s), cred, {kUser, std::move(rcpts)}, kMessage);
}

LoginCredential password(const std::string& pw = kPassword) { return PasswordCredential{kUser, pw}; }
LoginCredential token(const std::string& t = kToken) { return OAuth2Credential{kUser, t}; }

std::vector<std::string> mechanisms(const SmtpServer& s) {
    std::vector<std::string> out;
    for (const auto& e : s.events("auth")) out.push_back(e.at("mechanism").get<std::string>() + (e.at("ok").get<bool>() ? "" : "!"));
    return out;
}

TEST(SmtpSend, EndpointByPortAndHost) {
    struct Case {
        std::string host;
        uint16_t port;
        std::string url;  // empty: refused
        bool starttls;
    };
    const Case cases[] = {
        {"smtp.example.dk", 587, "smtp://smtp.example.dk:587/lunaro-test", true},
        {"smtp.example.dk", 465, "smtps://smtp.example.dk:465/lunaro-test", false},
        {"smtp.example.dk", 25, "smtps://smtp.example.dk:25/lunaro-test", false},
        {"127.0.0.1", 2525, "smtps://127.0.0.1:2525/lunaro-test", false},
        {"::1", 465, "smtps://[::1]:465/lunaro-test", false},
        {"mail-1.x9.example", 465, "smtps://mail-1.x9.example:465/lunaro-test", false},
        {"", 465, "", false},
        {"smtp example.dk", 465, "", false},
        {"smtp.example.dk/evil", 465, "", false},
        {"smtp.example.dk:25", 465, "", false},
        {"user@smtp.example.dk", 465, "", false},
        {"smtp..example.dk", 465, "", false},
        {"-smtp.example.dk", 465, "", false},
        {"smtp_1.example.dk", 465, "", false},
        {"smtp.example.dk\r\nRCPT", 465, "", false},
        {"smtp.æble.dk", 465, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        auto e = smtp_endpoint(c.host, c.port, "lunaro-test");
        if (c.url.empty()) {
            ASSERT_FALSE(e.ok());
            EXPECT_EQ(e.error().text, "kunne ikke slå " + c.host + " op");
            continue;
        }
        ASSERT_TRUE(e.ok());
        EXPECT_EQ(e->url, c.url);
        EXPECT_EQ(e->starttls, c.starttls);
    }
    EXPECT_EQ(smtp_endpoint("h.dk", 465, "[127.0.0.1]")->url, "smtps://h.dk:465/%5B127.0.0.1%5D");
}

TEST(SmtpSend, EhloNameIsTheHostLabelWhenValid) {
    const std::pair<const char*, const char*> cases[] = {
        {"laptop.home.example", "laptop"}, {"laptop", "laptop"}, {"my-pc", "my-pc"},
        {"my_pc.local", "[127.0.0.1]"},    {"", "[127.0.0.1]"},  {"-pc", "[127.0.0.1]"},
        {"pc-", "[127.0.0.1]"},            {"bærbar", "[127.0.0.1]"}, {".example", "[127.0.0.1]"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(ehlo_name_for(name), want) << name;
}

TEST(SmtpSend, ImplicitTlsWithPasswordUsesPlainAndDeliversTheBytes) {
    SmtpServer s(options("implicit"));
    Status st = submit(s, password(), {"bo@example.dk", "cai@example.dk", "bo@example.dk"});
    ASSERT_TRUE(st.ok()) << st.error().text;
    auto msgs = s.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].data, kMessage);
    EXPECT_EQ(msgs[0].mail_from, kUser);
    EXPECT_EQ(msgs[0].rcpt_tos, (std::vector<std::string>{"bo@example.dk", "cai@example.dk", "bo@example.dk"}));
    auto auth = s.events("auth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].at("mechanism"), "PLAIN");
    EXPECT_EQ(auth[0].at("login"), kUser);
    EXPECT_EQ(auth[0].at("password"), kPassword);
    auto ehlo = s.events("ehlo");
    ASSERT_EQ(ehlo.size(), 1u);
    EXPECT_EQ(ehlo[0].at("name"), "lunaro-test");
}

TEST(SmtpSend, MechanismFollowsTheCredential) {
    struct Case {
        std::string offered;
        bool oauth;
        std::vector<std::string> used;  // "!" marks a refused login
        bool delivered;
    };
    const Case cases[] = {
        {"LOGIN", false, {"LOGIN"}, true},
        {"PLAIN,LOGIN,XOAUTH2", false, {"PLAIN"}, true},
        {"PLAIN,LOGIN,XOAUTH2", true, {"XOAUTH2"}, true},
        {"XOAUTH2", false, {}, false},    // a password never goes to a token mechanism
        {"PLAIN,LOGIN", true, {}, false},  // a token never goes to a password mechanism
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offered + (c.oauth ? " oauth" : " password"));
        SmtpServer s(options("implicit", c.offered));
        Status st = submit(s, c.oauth ? token() : password());
        EXPECT_EQ(st.ok(), c.delivered) << (st.ok() ? "" : st.error().text);
        EXPECT_EQ(mechanisms(s), c.used);
        EXPECT_EQ(s.messages().size(), c.delivered ? 1u : 0u);
        if (c.oauth && c.delivered) {
            EXPECT_EQ(s.events("auth")[0].at("token"), kToken);
        }
    }
}

TEST(SmtpSend, RefusalsFailWithoutDelivering) {
    struct Case {
        std::string name;
        SmtpOptions opts;
        LoginCredential cred;
        std::vector<std::string> rcpts;
        std::string text_part;  // the error text holds this
        bool logged_in;         // the server saw a login attempt
    };
    auto cert = [](std::string which) {
        SmtpOptions o = options("implicit");
        o.cert = std::move(which);
        return o;
    };
    const Case cases[] = {
        {"wrong password", options("implicit"), password("forkert"), {"bo@example.dk"}, "535", true},
        {"refused recipient", options("implicit"), password(), {"bo@example.dk", "refuse-me@example.dk"}, "550", true},
        {"no AUTH announced", options("implicit", "none"), password(), {"bo@example.dk"}, "ingen login", false},
        {"certificate for another name", cert("wrongname"), password(), {"bo@example.dk"}, "", false},
        {"certificate from an unknown CA", cert("untrusted"), password(), {"bo@example.dk"}, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpServer s(c.opts);
        Status st = submit(s, c.cred, c.rcpts);
        ASSERT_FALSE(st.ok());
        EXPECT_NE(st.error().text.find(c.text_part), std::string::npos) << st.error().text;
        EXPECT_EQ(st.error().text.find("forkert"), std::string::npos) << "no secret in the text";
        EXPECT_EQ(st.error().text.find(kPassword), std::string::npos) << "no secret in the text";
        EXPECT_EQ(s.messages().size(), 0u);
        EXPECT_TRUE(s.events("data").empty());
        EXPECT_EQ(!s.events("auth").empty(), c.logged_in);
        if (c.name == "no AUTH announced") {
            EXPECT_TRUE(s.events("mail").empty());
        }
    }
}

TEST(SmtpSend, Port587RequiresStarttls) {
    SmtpOptions o = options("starttls");
    o.port587 = true;
    SmtpServer s(o);
    ASSERT_EQ(s.port(), 587);
    Status st = submit(s, password());
    ASSERT_TRUE(st.ok()) << st.error().text;
    ASSERT_EQ(s.messages().size(), 1u);
    EXPECT_EQ(s.messages()[0].data, kMessage);
    auto ehlo = s.events("ehlo");
    ASSERT_EQ(ehlo.size(), 2u);  // before and after STARTTLS
    EXPECT_FALSE(ehlo[0].at("tls").get<bool>());
    EXPECT_TRUE(ehlo[1].at("tls").get<bool>());
    EXPECT_EQ(mechanisms(s), (std::vector<std::string>{"PLAIN"}));

    SmtpOptions plain = options("plain");
    plain.port587 = true;
    SmtpServer p(plain);
    Status refused = submit(p, password());
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(p.events("auth").empty());
    EXPECT_TRUE(p.events("mail").empty());
    EXPECT_EQ(p.messages().size(), 0u);
}

// Nothing was delivered and trying again later may mend it: the network's class and advice, with
// the client's text after "kunne ikke sende: ".
TEST(SmtpSend, AServerThatCannotBeReachedIsTheNetworks) {
    struct Case {
        std::string name, host;
        uint16_t port;
    };
    const Case cases[] = {
        {"connection refused", "127.0.0.1", testsrv::closed_port()},
        {"host not found", "smtp.lunaro.invalid", 465},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = smtp_endpoint(c.host, c.port, "lunaro-test");
        ASSERT_TRUE(e.ok());
        Status st = smtp_submit(*e, password(), {kUser, {"bo@example.dk"}}, kMessage);
        ASSERT_FALSE(st.ok());
        const CommandError answer = describe_error(wrap_send_error(st.error()));
        EXPECT_EQ(answer.cls, ErrorClass::Network) << answer.detail;
        EXPECT_EQ(answer.detail.rfind("kunne ikke sende: ", 0), 0u) << answer.detail;
        EXPECT_GT(answer.detail.size(), std::string("kunne ikke sende: ").size()) << "the client's text follows";
    }
}

TEST(SmtpSend, WrapSendErrorKeepsOnlyTheText) {
    Error e = wrap_send_error(Error::message("RCPT failed: 550"));
    EXPECT_EQ(e.text, "kunne ikke sende: RCPT failed: 550");
    EXPECT_EQ(e.cause, nullptr);
}

}  // namespace
