// Which conversations a focus run sends, their text budget and the request body, over a real database.
#include "focus/focus_candidates.h"

#include <gtest/gtest.h>

#include <string>

#include "support/scratch_dir.h"

using namespace lunaro;
using lunaro::testing::exec_or_fail;
using lunaro::testing::ScratchDir;

namespace {

constexpr int64_t kNow = 1'800'000'000;
constexpr int64_t kDay = 86'400;

class FocusCandidates : public ::testing::Test {
protected:
    void SetUp() override {
        db = lunaro::testing::open_fresh_database(dir.path() / "t.db");
        exec_or_fail(db,
                     "INSERT INTO accounts (id, email, host, port) VALUES (1, 'anna@example.dk', 'imap.example.dk', 993),"
                     " (2, 'bo@example.dk', 'imap.example.dk', 993);"
                     "INSERT INTO mailboxes (id, account_id, name, role) VALUES (1, 1, 'INBOX', 'inbox'), (2, 1, 'Sent', 'sent'),"
                     " (3, 1, 'Arkiv', 'archive'), (4, 2, 'INBOX', 'inbox');");
    }

    struct Mail {
        int64_t id;
        int64_t mailbox;
        int64_t thread;
        std::optional<int64_t> date;
        std::string body = "tekst";
        int bulk = 0;
        int obligation = 0;
        std::string name = "Afsender";
        std::string addr = "a@x.example";
    };
    void add(const Mail& m) {
        auto st = Stmt::prepare(db,
                                "INSERT INTO messages (id, account_id, mailbox_id, uid, thread_id, date, body, bulk, obligation,"
                                " sender_name, sender_addr, subject) VALUES (?1, (SELECT account_id FROM mailboxes WHERE id = ?2),"
                                " ?2, ?1, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'Emne ' || ?1)");
        ASSERT_TRUE(st.ok()) << st.error().text;
        ASSERT_TRUE(st->bind_all(m.id, m.mailbox, m.thread, m.date, m.body, m.bulk, m.obligation, m.name, m.addr).ok());
        auto r = st->run();
        ASSERT_TRUE(r.ok()) << r.error().text;
    }
    std::vector<std::string> ids(const std::vector<FocusThread>& threads) {
        std::vector<std::string> out;
        for (const auto& t : threads) out.push_back(t.id);
        return out;
    }
    std::vector<FocusThread> collect() {
        auto r = collect_focus_threads(db, kNow);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
        return r.ok() ? *r : std::vector<FocusThread>{};
    }

    ScratchDir dir;
    Db db;
};

TEST_F(FocusCandidates, ActiveChangedAndNotBulkOnlyThreadsNewestFirst) {
    add({1, 1, 101, kNow - kDay});                                      // ordinary inbox mail
    add({2, 1, 102, kNow - kDay, "nyhed", 1});                          // bulk only
    add({3, 1, 103, kNow - 2 * kDay, "regning", 1, 1});                 // bulk but an obligation
    add({4, 1, 104, kNow - 3 * kDay, "kampagne", 1});                   // bulk, answered from Sent
    add({5, 2, 104, kNow - 3 * kDay + 10, "svar", 1});
    add({6, 1, 105, kNow - 30 * kDay - 1});                             // one second too old
    add({7, 1, 106, kNow - 30 * kDay});                                 // exactly at the cut-off
    add({8, 3, 107, kNow - kDay});                                      // archive only
    add({9, 1, 108, kNow - kDay + 5});                                  // classified, unchanged
    add({10, 1, 109, kNow - kDay + 5});                                 // classified, changed since
    add({11, 1, 109, std::nullopt});                                    // undated: counts as 0
    add({12, 4, 99, kNow - kDay});                                      // the other account, same date
    add({13, 1, 101, kNow - 2 * kDay});
    exec_or_fail(db,
                 "INSERT INTO focus_items (account_id, thread_id, version, state, priority, confidence, reason, next_action,"
                 " model, analyzed_at) VALUES (1, 108, '1:9', 'fyi', 1, 'low', '', 'none', 'm', 1),"
                 " (1, 109, '1:10', 'fyi', 1, 'low', '', 'none', 'm', 1)");

    auto threads = collect();
    // Ties on the newest date go to the higher thread number.
    EXPECT_EQ(ids(threads), (std::vector<std::string>{"1:109", "1:101", "2:99", "1:103", "1:104", "1:106"}));
    ASSERT_EQ(threads.size(), 6u);
    EXPECT_EQ(threads[0].version, "2:11");
    EXPECT_EQ(threads[0].account_id, 1);
    EXPECT_EQ(threads[0].thread_id, 109);
    ASSERT_EQ(threads[0].messages.size(), 2u);
    EXPECT_EQ(threads[0].messages[0].id, "11");  // undated sorts oldest
    EXPECT_FALSE(threads[0].messages[0].sent_at.has_value());
    EXPECT_EQ(threads[4].version, "2:5");
    EXPECT_EQ(threads[4].messages[0].direction, "incoming");
    EXPECT_EQ(threads[4].messages[1].direction, "outgoing");

    // Classified at its current version: out, until a queued delete of its newest mail changes it.
    EXPECT_EQ(threads[1].version, "2:13");
    exec_or_fail(db, "INSERT INTO focus_items (account_id, thread_id, version, state, priority, confidence, reason,"
                     " next_action, model, analyzed_at) VALUES (1, 101, '2:13', 'fyi', 1, 'low', '', 'none', 'm', 1)");
    EXPECT_EQ(ids(collect()), (std::vector<std::string>{"1:109", "2:99", "1:103", "1:104", "1:106"}));
    exec_or_fail(db, "INSERT INTO message_ops (message_id, op) VALUES (13, 'delete')");
    threads = collect();
    ASSERT_EQ(ids(threads), (std::vector<std::string>{"1:109", "1:101", "2:99", "1:103", "1:104", "1:106"}));
    EXPECT_EQ(threads[1].version, "1:1");
    EXPECT_EQ(threads[1].messages.size(), 1u);
}

TEST_F(FocusCandidates, ThreadsWithoutLiveRecentMailAreNotCandidates) {
    add({1, 1, 101, kNow - kDay});
    add({2, 1, 102, kNow - kDay});
    exec_or_fail(db, "INSERT INTO message_ops (message_id, op) VALUES (2, 'delete')");
    EXPECT_EQ(ids(collect()), (std::vector<std::string>{"1:101"}));
}

TEST_F(FocusCandidates, AtMost200ThreadsNewestFirstAndTwelveMailsEach) {
    exec_or_fail(db, "BEGIN");
    for (int i = 1; i <= 250; ++i) add({i, 1, 1000 + i, kNow - 10 * kDay + i});
    for (int i = 0; i < 20; ++i) add({500 + i, 1, 5000, kNow - 5 * kDay - i, "m" + std::to_string(i)});
    exec_or_fail(db, "COMMIT");
    auto threads = collect();
    ASSERT_EQ(threads.size(), 200u);
    EXPECT_EQ(threads.front().id, "1:5000");
    EXPECT_EQ(threads.front().version, "20:519");
    ASSERT_EQ(threads.front().messages.size(), 12u);
    EXPECT_EQ(threads.front().messages.front().body, "m11");  // the twelve newest, oldest first
    EXPECT_EQ(threads.front().messages.back().body, "m0");
    EXPECT_EQ(threads[1].id, "1:1250");
    EXPECT_EQ(threads.back().id, "1:1052");
}

TEST_F(FocusCandidates, AuthorAndTextsAsStoredButValidUtf8) {
    add({1, 1, 101, kNow - kDay, "kr\xFF" "ft", 0, 0, "   ", "a@x.example"});
    add({2, 1, 101, kNow - kDay + 1, "b", 0, 0, " Bo ", "bo@x.example"});
    auto upd = Stmt::prepare(db, "UPDATE messages SET subject = ?1 WHERE id = 2");
    ASSERT_TRUE(upd.ok() && upd->bind_all(std::string("Sk\xC3")).ok() && upd->run().ok());
    auto threads = collect();
    ASSERT_EQ(threads.size(), 1u);
    const auto& m = threads[0].messages;
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].author, "a@x.example");
    EXPECT_EQ(m[0].body, "kr\xEF\xBF\xBD" "ft");
    EXPECT_EQ(m[1].author, " Bo ");
    EXPECT_EQ(m[1].subject, "Sk\xEF\xBF\xBD");
    EXPECT_NO_THROW((void)classify_request_body(threads));
}

std::vector<FocusMessage> mails(const std::vector<std::string>& bodies_newest_first) {
    std::vector<FocusMessage> out;
    for (size_t i = 0; i < bodies_newest_first.size(); ++i) {
        FocusMessage m;
        m.id = std::to_string(100 - i);
        m.body = bodies_newest_first[i];
        out.push_back(m);
    }
    return out;
}

std::string repeat(const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

TEST(FocusBudget, KeepsNewestCutsTheCrossingMailDropsOlder) {
    struct Case {
        const char* what;
        std::vector<std::string> bodies;               // newest first
        std::vector<std::pair<std::string, size_t>> kept;  // oldest first: id and characters
    };
    const std::string ten = std::string(10'000, 'a');
    const Case cases[] = {
        {"newest alone over the budget", {std::string(30'000, 'x'), "y"}, {{"100", 24'000}}},
        {"four of 10,000", {ten, ten, ten, ten}, {{"98", 4'000}, {"99", 10'000}, {"100", 10'000}}},
        {"budget used up before an empty mail", {std::string(24'000, 'x'), ""}, {{"100", 24'000}}},
        {"Danish letters count as one character each", {repeat("æ", 24'000), "z"}, {{"100", 24'000}}},
        {"cut between Danish letters", {repeat("ø", 20'000), repeat("å", 5'000)}, {{"99", 4'000}, {"100", 20'000}}},
        {"everything fits", {"a", "", "bc"}, {{"98", 2}, {"99", 0}, {"100", 1}}},
    };
    for (const auto& c : cases) {
        auto kept = fit_thread_budget(mails(c.bodies));
        ASSERT_EQ(kept.size(), c.kept.size()) << c.what;
        for (size_t i = 0; i < kept.size(); ++i) {
            EXPECT_EQ(kept[i].id, c.kept[i].first) << c.what;
            EXPECT_EQ(count_chars(kept[i].body), c.kept[i].second) << c.what;
        }
    }
    auto cut = fit_thread_budget(mails({repeat("ø", 20'000), repeat("å", 5'000)}));
    EXPECT_EQ(cut[0].body, repeat("å", 4'000)) << "cut on a character boundary";
}

TEST(FocusRequest, CompactJsonInTheFixedKeyOrder) {
    FocusThread t;
    t.id = "3:1207";
    t.account_id = 3;
    t.thread_id = 1207;
    t.version = "2:1311";
    t.messages = {{"1300", "incoming", 1700000000, "Møde", "Bo", "Hej \"Anna\"\nkl. 10"},
                  {"1311", "outgoing", std::nullopt, "Re: Møde", "anna@example.dk", ""}};
    EXPECT_EQ(classify_request_body({t}),
              R"({"schema_version":1,"locale":"da-DK","threads":[{"id":"3:1207","account_id":3,"thread_id":1207,)"
              R"("version":"2:1311","messages":[{"id":"1300","direction":"incoming","sent_at":1700000000,"subject":"Møde",)"
              R"("author":"Bo","body":"Hej \"Anna\"\nkl. 10"},{"id":"1311","direction":"outgoing","sent_at":null,)"
              R"("subject":"Re: Møde","author":"anna@example.dk","body":""}]}]})");
}

}  // namespace
