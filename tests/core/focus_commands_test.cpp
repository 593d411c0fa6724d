// list_focus_filtered and correct_focus_item through the dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "focus/focus_candidates.h"

#include "support/command_fixture.h"

using namespace lunaro;
using lunaro::testing::AppFixture;
using lunaro::testing::query_int;
using lunaro::testing::query_text;
using nlohmann::json;

namespace {

// Seeds one account with threads 10 to 17, most of them breaking or meeting one condition of the
// filtered list, and drives the focus commands through the app fixture against those rows. The
// list test checks the returned JSON, while the correction tests read back the focus item and the
// feedback outbox. The last test runs the shared SQL condition directly on the same seed and
// compares it with what the command lists. Dates are taken relative to the clock, so the split
// between recent and old threads holds whenever the tests run.
int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// GoogleTest builds a new fixture object for each test, so a test may change rows without the next
// one seeing it.
class FocusCommands : public ::testing::Test {
protected:
    void SetUp() override {
        // Both values are spliced into the SQL as text, which lets a row use arithmetic such as
        // day - 100. One day counts as recent and 40 days as too old.
        const std::string day = std::to_string(now() - 86400), old = std::to_string(now() - 40 * 86400);
        // Thread 11 is the one with a focus item, so the correction tests use it as their target.
        f.exec(
            "INSERT INTO accounts (id, email, host, port) VALUES (1, 'anna@example.dk', 'imap.example.dk', 993);"
            "INSERT INTO mailboxes (id, account_id, name, role) VALUES (1, 1, 'INBOX', 'inbox'), (2, 1, 'Sent', 'sent'),"
            " (3, 1, 'Arkiv', 'archive');"
            // thread 10: bulk only, two messages; the higher id represents it
            "INSERT INTO messages (id, account_id, mailbox_id, uid, thread_id, bulk, subject, sender_name, sender_addr, date) VALUES "
            "(1, 1, 1, 1, 10, 1, 'Nyhedsbrev 1', 'Butikken', 'news@shop.example', " + day + "),"
            "(2, 1, 1, 2, 10, 1, 'Nyhedsbrev 2', '  ', 'news@shop.example', " + day + " - 100),"
            // thread 11: one non-bulk inbox message: not filtered
            "(3, 1, 1, 3, 11, 1, 'Tilbud', 'A', 'a@x.example', " + day + "),"
            "(4, 1, 1, 4, 11, 0, 'Svar', 'B', 'b@x.example', " + day + "),"
            // thread 12: bulk, but a message in the sent folder: not filtered
            "(5, 1, 1, 5, 12, 1, 'Kampagne', 'C', 'c@x.example', " + day + "),"
            "(6, 1, 2, 1, 12, 1, 'Re: Kampagne', 'Anna', 'anna@example.dk', " + day + "),"
            // thread 13: bulk but an obligation: not filtered
            "(7, 1, 1, 6, 13, 1, 'Regning', 'D', 'd@x.example', " + day + "),"
            // thread 14: bulk, too old
            "(8, 1, 1, 7, 14, 1, 'Gammelt', 'E', 'e@x.example', " + old + "),"
            // thread 15: bulk, no date
            "(9, 1, 1, 8, 15, 1, 'Udateret', 'F', 'f@x.example', NULL),"
            // thread 16: bulk in the archive only: not inbox or sent
            "(10, 1, 3, 1, 16, 1, 'Arkiveret', 'G', 'g@x.example', " + day + "),"
            // thread 17: bulk, newer than thread 10
            "(11, 1, 1, 9, 17, 1, 'Ny kampagne', 'H', 'h@x.example', " + day + " + 50);"
            "UPDATE messages SET obligation = 1 WHERE id = 7;"
            "INSERT INTO focus_items (account_id, thread_id, version, state, priority, confidence, reason, next_action, model, analyzed_at) VALUES "
            "(1, 11, 'v1', 'answer', 2, 'high', 'r', 'reply', 'model-x', 1);");
    }
    AppFixture f;
};

TEST_F(FocusCommands, ListsRecentBulkOnlyConversationsNewestFirst) {
    auto v = f.value("list_focus_filtered", json::object());
    // Threads 14, 15 and 16 are bulk too, but drop out for age, missing date and folder. That
    // leaves 17 and 10.
    ASSERT_EQ(v.size(), 2u) << v.dump();
    EXPECT_EQ(v[0]["thread_id"], 17);
    // Message 2 is 100 seconds older than message 1 and still represents thread 10, so the
    // reported date is day - 100, not the newest in the thread.
    const int64_t date = query_int(f.db(), "SELECT date FROM messages WHERE id = 2");
    // Comparing the dumped text pins the set of keys and their order as well as the values. The
    // sender name of message 2 is blank, so the author falls back to the address.
    EXPECT_EQ(v[1].dump(), R"({"account_id":1,"thread_id":10,"message_id":2,"subject":"Nyhedsbrev 2",)"
                           R"("author":"news@shop.example","date":)" + std::to_string(date) + "}");
    EXPECT_EQ(v[0]["author"], "H");

    // A queued operation takes a message out of the grouping and the condition.
    f.exec("INSERT INTO message_ops (message_id, op) VALUES (4, 'delete')");
    v = f.value("list_focus_filtered", json::object());
    // Message 4 was the one non-bulk message of thread 11. With its deletion queued, message 3 is
    // left and the thread counts as bulk only.
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[2]["thread_id"], 11);
    EXPECT_EQ(v[2]["message_id"], 3);
}

TEST_F(FocusCommands, CorrectionsAreStoredAndQueuedAsFeedback) {
    // The same correction is sent twice: the item ends in the same state, but each call adds its
    // own feedback row.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(f.value("correct_focus_item", json{{"accountId", 1}, {"threadId", 11}, {"state", "fyi"}}), nullptr);
    EXPECT_EQ(query_text(f.db(), "SELECT override_state FROM focus_items WHERE thread_id = 11"), "fyi");
    // The override sits beside the predicted state and does not replace it, since the feedback row
    // needs both.
    EXPECT_EQ(query_text(f.db(), "SELECT state FROM focus_items WHERE thread_id = 11"), "answer");
    EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM focus_feedback_outbox"), 2);
    EXPECT_EQ(query_text(f.db(), "SELECT predicted_state || ',' || corrected_state || ',' || confidence || ',' || model "
                                 "FROM focus_feedback_outbox LIMIT 1"),
              "answer,fyi,high,model-x");
    // MIN covers both rows, so neither may be stored without a real time.
    EXPECT_GT(query_int(f.db(), "SELECT MIN(created_at) FROM focus_feedback_outbox"), 1700000000);
    EXPECT_EQ(f.state().focus_running.lock().operator*(), false);  // focus is switched off: no run starts
}

TEST_F(FocusCommands, RefusedCorrectionsStoreNothing) {
    // State names are matched with their case: "fyi" is accepted above, "FYI" is not.
    auto unknown = f.error("correct_focus_item", json{{"accountId", 1}, {"threadId", 11}, {"state", "FYI"}});
    EXPECT_EQ(unknown["class"], "unknown");
    EXPECT_EQ(unknown["detail"], "ukendt Fokus-status");
    // The state is valid here, so the refusal comes from thread 99 having no focus item.
    auto gone = f.error("correct_focus_item", json{{"accountId", 1}, {"threadId", 99}, {"state", "waiting"}});
    EXPECT_EQ(gone["class"], "unknown");
    EXPECT_EQ(gone["detail"], "Fokus-kortet findes ikke længere");
    EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM focus_feedback_outbox"), 0);
    EXPECT_EQ(query_int(f.db(), "SELECT COUNT(*) FROM focus_items WHERE override_state IS NOT NULL"), 0);
}

}  // namespace

namespace {

// The condition is pasted in as SQL and can refer to the outer row as v.account_id and
// v.thread_id. A failed prepare is reported and gives an empty set.
std::set<int64_t> threads_where(lunaro::Db& db, const std::string& condition) {
    auto st = lunaro::Stmt::prepare(db, "SELECT v.thread_id FROM (SELECT DISTINCT account_id, thread_id FROM messages) v WHERE " +
                                            condition);
    EXPECT_TRUE(st.ok());
    std::set<int64_t> out;
    while (st.ok() && *st->step()) out.insert(*st->get_i64(0));
    return out;
}

TEST_F(FocusCommands, TheSharedBulkOnlyConditionSplitsTheThreadsBetweenTheListAndTheCandidates) {
    const std::string bulk_only(lunaro::BULK_ONLY_THREAD_SQL);
    const auto listed = threads_where(f.db(), bulk_only);
    // NOT is put straight in front of the condition, so the shared text has to be one term. With a
    // bare AND or OR at its top level, only the first part would be negated.
    const auto candidates = threads_where(f.db(), "NOT " + bulk_only);
    EXPECT_EQ(listed, (std::set<int64_t>{10, 14, 15, 16, 17}));
    // Together the two sets hold all eight threads and share none. A condition that came out as
    // NULL for a thread would leave it out of both.
    EXPECT_EQ(candidates, (std::set<int64_t>{11, 12, 13}));
    // The list is the recent part of the bulk-only threads.
    std::set<int64_t> shown;
    for (const auto& t : f.value("list_focus_filtered", json::object())) shown.insert(t["thread_id"].get<int64_t>());
    EXPECT_EQ(shown, (std::set<int64_t>{10, 17}));
}

}  // namespace
