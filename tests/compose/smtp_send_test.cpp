// SMTP submission against a real server (aiosmtpd) with the test CA: TLS modes, AUTH choice,
// refusals, and the bytes as the server received them.
#include "compose/smtp_send.h"

#include <gtest/gtest.h>

#include "core/error_model.h"
#include "support/imap_servers.h"
#include "support/smtp_server.h"

using namespace lunaro;
using nlohmann::json;
using testsrv::FakeSmtp;
using testsrv::SmtpOptions;
using testsrv::SmtpServer;

namespace {

// Serves as both the login name and the envelope sender, so a test that checks MAIL FROM and one
// that checks the login compare with the same value.
const std::string kUser = "anna@example.dk";
// The space, the quotes and the non-ASCII letter must reach the server byte for byte. The refusal
// tests also search error texts for this whole string.
const std::string kPassword = "hemmeligt \"kodeord\" æ";
const std::string kToken = "ya29.token-for-anna";

const std::string kMessage =
    "From: anna@example.dk\r\nTo: bo@example.dk\r\nSubject: Hej\r\n\r\nlinje 1\r\n.\r\n..to punktummer\r\n"
    ".\r\nFrom the start\r\n";

// The server knows one user by both password and token, so which login is used depends on the
// credential and on `auth`, the comma-separated list of mechanisms it offers. The tests pass
// "implicit", "starttls" or "plain" as `tls`, and "none" as `auth` for a server that announces no
// login.
SmtpOptions options(std::string tls, std::string auth = "PLAIN,LOGIN") {
    SmtpOptions o;
    o.tls = std::move(tls);
    o.auth = std::move(auth);
    o.users = {{kUser, kPassword}};
    o.tokens = {{kUser, kToken}};
    return o;
}

// A port_override of 0 means the server's own port. The function returns a value, so it cannot use
// ASSERT: a refused endpoint is recorded as a failure and an empty endpoint is handed back, which
// keeps the error from being dereferenced.
SmtpEndpoint endpoint_for(const SmtpServer& s, uint16_t port_override = 0) {
    auto e = smtp_endpoint(s.host(), port_override ? port_override : s.port(), "lunaro-test");
    EXPECT_TRUE(e.ok());
    return e.ok() ? *e : SmtpEndpoint{};
}

// Sends kMessage from kUser with the default timeouts. The envelope recipients come from `rcpts`
// alone and need not agree with the To header inside the message.
Status submit(const SmtpServer& s, const LoginCredential& cred, std::vector<std::string> rcpts = {"bo@example.dk"}) {
    return smtp_submit(endpoint_for(s), cred, {kUser, std::move(rcpts)}, kMessage);
}

// The user name stays right whatever is passed, so password("forkert") is refused for its password
// and nothing else.
LoginCredential password(const std::string& pw = kPassword) { return PasswordCredential{kUser, pw}; }
LoginCredential token(const std::string& t = kToken) { return OAuth2Credential{kUser, t}; }

// Lists the login attempts in the order the server saw them, with "!" after a refused one: a
// refused PLAIN followed by an accepted LOGIN would read {"PLAIN!", "LOGIN"}. Comparing the whole
// list also catches an extra attempt.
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
    // Ports 25 and 2525 get implicit TLS too, so an unusual port does not lead to a connection in
    // the clear. An IPv6 address gets brackets, since its colons would otherwise run into the
    // port. The refused hosts include ones that would change the URL's meaning: a slash would
    // start the path, a colon the port, and "user@" would become a login name.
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
            // A host refused for its form gets the text of a failed lookup, with the name quoted
            // exactly as it was given.
            EXPECT_EQ(e.error().text, "kunne ikke slå " + c.host + " op");
            continue;
        }
        ASSERT_TRUE(e.ok());
        EXPECT_EQ(e->url, c.url);
        EXPECT_EQ(e->starttls, c.starttls);
    }
    // The address literal is what ehlo_name_for falls back to, so it has to survive in the URL.
    // Its brackets are percent-encoded, "[" as %5B and "]" as %5D, because a path may not hold
    // them raw.
    EXPECT_EQ(smtp_endpoint("h.dk", 465, "[127.0.0.1]")->url, "smtps://h.dk:465/%5B127.0.0.1%5D");
}

TEST(SmtpSend, EhloNameIsTheHostLabelWhenValid) {
    // Only the part before the first dot counts, so "laptop.home.example" gives "laptop". A label
    // with an underscore, a hyphen at either end or a letter outside ASCII is not a valid host
    // label, and the address literal takes its place.
    const std::pair<const char*, const char*> cases[] = {
        {"laptop.home.example", "laptop"}, {"laptop", "laptop"}, {"my-pc", "my-pc"},
        {"my_pc.local", "[127.0.0.1]"},    {"", "[127.0.0.1]"},  {"-pc", "[127.0.0.1]"},
        {"pc-", "[127.0.0.1]"},            {"bærbar", "[127.0.0.1]"}, {".example", "[127.0.0.1]"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(ehlo_name_for(name), want) << name;
}

TEST(SmtpSend, ImplicitTlsWithPasswordUsesPlainAndDeliversTheBytes) {
    // Both PLAIN and LOGIN are offered here, and the single auth event below shows that PLAIN is
    // preferred and that LOGIN is not tried as well.
    SmtpServer s(options("implicit"));
    Status st = submit(s, password(), {"bo@example.dk", "cai@example.dk", "bo@example.dk"});
    ASSERT_TRUE(st.ok()) << st.error().text;
    auto msgs = s.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].data, kMessage);
    EXPECT_EQ(msgs[0].mail_from, kUser);
    // Recipients go out in the order given and a repeated address is not dropped: bo is named
    // twice in the list and twice on the wire. Code that wants each address once has to remove
    // duplicates before the call.
    EXPECT_EQ(msgs[0].rcpt_tos, (std::vector<std::string>{"bo@example.dk", "cai@example.dk", "bo@example.dk"}));
    auto auth = s.events("auth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].at("mechanism"), "PLAIN");
    EXPECT_EQ(auth[0].at("login"), kUser);
    EXPECT_EQ(auth[0].at("password"), kPassword);
    auto ehlo = s.events("ehlo");
    // With implicit TLS the channel is encrypted from the start, so one EHLO is enough. STARTTLS
    // needs a second one, as the test for port 587 shows.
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
    // LOGIN is used only where PLAIN is missing. In the last two rows the server offers nothing
    // that fits the credential, so the send has to fail before any secret leaves the program.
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
        // An empty list means that no login was even tried, which is stricter than a refused one:
        // that would show up as a name with "!".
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
    // Only the certificate differs from an ordinary server with implicit TLS, so a failure in
    // these rows comes from the certificate check and not from the login or the recipients.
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
        // The rejected password must not come back in a text the user may see or copy, even where
        // the server's own reply is quoted. Both the wrong and the right password are searched for
        // in each row.
        EXPECT_EQ(st.error().text.find("forkert"), std::string::npos) << "no secret in the text";
        EXPECT_EQ(st.error().text.find(kPassword), std::string::npos) << "no secret in the text";
        EXPECT_EQ(s.messages().size(), 0u);
        // Sending is all or nothing. In the row with two recipients the first is accepted and the
        // second refused, and the client stops before DATA instead of delivering to the first
        // alone.
        EXPECT_TRUE(s.events("data").empty());
        // The certificate is judged during the TLS handshake, before any SMTP command, so neither
        // certificate row may show a login attempt.
        EXPECT_EQ(!s.events("auth").empty(), c.logged_in);
        // A server that announces no AUTH must not be used without a login, so the dialogue has to
        // end before MAIL FROM.
        if (c.name == "no AUTH announced") {
            EXPECT_TRUE(s.events("mail").empty());
        }
    }
}

TEST(SmtpSend, Port587RequiresStarttls) {
    SmtpOptions o = options("starttls");
    // smtp_endpoint picks STARTTLS for port 587 only, so the server must really listen there. On
    // another port the client would start TLS at once and this path would go untested, which is
    // why the port is asserted next.
    o.port587 = true;
    SmtpServer s(o);
    ASSERT_EQ(s.port(), 587);
    Status st = submit(s, password());
    ASSERT_TRUE(st.ok()) << st.error().text;
    ASSERT_EQ(s.messages().size(), 1u);
    EXPECT_EQ(s.messages()[0].data, kMessage);
    auto ehlo = s.events("ehlo");
    ASSERT_EQ(ehlo.size(), 2u);  // before and after STARTTLS
    // What the server said before encryption could have been altered on the way, so the client
    // greets it again once TLS is up and takes the login mechanisms from the second answer.
    EXPECT_FALSE(ehlo[0].at("tls").get<bool>());
    EXPECT_TRUE(ehlo[1].at("tls").get<bool>());
    EXPECT_EQ(mechanisms(s), (std::vector<std::string>{"PLAIN"}));

    // A server on 587 that offers no STARTTLS: the send must fail and not carry on in the clear,
    // so neither a login nor a sender may have reached it.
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
    // Names under .invalid are reserved and never resolve. Both hosts are well formed, so
    // smtp_endpoint accepts them and the failure comes only when smtp_submit tries to connect.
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
        // Wrapping and then describing the error gives the class and detail the user would get, so
        // the test covers the whole translation and not just the raw error.
        const CommandError answer = describe_error(wrap_send_error(st.error()));
        EXPECT_EQ(answer.cls, ErrorClass::Network) << answer.detail;
        // rfind with position 0 looks only at the start of the text, so this checks for a prefix.
        EXPECT_EQ(answer.detail.rfind("kunne ikke sende: ", 0), 0u) << answer.detail;
        EXPECT_GT(answer.detail.size(), std::string("kunne ikke sende: ").size()) << "the client's text follows";
    }
}

// Every reply the server can give at every point of the dialogue, and every way it can fall silent,
// as the user is told it: sent, maybe sent, refused for now, or not sent.
TEST(SmtpSend, EveryReplyAtEveryPointOfTheDialogue) {
    // These texts are compared word for word with the answer's action, so a change of wording in
    // the program has to be made here too.
    const std::string for_now = "Mailen blev ikke sendt. Vent lidt, og send den igen.";
    const std::string refused =
        "Mailen blev ikke sendt, fordi serveren afviste den. Serverens svar siger hvorfor — kan du ikke rette det, så "
        "spørg din udbyder.";
    const std::string recipient = "Mailen blev ikke sendt, fordi serveren afviste en modtager. Ret eller fjern adressen, og send mailen igen.";
    const std::string maybe = "Mailen er måske sendt. Spørg modtageren, før du sender den igen.";
    const std::string class_advice;  // the class's own
    const std::string microsoft_off =
        "535 5.7.139 Authentication unsuccessful, basic authentication is disabled. [AM0PR02CA0001.eurprd02.prod.outlook.com]";
    const std::string password_off =
        "Mailen blev ikke sendt: udbyderen har slået login med adgangskode fra for kontoen, så ingen adgangskode kan "
        "hjælpe. Klik på Log ind med Microsoft ved kontoen, og log ind dér — eller bed din administrator om at slå "
        "SMTP-login med adgangskode til igen. Kontoens post og kladder bliver, hvor de er.";
    // Stands in the class column of a row that expects delivery. Such a row has no error, so its
    // action and detail are not compared.
    const std::string sent = "sent";
    // Quoted safely: no control or direction characters, at most 300 bytes.
    std::string long_text = "5.1.1 [2J";
    while (long_text.size() + 2 <= 300) long_text += "ø";
    // "5.1.1 [2J" is 9 bytes and each "ø" takes 2, so the loop stops after 145 of them at 299
    // bytes; one more would make 301. The cut therefore falls between characters and never inside
    // one. The ellipsis comes on top of the limit, and so does the "550 " that the row puts in
    // front.
    long_text += "…";
    // An escape character that could steer a terminal, and a mark that turns the reading
    // direction. Both must vanish from the quoted reply, while the harmless "[2J" after the escape
    // stays as plain text.
    std::string hostile = "550 5.1.1 \x1b[2J\u202e";
    for (int i = 0; i < 400; ++i) hostile += "ø";

    struct Row {
        std::string name;
        json script;
        std::string cls;      // "sent" for a delivery
        std::string action;   // empty: the class's advice
        std::string detail;
        bool dot;             // the server received the final dot
        std::string repair = {};  // the place of the page the advice leads to
    };
    // Builds a script for one deviation from the ordinary dialogue. A null reply means the server
    // says nothing at that point, `then` tells what it does next (close, silent or reset), and
    // `nth` picks the occurrence: at("rcpt", ..., "", 2) lets the first recipient through and
    // strikes at the second.
    auto at = [](const char* point, json reply, const char* then = "", int nth = 1) {
        return json{{"at", point}, {"reply", reply}, {"then", then}, {"nth", nth}};
    };
    // The prefix that wrap_send_error puts on a failed send. The rows that end in "maybe sent"
    // expect their detail without it, since it would claim that nothing went out.
    const std::string not_sent = "kunne ikke sende: ";
    // A temporary reply (4xx) gives rate_limit at any point, and a permanent one gives auth at the
    // login and unknown elsewhere. An enhanced code beats the basic one, so "550 4.7.1" counts as
    // temporary. Silence or a cut line is the network's fault before the final dot, but "maybe
    // sent" after it, because the server may have taken the mail. A reply over two lines is joined
    // by a space, and the second line's 451 is dropped.
    const Row rows[] = {
        {"ordinary dialogue", json::object(), sent, "", "", true},
        // greeting
        {"greeting 421", at("greeting", "421 4.3.2 Lukker for vedligehold", "close"), "rate_limit", for_now,
         not_sent + "serveren afviste mailen for nu: 421 4.3.2 Lukker for vedligehold", false},
        {"greeting 554", at("greeting", "554 5.3.2 Ingen tjeneste her", "close"), "unknown", refused,
         not_sent + "serveren afviste forbindelsen: 554 5.3.2 Ingen tjeneste her", false},
        {"greeting closed", at("greeting", nullptr, "close"), "network", class_advice,
         not_sent + "forbindelsen til serveren blev afbrudt, før mailen var sendt", false},
        {"greeting silent", at("greeting", nullptr, "silent"), "network", class_advice,
         not_sent + "serveren svarede ikke, før mailen var sendt", false},
        // EHLO (and the HELO curl falls back to)
        {"EHLO 421", at("ehlo", "421 4.7.0 For mange forbindelser", "close"), "rate_limit", for_now,
         not_sent + "serveren afviste mailen for nu: 421 4.7.0 For mange forbindelser", false},
        {"EHLO 550", at("ehlo", "550 5.7.1 Din adresse er spærret"), "unknown", refused,
         not_sent + "serveren afviste forbindelsen: 550 5.7.1 Din adresse er spærret", false},
        // AUTH
        {"AUTH 535", at("auth", "535 5.7.8 Forkert brugernavn eller adgangskode"), "auth", class_advice,
         not_sent + "serveren afviste login: 535 5.7.8 Forkert brugernavn eller adgangskode", false},
        // Microsoft's tenant refuses every password login: no new password mends it.
        {"AUTH 535 5.7.139", at("auth", microsoft_off), "auth", password_off, not_sent + "serveren afviste login: " + microsoft_off,
         false, "microsoft"},
        {"AUTH 535 5.7.3", at("auth", "535 5.7.3 Authentication unsuccessful"), "auth", class_advice,
         not_sent + "serveren afviste login: 535 5.7.3 Authentication unsuccessful", false},
        {"AUTH 454", at("auth", "454 4.7.0 Midlertidig fejl i login"), "rate_limit", for_now,
         not_sent + "serveren afviste mailen for nu: 454 4.7.0 Midlertidig fejl i login", false},
        {"AUTH closed", at("auth", nullptr, "close"), "network", class_advice,
         not_sent + "forbindelsen til serveren blev afbrudt, før mailen var sendt", false},
        // MAIL FROM
        {"MAIL 451 4.7.1", at("mail", "451 4.7.1 Grålistet, prøv igen om 5 minutter"), "rate_limit", for_now,
         not_sent + "serveren afviste mailen for nu: 451 4.7.1 Grålistet, prøv igen om 5 minutter", false},
        {"MAIL 451 over two lines", at("mail", "451-4.7.1 Grålistet\n451 4.7.1 Prøv igen om lidt"), "rate_limit", for_now,
         not_sent + "serveren afviste mailen for nu: 451 4.7.1 Grålistet 4.7.1 Prøv igen om lidt", false},
        {"MAIL 421", at("mail", "421 4.4.5 Serveren er overbelastet", "close"), "rate_limit", for_now,
         not_sent + "serveren afviste mailen for nu: 421 4.4.5 Serveren er overbelastet", false},
        {"MAIL 550", at("mail", "550 5.7.1 Afsenderen må ikke sende her"), "unknown", refused,
         not_sent + "serveren afviste afsenderen " + kUser + ": 550 5.7.1 Afsenderen må ikke sende her", false},
        // RCPT TO, the second of two
        {"RCPT 550", at("rcpt", "550 5.1.1 Ukendt modtager", "", 2), "unknown", recipient,
         not_sent + "serveren afviste modtageren cai@example.dk: 550 5.1.1 Ukendt modtager", false},
        {"RCPT 452", at("rcpt", "452 4.2.2 Postkassen er fuld", "", 2), "rate_limit", for_now,
         not_sent + "serveren afviste mailen for nu: 452 4.2.2 Postkassen er fuld", false},
        {"RCPT 450 without an enhanced code", at("rcpt", "450 Postkassen er optaget"), "rate_limit", for_now,
         not_sent + "serveren afviste mailen for nu: 450 Postkassen er optaget", false},
        {"RCPT silent", at("rcpt", nullptr, "silent", 2), "network", class_advice,
         not_sent + "serveren svarede ikke, før mailen var sendt", false},
        {"RCPT 550 with control characters and a long text", at("rcpt", hostile), "unknown",
         recipient, not_sent + "serveren afviste modtageren bo@example.dk: 550 " + long_text, false},
        // DATA
        {"DATA 554", at("data", "554 5.5.1 Ingen gyldige modtagere"), "unknown", refused,
         not_sent + "serveren afviste mailen: 554 5.5.1 Ingen gyldige modtagere", false},
        {"DATA 451", at("data", "451 4.3.0 Lokal fejl"), "rate_limit", for_now,
         not_sent + "serveren afviste mailen for nu: 451 4.3.0 Lokal fejl", false},
        {"DATA closed", at("data", nullptr, "close"), "network", class_advice,
         not_sent + "forbindelsen til serveren blev afbrudt, før mailen var sendt", false},
        // after the final dot
        {"dot 451", at("dot", "451 4.3.0 Køen er fuld"), "rate_limit", for_now,
         not_sent + "serveren afviste mailen for nu: 451 4.3.0 Køen er fuld", true},
        {"dot 421", at("dot", "421 4.3.2 Lukker ned", "close"), "rate_limit", for_now,
         not_sent + "serveren afviste mailen for nu: 421 4.3.2 Lukker ned", true},
        {"dot 554", at("dot", "554 5.7.1 Mailen ligner spam"), "unknown", refused,
         not_sent + "serveren afviste mailen: 554 5.7.1 Mailen ligner spam", true},
        {"dot 550 with an enhanced code 4.x.x", at("dot", "550 4.7.1 Prøv igen senere"), "rate_limit", for_now,
         not_sent + "serveren afviste mailen for nu: 550 4.7.1 Prøv igen senere", true},
        {"dot closed", at("dot", nullptr, "close"), "unknown", maybe, std::string(kMaybeSentDetail), true},
        {"dot reset", at("dot", nullptr, "reset"), "unknown", maybe, std::string(kMaybeSentDetail), true},
        {"dot silent", at("dot", nullptr, "silent"), "unknown", maybe, std::string(kMaybeSentDetail), true},
    };
    // One server handles all the rows and its event list keeps growing, so the checks below must
    // pick out the events of their own connection.
    FakeSmtp server;
    auto e = smtp_endpoint("127.0.0.1", server.port(), "lunaro-test");
    ASSERT_TRUE(e.ok());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server.script(row.script);
        // Connections are numbered from 1 in the order they arrive, so this send gets the number
        // of earlier connects plus one: after two rows it is 3. This holds because each send opens
        // exactly one connection.
        int conn = 0;
        for (const auto& ev : server.events())
            if (ev.at("event") == "connect") ++conn;
        ++conn;  // the one this send makes
        // Short waits where the server falls silent; a reply is never waited for that long.
        const bool silent = row.script.value("then", "") == "silent";
        // Reading `then` with a default works only on a JSON object, which is why the ordinary row
        // carries an empty object and not null.
        const SmtpTimeouts timeouts = silent ? SmtpTimeouts{std::chrono::seconds(60), std::chrono::seconds(2)} : SmtpTimeouts{};
        // Two recipients are needed for the rows that strike at the second RCPT, and the refused
        // address named in the detail is then cai's.
        Status st = smtp_submit(*e, password(), {kUser, {"bo@example.dk", "cai@example.dk"}}, kMessage, timeouts);
        bool dot = false;
        for (const auto& ev : server.events())
            if (ev.at("conn") == conn && ev.at("event") == "dot") dot = true;
        // The final dot marks the point where the server holds the whole mail. Before it, a
        // failure surely means not sent; after it, only a reply from the server can settle the
        // matter.
        EXPECT_EQ(dot, row.dot);
        if (row.cls == sent) {
            EXPECT_TRUE(st.ok()) << st.error().text;
            continue;
        }
        ASSERT_FALSE(st.ok());
        // Asked of the raw error, before wrapping. A server that answers the dot with a refusal
        // has settled the question, so "dot 451" and "dot 554" are not maybe sent although the dot
        // arrived.
        EXPECT_EQ(maybe_delivered(st.error()), row.action == maybe);
        const auto answer = serialize_command_error(describe_error(wrap_send_error(st.error())));
        EXPECT_EQ(answer["class"], row.cls);
        // A "maybe sent" mail has the class unknown and so is not retryable, which matters because
        // a retry could deliver it twice.
        EXPECT_EQ(answer["retryable"], row.cls == "rate_limit" || row.cls == "network");
        EXPECT_EQ(answer["detail"], row.detail);
        const ErrorClass cls = describe_error(wrap_send_error(st.error())).cls;
        // Where a row names no advice of its own, the text must be the general one for the class,
        // so it is looked up from the class and not spelled out.
        EXPECT_EQ(answer["action"], row.action.empty() ? std::string(error_class_action(cls, false)) : row.action);
        // An answer without a repair field reads as an empty string. Only the reply with 5.7.139
        // leads to a place on the page, since another password would not help there; the similar
        // 5.7.3 stays an ordinary login failure.
        EXPECT_EQ(answer.value("repair", ""), row.repair);
        EXPECT_EQ(answer["detail"].get<std::string>().find(kPassword), std::string::npos);
    }
}

TEST(SmtpSend, WrapSendErrorKeepsOnlyTheText) {
    // The wrapped error keeps the original text behind the prefix but carries no cause, so nothing
    // that looks at the cause can find the inner error there.
    Error e = wrap_send_error(Error::message("RCPT failed: 550"));
    EXPECT_EQ(e.text, "kunne ikke sende: RCPT failed: 550");
    EXPECT_EQ(e.cause, nullptr);
}

}  // namespace
