// send_message through the dispatcher, end to end: the account and its app password from a real
// keyring, a real SMTP server (aiosmtpd) and the Sent copy in a real Dovecot, read back with doveadm.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "accounts/credentials.h"
#include "compose/draft_sends.h"
#include "compose/smtp_send.h"
#include "support/command_fixture.h"
#include "support/imap_servers.h"
#include "support/smtp_server.h"

namespace lunaro {
namespace {

using nlohmann::json;
using testsrv::Dovecot;
using testsrv::SmtpOptions;
using testsrv::SmtpServer;

const std::string kAnna = "anna@example.test";
// App passwords are stored without white space.
const std::string kPassword = "anna's\"app\"kode";

Dovecot& dovecot() {
    static Dovecot d({{kAnna, kPassword}});
    return d;
}

SmtpOptions smtp_options(std::string tls = "implicit", std::string auth = "PLAIN,LOGIN") {
    SmtpOptions o;
    o.tls = std::move(tls);
    o.auth = std::move(auth);
    o.users = {{kAnna, kPassword}};
    return o;
}

// Every message of a Dovecot folder as doveadm prints it: its flags and its full text.
struct StoredMessage {
    std::string flags, text;
};
std::vector<StoredMessage> stored(const std::string& mailbox) {
    const std::string out = dovecot().doveadm({"fetch", "-u", kAnna, "flags text", "mailbox", mailbox, "all"});
    // Records are separated by a form feed line; each is "flags: ...\ntext:\n<message>".
    std::vector<StoredMessage> msgs;
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find("\f\n", pos);
        std::string rec = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? out.size() : end + 2;
        size_t t = rec.find("\ntext:\n");
        if (rec.rfind("flags: ", 0) != 0 || t == std::string::npos) continue;
        // doveadm prints the stored message with LF line ends.
        std::string text;
        for (char c : rec.substr(t + 7)) {
            if (c == '\n') text += '\r';
            text += c;
        }
        msgs.push_back({rec.substr(7, t - 7), text});
    }
    return msgs;
}

bool has_line(const std::vector<std::string>& lines, const std::string& part) {
    for (const auto& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

// What the client sent in the IMAP session that holds a line containing `part` (record names
// do not order sessions begun in the same second, so the session is found by its content).
std::vector<std::string> session_with(const std::string& part) {
    for (const auto& r : dovecot().session_records()) {
        auto lines = Dovecot::session_lines(r);
        if (has_line(lines, part)) return lines;
    }
    return {};
}

struct Unref {
    void operator()(gpointer p) const {
        if (p) g_object_unref(p);
    }
};

// Header values and leaf contents of a message, as GMime reads them.
struct Read {
    std::string subject, to, cc, bcc;
    std::vector<std::pair<std::string, std::string>> parts;  // file name ("" for the text), content
};
Read read_message(const std::string& bytes) {
    static bool init = (g_mime_init(), true);
    (void)init;
    std::unique_ptr<GMimeStream, Unref> s(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    std::unique_ptr<GMimeParser, Unref> parser(g_mime_parser_new_with_stream(s.get()));
    std::unique_ptr<GMimeMessage, Unref> m(g_mime_parser_construct_message(parser.get(), nullptr));
    Read r;
    if (!m) return r;
    auto list = [](InternetAddressList* l) {
        std::string out;
        for (int i = 0; l && i < internet_address_list_length(l); ++i) {
            if (i) out += ",";
            out += internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(internet_address_list_get_address(l, i)));
        }
        return out;
    };
    const char* subj = g_mime_message_get_subject(m.get());
    r.subject = subj ? subj : "";
    r.to = list(g_mime_message_get_to(m.get()));
    r.cc = list(g_mime_message_get_cc(m.get()));
    r.bcc = list(g_mime_message_get_bcc(m.get()));
    auto leaf = [&](GMimeObject* o) {
        std::unique_ptr<GMimeStream, Unref> out(g_mime_stream_mem_new());
        g_mime_data_wrapper_write_to_stream(g_mime_part_get_content(GMIME_PART(o)), out.get());
        GByteArray* a = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
        const char* name = g_mime_part_get_filename(GMIME_PART(o));
        r.parts.emplace_back(name ? name : "", std::string(reinterpret_cast<const char*>(a->data), a->len));
    };
    GMimeObject* body = g_mime_message_get_mime_part(m.get());
    if (GMIME_IS_MULTIPART(body)) {
        for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(body)); ++i)
            leaf(g_mime_multipart_get_part(GMIME_MULTIPART(body), i));
    } else if (body) {
        leaf(body);
    }
    return r;
}

bool has_field(const std::string& bytes, const std::string& name) {
    size_t end = bytes.find("\r\n\r\n");
    std::string head = "\r\n" + bytes.substr(0, end);
    return head.find("\r\n" + name + ":") != std::string::npos;
}

class SendMessage : public ::testing::Test {
protected:
    void SetUp() override {
        (void)dovecot();
        ASSERT_TRUE(credential_source_for("app_password").save(kAnna, kPassword).ok());
    }
    void TearDown() override { (void)credential_source_for("app_password").remove(kAnna); }

    // One account row; sent_mailbox "" stands for none.
    int64_t account(const SmtpServer* smtp, const std::string& sent = "Sent", uint16_t imap_port = 0,
                    const std::string& smtp_host = "") {
        const std::string host = smtp_host.empty() && smtp ? smtp->host() : smtp_host;
        f_.exec("DELETE FROM accounts");
        f_.exec("INSERT INTO accounts (id, email, host, port, smtp_host, smtp_port, sent_mailbox) VALUES (7, '" + kAnna +
                "', '127.0.0.1', " + std::to_string(imap_port ? imap_port : dovecot().tls_port()) + ", '" + host +
                "', " + std::to_string(smtp ? smtp->port() : 465) + ", " + (sent.empty() ? "NULL" : "'" + sent + "'") +
                ")");
        return 7;
    }

    json args(json overrides = json::object()) {
        json a = {{"accountId", 7},       {"to", "Bo <bo@example.test>"}, {"cc", "cai@example.test"},
                  {"bcc", "dea@example.test"}, {"subject", "Hej fra Ærø"}, {"body", "Kære Bo\nvi ses.\n"},
                  {"inReplyTo", ""},      {"refs", ""},                   {"attachments", json::array()}};
        if (overrides.is_object()) a.update(overrides);
        return a;
    }

    std::string detail(const json& err) { return err.value("detail", std::string("<no detail>")); }

    testing::AppFixture f_;
};

TEST_F(SendMessage, DeliversAndKeepsACopyWithBccInSent) {
    SmtpServer smtp(smtp_options());
    account(&smtp);
    lunaro::testing::ScratchDir files;
    std::string pdf(5000, '\0');
    for (size_t i = 0; i < pdf.size(); ++i) pdf[i] = static_cast<char>(i * 7 + 3);
    std::ofstream(files.path() / "Årsrapport.pdf", std::ios::binary) << pdf;
    const size_t before = stored("Sent").size();
    f_.state().picked_paths.remember(PickKind::Read, (files.path() / "Årsrapport.pdf").string());  // as the open dialog answered

    auto v = f_.value("send_message", args({{"attachments", {(files.path() / "Årsrapport.pdf").string()}},
                                            {"inReplyTo", "orig@example.test"},
                                            {"refs", "<root@example.test> orig@example.test"}}));
    EXPECT_EQ(v, json({{"saved_to_sent", true}}));

    auto msgs = smtp.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].mail_from, kAnna);
    EXPECT_EQ(msgs[0].rcpt_tos, (std::vector<std::string>{"bo@example.test", "cai@example.test", "dea@example.test"}));
    EXPECT_FALSE(has_field(msgs[0].data, "Bcc"));
    Read out = read_message(msgs[0].data);
    EXPECT_EQ(out.subject, "Hej fra Ærø");
    EXPECT_EQ(out.to, "bo@example.test");
    EXPECT_EQ(out.cc, "cai@example.test");
    ASSERT_EQ(out.parts.size(), 2u);
    EXPECT_EQ(out.parts[0], std::make_pair(std::string(), std::string("Kære Bo\r\nvi ses.\r\n")));
    EXPECT_EQ(out.parts[1].first, "Årsrapport.pdf");
    EXPECT_TRUE(out.parts[1].second == pdf) << "attachment bytes differ";
    EXPECT_NE(msgs[0].data.find("\r\nReferences: <root@example.test> <orig@example.test>\r\n"), std::string::npos);

    auto sent = stored("Sent");
    ASSERT_EQ(sent.size(), before + 1);
    EXPECT_NE(sent.back().flags.find("\\Seen"), std::string::npos) << sent.back().flags;
    Read copy = read_message(sent.back().text);
    EXPECT_EQ(copy.bcc, "dea@example.test");
    EXPECT_EQ(copy.subject, out.subject);
    EXPECT_TRUE(copy.parts == out.parts) << "the copy's parts differ from the delivered ones";
    // APPEND with the read flag and a synchronising literal of the copy's size, then LOGOUT.
    auto lines = session_with(" APPEND Sent (\\Seen) {" + std::to_string(sent.back().text.size()) + "}");
    ASSERT_FALSE(lines.empty()) << "no session appended the copy with its size";
    EXPECT_TRUE(has_line(lines, " LOGOUT"));
    // The EHLO name is this computer's host label (or the loopback literal).
    ASSERT_EQ(smtp.events("ehlo").size(), 1u);
    EXPECT_EQ(smtp.events("ehlo")[0].at("name"), local_ehlo_name());
}

TEST_F(SendMessage, WithoutSentFolderNoImapConnectionIsMade) {
    SmtpServer smtp(smtp_options());
    // Nothing listens on the IMAP port: any connection attempt would fail the send.
    account(&smtp, "", 1);
    auto v = f_.value("send_message", args());
    EXPECT_EQ(v, json({{"saved_to_sent", false}}));
    EXPECT_EQ(smtp.messages().size(), 1u);
}

// Once the SMTP server has the mail, every way the copy can fail answers in the one form that
// says the mail went out and only its copy is missing: the compose form shows it as sent.
TEST_F(SendMessage, EveryFailedCopyAfterDeliveryIsAnErrorNamingTheFolder) {
    SmtpServer smtp(smtp_options());
    testsrv::FakeImap wrong_cert("ok", "wrongname");
    testsrv::FakeImap refuses_login("refused-bye");
    struct Case {
        std::string name, folder;
        uint16_t imap_port;  // 0: the Dovecot
        std::string cause;   // how the cause reads, after the form
    };
    const Case cases[] = {
        {"connection refused", "Sent", testsrv::closed_port(), "Sent — kunne ikke forbinde til 127.0.0.1:"},
        {"certificate for another name", "Sent", wrong_cert.port(), "Sent — "},
        {"login refused", "Sent", refuses_login.port(), "Sent — "},
    };
    // A Sent folder the server does not have: the copy goes to the folder whose role is sent.
    account(&smtp, "Mangler", 0);
    const size_t in_sent = stored("Sent").size();
    EXPECT_EQ(f_.value("send_message", args()), json({{"saved_to_sent", true}}));
    EXPECT_EQ(stored("Sent").size(), in_sent + 1);
    EXPECT_EQ(lunaro::testing::query_text(f_.db(), "SELECT sent_mailbox FROM accounts"), "Sent");
    size_t delivered = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        account(&smtp, c.folder, c.imap_port);
        auto err = f_.error("send_message", args());
        EXPECT_EQ(detail(err).rfind("kunne ikke gemme kopien i " + c.cause, 0), 0u) << err.dump();
        EXPECT_EQ(detail(err).find(kPassword), std::string::npos);
        EXPECT_EQ(smtp.messages().size(), ++delivered) << "one delivery for each send";
    }
    // The refused APPEND, the folder list and the second APPEND share one session, ended with LOGOUT.
    auto lines = session_with(" APPEND Mangler (\\Seen) {");
    ASSERT_FALSE(lines.empty()) << "no session tried the append";
    EXPECT_TRUE(has_line(lines, " LOGOUT")) << "LOGOUT after the refused append";
    // The cause keeps its class: a refused connection is the network's. Nothing saves the copy
    // later, and the mail must not be sent again: the advice says both.
    account(&smtp, "Sent", testsrv::closed_port());
    auto unreachable = f_.error("send_message", args());
    EXPECT_EQ(unreachable["class"], "network");
    EXPECT_EQ(unreachable["action"],
              "Serveren kunne ikke nås, så kopien blev ikke gemt i Sendt. Mailen er sendt — send den ikke igen.");
    EXPECT_EQ(smtp.messages().size(), ++delivered);

    // A Microsoft account whose access token the SMTP server takes and the IMAP server refuses.
    SmtpOptions oauth = smtp_options("implicit", "XOAUTH2");
    oauth.tokens = {{kAnna, "adgangs-token"}};
    SmtpServer oauth_smtp(oauth);
    testsrv::FakeImap refuses_token("xoauth2-error");
    account(&oauth_smtp, "Sent", refuses_token.port());
    f_.exec("UPDATE accounts SET cred_kind = 'oauth2'");
    f_.state().load_credential = [](const AccountInfo&) -> Result<LoginCredential> {
        return LoginCredential(OAuth2Credential{kAnna, "adgangs-token"});
    };
    auto err = f_.error("send_message", args());
    EXPECT_EQ(detail(err).rfind("kunne ikke gemme kopien i Sent — ", 0), 0u) << err.dump();
    EXPECT_EQ(oauth_smtp.messages().size(), 1u);
}

TEST_F(SendMessage, RefusedSubmissionsAppendNothing) {
    struct Case {
        std::string name;
        SmtpOptions opts;
        json overrides;
        std::string cls = "unknown";
    };
    SmtpOptions wrong_cert = smtp_options();
    wrong_cert.cert = "wrongname";
    SmtpOptions no_starttls = smtp_options("plain");
    no_starttls.port587 = true;
    const Case cases[] = {
        {"refused recipient", smtp_options(), {{"cc", "refuse@example.test"}}},
        {"no AUTH", smtp_options("implicit", "none"), {}},
        {"587 without STARTTLS", no_starttls, {}},
        // Its own advice: no retry mends it.
        {"certificate for another name", wrong_cert, {}, "protocol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmtpServer smtp(c.opts);
        account(&smtp);
        const size_t before = stored("Sent").size();
        auto err = f_.error("send_message", args(c.overrides));
        EXPECT_EQ(detail(err).rfind("kunne ikke sende: ", 0), 0u) << err.dump();
        EXPECT_EQ(err["class"], c.cls);
        EXPECT_EQ(detail(err).find(kPassword), std::string::npos);
        EXPECT_TRUE(smtp.messages().empty());
        EXPECT_TRUE(smtp.events("data").empty());
        EXPECT_EQ(stored("Sent").size(), before);
    }
}

// A refused connection: nothing listens at the address and port, which the advice names together
// with how to correct them; nothing was sent, so nothing is saved in Sent.
TEST_F(SendMessage, ARefusedConnectionNamesTheServerAndPort) {
    account(nullptr, "Sent", 0, "127.0.0.1");
    const std::string port = std::to_string(testsrv::closed_port());
    f_.exec("UPDATE accounts SET smtp_port = " + port);
    const size_t before = stored("Sent").size();
    auto err = f_.error("send_message", args());
    EXPECT_EQ(detail(err), "kunne ikke sende: ingen server tager imod forbindelser på 127.0.0.1 port " + port) << err.dump();
    EXPECT_EQ(err["class"], "network") << err.dump();
    EXPECT_EQ(err["action"], "Mailen blev ikke sendt: der er ingen SMTP-server på 127.0.0.1 port " + port +
                                 ". Tjek serveradresse og port hos din udbyder, vælg så Tilføj konto med den samme "
                                 "adresse, og ret SMTP-server og port under Serverindstillinger. Kontoens post og "
                                 "kladder bliver, hvor de er.");
    EXPECT_EQ(stored("Sent").size(), before);
}

// The server took the whole mail and its final dot, then fell silent or closed: maybe sent, not
// to be sent again unasked, and no copy in Sent. A refusal for now may be sent again.
TEST_F(SendMessage, AMailTheServerMayHaveTakenIsMaybeSentWithoutACopy) {
    testsrv::FakeSmtp smtp;
    account(nullptr, "Sent", 0, "127.0.0.1");
    f_.exec("UPDATE accounts SET smtp_port = " + std::to_string(smtp.port()));
    const struct {
        json script;
        std::string cls, action, detail;
        bool retryable;
    } cases[] = {
        {{{"at", "dot"}, {"then", "close"}}, "unknown", "Mailen er måske sendt. Spørg modtageren, før du sender den igen.",
         "serveren svarede ikke, efter at den havde fået hele mailen", false},
        {{{"at", "mail"}, {"reply", "451 4.7.1 Prøv igen om lidt"}}, "rate_limit", "Mailen blev ikke sendt. Vent lidt, og send den igen.",
         "kunne ikke sende: serveren afviste mailen for nu: 451 4.7.1 Prøv igen om lidt", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        smtp.script(c.script);
        const size_t before = stored("Sent").size();
        auto err = f_.error("send_message", args());
        EXPECT_EQ(err["class"], c.cls) << err.dump();
        EXPECT_EQ(err["retryable"], c.retryable) << err.dump();
        EXPECT_EQ(err["action"], c.action) << err.dump();
        EXPECT_EQ(detail(err), c.detail) << err.dump();
        EXPECT_EQ(stored("Sent").size(), before);
    }
}

// A draft's mail is handed to its server once at a time. While the server holds back its answer
// to the first send, a second send of the draft is refused at once (the server sees no second
// connection), and so are a change and a deletion of the draft, which get_draft and list_drafts
// show as being sent. The outcome then applies to the draft, and every page is told it: maybe
// sent keeps the draft with the answer, until it is sent again on purpose; sent removes it.
TEST_F(SendMessage, ADraftsMailIsHandedOverOnceWhileItsSendIsUnderWay) {
    std::mutex m;
    std::vector<json> told;
    HostServices host;
    host.emit = [&](const std::string& name, const nlohmann::ordered_json& payload) {
        std::lock_guard<std::mutex> l(m);
        if (name == "draft-send-ended") told.push_back(json::parse(payload.dump()));
    };
    f_.app().set_host(host);
    const struct {
        std::string then;  // what the server does once it has the final dot (fake_smtp.py)
        bool kept;
    } cases[] = {{"hold", true}, {"later", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.then);
        testsrv::FakeSmtp smtp;
        smtp.script({{"at", "dot"}, {"then", c.then}});
        account(nullptr, "", 0, "127.0.0.1");
        f_.exec("UPDATE accounts SET smtp_port = " + std::to_string(smtp.port()));
        const int64_t id = f_.value("save_draft", {{"draft", {{"account_id", 7}, {"subject", "Hej fra Ærø"}}}}).get<int64_t>();
        const json send = args({{"draftId", id}});
        auto count = [&](const std::string& event) {
            size_t n = 0;
            for (const auto& e : smtp.events()) n += e.at("event") == event;
            return n;
        };
        lunaro::testing::CallOutcome first;
        std::thread sending([&] { first = f_.call("send_message", send); });
        for (int i = 0; i < 400 && count("dot") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_EQ(count("dot"), 1u);

        EXPECT_EQ(f_.value("get_draft", {{"id", id}})["sending"], true);
        EXPECT_EQ(f_.value("list_drafts", {{"accountId", 7}})[0]["sending"], true);
        const std::pair<std::string, json> refused[] = {
            {"send_message", send},
            {"save_draft", {{"draft", {{"id", id}, {"account_id", 7}, {"subject", "Ændret undervejs"}}}}},
            {"delete_draft", {{"id", id}}},
        };
        const std::string_view details[] = {kSendInFlight, kSaveInFlight, kDeleteInFlight};
        for (size_t i = 0; i < std::size(refused); ++i) {
            auto err = f_.error(refused[i].first, refused[i].second);
            EXPECT_EQ(detail(err), details[i]) << err.dump();
            EXPECT_EQ(err["class"], "busy");
            EXPECT_EQ(err["action"], "Mailen er ved at blive sendt. Vent, til serveren har svaret.");
        }
        EXPECT_EQ(count("connect"), 1u) << "the refused send reached the server";
        EXPECT_EQ(lunaro::testing::query_text(f_.db(), "SELECT subject FROM drafts"), "Hej fra Ærø");
        // Written down before the mail left, so that a run ending now leaves it maybe sent.
        EXPECT_EQ(lunaro::testing::query_text(f_.db(), "SELECT send_state FROM drafts WHERE id = " + std::to_string(id)), "sending");
        // The account stays while its mail is handed over (removed, its drafts' ids and its own
        // would be given to what is added next).
        auto removal = f_.error("remove_account", {{"accountId", 7}});
        EXPECT_EQ(detail(removal), "en mail fra kontoen er ved at blive sendt") << removal.dump();
        EXPECT_EQ(removal["class"], "busy");
        EXPECT_EQ(lunaro::testing::query_int(f_.db(), "SELECT COUNT(*) FROM accounts WHERE id = 7"), 1);
        // A draft written meanwhile is the user's own: neither refused now nor removed by the end.
        const int64_t other = f_.value("save_draft", {{"draft", {{"account_id", 7}, {"subject", "En anden"}}}}).get<int64_t>();
        EXPECT_GT(other, id);
        EXPECT_EQ(f_.value("save_draft", {{"draft", {{"id", other}, {"account_id", 7}, {"subject", "En anden, rettet"}}}}), other);

        smtp.release();
        sending.join();
        ASSERT_TRUE(first.reply.has_value());
        EXPECT_EQ(first.reply->ok, !c.kept) << first.reply->error.dump();
        EXPECT_EQ(count("message"), 1u);
        EXPECT_EQ(count("connect"), 1u);
        auto draft = f_.value("get_draft", {{"id", id}});
        {
            std::lock_guard<std::mutex> l(m);
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0]["draftId"], id);
            EXPECT_EQ(told[0]["ok"], !c.kept);
            told.clear();
        }
        EXPECT_EQ(f_.value("get_draft", {{"id", other}})["subject"], "En anden, rettet");
        EXPECT_EQ(f_.value("delete_draft", {{"id", other}}), nullptr);
        if (!c.kept) {
            EXPECT_TRUE(draft.is_null()) << draft.dump();
            // A second page's autosave of the sent draft never puts it back under Kladder.
            auto back = f_.error("save_draft", {{"draft", {{"id", id}, {"account_id", 7}, {"subject", "Hej fra Ærø"}}}});
            EXPECT_EQ(detail(back), "kladdens mail er sendt") << back.dump();
            EXPECT_EQ(back["action"], "Mailen er allerede sendt, og dens kladde er fjernet.");
            EXPECT_EQ(lunaro::testing::query_int(f_.db(), "SELECT COUNT(*) FROM drafts"), 0);
            // Once the send has ended, the account can go.
            EXPECT_EQ(f_.value("remove_account", {{"accountId", 7}}), nullptr);
            ASSERT_TRUE(credential_source_for("app_password").save(kAnna, kPassword).ok());
            continue;
        }
        ASSERT_FALSE(draft.is_null());
        EXPECT_EQ(lunaro::testing::query_text(f_.db(), "SELECT send_state FROM drafts WHERE id = " + std::to_string(id)), "maybe_sent");
        EXPECT_EQ(draft["sending"], false);
        EXPECT_EQ(draft["maybe_sent"]["detail"], std::string(kMaybeSentDetail)) << draft.dump();
        EXPECT_EQ(f_.value("list_drafts", {{"accountId", 7}})[0]["maybe_sent"], true);
        // Sent again on purpose (the page asks twice first): it goes out, and the draft with it.
        smtp.script(json::object());
        EXPECT_EQ(f_.value("send_message", send), json({{"saved_to_sent", false}}));
        EXPECT_EQ(count("message"), 2u);
        EXPECT_TRUE(f_.value("get_draft", {{"id", id}}).is_null());
        std::lock_guard<std::mutex> l(m);
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0], json({{"draftId", id}, {"ok", true}, {"value", {{"saved_to_sent", false}}}}));
        told.clear();
    }
}

TEST_F(SendMessage, FailuresBeforeAnyNetworkWork) {
    lunaro::testing::ScratchDir files;
    const std::string missing = (files.path() / "væk.pdf").string();
    const std::string unpicked = (files.path() / "hemmelig.txt").string();
    std::ofstream(unpicked) << "privat";
    f_.state().picked_paths.remember(PickKind::Read, missing);  // picked, then gone before the send
    SmtpServer smtp(smtp_options());
    struct Case {
        std::string name, smtp_host;
        json overrides;
        std::string detail, cls;
    };
    const Case cases[] = {
        {"no account", "", {{"accountId", 99}}, "ingen konto med id 99", "unknown"},
        {"missing file", "", {{"attachments", {missing}}}, "kunne ikke læse " + missing + " — No such file or directory", "local"},
        {"a file no dialog answered", "", {{"attachments", {missing, unpicked}}},
         "der kan kun vedhæftes filer, du har valgt i Lunaros dialog: " + unpicked + " — vælg filen igen med Vedhæft", "local"},
        {"a file no dialog answered, before the account", "", {{"accountId", 99}, {"attachments", {unpicked}}},
         "der kan kun vedhæftes filer, du har valgt i Lunaros dialog: " + unpicked, "local"},
        {"bad To before the missing server", "-", {{"to", "bo@example.test; cai@example.test"}},
         "modtagerfeltet — »bo@example.test; cai@example.test« er ikke en gyldig mailadresse — Invalid input", "unknown"},
        {"only Bcc", "", {{"to", ""}, {"cc", ""}}, "der er ingen modtager", "unknown"},
        {"no SMTP server", "-", {}, "kontoen har ingen SMTP-server sat op", "unknown"},
        {"host that is not a name", "smtp.example.test/x", {}, "kunne ikke slå smtp.example.test/x op — ", "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        account(&smtp, "Sent", 0, c.smtp_host == "-" ? "" : c.smtp_host);
        if (c.smtp_host == "-") f_.exec("UPDATE accounts SET smtp_host = ''");
        auto err = f_.error("send_message", args(c.overrides));
        EXPECT_EQ(detail(err).rfind(c.detail, 0), 0u) << err.dump();
        EXPECT_EQ(err["class"], c.cls);
    }
    EXPECT_TRUE(smtp.events("connect").empty());
}

TEST_F(SendMessage, MissingCredentialIsTheSourcesError) {
    SmtpServer smtp(smtp_options());
    account(&smtp);
    ASSERT_TRUE(credential_source_for("app_password").remove(kAnna).ok());
    auto err = f_.error("send_message", args());
    // No disk fault: the password is to be given again, as after a refused login.
    EXPECT_EQ(err["class"], "auth") << err.dump();
    EXPECT_EQ(err["action"], "Adgangskoden til kontoen er ikke gemt i nøgleringen. Klik på Forbind igen ved kontoen, og "
                             "indsæt app-adgangskoden.")
        << err.dump();
    EXPECT_TRUE(smtp.events("connect").empty());
}

TEST_F(SendMessage, ArgumentsAreRequired) {
    auto out = f_.call("send_message", {{"accountId", 7}, {"to", "bo@example.test"}});
    ASSERT_TRUE(out.reply.has_value());
    EXPECT_FALSE(out.reply->ok);
    EXPECT_EQ(out.reply->error, "invalid args `cc` for command `send_message`: command send_message missing required key cc");
}

}  // namespace
}  // namespace lunaro
