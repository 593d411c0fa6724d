// The local side of a folder's synchronisation over a real database: what is read before the
// server work, and how the server's report is written back under the revision rules.
#include "sync/mailbox_local.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/scratch_dir.h"

using namespace lunaro;
using lunaro::testing::exec_or_fail;
using lunaro::testing::query_int;
using lunaro::testing::query_text;

namespace {

// Each test gets a fresh database holding one account with an inbox (10) and an archive (20). The
// tests insert message and operation rows with raw SQL, build by hand the ServerSyncOutcome a
// server run would report, and pass it to the write-back functions; no server takes part.
// Afterwards row() and op_row() turn the stored state into short strings, so a table of cases can
// state its expectation as text. msg() comes before op() for the same UID, since op() refers to
// the message by the id msg() gave it.
class LocalSide : public ::testing::Test {
protected:
    void SetUp() override {
        db = lunaro::testing::open_fresh_database(dir.path() / "t.db");
        exec_or_fail(db, "INSERT INTO accounts (id, email, host, port) VALUES (1, 'a@x.dk', 'h', 993)");
        exec_or_fail(db, "INSERT INTO mailboxes (id, account_id, name, role) VALUES (10, 1, 'INBOX', 'inbox')");
        exec_or_fail(db, "INSERT INTO mailboxes (id, account_id, name, role) VALUES (20, 1, 'Archive', 'archive')");
    }
    // A message with its id = uid + 100.
    void msg(uint32_t uid, int seen = 0, int dirty = 0, int revision = 0, int64_t mailbox = 10) {
        // The id depends on the UID alone, not on the folder, so a test must not use one UID in
        // two folders: the ids would collide, and row() and op_row() could not tell the messages
        // apart.
        exec_or_fail(db, "INSERT INTO messages (id, account_id, mailbox_id, uid, seen, seen_dirty, seen_revision) VALUES (" +
                             std::to_string(uid + 100) + ", 1, " + std::to_string(mailbox) + ", " + std::to_string(uid) +
                             ", " + std::to_string(seen) + ", " + std::to_string(dirty) + ", " +
                             std::to_string(revision) + ")");
    }
    // Without a target the column is SQL NULL. The defaults, revision 1 and no attempts, are what
    // an untouched operation shows as "1,0,".
    void op(uint32_t uid, const std::string& kind, std::optional<int64_t> target, int revision = 1, int attempts = 0) {
        exec_or_fail(db, "INSERT INTO message_ops (message_id, op, target_mailbox_id, revision, attempts) VALUES (" +
                             std::to_string(uid + 100) + ", '" + kind + "', " +
                             (target ? std::to_string(*target) : std::string("NULL")) + ", " +
                             std::to_string(revision) + ", " + std::to_string(attempts) + ")");
    }
    std::string row(uint32_t uid) {
        // The inner SELECT gives NULL when the row is missing, which COALESCE turns into 'gone'.
        // An unread, clean message reads "0,0".
        return query_text(db, "SELECT COALESCE((SELECT seen || ',' || seen_dirty FROM messages WHERE id = " +
                                  std::to_string(uid + 100) + "), 'gone')");
    }
    std::string op_row(uint32_t uid) {
        // Joining with || gives NULL as soon as one part is NULL, so a NULL last_error would also
        // read as 'none'; the "1,0," expected in the tests relies on an empty text there.
        return query_text(db, "SELECT COALESCE((SELECT revision || ',' || attempts || ',' || last_error FROM message_ops "
                              "WHERE message_id = " + std::to_string(uid + 100) + "), 'none')");
    }

    // Declared before db, so it is destroyed after it: the database handle goes before the
    // directory its file lies in.
    lunaro::testing::ScratchDir dir;
    Db db;
};

// Rows go in out of UID order, so the sorted result cannot come from insertion order.
TEST_F(LocalSide, ReadsPendingFlagsAndOperationsInUidOrder) {
    msg(7, 1, 1, 3);
    msg(2, 0, 1, 1);
    msg(5);
    msg(9);
    msg(4);
    msg(6);
    op(9, "purge", 20);
    op(5, "archive", 20, 2);
    op(4, "delete", std::nullopt);
    op(6, "move", 20, 1, kMaxOpAttempts);  // failed too often: left to the user
    auto r = read_pending_changes(db, 10);
    ASSERT_TRUE(r.ok());
    // UIDs 5, 9, 4 and 6 are clean and therefore absent; the last number is the revision to
    // compare at the write-back.
    EXPECT_EQ(r->pending_seen, (std::vector<PendingSeen>{{2, false, 1}, {7, true, 3}}));
    // Archive and delete both come back as moves, told apart by the target: its folder name, or
    // nothing when none was stored. UID 6 is missing because its attempts have reached
    // kMaxOpAttempts.
    EXPECT_EQ(r->queued_ops, (std::vector<QueuedOp>{{104, 4, MessageOpKind::Move, std::nullopt, 1},
                                                    {105, 5, MessageOpKind::Move, "Archive", 2},
                                                    {109, 9, MessageOpKind::Purge, "Archive", 1}}));
}

TEST_F(LocalSide, OperationOutcomesCountOnlyAtTheRevisionThatWasSent) {
    // A second possible target, so that a newer choice can differ from the folder the server moved
    // the message to.
    exec_or_fail(db, "INSERT INTO mailboxes (id, account_id, name, role) VALUES (30, 1, 'Junk', 'junk')");
    struct Case {
        const char* what;
        OpStatus status;
        // The stored operation is at revision 1 in each case, so 1 means unchanged since it was
        // sent and 0 means the user chose again meanwhile.
        int sent_revision;
        std::string message_after, op_after;
        std::optional<Arrival> arrival = std::nullopt;
        int64_t queued_target = 20;  // the operation's target as it stands at the write-back
        std::string home_after = "";  // folder:uid, when the message went elsewhere
        const char* listed = "";      // the newer choice given up with this text, the row gone
    };
    // At the sent revision, success removes the operation and failure adds an attempt with its
    // text. At an older one, a failure leaves the newer choice untouched, while a success must
    // still be followed: the choice stays queued if the message's new folder and UID are known, is
    // dropped if it names that same folder, and is otherwise given up with a text.
    const std::vector<Case> cases = {
        {"done", OpStatus::done(), 1, "gone", "none"},
        {"moved where the server said", OpStatus::done(), 1, "0,0", "none", Arrival{"Archive", 73}, 20, "20:73"},
        {"done, changed meanwhile", OpStatus::done(), 0, "gone", "none", std::nullopt, 20, "",
         "beskeden blev slettet permanent, før det nye valg kunne udføres"},
        {"moved, changed meanwhile", OpStatus::done(), 0, "0,0", "1,0,", Arrival{"Archive", 70}, 30, "20:70"},
        {"moved, chosen again for the same folder", OpStatus::done(), 0, "0,0", "none", Arrival{"Archive", 71}, 20,
         "20:71"},
        {"moved to a folder not known here, changed meanwhile", OpStatus::done(), 0, "gone", "none", Arrival{"Andet", 72},
         30, "", "beskeden blev flyttet til Andet, før det nye valg kunne udføres"},
        {"moved to where the server did not say, changed meanwhile", OpStatus::done(), 0, "gone", "none",
         Arrival{"Archive", std::nullopt}, 30, "", "beskeden blev flyttet til Archive, før det nye valg kunne udføres"},
        {"not expunged", OpStatus::not_expunged(), 1, "0,0", "none"},
        {"not expunged, changed meanwhile", OpStatus::not_expunged(), 0, "0,0", "1,0,"},
        {"failed", OpStatus::failed("kunne ikke flytte til Archive: nej"), 1, "0,0", "1,1,kunne ikke flytte til Archive: nej"},
        {"failed, changed meanwhile", OpStatus::failed("nej"), 0, "0,0", "1,0,"},
    };
    uint32_t uid = 1;
    ServerSyncOutcome outcome;
    for (const auto& c : cases) {
        msg(uid);
        op(uid, "archive", c.queued_target);
        outcome.op_outcomes.push_back({uid + 100, c.sent_revision, c.status, c.arrival});
        outcome.unseen.insert(uid);  // unread on the server as locally: no flag changes
        ++uid;
    }
    ASSERT_TRUE(record_op_outcomes(db, outcome.op_outcomes).ok());
    ASSERT_TRUE(write_back_outcome(db, 10, {}, outcome).ok());
    uid = 1;
    std::string listed;
    for (const auto& c : cases) {
        // The texts are joined in case order, so the given_up_ops rows must come back in the order
        // the outcomes were recorded.
        if (*c.listed) listed += std::string(listed.empty() ? "" : " | ") + c.listed;
        EXPECT_EQ(row(uid), c.message_after) << c.what;
        EXPECT_EQ(op_row(uid), c.op_after) << c.what;
        // Unless a case says otherwise the message stays in folder 10 under its own UID. The
        // second case has UID 2 and ends as "20:73", while its row keeps id 102.
        const std::string home = c.home_after.empty() ? "10:" + std::to_string(uid) : c.home_after;
        if (c.message_after != "gone")
            EXPECT_EQ(query_text(db, "SELECT mailbox_id || ':' || uid FROM messages WHERE id = " + std::to_string(uid + 100)),
                      home)
                << c.what;
        ++uid;
    }
    // A newer choice that cannot follow the message is decided: listed, and the row follows the
    // server, which no longer holds the message here.
    EXPECT_EQ(query_text(db, "SELECT COALESCE(group_concat(last_error, ' | '), '') FROM given_up_ops"), listed);
    // The folder a newer choice now starts from is taken along by the next whole-account run.
    EXPECT_EQ(query_int(db, "SELECT sync_wanted FROM mailboxes WHERE id = 20"), 1);
}

TEST_F(LocalSide, FlagsArePushedAtTheirRevisionAndPulledWhenClean) {
    struct Case {
        const char* what;
        int seen, dirty, revision;
        std::optional<int64_t> sent_revision;  // none: not pushed this time
        bool server_unseen;
        std::string after;
    };
    // A dirty flag is settled when it was pushed at its current revision: the server's answer is
    // stored and the mark cleared. With revision 3 stored and 2 sent, the local value stays dirty
    // whatever the server says. Clean rows take the server's value.
    const std::vector<Case> cases = {
        {"pushed read, confirmed", 1, 1, 2, 2, false, "1,0"},
        {"pushed unread, confirmed", 0, 1, 1, 1, true, "0,0"},
        {"pushed, server answers otherwise: the server wins", 1, 1, 1, 1, true, "0,0"},
        {"changed again after the read", 0, 1, 3, 2, false, "0,1"},
        {"dirty but not read before the server work", 1, 1, 1, std::nullopt, true, "1,1"},
        {"read on another client", 0, 0, 0, std::nullopt, false, "1,0"},
        {"unread on another client", 1, 0, 0, std::nullopt, true, "0,0"},
        {"unchanged", 1, 0, 0, std::nullopt, false, "1,0"},
    };
    ServerSyncOutcome outcome;
    std::vector<PendingSeen> pushed;
    uint32_t uid = 1;
    for (const auto& c : cases) {
        msg(uid, c.seen, c.dirty, c.revision);
        if (c.sent_revision) pushed.push_back({uid, c.seen != 0, *c.sent_revision});
        // The server's report lists unread UIDs, so a UID left out counts as read; that is how the
        // "read on another client" case turns from "0,0" to "1,0".
        if (c.server_unseen) outcome.unseen.insert(uid);
        ++uid;
    }
    // UID 50 is not in the unseen set either, so it would turn read if the write-back ignored the
    // folder.
    msg(50, 0, 0, 0, 20);  // another folder is not touched
    ASSERT_TRUE(write_back_outcome(db, 10, pushed, outcome).ok());
    uid = 1;
    for (const auto& c : cases) EXPECT_EQ(row(uid++), c.after) << c.what;
    EXPECT_EQ(row(50), "0,0");
}

TEST_F(LocalSide, AfterAResetNoFlagIsWrittenAndTheUidStateIsStored) {
    msg(1, 0, 0, 0);
    ServerSyncOutcome outcome;
    outcome.reset = true;
    // Above 2147483647, so the value must survive storage without being squeezed into a signed
    // 32-bit number.
    outcome.uidvalidity = 4000000000u;
    outcome.last_uid = 77;
    outcome.history_uid = 12;
    outcome.history_done = true;
    outcome.remote_total = 90;
    ASSERT_TRUE(write_back_outcome(db, 10, {}, outcome).ok());
    EXPECT_EQ(row(1), "0,0");  // the server would say read, but after a reset nothing is pulled
    EXPECT_EQ(query_text(db, "SELECT uidvalidity || ',' || last_uid || ',' || history_uid || ',' || history_done || ',' "
                             "|| remote_total FROM mailboxes WHERE id = 10"),
              "4000000000,77,12,1,90");
}

TEST_F(LocalSide, AFailedOutcomeTransactionWritesNoFlagAndNoUidState) {
    msg(1, 1, 1, 1);
    op(1, "archive", 20);
    // A trigger stands in for a failing statement inside the outcome transaction.
    exec_or_fail(db, "CREATE TRIGGER no_delete BEFORE DELETE ON message_ops BEGIN SELECT RAISE(ABORT, 'nej'); END");
    ServerSyncOutcome outcome;
    // Id 101 at revision 1 matches the stored operation, so recording it must delete that row,
    // which fires the trigger.
    outcome.op_outcomes.push_back({101, 1, OpStatus::done()});
    outcome.last_uid = 5;
    EXPECT_FALSE(record_op_outcomes(db, outcome.op_outcomes).ok());
    EXPECT_EQ(row(1), "1,1");
    // Still no attempt counted: the failure was in the local database, not an answer from the
    // server.
    EXPECT_EQ(op_row(1), "1,0,");
    // The connection is usable afterwards: no transaction was left open.
    exec_or_fail(db, "DROP TRIGGER no_delete");
    // The same with the flags' transaction: no flag and no UID state written.
    exec_or_fail(db, "CREATE TRIGGER no_update BEFORE UPDATE ON messages BEGIN SELECT RAISE(ABORT, 'nej'); END");
    // The pushed revision matches the dirty flag, so the write-back has to update the message and
    // runs into the trigger.
    EXPECT_FALSE(write_back_outcome(db, 10, {{1, true, 1}}, outcome).ok());
    EXPECT_EQ(row(1), "1,1");
    EXPECT_EQ(query_int(db, "SELECT last_uid FROM mailboxes WHERE id = 10"), 0);
    exec_or_fail(db, "DROP TRIGGER no_update");
    // With the triggers gone the same outcome is accepted. The message is deleted first, and the
    // write-back that follows succeeds although the row of the pushed flag no longer exists.
    EXPECT_TRUE(record_op_outcomes(db, outcome.op_outcomes).ok());
    EXPECT_TRUE(write_back_outcome(db, 10, {{1, true, 1}}, outcome).ok());
    EXPECT_EQ(row(1), "gone");
}

TEST_F(LocalSide, HtmlIsFetchedAheadForTheNewestHundredOfUnknownState) {
    // The remainder by 75 gives each date from 0 to 74 to two messages, 75 UIDs apart, so both the
    // date order and the UID tie-break are exercised.
    for (uint32_t uid = 1; uid <= 150; ++uid) {
        msg(uid);
        exec_or_fail(db, "UPDATE messages SET date = " + std::to_string(uid % 75) + " WHERE uid = " + std::to_string(uid));
    }
    // This leaves 149 candidates, still more than the limit of 100.
    exec_or_fail(db, "UPDATE messages SET html_fetched = 1 WHERE uid = 74");
    auto r = html_backfill_candidates(db, 10);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 100u);
    // By date, then UID, both newest first: date 74 is UIDs 149 and 74 (known already).
    EXPECT_EQ((*r)[0], (std::pair<int64_t, uint32_t>{249, 149}));
    EXPECT_EQ((*r)[1], (std::pair<int64_t, uint32_t>{148 + 100, 148}));
    // UID 73 comes ahead of UID 147: its date is 73, while 147 % 75 is 72, so date outranks UID.
    EXPECT_EQ((*r)[2], (std::pair<int64_t, uint32_t>{173, 73}));
}

}  // namespace
