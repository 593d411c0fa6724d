// Replaying queued moves and purges: the commands each kind of server gets (scripted server, one
// mode per capability set) and the UID set texts behind them.
#include <gtest/gtest.h>

#include "core/error_model.h"
#include "platform/imap_session.h"
#include "support/imap_servers.h"
#include "sync/replay.h"
#include "sync/uid_ranges.h"

namespace lunaro {
namespace {

using testsrv::FakeImap;

// The commands after login and SELECT, tags removed.
std::vector<std::string> replay_on(const std::string& mode, const std::vector<QueuedOp>& ops,
                                   std::vector<OpOutcome>* outcomes) {
    // Lives until the function returns, so its list of received lines can still be read after the
    // logout.
    FakeImap fake(mode);
    AccountInfo account;
    account.host = "127.0.0.1";
    account.port = fake.port();
    auto session = open_imap_session(account, PasswordCredential{"x@example.test", "pw"});
    EXPECT_TRUE(session.ok());
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failed case leaves by
    // hand before session is dereferenced.
    if (!session.ok()) return {};
    // The UID commands act on the selected mailbox, so this has to come before the replay.
    EXPECT_TRUE((*session)->select("INBOX").ok());
    auto r = replay_queued_ops(**session, ops);
    EXPECT_TRUE(r.ok());
    // Left untouched when the replay as a whole fails, so the caller then sees its own empty list.
    if (r.ok()) *outcomes = *r;
    (void)(*session)->logout();
    std::vector<std::string> commands;
    for (const auto& line : fake.received()) {
        auto sp = line.find(' ');
        // Drops the tag up to the first space: "A3 UID MOVE 3:4 Archive" becomes "UID MOVE 3:4
        // Archive". A line without a space stays whole.
        std::string c = sp == std::string::npos ? line : line.substr(sp + 1);
        if (c.rfind("LOGIN", 0) == 0 || c.rfind("SELECT", 0) == 0 || c == "LOGOUT") continue;
        commands.push_back(c);
    }
    return commands;
}

// Each entry gives message id, UID, kind, target and a number that comes back in the outcome. UIDs
// 3 and 4 share a target although another move stands between them, so they travel as 3:4. The
// purges 7 and 5 become the sorted set 5,7, and the target of the second plays no part. The last
// move has no target and fails without a command.
const std::vector<QueuedOp> kOps = {
    {11, 3, MessageOpKind::Move, "Archive", 1},
    {12, 9, MessageOpKind::Move, "Sent Items", 1},
    {13, 4, MessageOpKind::Move, "Archive", 2},
    {14, 7, MessageOpKind::Purge, std::nullopt, 1},
    {15, 5, MessageOpKind::Purge, "Trash", 1},
    {16, 8, MessageOpKind::Move, std::nullopt, 1},
};

TEST(Replay, ServerWithMoveGetsOneMovePerTargetAndOneRemovalOfThePurges) {
    std::vector<OpOutcome> out;
    auto commands = replay_on("caps-move", kOps, &out);
    // STATUS and FETCH come before each MOVE, while the messages are still in the source folder.
    // MOVE takes them out of it by itself, so only the purges need STORE and EXPUNGE. A name with
    // a space is sent quoted.
    EXPECT_EQ(commands, (std::vector<std::string>{"CAPABILITY", "STATUS Archive (UIDNEXT UIDVALIDITY)",
                                                  "UID FETCH 3:4 (RFC822.SIZE INTERNALDATE)", "UID MOVE 3:4 Archive",
                                                  "STATUS \"Sent Items\" (UIDNEXT UIDVALIDITY)",
                                                  "UID FETCH 9 (RFC822.SIZE INTERNALDATE)", "UID MOVE 9 \"Sent Items\"",
                                                  "UID STORE 5,7 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 5,7"}));
    // Outcomes do not follow the queue: the move without a target comes first, then the moves
    // grouped by target, then the purges. Callers must match them by message id.
    const std::vector<OpOutcome> expected = {
        {16, 1, OpStatus::failed("flytningen har ingen målmappe")},
        {11, 1, OpStatus::done(), Arrival{"Archive", std::nullopt}},
        {13, 2, OpStatus::done(), Arrival{"Archive", std::nullopt}},
        {12, 1, OpStatus::done(), Arrival{"Sent Items", std::nullopt}},
        {14, 1, OpStatus::done()},
        {15, 1, OpStatus::done()},
    };
    EXPECT_EQ(out, expected);
}

TEST(Replay, ServerWithoutMoveGetsCopyStoreAndUidExpunge) {
    std::vector<OpOutcome> out;
    auto commands = replay_on("caps-uidplus", kOps, &out);
    // The copy goes first, so the source is marked deleted only once the target has its copy. UID
    // EXPUNGE names its set and leaves other messages marked \Deleted alone.
    EXPECT_EQ(commands, (std::vector<std::string>{
                            "CAPABILITY", "STATUS Archive (UIDNEXT UIDVALIDITY)",
                            "UID FETCH 3:4 (RFC822.SIZE INTERNALDATE)", "UID COPY 3:4 Archive",
                            "UID STORE 3:4 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 3:4",
                            "STATUS \"Sent Items\" (UIDNEXT UIDVALIDITY)", "UID FETCH 9 (RFC822.SIZE INTERNALDATE)",
                            "UID COPY 9 \"Sent Items\"",
                            "UID STORE 9 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 9",
                            "UID STORE 5,7 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 5,7"}));
    ASSERT_EQ(out.size(), 6u);
    // Starts at 1 because the first outcome is the move without a target, which fails on any
    // server.
    for (size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i].status, OpStatus::done());
}

// A plain EXPUNGE would remove everything marked \Deleted in the folder, also what another client
// marked. The messages are therefore left marked, and the outcome says they were not expunged.
TEST(Replay, ServerWithoutUidplusIsNeverSentAnExpunge) {
    std::vector<OpOutcome> out;
    auto commands = replay_on("caps-none", kOps, &out);
    EXPECT_EQ(commands, (std::vector<std::string>{"CAPABILITY", "STATUS Archive (UIDNEXT UIDVALIDITY)",
                                                  "UID FETCH 3:4 (RFC822.SIZE INTERNALDATE)", "UID COPY 3:4 Archive",
                                                  "UID STORE 3:4 +FLAGS.SILENT (\\Deleted)",
                                                  "STATUS \"Sent Items\" (UIDNEXT UIDVALIDITY)",
                                                  "UID FETCH 9 (RFC822.SIZE INTERNALDATE)",
                                                  "UID COPY 9 \"Sent Items\"", "UID STORE 9 +FLAGS.SILENT (\\Deleted)",
                                                  "UID STORE 5,7 +FLAGS.SILENT (\\Deleted)"}));
    ASSERT_EQ(out.size(), 6u);
    for (size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i].status, OpStatus::not_expunged());
    for (const auto& c : commands) EXPECT_EQ(c.find("EXPUNGE"), std::string::npos);
}

TEST(Replay, RefusedTargetFailsItsGroupOnly) {
    // UIDs 2 and 4 go to the refused target and make the set 2,4; UID 3 goes to Archive and must
    // still succeed.
    const std::vector<QueuedOp> ops = {
        {1, 2, MessageOpKind::Move, "Findes ikke", 1},
        {2, 3, MessageOpKind::Move, "Archive", 1},
        {3, 4, MessageOpKind::Move, "Findes ikke", 1},
    };
    for (const std::string mode : {"caps-move", "caps-uidplus"}) {
        SCOPED_TRACE(mode);
        std::vector<OpOutcome> out;
        auto commands = replay_on(mode, ops, &out);
        ASSERT_EQ(out.size(), 3u);
        // The error text names the step that was refused: the move itself with MOVE, the copy
        // without it.
        const std::string verb = mode == "caps-move" ? "flytte" : "kopiere";
        std::map<int64_t, OpStatus> by_id;
        for (const auto& o : out) by_id[o.message_id] = o.status;
        EXPECT_EQ(by_id[2], OpStatus::done());
        for (int64_t id : {1, 3}) {
            EXPECT_EQ(by_id[id].kind, OpStatus::Kind::Failed);
            EXPECT_EQ(by_id[id].text, "kunne ikke " + verb + " til Findes ikke: [TRYCREATE] Mailbox doesn't exist");
        }
        // The refused copy costs no STORE of \Deleted.
        for (const auto& c : commands) {
            if (c.find("STORE") != std::string::npos) {
                EXPECT_EQ(c.find("2,4"), std::string::npos) << c;
            }
        }
    }
}

// Sent as it stands, the name would end its command at the line break and start a second one,
// DELETE INBOX. CAPABILITY is thus the only command that goes out, not even a STATUS for the
// target.
TEST(Replay, TargetWithALineBreakIsRefusedUnsent) {
    std::vector<OpOutcome> out;
    auto commands = replay_on("caps-move", {{1, 2, MessageOpKind::Move, "Bad\r\nA1 DELETE INBOX", 1}}, &out);
    EXPECT_EQ(commands, std::vector<std::string>{"CAPABILITY"});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].status.kind, OpStatus::Kind::Failed);
    EXPECT_EQ(out[0].status.text.rfind("kunne ikke flytte til Bad\r\nA1 DELETE INBOX: ", 0), 0u);
}

// With no purges queued there is no STORE or EXPUNGE for an empty set. A single UID is written as
// 2, not 2:2.
TEST(Replay, OnlyMovesSendNoStoreOfDeletedWithMove) {
    std::vector<OpOutcome> out;
    auto commands = replay_on("caps-move", {{1, 2, MessageOpKind::Move, "Archive", 1}}, &out);
    EXPECT_EQ(commands, (std::vector<std::string>{"CAPABILITY", "STATUS Archive (UIDNEXT UIDVALIDITY)",
                                                  "UID FETCH 2 (RFC822.SIZE INTERNALDATE)", "UID MOVE 2 Archive"}));
}

TEST(Replay, OperationTextsAndUidSets) {
    EXPECT_EQ(message_op_kind("purge"), MessageOpKind::Purge);
    // Only the exact text "purge" removes mail; any other, even "delete" or a capital P, counts as
    // a move.
    for (const char* t : {"move", "archive", "delete", "Purge", ""}) EXPECT_EQ(message_op_kind(t), MessageOpKind::Move) << t;

    struct Case {
        const char* text;
        std::optional<std::vector<std::pair<uint32_t, uint32_t>>> ranges;
    };
    // Ends in the wrong order are swapped, so 9:2 means 2 to 9. 4294967295 is the largest 32-bit
    // UID, and one more is refused instead of wrapping to 0. The star is refused although IMAP
    // allows it, and one bad part, such as the nothing after "1,", refuses the whole text.
    const std::vector<Case> cases = {
        {"3,5:7", std::vector<std::pair<uint32_t, uint32_t>>{{3, 3}, {5, 7}}},
        {"4294967295", std::vector<std::pair<uint32_t, uint32_t>>{{4294967295u, 4294967295u}}},
        {"9:2", std::vector<std::pair<uint32_t, uint32_t>>{{2, 9}}},
        {"", std::nullopt}, {"0", std::nullopt}, {"1:*", std::nullopt}, {"1,", std::nullopt}, {"4294967296", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_uid_set(c.text);
        // Must stop the test on a mismatch, since both optionals are dereferenced below.
        ASSERT_EQ(r.has_value(), c.ranges.has_value());
        if (!r) continue;
        std::vector<std::pair<uint32_t, uint32_t>> got;
        for (const auto& x : *r) got.emplace_back(x.first, x.last);
        EXPECT_EQ(got, *c.ranges);
    }
    // Sorted and without the second 3, these become 3 to 5, 7 alone, and the two highest UIDs. The
    // last range ends at the top of 32 bits, where adding one to find the next neighbour would
    // wrap to 0.
    auto ranges = uid_ranges({7, 3, 5, 4, 4294967295u, 4294967294u, 3});
    ASSERT_EQ(ranges.size(), 3u);
    EXPECT_EQ(ranges[0].first, 3u);
    EXPECT_EQ(ranges[0].last, 5u);
    EXPECT_EQ(ranges[2].first, 4294967294u);
    EXPECT_EQ(ranges[2].last, 4294967295u);
}

}  // namespace
}  // namespace lunaro
