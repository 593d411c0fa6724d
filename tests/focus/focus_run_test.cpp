// Focus runs end to end against the fake focus service (plain HTTP on loopback), with the
// credential store kept in memory; the real keyring is used in focus_service_dbus_test.
#include "focus/focus_run.h"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "focus/focus_client.h"
#include "platform/keyring.h"
#include "platform/keyring_entry.h"
#include "support/focus_server.h"
#include "support/scratch_dir.h"

using namespace lunaro;
using lunaro::testing::exec_or_fail;
using lunaro::testing::query_int;
using lunaro::testing::query_text;
using lunaro::testing::ScratchDir;
using lunaro::testsrv::FakeFocusServer;
using nlohmann::json;

namespace {

struct Event {
    std::string name;
    nlohmann::ordered_json payload;
};

class FocusRun : public ::testing::Test {
protected:
    void SetUp() override {
        set_credential_store(make_memory_credential_store());
        Db db = lunaro::testing::open_fresh_database(dir.path() / "t.db");
        auto state = std::make_shared<AppState>();
        *state->db.lock() = std::move(db);
        app.manage(state);
        HostServices host;
        host.emit = [this](const std::string& name, const nlohmann::ordered_json& payload) {
            std::lock_guard<std::mutex> l(m);
            events.push_back({name, payload});
            cv.notify_all();
        };
        app.set_host(std::move(host));
    }
    void TearDown() override { ::unsetenv("LUNARO_AI_API_URL"); }

    void sql(const std::string& s) { exec_or_fail(*app.state().db.lock(), s); }
    int64_t num(const std::string& s) { return query_int(*app.state().db.lock(), s); }
    std::string text(const std::string& s) { return query_text(*app.state().db.lock(), s); }
    bool running() { return *app.state().focus_running.lock(); }

    void use(FakeFocusServer& server) { ::setenv("LUNARO_AI_API_URL", server.base().c_str(), 1); }
    void store_token(const std::string& token) {
        auto entry = open_keyring_entry(std::string(FOCUS_TOKEN_KEY));
        ASSERT_TRUE(entry.ok());
        ASSERT_TRUE((*entry)->write(token).ok());
    }
    std::optional<std::string> token() {
        auto entry = open_keyring_entry(std::string(FOCUS_TOKEN_KEY));
        auto secret = (*entry)->read();
        if (!secret) return std::nullopt;
        return *secret;
    }
    // `n` recent ordinary conversations of one account, one mail each.
    void threads(int n, int first_id = 1) {
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        sql("INSERT OR IGNORE INTO accounts (id, email, host, port) VALUES (1, 'anna@example.dk', 'imap.example.dk', 993);"
            "INSERT OR IGNORE INTO mailboxes (id, account_id, name, role) VALUES (1, 1, 'INBOX', 'inbox')");
        for (int i = first_id; i < first_id + n; ++i)
            sql("INSERT INTO messages (id, account_id, mailbox_id, uid, thread_id, date, body) VALUES (" + std::to_string(i) +
                ", 1, 1, " + std::to_string(i) + ", " + std::to_string(i) + ", " + std::to_string(now - i) + ", 'tekst')");
    }
    void feedback(int n) {
        for (int i = 0; i < n; ++i)
            sql("INSERT INTO focus_feedback_outbox (predicted_state, corrected_state, confidence, model, created_at) VALUES"
                " ('answer', 'fyi', 'high', 'm1', " + std::to_string(1700000000 + i) + ")");
    }
    // Starts a run and waits for its event and the cleared flag.
    Event run() {
        size_t had;
        {
            std::lock_guard<std::mutex> l(m);
            had = events.size();
        }
        start_focus_run(app);
        std::unique_lock<std::mutex> l(m);
        EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return events.size() > had; })) << "no event";
        Event e = events.size() > had ? events[had] : Event{};
        l.unlock();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(running());
        return e;
    }
    std::vector<testsrv::FocusRequest> sent_to(FakeFocusServer& server, const std::string& endpoint) {
        std::vector<testsrv::FocusRequest> out;
        for (auto& r : server.requests())
            if (r.path == "/api/v1/ai/" + endpoint) out.push_back(r);
        return out;
    }

    ScratchDir dir;
    AppHandle app;
    std::mutex m;
    std::condition_variable cv;
    std::vector<Event> events;
};

TEST_F(FocusRun, SwitchedOffOrUnreadableMeansNoRun) {
    for (const char* s : {"UPDATE focus_settings SET enabled = 0", "UPDATE focus_settings SET enabled = 'ja'",
                          "DELETE FROM focus_settings", "DROP TABLE focus_settings"}) {
        sql(s);
        start_focus_run(app);
        EXPECT_FALSE(running()) << s;
    }
    EXPECT_TRUE(events.empty());
}

TEST_F(FocusRun, FeedbackThenBatchesOfEightThenTheStatus) {
    FakeFocusServer server(false);
    server.set_tokens({{"kode", " tok "}});
    use(server);
    store_token(" tok ");
    sql("UPDATE focus_settings SET enabled = 1, last_error = 'gammel fejl'");
    threads(20);
    feedback(120);

    Event e = run();
    ASSERT_EQ(e.name, "focus-updated") << e.payload.dump();
    const int64_t last_success = num("SELECT last_success FROM focus_settings");
    EXPECT_EQ(e.payload.dump(), "{\"active\":20,\"last_success\":" + std::to_string(last_success) + "}");
    EXPECT_EQ(text("SELECT last_error FROM focus_settings"), "");

    auto all = server.requests();
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].path, "/api/v1/ai/focus/feedback");
    auto fb = json::parse(all[0].body);
    ASSERT_EQ(fb["feedback"].size(), 50u);
    EXPECT_EQ(all[0].body.rfind(R"({"feedback":[{"predicted_state":"answer","corrected_state":"fyi","confidence":"high",)"
                                R"("model":"m1","created_at":1700000000},{)",
                                0),
              0u)
        << all[0].body.substr(0, 200);
    EXPECT_EQ(fb["feedback"][49]["created_at"], 1700000049);
    EXPECT_EQ(all[0].header("authorization"), "Bearer  tok ");
    std::vector<size_t> sizes;
    for (size_t i = 1; i < all.size(); ++i) {
        EXPECT_EQ(all[i].path, "/api/v1/ai/focus/classify");
        sizes.push_back(json::parse(all[i].body)["threads"].size());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{8, 8, 4}));
    EXPECT_EQ(json::parse(all[1].body)["threads"][0]["id"], "1:1") << "newest first";
    EXPECT_EQ(num("SELECT COUNT(*) FROM focus_items WHERE model = 'fake-focus-1' AND version = '1:' || thread_id"), 20);
    EXPECT_EQ(num("SELECT MIN(id) FROM focus_feedback_outbox"), 51);
    EXPECT_EQ(num("SELECT COUNT(*) FROM focus_feedback_outbox"), 70);

    // Nothing changed: the next run only uploads the next corrections.
    EXPECT_EQ(run().name, "focus-updated");
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_EQ(num("SELECT MIN(id) FROM focus_feedback_outbox"), 101);
}

TEST_F(FocusRun, ABadBatchEndsTheRunAndTheNextRunResumes) {
    FakeFocusServer server(false);
    server.set_tokens({{"k", "tok"}});
    use(server);
    store_token("tok");
    sql("UPDATE focus_settings SET enabled = 1");
    threads(20);
    server.script(json::array({{{"auto", true}}, {{"status", 200}, {"body", R"({"model":"m","results":[]} x)"}}}));

    Event e = run();
    ASSERT_EQ(e.name, "focus-failed");
    const std::string message = e.payload["message"];
    EXPECT_EQ(message.rfind("Fokus-serveren returnerede en ugyldig klassifikation: trailing characters at line 1", 0), 0u)
        << message;
    EXPECT_EQ(text("SELECT last_error FROM focus_settings"), message);
    EXPECT_EQ(num("SELECT enabled FROM focus_settings"), 1);
    EXPECT_EQ(num("SELECT COUNT(*) FROM focus_items"), 8);
    EXPECT_FALSE(num("SELECT last_success IS NOT NULL FROM focus_settings"));

    ASSERT_EQ(run().name, "focus-updated");
    auto classify = sent_to(server, "focus/classify");
    ASSERT_EQ(classify.size(), 4u);
    EXPECT_EQ(json::parse(classify[2].body)["threads"].size(), 8u);
    EXPECT_EQ(json::parse(classify[2].body)["threads"][0]["id"], "1:9");
    EXPECT_EQ(json::parse(classify[3].body)["threads"].size(), 4u);
    EXPECT_EQ(num("SELECT COUNT(*) FROM focus_items"), 20);
}

TEST_F(FocusRun, QuotaRefusalOfTheFeedbackKeepsTheRows) {
    FakeFocusServer server(false);
    use(server);
    store_token("tok");
    sql("UPDATE focus_settings SET enabled = 1");
    threads(3);
    feedback(5);
    server.script(json::array({{{"status", 429}, {"body", "{\"error\":\"kvote\"}"}}}));
    Event e = run();
    ASSERT_EQ(e.name, "focus-failed");
    EXPECT_EQ(e.payload.dump(), R"j({"message":"Dagens Fokus-kvote er brugt; der prøves igen i morgen (kvote)"})j");
    EXPECT_EQ(num("SELECT COUNT(*) FROM focus_feedback_outbox"), 5);
    EXPECT_TRUE(sent_to(server, "focus/classify").empty());
    EXPECT_EQ(num("SELECT enabled FROM focus_settings"), 1);
}

TEST_F(FocusRun, ARefusedTokenSwitchesFocusOffAndDeletesIt) {
    FakeFocusServer server(false);
    server.set_tokens({{"k", "other"}});
    use(server);
    store_token("tok");
    sql("UPDATE focus_settings SET enabled = 1");
    threads(2);
    Event e = run();
    ASSERT_EQ(e.name, "focus-failed");
    EXPECT_EQ(e.payload["message"], "Fokus-adgangen er udløbet; aktivér med en ny invitation (ugyldig adgang)");
    EXPECT_EQ(num("SELECT enabled FROM focus_settings"), 0);
    EXPECT_EQ(text("SELECT last_error FROM focus_settings"), e.payload["message"]);
    EXPECT_FALSE(token().has_value());
    start_focus_run(app);
    EXPECT_FALSE(running()) << "switched off: no further run";
}

TEST_F(FocusRun, NoTokenEndsTheFeatureWithoutSendingAnything) {
    FakeFocusServer server(false);
    use(server);
    sql("UPDATE focus_settings SET enabled = 1");
    threads(2);
    Event e = run();
    ASSERT_EQ(e.name, "focus-failed");
    const std::string message = e.payload["message"];
    EXPECT_EQ(message.rfind("Fokus skal aktiveres med en ny invitation: ", 0), 0u) << message;
    EXPECT_GT(message.size(), std::string("Fokus skal aktiveres med en ny invitation: ").size());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(num("SELECT enabled FROM focus_settings"), 0);
}

TEST_F(FocusRun, ARefusalOfAnOldTokenKeepsANewActivation) {
    FakeFocusServer server(false);
    use(server);
    store_token("old");
    sql("UPDATE focus_settings SET enabled = 1");
    threads(2);
    server.script(json::array({{{"status", 401}, {"body", "{\"error\":\"udløbet\"}"}, {"delay", 1.0}}}));
    start_focus_run(app);
    // The user activates again while the run waits for the service.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.requests().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    store_token("new");
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return !events.empty(); }));
    EXPECT_EQ(events[0].name, "focus-failed");
    l.unlock();
    EXPECT_EQ(token(), "new");
    EXPECT_EQ(num("SELECT enabled FROM focus_settings"), 1);
}

TEST_F(FocusRun, RequestsDuringARunStartNothing) {
    FakeFocusServer server(false);
    server.set_tokens({{"k", "tok"}});
    use(server);
    store_token("tok");
    sql("UPDATE focus_settings SET enabled = 1");
    threads(3);
    server.script(json::array({{{"auto", true}, {"delay", 1.0}}}));
    start_focus_run(app);
    EXPECT_TRUE(running());
    for (int i = 0; i < 5; ++i) start_focus_run(app);
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return !events.empty(); }));
    l.unlock();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(run().name, "focus-updated") << "after the run, a request starts a new one";
}

TEST_F(FocusRun, NothingToClassifyIsASuccess) {
    FakeFocusServer server(false);
    use(server);
    store_token("tok");
    sql("UPDATE focus_settings SET enabled = 1, last_error = 'x'");
    Event e = run();
    ASSERT_EQ(e.name, "focus-updated");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(text("SELECT last_error FROM focus_settings"), "");
    EXPECT_EQ(e.payload["active"], 0);
}

}  // namespace
