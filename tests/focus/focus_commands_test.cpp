// The focus commands through the dispatcher: status, refresh, disable, the card list, activation
// (against the fake focus service over HTTP, with the credential store in memory).
#include <stdlib.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/commands/args.h"
#include "core/commands/core_commands.h"
#include "focus/focus_settings.h"
#include "platform/keyring.h"
#include "platform/keyring_entry.h"
#include "support/command_fixture.h"
#include "support/focus_server.h"

using namespace lunaro;
using lunaro::testing::AppFixture;
using lunaro::testing::query_int;
using lunaro::testing::query_text;
using lunaro::testsrv::FakeFocusServer;
using nlohmann::json;

namespace {

class FocusCommands : public ::testing::Test {
protected:
    void SetUp() override { set_credential_store(make_memory_credential_store()); }
    void TearDown() override { ::unsetenv("LUNARO_AI_API_URL"); }
    std::optional<std::string> token() {
        auto secret = (*open_keyring_entry(std::string(FOCUS_TOKEN_KEY)))->read();
        if (!secret) return std::nullopt;
        return *secret;
    }
    void store_token(const std::string& t) { ASSERT_TRUE((*open_keyring_entry(std::string(FOCUS_TOKEN_KEY)))->write(t).ok()); }
    void wait_idle() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (*f.state().focus_running.lock() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    AppFixture f;
};

TEST_F(FocusCommands, CardsByEffectiveStatePriorityAndAnalysis) {
    f.exec(
        "INSERT INTO accounts (id, email, host, port) VALUES (1, 'anna@example.dk', 'imap.example.dk', 993);"
        "INSERT INTO mailboxes (id, account_id, name, role) VALUES (1, 1, 'INBOX', 'inbox'), (2, 1, 'Arkiv', 'archive');"
        "INSERT INTO messages (id, account_id, mailbox_id, uid, thread_id, date, subject) VALUES"
        " (1, 1, 1, 1, 10, 100, 'Gammel'), (2, 1, 2, 2, 10, 300, 'Nyeste'), (3, 1, 1, 3, 10, 200, 'Midt'),"
        " (4, 1, 1, 4, 11, NULL, 'A'), (5, 1, 1, 5, 11, NULL, 'B'),"
        " (6, 1, 1, 6, 12, 5, 's12'), (7, 1, 1, 7, 13, 5, 's13'), (8, 1, 1, 8, 14, 5, 's14'), (9, 1, 1, 9, 15, 5, 's15'),"
        " (10, 1, 1, 10, 16, 5, 's16');"
        "INSERT INTO message_ops (message_id, op) VALUES (2, 'delete');"
        "INSERT INTO focus_items (account_id, thread_id, version, state, priority, confidence, reason, evidence_json,"
        " next_action, deadline_at, deadline_quote, model, analyzed_at, override_state) VALUES"
        " (1, 10, '3:3', 'answer', 9, 'high', 'r10', '[17,4]', 'reply', NULL, '', 'm', 2, NULL),"
        " (1, 11, '2:5', 'answer', 9, 'low', 'r11', ' [] ', 'reply', NULL, '', 'm', 3, NULL),"
        " (1, 12, '1:6', 'fyi', 50, 'low', 'r12', '[1.5]', 'none', NULL, '', 'm', 1, 'deadline'),"
        " (1, 13, '1:7', 'waiting', 99, 'low', 'r13', 'x', 'follow_up', NULL, '', 'm', 1, NULL),"
        " (1, 14, '1:8', 'answer', 99, 'low', 'r14', '[1]', 'reply', NULL, '', 'm', 1, 'fyi'),"
        " (1, 15, '1:9', 'deadline', 1, 'medium', 'r15', '[9] x', 'review', '2026-05-05', 'senest', 'm', 1, NULL),"
        " (1, 16, '1:10', 'fyi', 100, 'low', 'r16', '[10]', 'none', NULL, '', 'm', 1, NULL),"
        " (1, 17, '0:0', 'deadline', 100, 'low', 'gone', '[]', 'none', NULL, '', 'm', 1, NULL);");

    auto cards = f.value("list_focus_items", json{{"includeFyi", false}});
    std::vector<int64_t> order;
    for (const auto& c : cards) order.push_back(c["thread_id"].get<int64_t>());
    EXPECT_EQ(order, (std::vector<int64_t>{12, 15, 11, 10, 13}));
    EXPECT_EQ(f.value("focus_status", json::object())["active"], 5) << "active counts what the list shows";

    EXPECT_EQ(cards[3].dump(),
              R"({"account_id":1,"account_email":"anna@example.dk","thread_id":10,"version":"3:3","subject":"Nyeste",)"
              R"("last_updated":300,"state":"answer","predicted_state":"answer","priority":9,"confidence":"high",)"
              R"("reason":"r10","evidence_message_ids":[17,4],"source_message_id":17,"next_action":"reply",)"
              R"("deadline_at":null,"deadline_quote":"","model":"m","analyzed_at":2,"overridden":false})");
    EXPECT_EQ(cards[0]["state"], "deadline");
    EXPECT_EQ(cards[0]["predicted_state"], "fyi");
    EXPECT_EQ(cards[0]["overridden"], true);
    EXPECT_EQ(cards[0]["evidence_message_ids"], json::array());
    EXPECT_EQ(cards[0]["source_message_id"], nullptr);
    EXPECT_EQ(cards[1]["deadline_at"], "2026-05-05");
    EXPECT_EQ(cards[1]["evidence_message_ids"], json::array()) << "text after the array";
    EXPECT_EQ(cards[2]["last_updated"], nullptr);
    EXPECT_EQ(cards[2]["subject"], "B") << "undated: the highest id";
    EXPECT_EQ(cards[4]["evidence_message_ids"], json::array());

    auto all = f.value("list_focus_items", json{{"includeFyi", true}});
    order.clear();
    for (const auto& c : all) order.push_back(c["thread_id"].get<int64_t>());
    EXPECT_EQ(order, (std::vector<int64_t>{12, 15, 11, 10, 13, 16, 14}));
    EXPECT_EQ(f.call("list_focus_items", json::object()).reply->error, missing_key_text("list_focus_items", "includeFyi"));
}

TEST_F(FocusCommands, StatusRefreshAndDisable) {
    EXPECT_EQ(f.value("focus_status", json::object()).dump(),
              R"({"enabled":false,"active":0,"last_success":null,"last_error":""})");
    EXPECT_EQ(f.value("refresh_focus", json::object())["enabled"], false);
    EXPECT_FALSE(*f.state().focus_running.lock()) << "off: no run";

    f.exec("UPDATE focus_settings SET enabled = 1, last_success = 77, last_error = 'fejl'");
    *f.state().focus_running.lock() = true;  // a run in progress
    EXPECT_EQ(f.value("refresh_focus", json::object()).dump(),
              R"({"enabled":true,"active":0,"last_success":77,"last_error":"fejl"})");
    *f.state().focus_running.lock() = false;

    store_token("tok");
    EXPECT_EQ(f.value("disable_focus", json::object()), nullptr);
    EXPECT_FALSE(token().has_value());
    EXPECT_EQ(f.value("focus_status", json::object()).dump(),
              R"({"enabled":false,"active":0,"last_success":77,"last_error":""})");
    EXPECT_EQ(f.value("disable_focus", json::object()), nullptr) << "no stored token is no failure";

    f.exec("DROP TABLE focus_settings");
    auto broken = f.error("focus_status", json::object());
    EXPECT_EQ(broken["class"], "local");
}

TEST_F(FocusCommands, DisableKeepsFocusOnWhenTheTokenStays) {
    class LockedStore : public CredentialStore {
        struct Entry : CredentialEntry {
            Result<std::string> read() override { return Error::keyring("låst"); }
            Status write(const std::string&) override { return Error::keyring("låst"); }
            Status remove() override { return Error::keyring("nøgleringen er låst"); }
        };

    public:
        Result<std::unique_ptr<CredentialEntry>> open(const std::string&, const std::string&, const std::string&) override {
            return std::unique_ptr<CredentialEntry>(new Entry());
        }
    };
    set_credential_store(std::make_shared<LockedStore>());
    f.exec("UPDATE focus_settings SET enabled = 1");
    auto e = f.error("disable_focus", json::object());
    EXPECT_EQ(e["class"], "local");
    EXPECT_EQ(e["detail"], "kunne ikke fjerne Fokus-adgangen — nøgleringen er låst");
    EXPECT_EQ(query_int(f.db(), "SELECT enabled FROM focus_settings"), 1);
}

TEST_F(FocusCommands, ActivationExchangesTheTrimmedCodeForTheToken) {
    FakeFocusServer server(false);
    server.set_tokens({{"kode 1", " tok "}, {"anden", "tok2"}});
    ::setenv("LUNARO_AI_API_URL", server.base().c_str(), 1);
    f.exec("UPDATE focus_settings SET last_error = 'gammel'");

    auto blank = f.error("activate_focus", json{{"inviteCode", " \n\t "}});
    EXPECT_EQ(blank["detail"], "skriv invitationskoden");
    EXPECT_EQ(blank["class"], "unknown");
    EXPECT_TRUE(server.requests().empty());

    auto status = f.value("activate_focus", json{{"inviteCode", "  kode 1 \n"}});
    EXPECT_EQ(status["enabled"], true);
    EXPECT_EQ(status["last_error"], "");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, "/api/v1/ai/activate");
    EXPECT_EQ(server.requests()[0].body, R"({"invite_code":"kode 1","client_version":")" + app_version_text() + "\"}");
    EXPECT_EQ(server.requests()[0].header("authorization"), "");
    EXPECT_EQ(token(), " tok ") << "stored as received";
    wait_idle();
    EXPECT_EQ(query_int(f.db(), "SELECT last_success IS NOT NULL FROM focus_settings"), 1) << "a first run was requested";

    // Again while on: the token is replaced.
    EXPECT_EQ(f.value("activate_focus", json{{"inviteCode", "anden"}})["enabled"], true);
    EXPECT_EQ(token(), "tok2");
    wait_idle();
}

TEST_F(FocusCommands, ActivationRefusals) {
    FakeFocusServer server(false);
    server.set_tokens({{"kode", "tok"}});
    ::setenv("LUNARO_AI_API_URL", server.base().c_str(), 1);
    store_token("earlier");
    struct Case {
        const char* what;
        json answer;  // null: the service's own answer
        std::string code;
        std::string detail_begins;
    };
    const Case cases[] = {
        {"unknown code", nullptr, "forkert",
         "Fokus-adgangen er udløbet; aktivér med en ny invitation (ukendt invitationskode)"},
        {"token twice", {{"status", 200}, {"body", R"({"access_token":"a","access_token":"b"})"}}, "kode",
         "Fokus-serveren returnerede et ugyldigt aktiveringssvar — duplicate field `access_token` at line 1"},
        {"token as a number", {{"status", 200}, {"body", R"({"access_token":5})"}}, "kode",
         "Fokus-serveren returnerede et ugyldigt aktiveringssvar — invalid type: integer `5`"},
        {"token as null", {{"status", 200}, {"body", R"({"access_token":null})"}}, "kode",
         "Fokus-serveren returnerede et ugyldigt aktiveringssvar — invalid type: null"},
        {"trailing text", {{"status", 200}, {"body", R"({"access_token":"a"} {})"}}, "kode",
         "Fokus-serveren returnerede et ugyldigt aktiveringssvar — trailing characters"},
        {"token with a line break", {{"status", 200}, {"body", R"({"access_token":"a\r\nb"})"}}, "kode",
         "Fokus-serveren returnerede et ugyldigt aktiveringssvar — invalid value"},
        {"blank token", {{"status", 200}, {"body", R"({"access_token":"  ","extra":[1]})"}}, "kode",
         "serveren returnerede intet Fokus-token"},
        {"server error", {{"status", 500}, {"body", "nej"}}, "kode", "Fokus-serveren kunne ikke gennemføre analysen (HTTP 500 fra "},
        {"a refusal in Latin-1", {{"status", 401}, {"body_hex", "7b226572726f72223a226e656a20e6"  "227d"}}, "kode",
         "Fokus-adgangen er udløbet; aktivér med en ny invitation (HTTP 401 fra "},
        {"a refusal past the bound", {{"status", 401}, {"size", 10485761}}, "kode",
         "Fokus-adgangen er udløbet; aktivér med en ny invitation (HTTP 401 fra "},
        {"a token with status 999", {{"status", 999}, {"body", R"({"access_token":"ny"})"}}, "kode",
         "Fokus-serveren kunne ikke gennemføre analysen (HTTP 999 fra "},
    };
    for (const auto& c : cases) {
        server.script(c.answer.is_null() ? json::array() : json::array({c.answer}));
        auto e = f.error("activate_focus", json{{"inviteCode", c.code}});
        EXPECT_EQ(e["class"], "unknown") << c.what;
        EXPECT_EQ(e["detail"].get<std::string>().rfind(c.detail_begins, 0), 0u) << c.what << ": " << e["detail"];
        EXPECT_EQ(token(), "earlier") << c.what << ": the store is untouched";
        EXPECT_EQ(query_int(f.db(), "SELECT enabled FROM focus_settings"), 0) << c.what;
    }
}

// Nothing activates again by itself: the advice asks the user to, not to wait for Lunaro.
TEST_F(FocusCommands, AServiceNameThatCannotBeLookedUpIsTheNetworksFaultInDanish) {
    ::setenv("LUNARO_AI_API_URL", "https://fokus.invalid/api/v1/ai", 1);
    auto e = f.error("activate_focus", json{{"inviteCode", "kode"}});
    EXPECT_EQ(e["class"], "network") << e.dump();
    EXPECT_EQ(e["action"], "Fokus blev ikke slået til. Tjek din internetforbindelse, og prøv igen.");
    const std::string detail = e["detail"];
    EXPECT_EQ(detail.rfind("Fokus-serveren kan ikke nås lige nu — serveren fokus.invalid kunne ikke findes", 0), 0u) << detail;
    EXPECT_EQ(detail.find("Could not resolve"), std::string::npos) << detail;
    EXPECT_EQ(query_int(f.db(), "SELECT enabled FROM focus_settings"), 0);
}

TEST_F(FocusCommands, ACorrectionWhileFocusIsOnStartsARunThatUploadsIt) {
    FakeFocusServer server(false);
    server.set_tokens({{"kode", "tok"}});
    ::setenv("LUNARO_AI_API_URL", server.base().c_str(), 1);
    store_token("tok");
    f.exec(
        "UPDATE focus_settings SET enabled = 1;"
        "INSERT INTO accounts (id, email, host, port) VALUES (1, 'anna@example.dk', 'imap.example.dk', 993);"
        "INSERT INTO focus_items (account_id, thread_id, version, state, priority, confidence, reason, next_action,"
        " model, analyzed_at) VALUES (1, 10, 'v1', 'answer', 2, 'high', 'r', 'reply', 'model-x', 1);");

    EXPECT_EQ(f.value("correct_focus_item", json{{"accountId", 1}, {"threadId", 10}, {"state", "waiting"}}), nullptr);
    wait_idle();
    std::vector<std::string> feedback;
    for (const auto& r : server.requests())
        if (r.path == "/api/v1/ai/focus/feedback") feedback.push_back(r.body);
    ASSERT_EQ(feedback.size(), 1u) << "the correction asked for a run";
    const auto sent = json::parse(feedback[0])["feedback"];
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["predicted_state"], "answer");
    EXPECT_EQ(sent[0]["corrected_state"], "waiting");
    EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM focus_feedback_outbox"), 0) << "accepted, so removed";
}

// A 429 at activation: nothing tries again by itself, and the texts say so; nothing is stored.
// Afterwards, a wait left by a run holds "Opdatér nu" too, until an activation starts afresh.
TEST_F(FocusCommands, AQuotaRefusalAtActivationAndDuringAWait) {
    FakeFocusServer server(false);
    server.set_tokens({{"kode", "tok"}});
    ::setenv("LUNARO_AI_API_URL", server.base().c_str(), 1);
    server.script(json::array({{{"status", 429},
                                {"headers", json::array({json::array({"Retry-After", "3600"})})},
                                {"body", R"({"error":"kvote"})"}}}));
    auto e = f.error("activate_focus", json{{"inviteCode", "kode"}});
    EXPECT_EQ(e.dump(), nlohmann::ordered_json({{"class", "rate_limit"},
                              {"retryable", true},
                              {"action", "Fokus blev ikke slået til, og Lunaro prøver ikke selv igen. Prøv igen i morgen, "
                                         "når dagens kvote er fornyet."},
                              {"detail", "Dagens Fokus-kvote er brugt; prøv igen i morgen (kvote)"}})
                            .dump());
    EXPECT_EQ(query_int(f.db(), "SELECT enabled + quota_wait_until FROM focus_settings"), 0);
    EXPECT_FALSE(token().has_value());

    f.exec("UPDATE focus_settings SET enabled = 1, quota_wait_until = strftime('%s','now') + 3600,"
           " last_error = 'Dagens Fokus-kvote er brugt; der prøves igen i morgen (kvote)'");
    store_token("tok");
    const size_t sent = server.requests().size();
    auto waiting = f.error("refresh_focus", json::object());
    EXPECT_EQ(waiting.dump(),
              nlohmann::ordered_json({{"class", "rate_limit"},
                                      {"retryable", true},
                                      {"action", "Fokus-serveren har brugt dagens kvote. Lunaro spørger den ikke igen før i morgen og prøver så "
                               "igen af sig selv."},
                    {"detail", "Dagens Fokus-kvote er brugt; der prøves igen i morgen (kvote)"}})
                  .dump());
    EXPECT_FALSE(*f.state().focus_running.lock());

    // A new activation ends the wait: its first run goes to the service.
    EXPECT_EQ(f.value("activate_focus", json{{"inviteCode", "kode"}})["last_error"], "");
    wait_idle();
    EXPECT_EQ(query_int(f.db(), "SELECT quota_wait_until FROM focus_settings"), 0);
    EXPECT_EQ(query_int(f.db(), "SELECT last_success IS NOT NULL FROM focus_settings"), 1) << "a run went through";
    EXPECT_EQ(server.requests().size(), sent + 1) << "the activation only: the run had nothing to send";
}

}  // namespace
