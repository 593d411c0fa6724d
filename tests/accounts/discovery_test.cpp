// Server settings discovery: the address rules, the built-in table, documents, and the order of
// the three lookups against an HTTPS fake of the web hosts.
#include "accounts/discovery.h"

#include <gtest/gtest.h>

#include <optional>

#include "support/command_fixture.h"
#include "support/https_fake.h"

namespace lunaro {
namespace {

using nlohmann::json;
using testsrv::FakeHttps;

// The lookups' time-out: long enough for a handshake in a sanitizer build on a machine busy with a
// whole test run (seconds there), short enough that a silent host given up costs the test little.
struct ShortTimeOut {
    // The old settings are read before anything is changed, and the new ones start as a copy of
    // them, so only the time-out and the ISPDB base differ. The base points at ispdb.test, the
    // host name under which the fake below serves its third route.
    explicit ShortTimeOut(std::chrono::milliseconds t = std::chrono::seconds(30)) {
        old = discovery_settings();
        DiscoverySettings s = old;
        s.timeout = t;
        s.ispdb_base = "https://ispdb.test";
        set_discovery_settings(s);
    }
    // Runs also when an ASSERT leaves the test early, so a failed test doesn't pass its settings
    // on to the next one. When an optional holds the object, emplace destroys the held one first,
    // so the replacement again saves the outer settings and not the shortened ones.
    ~ShortTimeOut() { set_discovery_settings(old); }
    DiscoverySettings old;
};

// With the defaults the document gives an Ok verdict, so a case changes one argument and sees what
// that alone does. The arguments go into the XML unescaped, and an empty one leaves an empty
// element in place rather than dropping it.
std::string document(const std::string& imap_socket = "SSL", const std::string& imap_user = "%EMAILADDRESS%",
                     const std::string& smtp_socket = "STARTTLS", const std::string& smtp_port = "587",
                     const std::string& imap_port = "993", const std::string& smtp_user = "%EMAILADDRESS%") {
    // The fixed parts test the reader too: a POP3 server stands before the IMAP one and must be
    // passed over, and the spaces around the host and the short name must be trimmed. The XML
    // declaration is exactly 21 characters, which the doctype case relies on when it cuts it off
    // with substr(21).
    return R"(<?xml version="1.0"?>
<clientConfig version="1.1"><emailProvider id="firma.test">
  <displayName>Firma Mail</displayName><displayShortName> Firma </displayShortName>
  <incomingServer type="pop3"><hostname>pop.firma.test</hostname><port>995</port></incomingServer>
  <incomingServer type="imap"><hostname> imap.firma.test </hostname><port>)" + imap_port +
           "</port><socketType>" + imap_socket + "</socketType><username>" + imap_user +
           R"(</username></incomingServer>
  <outgoingServer type="smtp"><hostname>smtp.firma.test</hostname><port>)" + smtp_port + "</port><socketType>" +
           smtp_socket + "</socketType><username>" + smtp_user + "</username></outgoingServer>\n</emailProvider></clientConfig>";
}

TEST(Discovery, AddressesThatNeedNoLookup) {
    ShortTimeOut t;
    // No routes at all, so no lookup can find a document, but the fake still records what it is
    // asked. That record is how the test tells an address settled locally from one whose lookups
    // failed, since both end as Manual.
    FakeHttps web(json::object());
    struct Case {
        std::string email;
        std::string imap_host;  // empty: the manual defaults
        ConfigSource source;
    };
    const std::vector<Case> cases = {
        {"ingen-snabel-a.dk", "", ConfigSource::Manual},
        {"@firma.test", "", ConfigSource::Manual},
        {"anna@", "", ConfigSource::Manual},
        {"anna@  ", "", ConfigSource::Manual},
        {"anna@fir ma.test", "", ConfigSource::Manual},
        {"anna@firmæ.test", "", ConfigSource::Manual},
        {"anna@firma_x.test", "", ConfigSource::Manual},
        {"anna@localhost", "", ConfigSource::Manual},
        {"anna@.firma.test", "", ConfigSource::Manual},
        {"anna@firma.test.", "", ConfigSource::Manual},
        {"  Anna@GMAIL.Com \t", "imap.gmail.com", ConfigSource::Builtin},
        {"a@b@gmail.com", "imap.gmail.com", ConfigSource::Builtin},
        {"x@icloud.com", "imap.mail.me.com", ConfigSource::Builtin},
        {"x@hotmail.dk", "outlook.office365.com", ConfigSource::Builtin},
    };
    for (const auto& c : cases) {
        DiscoveredConfig got = discover_account_config(c.email);
        EXPECT_EQ(got.source, c.source) << c.email;
        EXPECT_EQ(got.imap_host, c.imap_host) << c.email;
        // A manual answer is no warning: even an unusable address gives the verdict Ok, and only
        // the source and the empty host tell it apart.
        EXPECT_EQ(got.verdict.kind, ConfigVerdict::Kind::Ok) << c.email;
    }
    // The message is evaluated only when the expectation fails, so front() is never called on an
    // empty list.
    EXPECT_TRUE(web.requests().empty()) << web.requests().front().dump();

    // A subdomain of a built-in domain is not in the table: it is looked up.
    EXPECT_EQ(discover_account_config("a@mail.gmail.com").source, ConfigSource::Manual);
    // Must be an ASSERT, because back() on an empty list is undefined.
    ASSERT_FALSE(web.requests().empty());
    // The last request is the one to ISPDB, so the lookup went through to its final address with
    // the whole subdomain kept in the path.
    EXPECT_EQ(web.requests().back()["path"], "/v1.1/mail.gmail.com");
}

TEST(Discovery, BuiltinRowsAsAnswered) {
    size_t domains = 0;
    // One provider row can hold several domains, so the domains are summed rather than the rows
    // counted. Adding or removing a domain in the table means changing the total below.
    for (const auto& p : builtin_providers()) domains += p.domains.size();
    EXPECT_EQ(domains, 16u);
    auto gmail = to_json(discover_account_config("a@googlemail.com"));
    // Comparing the dumped text pins the order of the keys and the type of each value as well as
    // the content. An Ok verdict is written without a reason.
    EXPECT_EQ(gmail.dump(),
              R"({"imap_host":"imap.gmail.com","imap_port":993,"smtp_host":"smtp.gmail.com","smtp_port":465,)"
              R"("mailbox":"INBOX","display_name":"Gmail","app_password_url":"https://myaccount.google.com/apppasswords",)"
              R"("needs_app_password":true,"auth":"app_password","source":"builtin","verdict":{"kind":"ok"}})");
    // The opposite kind of row: the sign-in goes through OAuth, so there is no app password page
    // and no need for one.
    auto ms = discover_account_config("a@outlook.com");
    EXPECT_EQ(ms.auth, "oauth_microsoft");
    EXPECT_FALSE(ms.app_password_url);
    EXPECT_FALSE(ms.needs_app_password);
    EXPECT_EQ(ms.smtp_port, 587);
    // The manual answer leaves the hosts empty but still fills in ports 993 and 465 and the
    // mailbox. A missing app password page is written as null, not left out.
    EXPECT_EQ(to_json(manual_config()).dump(),
              R"({"imap_host":"","imap_port":993,"smtp_host":"","smtp_port":465,"mailbox":"INBOX","display_name":"",)"
              R"("app_password_url":null,"needs_app_password":false,"auth":"app_password","source":"manual",)"
              R"("verdict":{"kind":"ok"}})");
}

TEST(Discovery, DocumentsAndTheirVerdicts) {
    using K = ConfigVerdict::Kind;
    // The reason is a view, so it must point at text that outlives the table, as literals and the
    // REASON constants do. For rows that are not usable, the kind and reason are never compared.
    struct Case {
        std::string name, xml;
        bool usable;
        K kind;
        std::string_view reason;
        uint16_t imap_port = 993;
    };
    // A doubtful server setting gives a usable document with a warning, while a missing server or
    // a bad port makes the document unusable. Ports are range-checked before they are narrowed:
    // 70000 stored in 16 bits would otherwise become 4464. A leading zero or plus sign is
    // accepted. Element names match whatever their prefix, but the type "IMAP" does not match
    // "imap", and a missing socket type warns just as STARTTLS does on the IMAP side.
    const std::vector<Case> cases = {
        {"ssl, address, starttls on 587", document(), true, K::Ok, ""},
        {"address placeholder in any case", document("SSL", "%EmailAddress%"), true, K::Ok, ""},
        {"no username at all", document("SSL", "", "SSL", "465"), true, K::Ok, ""},
        {"imap starttls", document("STARTTLS", "%EMAILLOCALPART%"), true, K::Warn, REASON_IMAP_STARTTLS},
        {"imap plain", document("plain"), true, K::Warn, REASON_IMAP_STARTTLS},
        {"imap local part", document("SSL", "%EMAILLOCALPART%"), true, K::Warn, REASON_OTHER_USERNAME},
        {"smtp local part", document("SSL", "%EMAILADDRESS%", "SSL", "465", "993", "%EMAILLOCALPART%"), true, K::Warn,
         REASON_OTHER_USERNAME},
        {"smtp starttls on 25", document("SSL", "%EMAILADDRESS%", "STARTTLS", "25"), true, K::Warn,
         REASON_SMTP_MISMATCH},
        {"smtp ssl on 25", document("SSL", "%EMAILADDRESS%", "SSL", "25"), true, K::Ok, ""},
        {"port 0993", document("SSL", "%EMAILADDRESS%", "SSL", "465", "0993"), true, K::Ok, "", 993},
        {"port +993", document("SSL", "%EMAILADDRESS%", "SSL", "465", "+993"), true, K::Ok, "", 993},
        {"port imap", document("SSL", "%EMAILADDRESS%", "SSL", "465", "imap"), false, K::Ok, ""},
        {"port 70000", document("SSL", "%EMAILADDRESS%", "SSL", "465", "70000"), false, K::Ok, ""},
        {"port -1", document("SSL", "%EMAILADDRESS%", "SSL", "465", "-1"), false, K::Ok, ""},
        {"smtp port empty", document("SSL", "%EMAILADDRESS%", "SSL", ""), false, K::Ok, ""},
        {"doctype", "<!DOCTYPE clientConfig [<!ENTITY x \"y\">]>" + document().substr(21), false, K::Ok, ""},
        {"not xml", "<clientConfig><incomingServer", false, K::Ok, ""},
        {"no smtp", R"(<c><incomingServer type="imap"><hostname>h</hostname><port>993</port></incomingServer></c>)",
         false, K::Ok, ""},
        {"type IMAP is not imap",
         R"(<c><incomingServer type="IMAP"><hostname>h</hostname><port>993</port></incomingServer>)"
         R"(<outgoingServer type="smtp"><hostname>s</hostname><port>465</port></outgoingServer></c>)",
         false, K::Ok, ""},
        {"prefixed names, no socket type",
         R"(<a:c xmlns:a="urn:x"><a:incomingServer type="imap"><a:hostname>h</a:hostname><a:port>993</a:port>)"
         R"(</a:incomingServer><a:outgoingServer type="smtp"><a:hostname>s</a:hostname><a:port>465</a:port>)"
         R"(</a:outgoingServer></a:c>)",
         true, K::Warn, REASON_IMAP_STARTTLS},
    };
    for (const auto& c : cases) {
        auto got = read_autoconfig_document(c.xml, ConfigSource::Provider);
        // Stops the whole table on a mismatch, since the checks below read the document that was
        // found.
        ASSERT_EQ(got.has_value(), c.usable) << c.name;
        if (!got) continue;
        EXPECT_EQ(got->verdict.kind, c.kind) << c.name;
        EXPECT_EQ(got->verdict.reason, c.reason) << c.name;
        EXPECT_EQ(got->imap_port, c.imap_port) << c.name;
    }
    auto full = read_autoconfig_document(document(), ConfigSource::Ispdb);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->imap_host, "imap.firma.test");
    EXPECT_EQ(full->smtp_host, "smtp.firma.test");
    EXPECT_EQ(full->smtp_port, 587);
    // The short name is preferred to "Firma Mail", and its surrounding spaces are gone.
    EXPECT_EQ(full->display_name, "Firma");
    // The source is the caller's argument handed through; nothing in the document decides it.
    EXPECT_EQ(full->source, ConfigSource::Ispdb);
    EXPECT_EQ(full->auth, "app_password");
}

// The document's texts that reach the wizard: a provider name is cleaned and cut, a host name that
// names no server makes the document unusable.
TEST(Discovery, OutsideTextsAreBounded) {
    // Both texts go in raw, so a character reference such as &#x1b; is decoded by the XML reader
    // and the cleaning has to work on the result. The rest of the document is valid, which leaves
    // these two texts to decide the outcome.
    auto with = [](const std::string& name, const std::string& imap_host) {
        return R"(<clientConfig><emailProvider><displayShortName>)" + name +
               R"(</displayShortName><incomingServer type="imap"><hostname>)" + imap_host +
               R"(</hostname><port>993</port><socketType>SSL</socketType></incomingServer>)"
               R"(<outgoingServer type="smtp"><hostname>smtp.firma.test</hostname><port>465</port>)"
               R"(<socketType>SSL</socketType></outgoingServer></emailProvider></clientConfig>)";
    };
    struct Case {
        std::string name, host;
        std::optional<std::string> display_name;  // none: the document is not used
    };
    // 248 letters and the 5 of ".test" make 253 characters, the longest host name accepted; the
    // case with one more "h" is refused at 254.
    const std::string label = std::string(253 - 5, 'h') + ".test";
    // Names are repaired, hosts are refused: the same direction mark is dropped from a name but
    // makes a host unusable. The name limit is 100 bytes and never splits a character: 99 letters
    // and a two-byte æ make 101 bytes, and a cut at 100 would halve the æ, so 99 letters and the
    // ellipsis remain.
    const std::vector<Case> cases = {
        {" Firma\u202e Mail\u0085 ", "imap.firma.test", "Firma Mail"},
        {"&#x1b;[31mFirma", "imap.firma.test", "[31mFirma"},
        {std::string(5000, 'n'), "imap.firma.test", std::string(100, 'n') + "…"},
        {std::string(99, 'n') + "\u00e6", "imap.firma.test", std::string(99, 'n') + "…"},
        {"Firma", label, "Firma"},
        {"Firma", "h" + label, std::nullopt},
        {"Firma", std::string(200 * 1024, 'h'), std::nullopt},
        {"Firma", "imap\u202e.firma.test", std::nullopt},
        {"Firma", "imap&#x7f;.firma.test", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = read_autoconfig_document(with(c.name, c.host), ConfigSource::Provider);
        // The labels are cut to 40 characters, so a failure with the 200 KB host stays readable.
        EXPECT_EQ(got.has_value(), c.display_name.has_value()) << c.name.substr(0, 40) << " " << c.host.substr(0, 40);
        if (!got || !c.display_name) continue;
        EXPECT_EQ(got->display_name, *c.display_name);
        EXPECT_EQ(got->imap_host, c.host);
    }
}

TEST(Discovery, TheThreeAddressesInOrder) {
    // Hosts that answer get time for a slow handshake (the sanitizer builds); only the silent one
    // below is meant to run out of it.
    std::optional<ShortTimeOut> t(std::in_place);
    const std::string well_known = "/.well-known/autoconfig/mail/config-v1.1.xml";
    {
        // Both hosts count as Provider, so the source can't show which one answered. The second
        // document uses STARTTLS for IMAP and would give a warning, so the Ok verdict below proves
        // that the first was used.
        FakeHttps web({{"autoconfig.firma.test /mail/config-v1.1.xml", {{"body", document()}}},
                       {"firma.test " + well_known, {{"body", document("STARTTLS")}}}});
        auto c = discover_account_config("anna@Firma.test");
        EXPECT_EQ(c.source, ConfigSource::Provider);
        EXPECT_EQ(c.verdict.kind, ConfigVerdict::Kind::Ok);
        EXPECT_EQ(web.requests().size(), 1u) << "the first document that works ends the lookup";
    }
    {
        // The first host sends a perfectly good document with status 404, so the status must be
        // enough to reject it. The second answers with text that can't be parsed, and the lookup
        // has to go on after both kinds of failure.
        FakeHttps web({{"autoconfig.anden.test /mail/config-v1.1.xml", {{"status", 404}, {"body", document()}}},
                       {"anden.test " + well_known, {{"body", "this is not xml"}}},
                       {"ispdb.test /v1.1/anden.test", {{"body", document()}}}});
        auto c = discover_account_config("anna@anden.test");
        EXPECT_EQ(c.source, ConfigSource::Ispdb);
        auto r = web.requests();
        // The entries are read by index below, so a wrong count has to stop the test here.
        ASSERT_EQ(r.size(), 3u);
        EXPECT_EQ(r[0]["host"], "autoconfig.anden.test");
        EXPECT_EQ(r[1]["host"], "anden.test");
        EXPECT_EQ(r[1]["path"], well_known);
        EXPECT_EQ(r[2]["host"], "ispdb.test");
        EXPECT_EQ(r[2]["path"], "/v1.1/anden.test");
    }
    {
        // A host that does not answer in time is given up; the next one is asked. The silent host
        // answers long after the time-out, which is still long enough for the next host's answer.
        t.emplace(std::chrono::seconds(12));
        // Replacing the held settings above makes the 12 seconds count from here to the end of the
        // test. The user name "x" in the second document gives a warning the first would not,
        // which shows whose answer was used.
        FakeHttps web({{"autoconfig.tredje.test /mail/config-v1.1.xml", {{"body", document()}, {"delay", 120}}},
                       {"tredje.test " + well_known, {{"body", document("SSL", "x")}}}});
        auto c = discover_account_config("anna@tredje.test");
        EXPECT_EQ(c.source, ConfigSource::Provider);
        EXPECT_EQ(c.verdict.reason, REASON_OTHER_USERNAME);
    }
    {
        // Redirects are not followed, and an oversized document is not read.
        FakeHttps web({{"autoconfig.firma.test /mail/config-v1.1.xml",
                        {{"status", 301}, {"headers", {{"Location", "http://firma.test/x.xml"}}}}},
                       {"firma.test " + well_known, {{"body", std::string(300 * 1024, ' ') + document()}}}});
        auto c = discover_account_config("anna@firma.test");
        EXPECT_EQ(c.source, ConfigSource::Manual);
        // One request for each of the three addresses: neither the redirect nor the oversized body
        // ends the search, and ISPDB, which has no route here, leaves the manual answer.
        EXPECT_EQ(web.requests().size(), 3u);
    }
}

TEST(Discovery, CommandAnswersThroughTheDispatcher) {
    testing::AppFixture f;
    // Both addresses are settled without a lookup, one for lack of an @ and one by the built-in
    // table, so neither a fake web host nor shortened settings are needed.
    auto v = f.value("discover_config", {{"email", "ingen-adresse"}});
    EXPECT_EQ(v["source"], "manual");
    EXPECT_EQ(v["verdict"]["kind"], "ok");
    v = f.value("discover_config", {{"email", "per@ymail.com"}});
    EXPECT_EQ(v["display_name"], "Yahoo Mail");
}

}  // namespace
}  // namespace lunaro
