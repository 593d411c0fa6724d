// The queued mail operations, undo and the given-up list, through the dispatcher.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/store/shared_sql.h"
#include "support/command_fixture.h"

using namespace lunaro;
using lunaro::testing::AppFixture;
using lunaro::testing::query_int;
using lunaro::testing::query_text;
using nlohmann::json;

namespace {

// Account 1 has an archive, an all-mail and a trash folder, account 2 no archive folder and
// several trash folders, account 3 only its inbox.
void seed(AppFixture& f) {
    // The odd rows each serve a rule. Folder 14 is not selectable; of account 2's trash folders,
    // 22 is not present and 24 not selectable, which leaves 25 and 26 to choose between. Message
    // 103 already lies in the archive, and message 102 has an empty subject, which shows in the
    // failed list.
    f.exec(
        "INSERT INTO accounts (id, email, host, port) VALUES (1, 'anna@example.dk', 'h', 993),"
        " (2, 'bo@example.org', 'h', 993), (3, 'cy@example.net', 'h', 993);"
        "INSERT INTO mailboxes (id, account_id, name, role, selectable, present) VALUES "
        "(10, 1, 'INBOX', 'inbox', 1, 1), (11, 1, 'Arkiv', 'archive', 1, 1), (12, 1, 'Trash', 'trash', 1, 1),"
        "(13, 1, 'Projekter', 'other', 1, 1), (14, 1, 'Knude', 'other', 0, 1), (15, 1, 'All Mail', 'all', 1, 1),"
        "(20, 2, 'INBOX', 'inbox', 1, 1), (21, 2, '[Gmail]/All', 'all', 1, 1),"
        "(22, 2, 'Old Trash', 'trash', 1, 0), (24, 2, 'Trash Node', 'trash', 0, 1), (25, 2, 'Trash', 'trash', 1, 1),"
        "(26, 2, 'Trash 2', 'trash', 1, 1), (30, 3, 'INBOX', 'inbox', 1, 1);"
        "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, thread_id) VALUES "
        "(100, 1, 10, 1, 'Et', 100), (101, 1, 10, 2, 'To', 101), (102, 1, 10, 3, '', 102), (103, 1, 11, 1, 'Fire', 103),"
        "(200, 2, 20, 1, 'Fem', 200), (201, 2, 20, 2, 'Seks', 201), (300, 3, 30, 1, 'Syv', 300);");
}

// Writes the queue as one string, a row per message in id order: "100:move:13:r2:b1:a0" is message
// 100 moving to folder 13, revision 2, batch 1, no attempts. A purge shows "-" for its missing
// target. last_error follows the attempts without a separator, so a row ending in "a0" also proves
// that the error is empty.
std::string ops(AppFixture& f) {
    return query_text(f.db(),
                      "SELECT COALESCE(group_concat(r, ' '), '') FROM (SELECT message_id || ':' || op || ':' ||"
                      " COALESCE(target_mailbox_id, '-') || ':r' || revision || ':b' || batch || ':a' || attempts ||"
                      " last_error AS r FROM message_ops ORDER BY message_id)");
}

// The ids of the folders marked sync_wanted, comma-separated in id order. The outer COALESCE turns
// the NULL that group_concat gives for no rows into an empty string.
std::string wanted(AppFixture& f) {
    return query_text(f.db(), "SELECT COALESCE(group_concat(id), '') FROM (SELECT id FROM mailboxes WHERE sync_wanted = 1 ORDER BY id)");
}

// Builds the expected answer of a queueing command. The count in queued is of writes, not of
// distinct messages, so a repeated id counts twice.
json op_result(int64_t batch, int64_t queued, std::vector<std::string> rejected = {}) {
    return json{{"batch", batch}, {"queued", queued}, {"rejected", rejected}};
}

TEST(OpQueue, RulesOfTheQueue) {
    struct Case {
        const char* name;
        const char* setup;
        const char* cmd;
        json args;
        json answer;  // the OpResult, or {"detail", "class"} of an error
        const char* ops;
        const char* wanted;
    };
    const char* no_setup = "";
    // Some answers need tracing. Archiving 300, 100, 200, 103, 300 queues two: 100 goes to 11
    // although folder 15 would also do, 200 falls back to 21, 103 already lies in 11, and 300 has
    // neither folder but is reported once despite appearing twice. Deleting 201 picks 25, the
    // lowest id left once 22 and 24 are ruled out. With batch 4 in the queue the next action gets
    // 5, and a call that queues nothing still answers with a batch number.
    const Case cases[] = {
        {"a move queues each message", no_setup, "move_messages", {{"messageIds", {100, 101}}, {"targetMailboxId", 13}},
         op_result(1, 2), "100:move:13:r1:b1:a0 101:move:13:r1:b1:a0", "13"},
        {"the last choice wins and counts a revision",
         "INSERT INTO message_ops (message_id, op, target_mailbox_id, batch) VALUES (100, 'move', 11, 4);",
         "delete_messages", {{"messageIds", {100}}}, op_result(5, 1), "100:move:12:r2:b5:a0", "12"},
        {"an id twice is written twice", no_setup, "move_messages", {{"messageIds", {100, 100}}, {"targetMailboxId", 13}},
         op_result(1, 2), "100:move:13:r2:b1:a0", "13"},
        {"re-queueing resets attempts and error",
         "INSERT INTO message_ops (message_id, op, target_mailbox_id, revision, batch, attempts, last_error)"
         " VALUES (100, 'move', 11, 3, 2, 5, 'afvist');",
         "purge_messages", {{"messageIds", {100}}, {"confirmed", true}}, op_result(3, 1), "100:purge:-:r4:b3:a0", ""},
        {"another account's target is refused by name", no_setup, "move_messages",
         {{"messageIds", {200, 100}}, {"targetMailboxId", 13}},
         op_result(1, 1, {"Projekter hører til en anden konto end beskeden"}), "100:move:13:r1:b1:a0", "13"},
        {"the folder it lies in is skipped and keeps its pending operation",
         "INSERT INTO message_ops (message_id, op, batch) VALUES (103, 'purge', 1);", "move_messages",
         {{"messageIds", {103}}, {"targetMailboxId", 11}}, op_result(2, 0), "103:purge:-:r1:b1:a0", "11"},
        {"a missing id is named by a move", no_setup, "move_messages", {{"messageIds", {999, 100}}, {"targetMailboxId", 13}},
         op_result(1, 1, {"besked 999 findes ikke længere"}), "100:move:13:r1:b1:a0", "13"},
        {"a missing id is named by a purge", no_setup, "purge_messages", {{"messageIds", {999}}, {"confirmed", true}},
         op_result(1, 0, {"besked 999 findes ikke længere"}), "", ""},
        {"a missing id is dropped by an archive", no_setup, "archive_messages", {{"messageIds", {999}}}, op_result(1, 0), "",
         ""},
        {"an empty move still marks its target", no_setup, "move_messages", {{"messageIds", json::array()}, {"targetMailboxId", 13}},
         op_result(1, 0), "", "13"},
        {"an unknown target", no_setup, "move_messages", {{"messageIds", {100}}, {"targetMailboxId", 99}},
         json{{"detail", "målmappen findes ikke"}, {"class", "unknown"}}, "", ""},
        {"a target that cannot hold mail", no_setup, "move_messages", {{"messageIds", {100}}, {"targetMailboxId", 14}},
         json{{"detail", "Knude er en mappeknude, der ikke kan indeholde post"}, {"class", "unknown"}}, "", ""},
        {"a purge without confirmation touches nothing",
         "INSERT INTO message_ops (message_id, op, target_mailbox_id, batch) VALUES (100, 'move', 11, 4);",
         "purge_messages", {{"messageIds", {100}}, {"confirmed", false}},
         json{{"detail", "permanent sletning kræver, at brugeren har bekræftet den"}, {"class", "local"}},
         "100:move:11:r1:b4:a0", ""},
        {"archiving across accounts: archive before all, one text for an account without either", no_setup,
         "archive_messages", {{"messageIds", {300, 100, 200, 103, 300}}},
         op_result(1, 2, {"kontoen har ingen mappe til archive eller all — opret den på serveren først"}),
         "100:move:11:r1:b1:a0 200:move:21:r1:b1:a0", "11,21"},
        {"deleting picks a present, selectable trash folder, the lowest id first", no_setup, "delete_messages",
         {{"messageIds", {201, 300}}},
         op_result(1, 1, {"kontoen har ingen mappe til trash — opret den på serveren først"}), "201:move:25:r1:b1:a0", "25"},
        {"purging a pending move drops its target",
         "INSERT INTO message_ops (message_id, op, target_mailbox_id, batch, attempts) VALUES (101, 'move', 11, 1, 2);",
         "purge_messages", {{"messageIds", {101}}, {"confirmed", true}}, op_result(2, 1), "101:purge:-:r2:b2:a0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new application per case, so that batch numbers, revisions and folder marks left by
        // one case cannot reach the next.
        AppFixture f;
        seed(f);
        if (*c.setup) f.exec(c.setup);
        auto out = f.call(c.cmd, c.args);
        // The reply is dereferenced below, so a missing one has to stop the test here. An ASSERT
        // leaves the whole test function, which means the remaining cases are not run either.
        ASSERT_TRUE(out.reply);
        // The key "detail" tells the two kinds of expected answer apart, as op_result does not
        // write it.
        if (c.answer.contains("detail")) {
            ASSERT_FALSE(out.reply->ok) << out.reply->value;
            EXPECT_EQ(out.reply->error["detail"], c.answer["detail"]);
            EXPECT_EQ(out.reply->error["class"], c.answer["class"]);
            EXPECT_EQ(out.reply->error["retryable"], false);
        } else {
            ASSERT_TRUE(out.reply->ok) << out.reply->error;
            // The plain json in the table keeps its keys sorted, and batch, queued, rejected is
            // alphabetical already. Converted and dumped, it therefore also demands that order of
            // the reply.
            EXPECT_EQ(out.reply->value.dump(), nlohmann::ordered_json(c.answer).dump());
        }
        // Checked after errors too: a refused command must leave both the queue and the folder
        // marks as the setup made them. The unconfirmed purge, for example, leaves the pending
        // move at revision 1 and batch 4.
        EXPECT_EQ(ops(f), c.ops);
        EXPECT_EQ(wanted(f), c.wanted);
    }
}

// Runs several commands against one seeded application, where the table above starts afresh for
// each case. Batch numbers, revisions and ops_in_flight carry over from step to step within a
// test, so the order of the calls matters.
class Queue : public ::testing::Test {
protected:
    void SetUp() override { seed(f); }
    // The ids that list_messages shows for mailbox 10, in its own order. The limit of 50 is far
    // above the three messages seeded there, so a missing id means a hidden message and not a
    // second page.
    std::vector<int64_t> inbox() {
        std::vector<int64_t> out;
        for (const auto& r : f.value("list_messages", json{{"mailboxId", 10}, {"limit", 50}, {"offset", 0}}))
            out.push_back(r["id"]);
        return out;
    }
    AppFixture f;
};

TEST_F(Queue, AnUnconfirmedPurgeDoesNotUseABatchNumber) {
    f.error("purge_messages", json{{"messageIds", {100}}, {"confirmed", false}});
    // Batch 1 shows that the refused purge before it took no number.
    EXPECT_EQ(f.value("archive_messages", json{{"messageIds", {100}}})["batch"], 1);
}

TEST_F(Queue, AReplayedActionsBatchIsNotHandedOutAgainSoItsUndoCannotWithdrawALaterPurge) {
    auto archived = f.value("archive_messages", json{{"messageIds", {100}}});
    ASSERT_EQ(archived["batch"], 1);
    // What the replay does once the server has moved the message.
    f.exec("DELETE FROM message_ops WHERE message_id = 100 AND revision = 1; DELETE FROM messages WHERE id = 100;");
    // No row of batch 1 is left in the queue now, so a number derived from the remaining rows
    // alone would be 1 again. The undo of batch 1 below would then withdraw this purge, which is
    // why it must get 2.
    auto purged = f.value("purge_messages", json{{"messageIds", {101}}, {"confirmed", true}});
    EXPECT_EQ(purged["batch"], 2);
    EXPECT_EQ(f.value("undo_ops", json{{"batch", 1}}), 0);
    EXPECT_EQ(ops(f), "101:purge:-:r1:b2:a0");
}

TEST_F(Queue, UndoWithdrawsTheStillQueuedRowsOfOneBatch) {
    auto moved = f.value("move_messages", json{{"messageIds", {100, 101}}, {"targetMailboxId", 13}});
    // A queued move hides its messages from the folder before the server has done anything; the
    // undo below needs only to withdraw the rows to bring them back.
    EXPECT_EQ(inbox(), (std::vector<int64_t>{102}));
    EXPECT_EQ(f.value("undo_ops", json{{"batch", moved["batch"]}}), 2);
    // Undoing the same batch again finds nothing left and answers with a count of 0, not an error.
    EXPECT_EQ(f.value("undo_ops", json{{"batch", moved["batch"]}}), 0);
    EXPECT_EQ(inbox(), (std::vector<int64_t>{102, 101, 100}));  // back where they were
    EXPECT_EQ(wanted(f), "13");                                  // only the queue changes

    // Numbers that no action here was given, including zero and a negative one, also count 0.
    for (int64_t batch : {0, -1, 999}) EXPECT_EQ(f.value("undo_ops", json{{"batch", batch}}), 0);

    // A purge can be withdrawn like a move as long as it is still queued.
    auto purge = f.value("purge_messages", json{{"messageIds", {102}}, {"confirmed", true}});
    EXPECT_EQ(f.value("undo_ops", json{{"batch", purge["batch"]}}), 1);
    EXPECT_EQ(ops(f), "");
}

TEST_F(Queue, UndoLeavesARowThatALaterActionRequeued) {
    auto first = f.value("move_messages", json{{"messageIds", {100}}, {"targetMailboxId", 13}});
    auto second = f.value("move_messages", json{{"messageIds", {100}}, {"targetMailboxId", 12}});
    // The second move took over the row and its batch became 2, so nothing carries batch 1 any
    // more. Undoing the first action must not cancel the newer choice.
    EXPECT_EQ(f.value("undo_ops", json{{"batch", first["batch"]}}), 0);
    EXPECT_EQ(ops(f), "100:move:12:r2:b2:a0");
    EXPECT_EQ(second["batch"], 2);
}

TEST_F(Queue, AMessageWhoseReplayRunsIsNotUndoneAndIsQueuedAnewAboveTheRevisionReplayed) {
    auto moved = f.value("move_messages", json{{"messageIds", {100, 101}}, {"targetMailboxId", 13}});
    // A synchronisation has read message 100's move for its replay.
    {
        // ops_in_flight maps a message id to the revision being replayed and is changed while the
        // database lock is held. The inner block gives the lock back before the next command runs.
        auto db = f.state().db.lock();
        f.state().ops_in_flight[100] = 1;
    }
    // Message 101 is not in flight, yet its row stays as well: one message under replay holds back
    // the whole batch here.
    EXPECT_EQ(f.value("undo_ops", json{{"batch", moved["batch"]}}), 0);
    EXPECT_EQ(ops(f), "100:move:13:r1:b1:a0 101:move:13:r1:b1:a0");

    // The target folder goes meanwhile, and its rows with it; then the user chooses again. The
    // replay's outcome for revision 1 must not take message 100's new row for its own.
    f.exec("DELETE FROM mailboxes WHERE id = 13");
    // Both rows vanished with their folder, but the new ones do not start alike. Message 100 is
    // still in flight at revision 1 and gets 2, so the replay's result cannot match the new row;
    // message 101 has nothing in flight and starts at 1 again.
    auto trashed = f.value("delete_messages", json{{"messageIds", {100, 101}}});
    EXPECT_EQ(ops(f), "100:move:12:r2:b2:a0 101:move:12:r1:b2:a0");

    {
        auto db = f.state().db.lock();
        f.state().ops_in_flight.erase(100);  // the replay is over
    }
    // With the entry for message 100 erased, nothing in this batch is under replay and both rows
    // are withdrawn.
    EXPECT_EQ(f.value("undo_ops", json{{"batch", trashed["batch"]}}), 2);
}

// In flight is the revision a replay read: a newer choice made while the older one is replayed
// can be undone. One sent by an earlier run whose answer never came (here as an earlier version
// marked it) cannot; the choice made after it can, and undoing it puts back the choice that was
// sent, which stays in flight until a run has read from the server what happened.
TEST_F(Queue, UndoRefusesOnlyWhatMayHaveReachedTheServer) {
    f.value("move_messages", json{{"messageIds", {100}}, {"targetMailboxId", 13}});
    {
        auto db = f.state().db.lock();
        f.state().ops_in_flight[100] = 1;  // a synchronisation is replaying revision 1
    }
    auto trashed = f.value("delete_messages", json{{"messageIds", {100}}});
    EXPECT_EQ(ops(f), "100:move:12:r2:b2:a0");
    // The row is at revision 2 while revision 1 is in flight, so this choice cannot be the one
    // being sent. Undoing it removes the row altogether; the earlier move to 13 does not return,
    // unlike in the case below.
    EXPECT_EQ(f.value("undo_ops", json{{"batch", trashed["batch"]}}), 1);
    EXPECT_EQ(ops(f), "");

    auto sent = f.value("move_messages", json{{"messageIds", {101}}, {"targetMailboxId", 13}});
    // Writes the mark into last_error by hand. From here on the row counts as possibly carried
    // out, though ops_in_flight has no entry for message 101.
    f.exec("UPDATE message_ops SET last_error = '" + std::string(OP_SENT_WITHOUT_ANSWER) + "' WHERE message_id = 101");
    EXPECT_EQ(f.value("undo_ops", json{{"batch", sent["batch"]}}), 0);
    auto again = f.value("move_messages", json{{"messageIds", {101}}, {"targetMailboxId", 12}});
    // The new choice clears the mark from last_error, hence the trailing space in the expected
    // text, and raises the revision to 2.
    EXPECT_EQ(query_text(f.db(), "SELECT target_mailbox_id || ' ' || revision || ' ' || last_error FROM message_ops "
                                 "WHERE message_id = 101"),
              "12 2 ");
    EXPECT_EQ(f.value("undo_ops", json{{"batch", again["batch"]}}), 1);
    // The undo restores the sent move completely: its target 13, its revision 1 and the batch it
    // was queued under.
    EXPECT_EQ(query_text(f.db(), "SELECT target_mailbox_id || ' ' || revision || ' ' || batch FROM message_ops WHERE "
                                 "message_id = 101"),
              "13 1 " + std::to_string(sent["batch"].get<int64_t>()));
    // The restored row is once more one that may have reached the server, so its own batch is
    // still refused. It is not listed as given up either.
    EXPECT_EQ(f.value("undo_ops", json{{"batch", sent["batch"]}}), 0);
    EXPECT_EQ(f.value("failed_ops", json{{"accountId", 1}}), json::array());
}

TEST_F(Queue, FailedOpsListsTheGivenUpOperationsOfTheAccount) {
    // The attempts lie on both sides of the limit: 5 and 9 count as given up, 4 is still being
    // tried. Message 200 belongs to account 2 and has to stay out of account 1's list.
    f.exec(
        "INSERT INTO message_ops (message_id, op, target_mailbox_id, attempts, last_error) VALUES "
        "(100, 'move', 13, 5, 'NO [TRYCREATE] mappen findes ikke '), (101, 'move', 13, 4, 'prøves igen'),"
        "(102, 'purge', NULL, 9, 'nej'), (200, 'purge', NULL, 5, 'andet');");
    // An entry is the subject, a colon and a space, then last_error unchanged, including the
    // trailing space of the first one. Message 102 has no subject, so its entry begins with the
    // colon. An account that does not exist gives an empty list.
    EXPECT_EQ(f.value("failed_ops", json{{"accountId", 1}}), json({"Et: NO [TRYCREATE] mappen findes ikke ", ": nej"}));
    EXPECT_EQ(f.value("failed_ops", json{{"accountId", 2}}), json({"Fem: andet"}));
    EXPECT_EQ(f.value("failed_ops", json{{"accountId", 7}}), json::array());

    // Choosing again resets the attempts: the message leaves the list and is tried anew.
    f.value("move_messages", json{{"messageIds", {100}}, {"targetMailboxId", 12}});
    EXPECT_EQ(f.value("failed_ops", json{{"accountId", 1}}), json({": nej"}));
}

}  // namespace
