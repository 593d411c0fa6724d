// Focus runs end to end against the fake focus service (plain HTTP on loopback), with the
// credential store kept in memory; the real keyring is used in focus_service_dbus_test.
#include "focus/focus_run.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/error_model.h"
#include "focus/focus_client.h"
#include "focus/focus_commands.h"
#include "focus/focus_results.h"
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

// The payload is an ordered_json so that dump() gives the keys in the order the run emitted them,
// which lets a test compare the whole text of an event.
struct Event {
    std::string name;
    nlohmann::ordered_json payload;
};

// A run reports through host.emit, which appends to events under m and signals cv; the tests wait
// there and then look at the database, the token and the requests the fake server received. The
// emit callback holds a pointer to the fixture, so a run has to be over before its test ends.
class FocusRun : public ::testing::Test {
protected:
    // Each test gets a new in-memory credential store and a new database, so neither a token nor a
    // settings row carries over from the test before.
    void SetUp() override {
        set_credential_store(make_memory_credential_store());
        Db db = lunaro::testing::open_fresh_database(dir.path() / "t.db");
        auto state = std::make_shared<AppState>();
        *state->db.lock() = std::move(db);
        app.manage(state);
        HostServices host;
        // The test waits while the run goes on elsewhere, so the list is changed under m. The
        // notification comes after the push, so a woken waiter finds the event already there.
        host.emit = [this](const std::string& name, const nlohmann::ordered_json& payload) {
            std::lock_guard<std::mutex> l(m);
            events.push_back({name, payload});
            cv.notify_all();
        };
        app.set_host(std::move(host));
    }
    // The environment belongs to the whole process, so without this a later test that does not
    // call use() would still address a server that is gone.
    void TearDown() override { ::unsetenv("LUNARO_AI_API_URL"); }

    // The guard from db.lock() is a temporary that lives until the end of the statement. The
    // database is therefore locked for one call at a time, and a run in progress can get at it
    // between two helpers.
    void sql(const std::string& s) { exec_or_fail(*app.state().db.lock(), s); }
    int64_t num(const std::string& s) { return query_int(*app.state().db.lock(), s); }
    std::string text(const std::string& s) { return query_text(*app.state().db.lock(), s); }
    bool running() { return *app.state().focus_running.lock(); }

    // Has to come before the run is started, since the run takes the service's address from this
    // variable. setenv copies the text, and the last argument replaces a value already set.
    void use(FakeFocusServer& server) { ::setenv("LUNARO_AI_API_URL", server.base().c_str(), 1); }
    // A failed ASSERT here leaves just this helper, not the test that called it; the test then
    // goes on without the token.
    void store_token(const std::string& token) {
        auto entry = open_keyring_entry(std::string(FOCUS_TOKEN_KEY));
        ASSERT_TRUE(entry.ok());
        ASSERT_TRUE((*entry)->write(token).ok());
    }
    // A read that fails for whatever reason counts as no token, so nullopt does not tell a missing
    // entry from a store that could not be read.
    std::optional<std::string> token() {
        auto entry = open_keyring_entry(std::string(FOCUS_TOKEN_KEY));
        auto secret = (*entry)->read();
        if (!secret) return std::nullopt;
        return *secret;
    }
    // `n` recent ordinary conversations of one account, one mail each.
    void threads(int n, int first_id = 1) {
        // Mail i is dated i seconds before now, so lower ids are newer: thread 1 comes before
        // thread 2 when the run takes the newest first. Message, uid and thread share the number
        // i.
        const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        // OR IGNORE lets a test call this again with another first_id without a clash over the
        // account and mailbox.
        sql("INSERT OR IGNORE INTO accounts (id, email, host, port) VALUES (1, 'anna@example.dk', 'imap.example.dk', 993);"
            "INSERT OR IGNORE INTO mailboxes (id, account_id, name, role) VALUES (1, 1, 'INBOX', 'inbox')");
        for (int i = first_id; i < first_id + n; ++i)
            sql("INSERT INTO messages (id, account_id, mailbox_id, uid, thread_id, date, body) VALUES (" + std::to_string(i) +
                ", 1, 1, " + std::to_string(i) + ", " + std::to_string(i) + ", " + std::to_string(now - i) + ", 'tekst')");
    }
    // The times rise by one second per row, so a test can recognise a correction in an upload: row
    // index 49 carries 1700000049.
    void feedback(int n) {
        for (int i = 0; i < n; ++i)
            sql("INSERT INTO focus_feedback_outbox (predicted_state, corrected_state, confidence, model, created_at) VALUES"
                " ('answer', 'fyi', 'high', 'm1', " + std::to_string(1700000000 + i) + ")");
    }
    // Starts a run and waits for its event and the cleared flag.
    Event run() {
        // The number of events before the start is the index of the first event this run will add.
        // It is read in a scope of its own so that m is free again when the run begins, because
        // the emit callback needs it.
        size_t had;
        {
            std::lock_guard<std::mutex> l(m);
            had = events.size();
        }
        start_focus_run(app);
        std::unique_lock<std::mutex> l(m);
        // The predicate compares with the earlier count, so an event that arrives before the wait
        // begins is not missed and one from a previous run does not end the wait.
        EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return events.size() > had; })) << "no event";
        // After a timeout the empty Event has an empty name, so the caller's check of the name
        // fails instead of reading past the end of the list.
        Event e = events.size() > had ? events[had] : Event{};
        // Released before the polling below, which may last up to ten seconds and would otherwise
        // block an emit.
        l.unlock();
        // The event can arrive while the running flag is still set. A test that started its next
        // run at that moment would have it turned away, so the flag is polled until it clears.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_FALSE(running());
        return e;
    }
    // Takes the endpoint without its common prefix, such as "focus/classify", and keeps the
    // requests in the order the server lists them.
    std::vector<testsrv::FocusRequest> sent_to(FakeFocusServer& server, const std::string& endpoint) {
        std::vector<testsrv::FocusRequest> out;
        for (auto& r : server.requests())
            if (r.path == "/api/v1/ai/" + endpoint) out.push_back(r);
        return out;
    }

    // Declared before app and so destroyed after it: the directory outlasts the handle whose
    // database file lies in it.
    ScratchDir dir;
    AppHandle app;
    std::mutex m;
    std::condition_variable cv;
    std::vector<Event> events;
};

// The statements build on each other, from a switch that is off to a text in its place, then no
// row and finally no table. The DROP has to be last, since the others need the table.
TEST_F(FocusRun, SwitchedOffOrUnreadableMeansNoRun) {
    for (const char* s : {"UPDATE focus_settings SET enabled = 0", "UPDATE focus_settings SET enabled = 'ja'",
                          "DELETE FROM focus_settings", "DROP TABLE focus_settings"}) {
        sql(s);
        start_focus_run(app);
        EXPECT_FALSE(running()) << s;
    }
    // An unreadable setting is no failure to report either: not even a focus-failed event is sent.
    EXPECT_TRUE(events.empty());
}

// With 20 conversations and 120 corrections the run sends one upload of 50 corrections and then
// classify batches of 8, 8 and 4, four requests in all.
TEST_F(FocusRun, FeedbackThenBatchesOfEightThenTheStatus) {
    FakeFocusServer server(false);
    // The blanks around the token are part of it. Storing, sending and comparing must leave them
    // alone, which is why the header checked below has two spaces after Bearer and one at the end.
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
    // rfind with position 0 yields 0 just when the body starts with this text. The raw body is
    // compared because parsing would hide the order of the keys.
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
    // The id joins account and thread, so "1:1" is thread 1 of account 1, dated one second before
    // now.
    EXPECT_EQ(json::parse(all[1].body)["threads"][0]["id"], "1:1") << "newest first";
    EXPECT_EQ(num("SELECT COUNT(*) FROM focus_items WHERE model = 'fake-focus-1' AND version = '1:' || thread_id"), 20);
    // The 50 accepted corrections are deleted from the outbox, oldest first: rows 1 to 50 are
    // gone, 51 is the lowest id and 70 remain.
    EXPECT_EQ(num("SELECT MIN(id) FROM focus_feedback_outbox"), 51);
    EXPECT_EQ(num("SELECT COUNT(*) FROM focus_feedback_outbox"), 70);

    // Nothing changed: the next run only uploads the next corrections.
    EXPECT_EQ(run().name, "focus-updated");
    // Four requests from the first run plus one upload. The stored items still match their
    // conversations, so no classify request is added.
    EXPECT_EQ(server.requests().size(), 5u);
    EXPECT_EQ(num("SELECT MIN(id) FROM focus_feedback_outbox"), 101);
}

// Each batch is stored as it is answered, so a failure in the second keeps the 8 items of the
// first, and the next run asks about the remaining 12.
TEST_F(FocusRun, ABadBatchEndsTheRunAndTheNextRunResumes) {
    FakeFocusServer server(false);
    server.set_tokens({{"k", "tok"}});
    use(server);
    store_token("tok");
    sql("UPDATE focus_settings SET enabled = 1");
    threads(20);
    // The first batch gets the server's own answer. The second gets a valid JSON object followed
    // by " x", which the run must refuse as a whole instead of taking the part that parses.
    server.script(json::array({{{"auto", true}}, {{"status", 200}, {"body", R"({"model":"m","results":[]} x)"}}}));

    Event e = run();
    ASSERT_EQ(e.name, "focus-failed");
    const std::string message = e.payload["message"];
    EXPECT_EQ(message.rfind("Fokus-serveren returnerede en ugyldig klassifikation: trailing characters at line 1", 0), 0u)
        << message;
    EXPECT_EQ(text("SELECT last_error FROM focus_settings"), message);
    // An unreadable reply says nothing about the token, so focus stays on and can try again.
    EXPECT_EQ(num("SELECT enabled FROM focus_settings"), 1);
    EXPECT_EQ(num("SELECT COUNT(*) FROM focus_items"), 8);
    // The comparison yields 0 or 1, so this expects last_success to be still NULL: a run that
    // stored some items but then failed is no success.
    EXPECT_FALSE(num("SELECT last_success IS NOT NULL FROM focus_settings"));

    ASSERT_EQ(run().name, "focus-updated");
    auto classify = sent_to(server, "focus/classify");
    ASSERT_EQ(classify.size(), 4u);
    EXPECT_EQ(json::parse(classify[2].body)["threads"].size(), 8u);
    // The first run sent two classify requests, so index 2 is the first of the second run. It
    // begins at thread 9 because 1 to 8 are stored; thread numbers 9 to 16 make one batch and 17
    // to 20 the other.
    EXPECT_EQ(json::parse(classify[2].body)["threads"][0]["id"], "1:9");
    EXPECT_EQ(json::parse(classify[3].body)["threads"].size(), 4u);
    EXPECT_EQ(num("SELECT COUNT(*) FROM focus_items"), 20);
}

// Corrections go out before the first batch, so a refusal of the upload ends the run with no
// classify request. The rows must stay, since they are deleted only once the service has taken
// them.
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
    // The server knows "other" while the run sends "tok", so the refusal comes from the server's
    // own token check and not from a scripted answer.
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
    // The running flag is set before start_focus_run returns when a run begins, so looking at it
    // right after the call is enough.
    start_focus_run(app);
    EXPECT_FALSE(running()) << "switched off: no further run";
}

// Without a stored token there is nothing to send, so the run fails before it contacts the service
// and switches focus off, as a refused token does.
TEST_F(FocusRun, NoTokenEndsTheFeatureWithoutSendingAnything) {
    FakeFocusServer server(false);
    use(server);
    sql("UPDATE focus_settings SET enabled = 1");
    threads(2);
    Event e = run();
    ASSERT_EQ(e.name, "focus-failed");
    const std::string message = e.payload["message"];
    EXPECT_EQ(message.rfind("Fokus skal aktiveres med en ny invitation: ", 0), 0u) << message;
    // The reason after the colon is not compared word for word; it just has to be there.
    EXPECT_GT(message.size(), std::string("Fokus skal aktiveres med en ny invitation: ").size());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(num("SELECT enabled FROM focus_settings"), 0);
}

// A refusal applies to the token that was sent. When another one is stored by the time the answer
// arrives, the run must neither delete it nor switch focus off, or it would undo the new
// activation.
TEST_F(FocusRun, ARefusalOfAnOldTokenKeepsANewActivation) {
    FakeFocusServer server(false);
    use(server);
    store_token("old");
    sql("UPDATE focus_settings SET enabled = 1");
    threads(2);
    // The delay of one second holds the refusal back, which leaves time to store the new token
    // between the request and its answer.
    server.script(json::array({{{"status", 401}, {"body", "{\"error\":\"udløbet\"}"}, {"delay", 1.0}}}));
    start_focus_run(app);
    // The user activates again while the run waits for the service.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Once the server has the request, the run has read and sent the old token. Storing "new" any
    // earlier could make the run send that one instead, and the case would not be tested.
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

// Requests made while a run is on are dropped, not queued: six calls give one event and one
// classify request, as the three conversations fit in one batch.
TEST_F(FocusRun, RequestsDuringARunStartNothing) {
    FakeFocusServer server(false);
    server.set_tokens({{"k", "tok"}});
    use(server);
    store_token("tok");
    sql("UPDATE focus_settings SET enabled = 1");
    threads(3);
    // The delay keeps the first run busy while the further calls are made.
    server.script(json::array({{{"auto", true}, {"delay", 1.0}}}));
    start_focus_run(app);
    EXPECT_TRUE(running());
    for (int i = 0; i < 5; ++i) start_focus_run(app);
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return !events.empty(); }));
    l.unlock();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A run that had been queued by mistake would start after the flag cleared, so it gets some
    // time to show itself before the counts are checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(run().name, "focus-updated") << "after the run, a request starts a new one";
}

// With no corrections and no conversations the run sends no request, yet it counts as a success:
// it reports focus-updated and clears the old error.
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


int64_t seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An HTTP-date (IMF-fixdate) `ahead` seconds from now.
std::string http_date(int64_t ahead) {
    const time_t t = static_cast<time_t>(seconds_now() + ahead);
    tm utc{};
    // The text ends in GMT, so the time is broken down as UTC whatever time zone the machine uses.
    gmtime_r(&t, &utc);
    char out[64];
    // The day and month names follow the process's locale; HTTP wants the English ones, which the
    // default C locale gives. The result has 29 characters and fits the buffer with its
    // terminator.
    strftime(out, sizeof out, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    return out;
}

// What the run makes of each kind of answer, whatever body comes with its status: the class of its
// error, the text it keeps and sends (cut to its bound), whether focus stays on with its token, and
// how long no run starts; for a reply, the card's texts as stored and as listed.
TEST_F(FocusRun, EachAnswerOfTheServiceAsTheRunKeepsIt) {
    FakeFocusServer server(false);
    server.set_tokens({{"k", "tok"}});
    use(server);
    threads(2);
    // Five characters and then six at a time until at least 400, which gives 401. The text holds
    // single blanks and none at its end, so tidying the whitespace leaves it unchanged and only
    // the cut shows.
    const std::string long_phrase = [] {
        std::string s = "frist";
        while (s.size() < 400) s += " frist";
        return s;
    }();
    // The quotes in the reply rows have to be found in this mail. It breaks the line between
    // "senest" and "fredag" where the quotes have blanks, so a match has to treat the two alike.
    sql("UPDATE messages SET body = 'Betal senest\nfredag den 5. maj. " + long_phrase + "' WHERE id = 1");
    const std::string url = server.base() + "/focus/classify";
    const std::string big(4 * 1024 * 1024, 'x');
    const std::string blanks(1'400'000, ' ');  // three of them: over 4 MB, within the reply's bound
    // The ellipsis comes on top of the byte bound here, so a cut detail is three bytes longer than
    // FOCUS_DETAIL_MAX_BYTES.
    const std::string cut = std::string(FOCUS_DETAIL_MAX_BYTES, 'x') + "…";
    const std::string quota = "Dagens Fokus-kvote er brugt; der prøves igen i morgen";
    const std::string failed = "Fokus-serveren kunne ikke gennemføre analysen";
    const std::string refused = "Fokus-adgangen er udløbet; aktivér med en ny invitation";
    // Byte e6 followed by 67 is not valid UTF-8. It is given in hex because json::dump throws on
    // such a string and the script could not carry it as text.
    const std::string latin1 = "7b226572726f72223a22416467616e67206ee667746574227d";  // {"error":"Adgang nægtet"} in Latin-1
    // One byte above the limit is the smallest answer that must be refused for its size.
    const json over_bound = FOCUS_REPLY_LIMIT + 1;
    auto error_body = [](const std::string& text) { return json{{"error", text}}.dump(); };
    // The arrays are spelled out because nlohmann::json turns a braced list of string and value
    // pairs into an object.
    auto retry_after = [](const std::string& v) { return json::array({json::array({"Retry-After", v})}); };
    // A reply for both conversations; the first a deadline card with these texts.
    auto cards = [](const std::string& reason, const std::string& quote) {
        // The evidence ids name mails, which have the same numbers as their threads here. The
        // deadline points at mail 1, whose body holds the quoted words.
        json first = {{"id", "1:1"}, {"state", "deadline"}, {"priority", 70}, {"confidence", "high"}, {"reason", reason},
                      {"evidence_message_ids", {"1"}}, {"next_action", "review"},
                      {"deadline", {{"at", "2026-05-05"}, {"quote", quote}, {"evidence_message_id", "1"}}}};
        json second = {{"id", "1:2"}, {"state", "fyi"}, {"priority", 1}, {"confidence", "low"}, {"reason", "r"},
                       {"evidence_message_ids", {"2"}}, {"next_action", "none"}};
        return json{{"status", 200}, {"body", json{{"model", "m"}, {"results", {first, second}}}.dump()}};
    };
    struct Row {
        const char* what;
        json answer;
        const char* cls;  // nullptr: the reply is taken
        // The exact text expected both in the event and in last_error.
        std::string text;
        bool stays_on;            // focus on and its token kept
        const char* retry_after;  // the wait is focus_quota_wait_end of this; nullptr: no wait
        // The last two fields have defaults so that the rows for ordinary errors can leave them
        // out.
        bool to_feedback = false;  // the answer is to the upload of a queued correction
        json card = nullptr;       // reason and deadline_quote of the first card, stored and listed
    };
    // A day from now always ends within tomorrow, later than its midnight.
    const std::string in_a_day = http_date(86'400);
    // The status decides the class, whatever words the body holds. A body that cannot be read as
    // an error object gives way to "HTTP status fra url". Error texts lose line breaks and
    // separators outright ("c\nd" becomes "cd"), while a card's texts get one blank instead
    // ("rød\r\n\tlinje" becomes "rød linje"). A NUL is added as a character because it would end a
    // literal, and "\x07" stands apart from "b" because b would be read as a further hex digit.
    // The date's c_str stays valid because in_a_day outlives the rows.
    const Row rows[] = {
        {"401 refuses the token", {{"status", 401}, {"body", error_body("token tilbagekaldt")}}, "unknown",
         refused + " (token tilbagekaldt)", false, nullptr},
        {"503 whose text holds the words of a refusal",
         {{"status", 503}, {"body", error_body("vedligehold; ingen ny invitation nødvendig")}}, "unknown",
         failed + " (vedligehold; ingen ny invitation nødvendig)", true, nullptr},
        {"500 that repeats the refusal's own text", {{"status", 500}, {"body", error_body(refused)}}, "unknown",
         failed + " (" + refused + ")", true, nullptr},
        {"400 in plain text", {{"status", 400}, {"body", "ny invitation"}}, "unknown", failed + " (HTTP 400 fra " + url + ")",
         true, nullptr},
        {"429 with Retry-After in seconds",
         {{"status", 429}, {"headers", retry_after("86400")}, {"body", error_body("kvote")}}, "rate_limit",
         quota + " (kvote)", true, "86400"},
        {"429 with Retry-After as an HTTP-date",
         {{"status", 429}, {"headers", retry_after(in_a_day)}, {"body", error_body("kvote")}}, "rate_limit",
         quota + " (kvote)", true, in_a_day.c_str()},
        {"429 with an absurd Retry-After", {{"status", 429}, {"headers", retry_after("99999999999")}, {"body", "x"}},
         "rate_limit", quota + " (HTTP 429 fra " + url + ")", true, ""},
        {"429 without Retry-After", {{"status", 429}, {"body", error_body("")}}, "rate_limit", quota + " ()", true, ""},
        {"a 4 MB error", {{"status", 500}, {"body", error_body(big)}}, "unknown", failed + " (" + cut + ")", true, nullptr},
        {"a 4 MB error with a 401", {{"status", 401}, {"body", error_body(big)}}, "unknown", refused + " (" + cut + ")",
         false, nullptr},
        {"controls and a direction mark in the error", {{"status", 502}, {"body", error_body("a\x07" "b\u202e" "c\nd")}},
         "unknown", failed + " (abcd)", true, nullptr},
        {"NUL, ESC and the separators in the error",
         {{"status", 502}, {"body", error_body(std::string("a") + '\0' + "b\x1b[1mc\u2028d\u2029e\u0085f")}}, "unknown",
         failed + " (ab[1mcdef)", true, nullptr},
        {"401 in Latin-1", {{"status", 401}, {"body_hex", latin1}}, "unknown", refused + " (HTTP 401 fra " + url + ")",
         false, nullptr},
        {"401 past the bound", {{"status", 401}, {"size", over_bound}}, "unknown", refused + " (HTTP 401 fra " + url + ")",
         false, nullptr},
        {"429 in Latin-1 with Retry-After", {{"status", 429}, {"headers", retry_after("3600")}, {"body_hex", latin1}},
         "rate_limit", quota + " (HTTP 429 fra " + url + ")", true, "3600"},
        {"429 past the bound with Retry-After", {{"status", 429}, {"headers", retry_after(in_a_day)}, {"size", over_bound}},
         "rate_limit", quota + " (HTTP 429 fra " + url + ")", true, in_a_day.c_str()},
        {"401 past the bound to the feedback", {{"status", 401}, {"size", over_bound}}, "unknown",
         refused + " (HTTP 401 fra " + server.base() + "/focus/feedback)", false, nullptr, true},
        {"429 in Latin-1 to the feedback", {{"status", 429}, {"headers", retry_after("3600")}, {"body_hex", latin1}},
         "rate_limit", quota + " (HTTP 429 fra " + server.base() + "/focus/feedback)", true, "3600", true},
        {"a reply past the bound", {{"status", 200}, {"size", over_bound}}, "unknown",
         "kunne ikke læse svaret fra Fokus-serveren: svaret var større end 10485760 byte", true, nullptr},
        {"a reply in Latin-1", {{"status", 200}, {"body_hex", latin1}}, "unknown",
         "kunne ikke læse svaret fra Fokus-serveren: svaret er ikke gyldig UTF-8", true, nullptr},
        {"a reply with status 302", {{"status", 302}, {"body", cards("r", "senest fredag")["body"]}}, "unknown",
         failed + " (HTTP 302 fra " + url + ")", true, nullptr},
        {"a reply with status 999", {{"status", 999}, {"body", cards("r", "senest fredag")["body"]}}, "unknown",
         failed + " (HTTP 999 fra " + url + ")", true, nullptr},
        {"a reason with direction controls, NUL, ESC and separators",
         cards(std::string("Se \u202e" "exe.fdp\u202c vedhæftet") + '\0' + "\x1b[31m\u2028rød\r\n\tlinje\u2066\u061c\u200e",
               "senest fredag"),
         nullptr, "", true, nullptr, false,
         {{"reason", "Se exe.fdp vedhæftet[31m rød linje"}, {"deadline_quote", "senest fredag"}}},
        {"a quote padded with 4 MiB of blanks keeps what matched",
         cards("r", blanks + "senest" + blanks + "\n\u2028fredag den\u00a05." + blanks), nullptr, "", true, nullptr, false,
         {{"reason", "r"}, {"deadline_quote", "senest fredag den 5."}}},
        {"a quote past its bound is cut", cards("r", long_phrase), nullptr, "", true, nullptr, false,
         {{"reason", "r"}, {"deadline_quote", long_phrase.substr(0, FOCUS_QUOTE_MAX_CHARS - 1) + "…"}}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        // Undoes what the row before left behind. A remaining quota wait or a switched-off focus
        // would keep run() from starting, and stored items would leave nothing to classify.
        sql("UPDATE focus_settings SET enabled = 1, last_error = '', quota_wait_until = 0;"
            "DELETE FROM focus_items; DELETE FROM focus_feedback_outbox");
        // Only rows about the upload queue a correction; in the others it would go out first and
        // use up the answer meant for the classify request.
        if (r.to_feedback) feedback(1);
        // Stored anew for each row, since a refusal deletes it.
        store_token("tok");
        // The answer is scripted twice, once for the direct call and once for run(). Each uses
        // one, as both conversations fit in a single batch and an error ends the run at its first
        // request.
        server.script(json::array({r.answer, r.answer}));

        // The run's own error, as a command would describe it.
        auto direct = run_focus_classification(app);
        if (!r.cls) {
            ASSERT_TRUE(direct.ok()) << focus_failure_text(direct.error());
            sql("DELETE FROM focus_items");  // the run below classifies afresh
        } else {
            ASSERT_FALSE(direct.ok());
            const CommandError described = describe_error(direct.error());
            EXPECT_STREQ(error_class_name(described.cls), r.cls);
            if (described.cls == ErrorClass::RateLimit) {
                EXPECT_EQ(described.action, FOCUS_QUOTA_ADVICE);
            }
        }

        // A wait in seconds counts from the moment the answer is handled, which the test cannot
        // know exactly, so the two times enclose it. With 3600 the stored end must lie between the
        // ends computed from before and after.
        const int64_t before = seconds_now();
        Event e = run();
        const int64_t after = seconds_now();
        if (!r.cls) {
            ASSERT_EQ(e.name, "focus-updated") << e.payload.dump();
            EXPECT_EQ(text("SELECT reason FROM focus_items WHERE thread_id = 1"), r.card["reason"]);
            EXPECT_EQ(text("SELECT deadline_quote FROM focus_items WHERE thread_id = 1"), r.card["deadline_quote"]);
            JsonResult listed = list_focus_items_command(app.state(), true);
            ASSERT_TRUE(listed.ok());
            ASSERT_EQ(listed.value().size(), 2u);
            // Holds even for the row whose quote came with over 4 MB of blanks, so the list
            // carries the tidied text and not the one received.
            EXPECT_LT(listed.value().dump().size(), 4000u);
            int found = 0;
            // The card is looked up by thread, so the order of the list does not matter; the count
            // shows that the comparisons ran exactly once.
            for (const auto& c : listed.value()) {
                if (c["thread_id"] != 1) continue;
                ++found;
                EXPECT_EQ(c["reason"], r.card["reason"]);
                EXPECT_EQ(c["deadline_quote"], r.card["deadline_quote"]);
                EXPECT_EQ(c["deadline_at"], "2026-05-05");
            }
            EXPECT_EQ(found, 1);
            continue;
        }
        ASSERT_EQ(e.name, "focus-failed");
        EXPECT_EQ(e.payload["message"], r.text);
        // Checks the expected text itself: with the detail already cut, prefix and detail together
        // stay within the bound of last_error, so no second cut changes the message.
        EXPECT_LE(r.text.size(), FOCUS_LAST_ERROR_MAX_BYTES);
        EXPECT_EQ(text("SELECT last_error FROM focus_settings"), r.text);
        // Read through the loader as well as by SQL, so what the status reports is held against
        // what the row stores.
        auto status = load_focus_status(*app.state().db.lock());
        ASSERT_TRUE(status.ok());
        EXPECT_EQ(status->last_error, r.text);
        EXPECT_EQ(status->enabled, r.stays_on);
        EXPECT_EQ(token(), r.stays_on ? std::optional<std::string>("tok") : std::nullopt);
        EXPECT_EQ(num("SELECT COUNT(*) FROM focus_items"), 0);
        if (r.to_feedback) {
            EXPECT_EQ(num("SELECT COUNT(*) FROM focus_feedback_outbox"), 1) << "kept for a later upload";
        }
        const int64_t wait = num("SELECT quota_wait_until FROM focus_settings");
        if (!r.retry_after) {
            EXPECT_EQ(wait, 0);
        } else {
            EXPECT_GE(wait, focus_quota_wait_end(before, r.retry_after));
            EXPECT_LE(wait, focus_quota_wait_end(after, r.retry_after));
            // The wait must still be open here, or the call below would rightly start a run.
            EXPECT_GT(wait, after);
            // Asked again within the wait, focus starts nothing and sends nothing.
            const size_t sent = server.requests().size();
            start_focus_run(app);
            EXPECT_FALSE(running());
            EXPECT_EQ(server.requests().size(), sent);
        }
    }
}

// A model name and an error of 4 MB end cut in the store, in the card list, in the status and in
// the feedback sent back; so do those that an earlier version stored whole, and a card's texts it
// stored raw are listed cleaned and cut. A deadline's date in no ISO form is dropped, its quote kept.
TEST_F(FocusRun, OutsideTextsEndWithinTheirBounds) {
    FakeFocusServer server(false);
    server.set_tokens({{"k", "tok"}});
    use(server);
    store_token("tok");
    sql("UPDATE focus_settings SET enabled = 1");
    threads(2);
    const std::string big(4 * 1024 * 1024, 'm');
    const std::string cut_model = std::string(FOCUS_MODEL_MAX_BYTES, 'm') + "…";
    // A deadline card for thread n with mail n as its evidence. The quote "tekst" is the whole
    // body that threads() gives a mail, so it is found there.
    auto result = [](int n, const std::string& at) {
        const std::string id = std::to_string(n);
        return json{{"id", "1:" + id}, {"state", "deadline"}, {"priority", 5}, {"confidence", "high"}, {"reason", "r"},
                    {"evidence_message_ids", {id}}, {"next_action", "review"},
                    {"deadline", {{"at", at}, {"quote", "tekst"}, {"evidence_message_id", id}}}};
    };
    const json reply = {{"model", big}, {"results", {result(1, "på fredag"), result(2, "2026-05-05T12:00:00+02:00")}}};
    server.script(json::array({{{"status", 200}, {"body", reply.dump()}}}));
    ASSERT_EQ(run().name, "focus-updated");
    EXPECT_EQ(text("SELECT group_concat(model, '|') FROM focus_items"), cut_model + "|" + cut_model);
    EXPECT_EQ(num("SELECT COUNT(*) FROM focus_items WHERE thread_id = 1 AND deadline_at IS NULL AND deadline_quote = 'tekst'"), 1);
    EXPECT_EQ(text("SELECT deadline_at FROM focus_items WHERE thread_id = 2"), "2026-05-05T12:00:00+02:00");

    // What an earlier version stored whole is shown and sent cut, and stays as it is in the store.
    sql("UPDATE focus_items SET model = '" + big + "' WHERE thread_id = 2");
    sql("UPDATE focus_settings SET last_error = '" + big + "'");
    sql("INSERT INTO focus_feedback_outbox (predicted_state, corrected_state, confidence, model, created_at)"
        " VALUES ('answer', 'fyi', 'high', '" + big + "', 1)");
    const std::string pad(2 * 1024 * 1024, ' ');
    // char() builds the control characters inside SQLite, so the statement's own text holds no NUL
    // that could end it early.
    sql("UPDATE focus_items SET reason = 'Se ' || char(0x202e) || 'exe.fdp' || char(0x202c, 0, 27) || '[1m' ||"
        " char(0x2028) || 'rød' || char(13, 10) || '" + big + "',"
        " deadline_quote = '" + pad + "senest' || char(10) || '" + pad + "fredag' || char(0x2029, 7),"
        " deadline_at = '2026-05-05" + big + "' WHERE thread_id = 2");
    JsonResult cards = list_focus_items_command(app.state(), true);
    ASSERT_TRUE(cards.ok());
    ASSERT_EQ(cards.value().size(), 2u);
    for (const auto& c : cards.value()) EXPECT_EQ(c["model"], cut_model);
    EXPECT_LT(cards.value().dump().size(), 4000u);
    // Picks the card of thread 2 whichever place it has in the list; the assertion that follows
    // stops the test if neither card is it.
    const auto& old_card = cards.value()[0]["thread_id"] == 2 ? cards.value()[0] : cards.value()[1];
    ASSERT_EQ(old_card["thread_id"], 2);
    // The cleaned start "Se exe.fdp[1m rød " has 18 characters and the ellipsis takes one, so the
    // rest is filled with m up to MAX_REASON_CHARS in all. The bound counts characters, as ø is
    // two bytes but counts once.
    EXPECT_EQ(old_card["reason"], "Se exe.fdp[1m rød " + std::string(MAX_REASON_CHARS - 1 - 18, 'm') + "…");
    EXPECT_EQ(old_card["deadline_quote"], "senest fredag");
    // A stored value that merely begins with an ISO date is not one, so it is listed as null and
    // not cut down to its first ten characters.
    EXPECT_EQ(old_card["deadline_at"], nullptr);
    JsonResult status = focus_status_command(app.state());
    ASSERT_TRUE(status.ok());
    // Has to be read before the next run, which clears last_error when it succeeds.
    EXPECT_EQ(status.value()["last_error"], std::string(FOCUS_LAST_ERROR_MAX_BYTES, 'm') + "…");
    // Listing must not write back: the stored name keeps its 4 MiB length although the list showed
    // it cut.
    EXPECT_EQ(num("SELECT length(model) FROM focus_items WHERE thread_id = 2"), static_cast<int64_t>(big.size()));

    ASSERT_EQ(run().name, "focus-updated");
    auto feedback = sent_to(server, "focus/feedback");
    // The first run had an empty outbox and sent no upload, so the one found here belongs to the
    // second run.
    ASSERT_EQ(feedback.size(), 1u);
    EXPECT_EQ(json::parse(feedback[0].body)["feedback"][0]["model"], cut_model);
    EXPECT_LT(feedback[0].body.size(), 1000u);
}

}  // namespace
