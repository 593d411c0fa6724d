// One folder's synchronisation on the server, against a private Dovecot (and the scripted
// server where the exact commands on the wire matter).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "core/error_model.h"
#include "core/store/schema.h"
#include "support/imap_servers.h"
#include "support/mail_corpus.h"
#include "support/sync_testbed.h"
#include "reading/op_queue.h"
#include "sync/mailbox_local.h"
#include "sync/mailbox_server.h"
#include "platform/imap_session.h"

namespace lunaro {
namespace {

using testing::MessageShape;
using testing::MessageSpec;
using testing::SyncTestbed;
using testsrv::Dovecot;
using testing::query_int;
using testing::query_text;

const std::string kPassword = "hemmelig";

std::string user(int n) { return "folder" + std::to_string(n) + "@example.test"; }

Dovecot& dovecot() {
    static Dovecot d([] {
        std::vector<testsrv::MailUser> users;
        for (int i = 0; i < 12; ++i) users.push_back({user(i), kPassword});
        return users;
    }());
    return d;
}

void deliver_many(const std::string& email, int from, int to, const std::string& folder = "INBOX") {
    for (int i = from; i <= to; ++i) {
        MessageSpec s;
        s.number = i;
        s.shape = i % 3 == 0 ? MessageShape::Alternative : (i % 3 == 1 ? MessageShape::Plain : MessageShape::WithAttachment);
        dovecot().deliver(email, folder, testing::make_message(s));
    }
}

// The UIDs of a folder on the server, ascending.
std::vector<uint32_t> server_uids(const std::string& email, const std::string& folder, const std::string& query = "ALL") {
    std::string out = dovecot().doveadm({"-f", "flow", "fetch", "-u", email, "uid", "mailbox", folder, query});
    std::vector<uint32_t> uids;
    for (size_t p = out.find("uid="); p != std::string::npos; p = out.find("uid=", p + 4))
        uids.push_back(static_cast<uint32_t>(std::stoul(out.substr(p + 4))));
    std::sort(uids.begin(), uids.end());
    return uids;
}

MailboxRow stored_state(uint32_t last, uint32_t history, bool done, std::optional<uint32_t> validity = 7) {
    MailboxRow m;
    m.uidvalidity = validity;
    m.last_uid = last;
    m.history_uid = history;
    m.history_done = done;
    return m;
}

std::vector<uint32_t> range(uint32_t from, uint32_t to) {
    std::vector<uint32_t> v;
    for (uint32_t u = from; u <= to; ++u) v.push_back(u);
    return v;
}

TEST(FetchPlan, NewestFirstWithTheLimitAndTheHistoryState) {
    struct Case {
        const char* what;
        MailboxRow stored;
        bool reset;
        std::vector<uint32_t> new_uids;
        std::optional<std::vector<uint32_t>> history;
        size_t fetch_count;
        uint32_t first, last_in_list;
        uint32_t history_uid;
        bool history_done;
    };
    const std::vector<Case> cases = {
        {"first sync, 1200 messages", stored_state(0, 0, false), false, range(1, 1200), std::nullopt, 500, 1200, 701, 701, false},
        {"first sync, 500 exactly", stored_state(0, 0, false), false, range(1, 500), std::nullopt, 500, 500, 1, 1, true},
        {"first sync, empty folder", stored_state(0, 0, false), false, {}, std::nullopt, 0, 0, 0, 0, true},
        {"backfill of 700 older", stored_state(1200, 701, false), false, {1200}, range(1, 700), 500, 700, 201, 201, false},
        {"backfill of the last 200", stored_state(1200, 201, false), false, {1200}, range(1, 200), 200, 200, 1, 1, true},
        {"new mail ahead of the backfill", stored_state(1200, 201, false), false, {1201, 1202, 1200}, range(1, 200), 202,
         1202, 1, 1, true},
        {"later sync, history done, no limit", stored_state(10, 1, true), false, range(10, 1700), std::nullopt, 1690, 1700,
         11, 1, true},
        {"history_uid 0 takes the lowest fetched", stored_state(10, 0, true), false, {10, 11, 12}, std::nullopt, 2, 12, 11, 11,
         true},
        {"nothing new: * answers the highest", stored_state(50, 1, true), false, {50}, std::nullopt, 0, 0, 0, 1, true},
        {"reset: stored history ignored", stored_state(50, 20, false), true, range(1, 30), std::nullopt, 30, 30, 1, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t effective = c.reset ? 0 : c.stored.last_uid;
        FetchPlan p = plan_fetch(c.stored, c.reset, effective, c.new_uids, c.history);
        ASSERT_EQ(p.fetch_list.size(), c.fetch_count);
        if (c.fetch_count) {
            EXPECT_EQ(p.fetch_list.front(), c.first);
            EXPECT_EQ(p.fetch_list.back(), c.last_in_list);
        }
        EXPECT_EQ(p.history_uid, c.history_uid);
        EXPECT_EQ(p.history_done, c.history_done);
    }
}

TEST(FetchPlan, HistorySearchRunsOnlyWhenOlderMailRemains) {
    EXPECT_EQ(history_search_bound(stored_state(1200, 701, false), false, 1200), std::optional<uint32_t>(700));
    EXPECT_EQ(history_search_bound(stored_state(1200, 1, false), false, 1200), std::nullopt);
    EXPECT_EQ(history_search_bound(stored_state(1200, 701, true), false, 1200), std::nullopt);
    EXPECT_EQ(history_search_bound(stored_state(1200, 701, false), true, 0), std::nullopt);
    EXPECT_EQ(history_search_bound(stored_state(0, 0, false), false, 0), std::nullopt);
}

TEST(MailboxServer, LargeFolderArrivesNewestFirstInThreeRuns) {
    const std::string email = user(0);
    deliver_many(email, 1, 1200);
    SyncTestbed bed(email, kPassword, dovecot().tls_port());

    auto first = bed.run(4);
    ASSERT_TRUE(first.ok()) << error_chain_text(first.error());
    EXPECT_EQ(first->fetched, 500u);
    EXPECT_EQ(first->connections, 4u);
    EXPECT_EQ(first->remote_total, 1200u);
    EXPECT_EQ(first->last_uid, 1200u);
    EXPECT_EQ(first->history_uid, 701u);
    EXPECT_FALSE(first->history_done);
    EXPECT_FALSE(first->reset);
    EXPECT_EQ(first->fetch_stats.fetches_structural, 5u);
    EXPECT_GT(first->fetch_stats.bytes_header, 0u);
    EXPECT_GT(first->fetch_stats.bytes_body, 0u);
    EXPECT_EQ(bed.last_sink().stored, 500u);
    EXPECT_EQ(bed.last_sink().new_subjects.size(), 500u);
    EXPECT_EQ(bed.count(), 500);
    EXPECT_EQ(bed.count("uid BETWEEN 701 AND 1200"), 500);
    EXPECT_EQ(bed.count("thread_id = 0"), 0);
    EXPECT_EQ(bed.count("html_fetched = 1"), 500);

    // The first event before any worker (0 of 500), then one per chunk, counted up to 500.
    auto events = bed.progress();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0]["fetched"], 0);
    std::vector<int> seen;
    for (const auto& e : events) {
        EXPECT_EQ(e["total"], 500);
        EXPECT_EQ(e["account_id"], bed.account().id);
        EXPECT_EQ(e["mailbox_id"], bed.mailbox().id);
        EXPECT_EQ(e["mailbox"], "INBOX");
        seen.push_back(e["fetched"].get<int>());
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<int>{0, 100, 200, 300, 400, 500}));
    bed.apply(*first);

    bed.clear_progress();
    auto second = bed.run(4);
    ASSERT_TRUE(second.ok()) << error_chain_text(second.error());
    EXPECT_EQ(second->fetched, 500u);
    EXPECT_EQ(second->history_uid, 201u);
    EXPECT_FALSE(second->history_done);
    EXPECT_EQ(second->last_uid, 1200u);
    EXPECT_EQ(bed.count(), 1000);
    bed.apply(*second);

    auto third = bed.run(4);
    ASSERT_TRUE(third.ok()) << error_chain_text(third.error());
    EXPECT_EQ(third->fetched, 200u);
    EXPECT_EQ(third->connections, 2u);
    EXPECT_EQ(third->history_uid, 1u);
    EXPECT_TRUE(third->history_done);
    bed.apply(*third);
    EXPECT_EQ(bed.count(), 1200);
    EXPECT_EQ(query_int(bed.db(), "SELECT COUNT(DISTINCT uid) FROM messages"), 1200);
    // Every tenth of the "with attachment" shape got its attachment row.
    EXPECT_EQ(query_int(bed.db(), "SELECT COUNT(*) FROM attachments"), 400);

    // Nothing new: no worker, one progress event of 0 of 0, nothing stored.
    bed.clear_progress();
    auto fourth = bed.run(4);
    ASSERT_TRUE(fourth.ok());
    EXPECT_EQ(fourth->fetched, 0u);
    EXPECT_EQ(fourth->connections, 0u);
    EXPECT_EQ(fourth->last_uid, 1200u);
    EXPECT_TRUE(fourth->history_done);
    ASSERT_EQ(bed.progress().size(), 1u);
    EXPECT_EQ(bed.progress()[0]["total"], 0);
    EXPECT_EQ(bed.count(), 1200);
}

TEST(MailboxServer, ReadFlagsArePushedAndUnseenIsReported) {
    const std::string email = user(1);
    deliver_many(email, 1, 6);
    SyncTestbed bed(email, kPassword, dovecot().tls_port());
    auto first = bed.run(2);
    ASSERT_TRUE(first.ok()) << error_chain_text(first.error());
    EXPECT_EQ(first->unseen, (std::set<uint32_t>{1, 2, 3, 4, 5, 6}));
    bed.apply(*first);
    EXPECT_EQ(dovecot().doveadm({"flags", "add", "-u", email, "\\Seen", "mailbox", "INBOX", "uid", "2"}), "");

    auto second = bed.run(2, {{5, true, 1}, {3, true, 1}, {6, true, 2}, {2, false, 1}});
    ASSERT_TRUE(second.ok()) << error_chain_text(second.error());
    EXPECT_EQ(server_uids(email, "INBOX", "SEEN"), (std::vector<uint32_t>{3, 5, 6}));
    EXPECT_EQ(second->unseen, (std::set<uint32_t>{1, 2, 4}));
    EXPECT_EQ(second->fetched, 0u);
    // Fetching never marks mail read.
    EXPECT_EQ(server_uids(email, "INBOX", "UNSEEN"), (std::vector<uint32_t>{1, 2, 4}));
}

TEST(MailboxServer, QueuedOperationsReachTheServerAndAnUnknownTargetFailsOnlyItsGroup) {
    const std::string email = user(2);
    deliver_many(email, 1, 7);
    SyncTestbed bed(email, kPassword, dovecot().tls_port());
    auto first = bed.run(1);
    ASSERT_TRUE(first.ok());
    bed.apply(*first);

    std::vector<QueuedOp> ops = {
        {bed.message_row_id(1), 1, MessageOpKind::Move, "Archive", 1},
        {bed.message_row_id(2), 2, MessageOpKind::Move, "Sent Items", 3},
        {bed.message_row_id(3), 3, MessageOpKind::Move, "Archive", 1},
        {bed.message_row_id(4), 4, MessageOpKind::Purge, std::nullopt, 2},
        {bed.message_row_id(5), 5, MessageOpKind::Move, "Findes ikke", 1},
        {bed.message_row_id(6), 6, MessageOpKind::Move, std::nullopt, 1},
        {bed.message_row_id(7), 7, MessageOpKind::Purge, "Archive", 1},
    };
    auto r = bed.run(1, {}, ops);
    ASSERT_TRUE(r.ok()) << error_chain_text(r.error());
    ASSERT_EQ(r->op_outcomes.size(), 7u);
    std::map<int64_t, OpOutcome> by_id;
    for (const auto& o : r->op_outcomes) by_id[o.message_id] = o;
    EXPECT_EQ(r->op_outcomes[0].message_id, ops[5].message_id);  // no target: first, at once
    EXPECT_EQ(by_id[ops[5].message_id].status, OpStatus::failed("flytningen har ingen målmappe"));
    EXPECT_EQ(by_id[ops[0].message_id].status, OpStatus::done());
    EXPECT_EQ(by_id[ops[1].message_id].status, OpStatus::done());
    EXPECT_EQ(by_id[ops[1].message_id].revision, 3);
    EXPECT_EQ(by_id[ops[2].message_id].status, OpStatus::done());
    EXPECT_EQ(by_id[ops[3].message_id].status, OpStatus::done());
    EXPECT_EQ(by_id[ops[6].message_id].status, OpStatus::done());
    const OpStatus& unknown = by_id[ops[4].message_id].status;
    EXPECT_EQ(unknown.kind, OpStatus::Kind::Failed);
    EXPECT_EQ(unknown.text.rfind("kunne ikke flytte til Findes ikke: ", 0), 0u) << unknown.text;

    EXPECT_EQ(server_uids(email, "INBOX"), (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(server_uids(email, "Archive").size(), 2u);
    EXPECT_EQ(server_uids(email, "Sent Items").size(), 1u);
    // Purged for good: not in any folder, not left flagged.
    EXPECT_EQ(server_uids(email, "INBOX", "DELETED"), std::vector<uint32_t>{});
}

TEST(MailboxServer, UidValidityChangeDropsTheOldCopyAndFetchesAnew) {
    const std::string email = user(3);
    deliver_many(email, 1, 5);
    SyncTestbed bed(email, kPassword, dovecot().tls_port());
    auto first = bed.run(2);
    ASSERT_TRUE(first.ok());
    bed.apply(*first);
    const int64_t old_id = bed.message_row_id(3);
    bed.fixture().exec("INSERT INTO message_ops (message_id, op) VALUES (" + std::to_string(old_id) + ", 'purge')");
    bed.fixture().exec("UPDATE messages SET subject = 'gammel kopi'");
    ASSERT_GT(query_int(bed.db(), "SELECT COUNT(*) FROM attachments"), 0);

    const uint32_t new_validity = first->uidvalidity + 1000;
    dovecot().doveadm({"mailbox", "update", "-u", email, "--uid-validity", std::to_string(new_validity), "INBOX"});

    std::vector<QueuedOp> ops = {{old_id, 3, MessageOpKind::Purge, std::nullopt, 1}};
    auto r = bed.run(2, {{1, true, 1}}, ops);
    ASSERT_TRUE(r.ok()) << error_chain_text(r.error());
    EXPECT_TRUE(r->reset);
    EXPECT_EQ(r->uidvalidity, new_validity);
    EXPECT_TRUE(r->op_outcomes.empty());
    EXPECT_EQ(r->fetched, 5u);
    EXPECT_EQ(r->last_uid, 5u);
    EXPECT_EQ(r->history_uid, 1u);
    EXPECT_TRUE(r->history_done);
    // The old rows went with their operations and attachments; the new ones came in fresh.
    EXPECT_EQ(query_int(bed.db(), "SELECT COUNT(*) FROM message_ops"), 0);
    EXPECT_EQ(query_int(bed.db(), "SELECT COUNT(*) FROM messages WHERE subject = 'gammel kopi'"), 0);
    EXPECT_EQ(bed.count(), 5);
    EXPECT_EQ(query_int(bed.db(), "SELECT COUNT(*) FROM attachments a JOIN messages m ON m.id = a.message_id"),
              query_int(bed.db(), "SELECT COUNT(*) FROM attachments"));
    EXPECT_EQ(query_int(bed.db(), "SELECT COUNT(*) FROM attachments"), 2);
    // Neither the flag nor the purge was sent to the new folder generation.
    EXPECT_EQ(server_uids(email, "INBOX"), (std::vector<uint32_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(server_uids(email, "INBOX", "SEEN"), std::vector<uint32_t>{});
}

TEST(MailboxServer, NoUidValidityInTheSelectAnswerIsAProtocolFailure) {
    testsrv::FakeImap fake("no-uidvalidity");
    SyncTestbed bed("x@example.test", "pw", fake.port());
    auto r = bed.run(1, {{1, true, 1}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(classify_error(r.error()), ErrorClass::Protocol);
    EXPECT_EQ(r.error().text, "serveren oplyste ingen UIDVALIDITY");
    for (const auto& line : fake.received()) EXPECT_EQ(line.find("STORE"), std::string::npos) << line;
}

// The commands of one call in order, as the scripted server received them.
TEST(MailboxServer, CommandsOnTheWireInOrder) {
    testsrv::FakeImap fake("caps-move");
    SyncTestbed bed("x@example.test", "pw", fake.port());
    bed.mailbox().uidvalidity = 7;
    bed.mailbox().last_uid = 10;
    bed.mailbox().history_uid = 4;
    bed.mailbox().history_done = false;
    std::vector<PendingSeen> pending = {{9, true, 1}, {3, true, 1}, {5, true, 1}, {4, false, 1}};
    std::vector<QueuedOp> ops = {{1, 2, MessageOpKind::Move, "Archive", 1}, {2, 7, MessageOpKind::Purge, std::nullopt, 1}};
    auto r = bed.run(4, pending, ops);
    ASSERT_TRUE(r.ok()) << error_chain_text(r.error());
    EXPECT_EQ(r->connections, 0u);  // nothing to fetch: no worker
    std::vector<std::string> commands;
    for (const auto& line : fake.received()) {
        auto sp = line.find(' ');
        commands.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
    }
    const std::vector<std::string> expected = {
        "LOGIN \"x@example.test\" \"pw\"",
        "SELECT \"INBOX\"",
        "UID STORE 3,5,9 +FLAGS.SILENT (\\Seen)",
        "UID STORE 4 -FLAGS.SILENT (\\Seen)",
        "CAPABILITY",
        "STATUS Archive (UIDNEXT UIDVALIDITY)",
        // What tells the copy from a like message should the answer be lost.
        "UID FETCH 2 (RFC822.SIZE INTERNALDATE)",
        "UID MOVE 2 Archive",
        "UID STORE 7 +FLAGS.SILENT (\\Deleted)",
        "UID EXPUNGE 7",
        "UID SEARCH UID 11:*",
        "UID SEARCH UID 1:3",
        // 3 messages on the server, none stored from 4 to 10: which of them it still holds.
        "UID SEARCH UID 4:10",
        "UID SEARCH UNSEEN",
        "UID SEARCH DELETED",
        // The run's session ends with the run, here a one-folder run.
        "LOGOUT",
    };
    EXPECT_EQ(commands, expected);
}

// What the server carried out is in the store before anything else of the run can fail, and an
// operation whose answer never came is read back from the server, never sent blindly again: the
// connection drops after the replay (no MOVE, no UIDPLUS), while a MOVE waits for its answer, and
// while a copy-and-flag move's flag waits for its answer. The run after that sees the message
// gone from the folder (the scripted server's searches list no UIDs), and a moved message the
// target does not hold either is listed, not reported done.
TEST(MailboxServer, ReplayOutcomesAreKeptThroughALostConnection) {
    struct Case {
        const char* mode;       // the first run's server
        const char* next_mode;  // the second run's server
        const char* sent_step;  // how far what was sent got, as recorded ("": not in doubt)
        const char* header_id = "<f@example.test>";
        // The second run: COPY sent again (the target lacks the message), the removal from the
        // folder sent, the move given up with this text.
        bool copy_again = false, removal = false;
        const char* listed = nullptr;
    };
    const std::vector<Case> cases = {
        {"caps-none-cut-search", "caps-none", ""},
        {"caps-move-cut-move", "caps-move", "move", "<f@example.test>", false, false,
         "beskeden er hverken i INBOX eller i Archive; en anden klient har flyttet eller slettet den"},
        {"caps-none-cut-store", "caps-none", "copied"},
        // The COPY's answer lost, the message still here unflagged: the target is asked first.
        {"caps-none-cut-copy", "caps-none-kept-copied", "copy", "<f@example.test>", false, true},
        {"caps-none-cut-copy", "caps-none-kept", "copy", "<f@example.test>", true, true},
        {"caps-none-cut-copy", "caps-none-kept-copied", "copy", "", false, false,
         "serveren svarede aldrig, om beskeden blev kopieret til Archive; se efter, om den er kommet dertil (den er "
         "ikke fjernet herfra)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.next_mode + " " + c.header_id);
        testsrv::FakeImap fake(c.mode);
        SyncTestbed bed("x@example.test", "pw", fake.port());
        bed.mailbox().uidvalidity = 7;
        bed.mailbox().last_uid = 10;
        bed.mailbox().history_uid = 1;
        bed.mailbox().history_done = true;
        Db& db = bed.db();
        const std::string box = std::to_string(bed.mailbox().id);
        testing::exec_or_fail(db, "INSERT INTO mailboxes (account_id, name, role) SELECT account_id, 'Archive', 'archive' "
                                  "FROM mailboxes WHERE id = " + box);
        testing::exec_or_fail(db, "INSERT INTO messages (account_id, mailbox_id, uid, subject, message_id) SELECT "
                                  "account_id, id, 2, 'Faktura', '" + std::string(c.header_id) + "' FROM mailboxes WHERE id = " + box);
        const int64_t message = bed.message_row_id(2);
        testing::exec_or_fail(db, "INSERT INTO message_ops (message_id, op, target_mailbox_id, revision, batch) SELECT " +
                                      std::to_string(message) + ", 'archive', id, 1, 1 FROM mailboxes WHERE name = 'Archive'");
        auto pending = read_pending_changes(db, bed.mailbox().id);
        ASSERT_TRUE(pending.ok());
        auto first = bed.run(1, {}, pending->queued_ops);
        ASSERT_FALSE(first.ok());
        EXPECT_EQ(classify_error(first.error()), ErrorClass::Network) << error_chain_text(first.error());

        const bool in_doubt = *c.sent_step != '\0';
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM message_ops"), in_doubt ? 1 : 0);
        if (in_doubt) {
            // The user's choice stays as made; what was sent is recorded beside it.
            EXPECT_EQ(query_text(db, "SELECT op || ' ' || attempts || ' ' || last_error FROM message_ops"),
                      "archive 0 " + std::string(OP_SENT_WITHOUT_ANSWER));
            EXPECT_EQ(query_text(db, "SELECT step || ' ' || target_name FROM sent_ops"), std::string(c.sent_step) + " Archive");
        }
        // Undo never claims to withdraw what the server may have carried out.
        auto undone = undo_ops(bed.fixture().state(), 1);
        ASSERT_TRUE(undone.ok());
        EXPECT_EQ(*undone, 0u);

        testsrv::FakeImap next(c.next_mode);
        bed.account().port = next.port();
        auto again = read_pending_changes(db, bed.mailbox().id);
        ASSERT_TRUE(again.ok());
        ASSERT_EQ(again->queued_ops.size(), in_doubt ? 1u : 0u);
        if (in_doubt) {
            EXPECT_TRUE(again->queued_ops[0].sent.has_value());
        }
        auto second = bed.run(1, {}, again->queued_ops);
        ASSERT_TRUE(second.ok()) << error_chain_text(second.error());
        int copies = 0, stores = 0;
        std::string selected;
        for (const auto& line : next.received()) {
            if (line.find("SELECT ") != std::string::npos) selected = line.substr(line.find("SELECT ") + 7);
            copies += line.find("COPY") != std::string::npos;
            if (line.find("STORE") != std::string::npos) {
                ++stores;
                EXPECT_NE(selected.find(bed.mailbox().name), std::string::npos) << "flagged in " << selected;
            }
            EXPECT_EQ(line.find("MOVE"), std::string::npos) << line;
            EXPECT_EQ(line.find("EXPUNGE"), std::string::npos) << line;
        }
        EXPECT_EQ(copies, c.copy_again ? 1 : 0);
        EXPECT_EQ(stores, c.removal ? 1 : 0);
        if (c.listed) {
            // Left to the user, who is told where to look; the row follows the server: gone where
            // the message left the folder, shown where it is still there.
            auto failed = failed_ops(bed.fixture().state(), bed.account().id);
            ASSERT_TRUE(failed.ok());
            EXPECT_EQ(*failed, std::vector<std::string>{"Faktura: " + std::string(c.listed)});
            EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM message_ops"), 0);
            EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages WHERE uid = 2 AND mailbox_id = " + box),
                      std::string(c.next_mode) == "caps-move" ? 0 : 1);
            EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sent_ops"), 0);
            continue;
        }
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM message_ops"), 0);
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sent_ops"), 0);
        // The message left the folder with the first run's command: not shown here again.
        if (!c.removal) {
            EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages WHERE uid = 2 AND mailbox_id = " + box),
                      in_doubt ? 0 : 1);
        }
    }
}

// The scripted server's small mail store (INBOX holds UID 2 "Faktura" <f@example.test> and UID 3)
// and this program's copy of its folders, synchronised folder by folder as whole runs would.
class MailStoreBed {
public:
    explicit MailStoreBed(const std::string& mode, uint32_t inbox_last = 3)
        : fake(mode), bed("x@example.test", "pw", fake.port()) {
        HostServices host;
        host.emit = [](const std::string&, const nlohmann::ordered_json&) {};
        host.window_has_focus = [] { return true; };
        host.notify = [](const std::string&, const std::string&, std::function<void()>) -> Status { return {}; };
        bed.fixture().app().set_host(std::move(host));
        bed.fixture().state().load_credential = [credential = bed.credential()](const AccountInfo&) -> Result<LoginCredential> {
            return credential;
        };
        const std::string box = std::to_string(bed.mailbox().id);
        testing::exec_or_fail(
            bed.db(), "UPDATE mailboxes SET uidvalidity = 7, last_uid = " + std::to_string(inbox_last) +
                          ", history_uid = 1, history_done = 1 WHERE id = " + box +
                          ";INSERT INTO mailboxes (account_id, name, role) SELECT account_id, 'Archive', 'archive' FROM "
                          "mailboxes WHERE id = " + box +
                          ";INSERT INTO mailboxes (account_id, name, role) SELECT account_id, 'Trash', 'trash' FROM "
                          "mailboxes WHERE id = " + box +
                          ";INSERT INTO mailboxes (account_id, name, role) SELECT account_id, 'Junk', 'junk' FROM "
                          "mailboxes WHERE id = " + box +
                          ";INSERT INTO mailboxes (account_id, name) SELECT account_id, 'Hemmelig' FROM mailboxes "
                          "WHERE id = " + box +
                          ";INSERT INTO mailboxes (account_id, name) SELECT account_id, 'Proj' FROM mailboxes "
                          "WHERE id = " + box +
                          ";INSERT INTO messages (account_id, mailbox_id, uid, subject, message_id, html_fetched) SELECT "
                          "account_id, id, 2, 'Faktura', '<f@example.test>', 1 FROM mailboxes WHERE id = " + box);
        if (inbox_last >= 3) {
            testing::exec_or_fail(bed.db(), "INSERT INTO messages (account_id, mailbox_id, uid, subject, message_id, "
                                            "html_fetched) SELECT account_id, id, 3, 'Ny post', '<g@example.test>', 1 "
                                            "FROM mailboxes WHERE id = " + box);
        }
        message = bed.message_row_id(2);
    }

    int64_t folder(const std::string& name) {
        return query_int(bed.db(), "SELECT id FROM mailboxes WHERE name = '" + name + "'");
    }
    AppState& state() { return bed.fixture().state(); }
    // One folder's whole synchronisation, on a session of its own.
    CommandResult<SyncResult> run(const std::string& name) {
        std::optional<MailboxRow> row;
        {
            auto db = state().db.lock();
            auto loaded = load_mailbox(*db, folder(name));
            EXPECT_TRUE(loaded.ok() && *loaded);
            if (loaded.ok()) row = *loaded;
        }
        RunSession session(bed.account(), bed.credential());
        return sync_one_mailbox(bed.fixture().app(), bed.account(), bed.credential(), *row, false, 1, session);
    }
    // A whole account's run: the folder list, then every folder due, in role order.
    void whole() {
        SyncRunEnv env = default_sync_run_env();
        env.pause = [](std::chrono::seconds) {};
        env.sessions = nullptr;
        auto r = perform_sync(bed.fixture().app(), bed.account().id, std::nullopt, false, env);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().detail);
    }
    // The folders a whole account's run takes up: the inbox, then those the choices went to.
    void settle(const std::string& last = "") {
        for (const std::string name : {"INBOX", "Archive"}) {
            auto r = run(name);
            EXPECT_TRUE(r.ok()) << name << ": " << (r.ok() ? "" : r.error().detail);
        }
        if (last.empty() || last == "Archive") return;
        auto r = run(last);
        EXPECT_TRUE(r.ok()) << last << ": " << (r.ok() ? "" : r.error().detail);
    }
    // The server's folders holding the message unflagged, and its copies left flagged \Deleted.
    std::vector<std::string> live_copies() { return copies(false); }
    std::vector<std::string> flagged_copies() { return copies(true); }
    // The server's store, folder by folder ("Archive: 9 Faktura D | INBOX: 3 Ny post"; D: flagged
    // \Deleted), of the folders `only` names (none: every folder that holds mail).
    std::string on_server(const std::set<std::string>& only = {}) {
        std::string out;
        const nlohmann::json store = fake.folders();
        for (const auto& [name, msgs] : store.items()) {
            if (!only.empty() && !only.count(name)) continue;
            std::map<uint32_t, std::string> rows;
            for (const auto& [uid, m] : msgs.items()) {
                const auto& flags = m["flags"];
                const bool deleted = std::find(flags.begin(), flags.end(), "\\Deleted") != flags.end();
                rows[static_cast<uint32_t>(std::stoul(uid))] = m["subject"].get<std::string>() + (deleted ? " D" : "");
            }
            out += folder_text(name, rows);
        }
        return out.empty() ? out : out.substr(3);
    }
    // The local copy in the same form, of every folder synchronised or holding rows (Q: a row
    // still hidden by a queued or given-up choice), and those folders' names.
    std::string held(std::set<std::string>* folders = nullptr) {
        std::map<std::string, std::map<uint32_t, std::string>> by_folder;
        auto st = Stmt::prepare(bed.db(), "SELECT b.name, m.uid, m.subject, m.server_deleted, EXISTS (SELECT 1 FROM "
                                          "message_ops o WHERE o.message_id = m.id) FROM mailboxes b LEFT JOIN messages "
                                          "m ON m.mailbox_id = b.id WHERE b.uidvalidity IS NOT NULL OR m.id IS NOT NULL");
        EXPECT_TRUE(st.ok());
        for (auto more = st->step(); more.ok() && *more; more = st->step()) {
            auto& rows = by_folder[*st->get_text(0)];
            if (!*st->get_opt_i64(1)) continue;
            rows[static_cast<uint32_t>(*st->get_i64(1))] =
                *st->get_text(2) + (*st->get_i64(3) ? " D" : "") + (*st->get_i64(4) ? " Q" : "");
        }
        std::string out;
        for (const auto& [name, rows] : by_folder) {
            if (folders) folders->insert(name);
            out += folder_text(name, rows);
        }
        return out.empty() ? out : out.substr(3);
    }
    // Client lines of every session so far that hold `needle`.
    int sent(const std::string& needle) {
        int n = 0;
        for (const auto& line : fake.received()) n += line.find(needle) != std::string::npos;
        return n;
    }

    testsrv::FakeImap fake;
    SyncTestbed bed;
    int64_t message = 0;

private:
    static std::string folder_text(const std::string& name, const std::map<uint32_t, std::string>& rows) {
        if (rows.empty()) return "";
        std::string out = " | " + name + ":";
        for (const auto& [uid, row] : rows) out += " " + std::to_string(uid) + " " + row + ",";
        out.pop_back();
        return out;
    }
    std::vector<std::string> copies(bool flagged) {
        std::vector<std::string> out;
        const nlohmann::json store = fake.folders();
        for (const auto& [name, msgs] : store.items()) {
            for (const auto& [uid, m] : msgs.items()) {
                if (m["mid"] != "<f@example.test>") continue;
                const auto& flags = m["flags"];
                const bool is_flagged = std::find(flags.begin(), flags.end(), "\\Deleted") != flags.end();
                if (is_flagged == flagged) out.push_back(name);
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

enum class Choice { None, Archive, Delete, Junk, Proj, Purge, DeleteUndone };

CommandResult<OpResult> choose(MailStoreBed& b, Choice c) {
    AppState& state = b.state();
    switch (c) {
        case Choice::Archive: return archive_messages(state, {b.message});
        case Choice::Delete: return delete_messages(state, {b.message});
        case Choice::Junk: return move_messages(state, {b.message}, b.folder("Junk"));
        case Choice::Proj: return move_messages(state, {b.message}, b.folder("Proj"));
        case Choice::Purge: return purge_messages(state, {b.message}, true);
        case Choice::DeleteUndone: {
            auto trashed = delete_messages(state, {b.message});
            if (!trashed.ok()) return trashed;
            auto undone = undo_ops(state, trashed.value().batch);
            EXPECT_TRUE(undone.ok() && *undone == 1u);
            return trashed;
        }
        case Choice::None: break;
    }
    return OpResult{};
}

// A choice sent without an answer (its command carried out, or not, the answer lost), and the
// user's newer choice made before the next run: what was sent is settled against its own target,
// and the message ends where the newest choice says, once, on servers with MOVE, with UIDPLUS only
// and with neither. A permanent delete leaves no copy; with UIDPLUS nothing is left flagged.
TEST(MailboxServer, ANewerChoiceBesideOneWhoseAnswerWasLostEndsWhereTheNewestSays) {
    struct Case {
        const char* mode;  // the server and the first run's fault
        Choice first, newer;
        const char* ends_in;  // the one folder that holds the message unflagged ("" none)
        bool flagged_elsewhere = false;  // another client flags it \Deleted before the next run
    };
    const std::vector<Case> cases = {
        {"mail-move-lost-move", Choice::Archive, Choice::None, "Archive"},
        {"mail-move-lost-move", Choice::Archive, Choice::Delete, "Trash"},
        {"mail-move-lost-move", Choice::Archive, Choice::Junk, "Junk"},
        {"mail-move-lost-move", Choice::Archive, Choice::Purge, ""},
        // The newer choice undone: the row is the choice that was sent again, and follows it.
        {"mail-move-lost-move", Choice::Archive, Choice::DeleteUndone, "Archive"},
        {"mail-none-lost-store", Choice::Archive, Choice::DeleteUndone, "Archive"},
        // A MOVE is one command: flagged but still here, it was not moved.
        {"mail-move-cut-move", Choice::Archive, Choice::None, "Archive", true},
        {"mail-uidplus-lost-copy", Choice::Archive, Choice::Delete, "Trash"},
        {"mail-uidplus-lost-copy", Choice::Archive, Choice::Purge, ""},
        {"mail-uidplus-lost-store", Choice::Archive, Choice::Junk, "Junk"},
        {"mail-none-lost-copy", Choice::Archive, Choice::Delete, "Trash"},
        {"mail-none-lost-copy", Choice::Archive, Choice::Purge, ""},
        {"mail-none-lost-store", Choice::Archive, Choice::Junk, "Junk"},
        {"mail-none-cut-copy", Choice::Archive, Choice::Delete, "Trash"},
        // A permanent delete found flagged is finished as it would have been: UID EXPUNGE.
        {"mail-uidplus-lost-store", Choice::Purge, Choice::None, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(int(c.first)) + " " + std::to_string(int(c.newer)));
        MailStoreBed b(c.mode);
        ASSERT_TRUE(choose(b, c.first).ok());
        auto cut = b.run("INBOX");
        ASSERT_FALSE(cut.ok());
        EXPECT_EQ(cut.error().cls, ErrorClass::Network) << cut.error().detail;
        ASSERT_TRUE(choose(b, c.newer).ok());
        if (c.flagged_elsewhere) {
            AccountInfo other = b.bed.account();
            auto s = open_imap_session(other, b.bed.credential());
            ASSERT_TRUE(s.ok());
            ASSERT_TRUE((*s)->select("INBOX").ok());
            ASSERT_TRUE((*s)->uid_store_flags({{2, 2}}, true, {"\\Deleted"}).ok());
            (void)(*s)->logout();
        }
        b.settle(c.ends_in);

        const std::string where = c.ends_in;
        EXPECT_EQ(b.live_copies(), where.empty() ? std::vector<std::string>{} : std::vector<std::string>{where});
        if (std::string(c.mode).rfind("mail-none", 0) != 0) {
            EXPECT_EQ(b.flagged_copies(), std::vector<std::string>{});
        }
        // What was sent is never sent blindly again: a COPY only where it was never carried out.
        if (std::string(c.mode).find("lost-copy") != std::string::npos) {
            EXPECT_EQ(b.sent(" UID COPY 2 Archive"), 1);
        }
        Db& db = b.bed.db();
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM message_ops"), 0);
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sent_ops"), 0);
        auto failed = failed_ops(b.state(), b.bed.account().id);
        ASSERT_TRUE(failed.ok());
        EXPECT_EQ(*failed, std::vector<std::string>{});
        // Shown once, where the server holds it.
        EXPECT_EQ(query_text(db, "SELECT COALESCE(group_concat(b.name), '') FROM messages m JOIN mailboxes b ON b.id = "
                                 "m.mailbox_id WHERE m.message_id LIKE '%f@example.test%' AND m.server_deleted = 0"),
                  where)
            << query_text(db, "SELECT group_concat(b.name || ':' || m.uid || ':' || m.server_deleted || ':' || m.message_id, ' ') FROM messages m JOIN mailboxes b ON b.id = m.mailbox_id")
            << " " << b.fake.folders().dump();
    }
}

// A choice sent without an answer, then one more ordinary event (another client changes the
// server, the target's run comes first, the user chooses again), then whole runs of the account
// until they are quiet: the local copy equals the server in every folder it holds, the newest
// choice is carried out once or listed with a true text, undo answers 1 for a choice that never
// left, and no original is removed while its copy is unproven.
TEST(MailboxServer, AfterALostAnswerAndOneMoreEventTheCopyEqualsTheServer) {
    struct Case {
        const char* mode;  // the server and the first run's fault
        const char* before = "";  // another client, before the first choice
        Choice first = Choice::Archive;
        bool target_first = false;  // the target's run stores the moved message before the source settles
        const char* meanwhile = "";  // another client, before the next runs
        Choice newer = Choice::None;
        const char* after_a_run = "";  // another client, after the first whole run
        bool delete_again = false;     // then: delete, undo (answers 1), delete; whole runs again
        const char* store = "";        // the server's store at the end
        std::vector<std::string> failed = {};
        int copies = -1;  // "UID COPY 2 Archive" sent, where it counts
        // What was sent is recorded as an earlier version recorded it: 1 without the target's
        // UIDNEXT and UIDVALIDITY, 2 with them but without the original's size and date.
        int older_mark = 0;
        const char* during = "";  // another client, while the first run's command is on its way
    };
    const std::vector<Case> cases = {
        // The target went while the move was in doubt (it never left): the message shows again,
        // its delete is undone and chosen again, and carried out.
        {"mail-move-cut-move", "", Choice::Proj, false, "delete Proj", Choice::None, "", true,
         "INBOX: 3 Ny post | Trash: 20 Faktura", {"Faktura: kunne ikke flytte til Proj: mappen findes ikke længere på serveren"}},
        {"mail-none-cut-copy", "", Choice::Proj, false, "delete Proj", Choice::None, "", true,
         "INBOX: 2 Faktura D, 3 Ny post | Trash: 20 Faktura",
         {"Faktura: kunne ikke flytte til Proj: mappen findes ikke længere på serveren"}},
        // The target's run stored the moved message first: the newer choice follows that row.
        {"mail-move-lost-move", "", Choice::Archive, true, "", Choice::Delete, "", false, "INBOX: 3 Ny post | Trash: 20 Faktura"},
        {"mail-none-lost-copy", "", Choice::Archive, true, "", Choice::Delete, "", false,
         "Archive: 9 Faktura D | INBOX: 2 Faktura D, 3 Ny post | Trash: 20 Faktura"},
        // The copy expunged by another client: listed, and gone from the inbox as on the server.
        {"mail-move-lost-move", "", Choice::Archive, false, "expunge Archive 9", Choice::None, "", false, "INBOX: 3 Ny post",
         {"Faktura: beskeden er hverken i INBOX eller i Archive; en anden klient har flyttet eller slettet den"}},
        // The target renamed: found again by its UIDVALIDITY, and the newer choice carried out there.
        {"mail-move-lost-move", "", Choice::Archive, false, "rename Archive Arkiv", Choice::Delete, "", false,
         "INBOX: 3 Ny post | Trash: 20 Faktura"},
        // A permanent delete in doubt, then an archive: the archive wins.
        {"mail-move-lost-store", "", Choice::Purge, false, "", Choice::Archive, "", false, "Archive: 9 Faktura | INBOX: 3 Ny post"},
        {"mail-uidplus-lost-store", "", Choice::Purge, false, "", Choice::Archive, "", false,
         "Archive: 9 Faktura | INBOX: 3 Ny post"},
        // Another message with the same Message-ID in the target is not the copy: COPY sent again.
        {"mail-uidplus-cut-copy", "add Archive <f@example.test> Faktura igen", Choice::Archive, false, "", Choice::None, "",
         false, "Archive: 9 Faktura igen, 10 Faktura | INBOX: 3 Ny post", {}, 2},
        {"mail-none-cut-copy", "add Archive <f@example.test> Faktura igen", Choice::Archive, false, "", Choice::None, "",
         false, "Archive: 9 Faktura igen, 10 Faktura | INBOX: 2 Faktura D, 3 Ny post", {}, 2},
        // A mark of the version before, without the target's UIDNEXT, proves no copy either.
        {"mail-uidplus-cut-copy", "add Archive <f@example.test> Faktura igen", Choice::Archive, false, "", Choice::None, "",
         false, "Archive: 9 Faktura igen, 10 Faktura | INBOX: 3 Ny post", {}, 2, true},
        // A mark of the version before, with the target's UIDNEXT but not the original's size and
        // date, proves no copy: the real one is there, and the COPY still goes again.
        {.mode = "mail-uidplus-lost-copy", .store = "Archive: 9 Faktura, 10 Faktura | INBOX: 3 Ny post", .copies = 2,
         .older_mark = 2},
        // The inbox made anew while the move was in doubt: settled against the target first.
        {"mail-move-lost-move", "", Choice::Archive, false, "validity INBOX 70", Choice::None, "", false,
         "Archive: 9 Faktura | INBOX: 1 Ny post"},
        {"mail-uidplus-lost-copy", "", Choice::Archive, false, "validity INBOX 70", Choice::None, "", false,
         "Archive: 9 Faktura | INBOX: 1 Faktura, 2 Ny post",
         {"Faktura: mappen INBOX blev nulstillet på serveren, så beskeden blev kopieret til Archive, men ikke fjernet fra "
          "INBOX"}},
        // Without UIDPLUS the flagged original keeps its row: shown once another client unflags it.
        {"mail-none-lost-copy", "", Choice::Archive, false, "", Choice::Delete, "unflag INBOX 2", false,
         "Archive: 9 Faktura D | INBOX: 2 Faktura, 3 Ny post | Trash: 20 Faktura"},
        // A message of the same Message-ID lands in the target at or above the UIDNEXT recorded,
        // while the command never arrived: of another size (same INTERNALDATE), or of another
        // INTERNALDATE (same size). It is not the copy: the original stays and the COPY goes again.
        {.mode = "mail-uidplus-cut-copy", .meanwhile = "add Archive <f@example.test> Faktura igen | 14-Mar-2024 09:30:00 +0100",
         .store = "Archive: 9 Faktura igen, 10 Faktura | INBOX: 3 Ny post", .copies = 2},
        {.mode = "mail-uidplus-cut-copy", .meanwhile = "add Archive <f@example.test> Faktura",
         .store = "Archive: 9 Faktura, 10 Faktura | INBOX: 3 Ny post", .copies = 2},
        {.mode = "mail-none-cut-copy", .meanwhile = "add Archive <f@example.test> Faktura igen | 14-Mar-2024 09:30:00 +0100",
         .store = "Archive: 9 Faktura igen, 10 Faktura | INBOX: 2 Faktura D, 3 Ny post", .copies = 2},
        {.mode = "mail-none-cut-copy", .meanwhile = "add Archive <f@example.test> Faktura",
         .store = "Archive: 9 Faktura, 10 Faktura | INBOX: 2 Faktura D, 3 Ny post", .copies = 2},
        // The like message lands just before the command is carried out: the real copy, above it,
        // is still proven, and the newer choice takes that one, never the other.
        {.mode = "mail-move-lost-move", .newer = Choice::Delete,
         .store = "Archive: 9 Faktura igen | INBOX: 3 Ny post | Trash: 20 Faktura",
         .during = "add Archive <f@example.test> Faktura igen"},
        {.mode = "mail-uidplus-lost-copy", .newer = Choice::Delete,
         .store = "Archive: 9 Faktura igen | INBOX: 3 Ny post | Trash: 20 Faktura", .copies = 1,
         .during = "add Archive <f@example.test> Faktura igen"},
        {.mode = "mail-none-lost-copy", .newer = Choice::Delete,
         .store = "Archive: 9 Faktura igen, 10 Faktura D | INBOX: 2 Faktura D, 3 Ny post | Trash: 20 Faktura", .copies = 1,
         .during = "add Archive <f@example.test> Faktura igen"},
        // The move carried out, its answer lost, then another client deletes the target with the
        // message in it: the message left the folder, so nothing is listed.
        {.mode = "mail-move-lost-move", .first = Choice::Proj, .meanwhile = "delete Proj", .store = "INBOX: 3 Ny post"},
        {.mode = "mail-uidplus-lost-store", .first = Choice::Proj, .meanwhile = "delete Proj", .store = "INBOX: 3 Ny post"},
        {.mode = "mail-none-lost-store", .first = Choice::Proj, .meanwhile = "delete Proj",
         .store = "INBOX: 2 Faktura D, 3 Ny post"},
        // Renamed instead: found again there.
        {.mode = "mail-move-lost-move", .meanwhile = "rename Archive Arkiv", .store = "Arkiv: 9 Faktura | INBOX: 3 Ny post"},
        // The folder made anew as well: where the message went cannot be seen, and the text says so.
        {.mode = "mail-move-lost-move", .first = Choice::Proj, .meanwhile = "delete Proj\nvalidity INBOX 70",
         .store = "INBOX: 1 Ny post",
         .failed = {"Faktura: mappen INBOX blev nulstillet på serveren, så det kunne ikke ses, om handlingen blev udført"}},
        // The copy made but the original still here, unflagged: the copy went with the target, so
        // the original is never removed; the move is given up as not carried out.
        {.mode = "mail-uidplus-cut-store", .first = Choice::Proj, .meanwhile = "delete Proj",
         .store = "INBOX: 2 Faktura, 3 Ny post",
         .failed = {"Faktura: kunne ikke flytte til Proj: mappen findes ikke længere på serveren"}},
        {.mode = "mail-none-cut-store", .first = Choice::Proj, .meanwhile = "delete Proj",
         .store = "INBOX: 2 Faktura, 3 Ny post",
         .failed = {"Faktura: kunne ikke flytte til Proj: mappen findes ikke længere på serveren"}},
        {.mode = "mail-uidplus-lost-copy", .first = Choice::Proj, .meanwhile = "delete Proj",
         .store = "INBOX: 2 Faktura, 3 Ny post",
         .failed = {"Faktura: kunne ikke flytte til Proj: mappen findes ikke længere på serveren"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.before + c.during + c.meanwhile + c.after_a_run + " " +
                     std::to_string(int(c.first)) + " " + std::to_string(int(c.newer)) + (c.older_mark ? " older mark " + std::to_string(c.older_mark) : ""));
        MailStoreBed b(c.mode);
        if (*c.before) b.fake.other_client(c.before);
        if (*c.during) b.fake.other_client(std::string("during ") + c.during);
        ASSERT_TRUE(choose(b, c.first).ok());
        auto cut = b.run("INBOX");
        ASSERT_FALSE(cut.ok());
        EXPECT_EQ(cut.error().cls, ErrorClass::Network) << cut.error().detail;
        if (c.target_first) {
            EXPECT_TRUE(b.run("Archive").ok());
        }
        if (c.older_mark) {
            const std::string view = c.older_mark == 2 ? ", target_uidnext, target_uidvalidity" : "";
            const std::string typed = c.older_mark == 2 ? ", target_uidnext INTEGER, target_uidvalidity INTEGER" : "";
            testing::exec_or_fail(
                b.bed.db(), "CREATE TABLE older AS SELECT message_id, revision, batch, op, target_mailbox_id, target_name, "
                            "step, copy_uid" + view + " FROM sent_ops; DROP TABLE sent_ops; CREATE TABLE sent_ops (message_id "
                            "INTEGER PRIMARY KEY REFERENCES messages(id) ON DELETE CASCADE, revision INTEGER NOT NULL, batch "
                            "INTEGER NOT NULL DEFAULT 0, op TEXT NOT NULL, target_mailbox_id INTEGER, target_name TEXT, step "
                            "TEXT NOT NULL, copy_uid INTEGER" + typed + "); INSERT INTO sent_ops SELECT * FROM older; DROP "
                            "TABLE older");
        }
        if (*c.meanwhile) b.fake.other_client(c.meanwhile);
        ASSERT_TRUE(choose(b, c.newer).ok());
        b.whole();
        if (*c.after_a_run) b.fake.other_client(c.after_a_run);
        b.whole();
        b.whole();
        if (c.delete_again) {
            ASSERT_TRUE(choose(b, Choice::DeleteUndone).ok());  // undo answers 1
            ASSERT_TRUE(choose(b, Choice::Delete).ok());
            b.whole();
            b.whole();
        }

        EXPECT_EQ(b.on_server(), c.store);
        std::set<std::string> folders;
        const std::string local = b.held(&folders);
        EXPECT_EQ(local, b.on_server(folders));
        Db& db = b.bed.db();
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM message_ops"), 0);
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sent_ops"), 0);
        auto failed = failed_ops(b.state(), b.bed.account().id);
        ASSERT_TRUE(failed.ok());
        EXPECT_EQ(*failed, c.failed);
        if (c.copies >= 0) {
            EXPECT_EQ(b.sent(" UID COPY 2 Archive"), c.copies);
        }
    }
}

// A message whose Message-ID field is written in an older form mail still carries (a space or a
// comment inside the brackets: the store keeps the Message-ID as the parser reads it, the server
// searches the field as written) is archived, and the answer to the moving or copying command is
// lost (carried out, the connection dropped). Two whole runs later it is in the archive once, listed
// once, and nothing is listed, on a server with MOVE, with UIDPLUS only and with neither; with the
// inbox made anew meanwhile, the text says what happened. The plain form is the guard.
TEST(MailboxServer, ACopyOfAMessageIdInAnOlderFormIsFoundByWhatItIs) {
    struct Form {
        const char* written;  // the field as delivered
        const char* read;     // as the parser reads it, and the store keeps it
    };
    const std::vector<Form> forms = {
        {"<f@example.test>", "f@example.test"},
        {"<sp @ example.test>", "sp@example.test"},
        {"<after@(c)example.test>", "after@example.test"},
        {"<inner(c)@example.test>", "inner@example.test"},
    };
    const std::string copied_not_removed =
        "Faktura: mappen INBOX blev nulstillet på serveren, så beskeden blev kopieret til Archive, men ikke fjernet fra INBOX";
    struct Kind {
        const char* mode;
        const char* meanwhile;  // another client, before the next runs
        const char* store;
        std::vector<std::string> failed = {};
        size_t forms = 4;  // the first so many forms
    };
    const std::vector<Kind> kinds = {
        {"mail-move-lost-move", "", "Archive: 9 Faktura | INBOX: 3 Ny post"},
        {"mail-uidplus-lost-copy", "", "Archive: 9 Faktura | INBOX: 3 Ny post"},
        {"mail-none-lost-copy", "", "Archive: 9 Faktura | INBOX: 2 Faktura D, 3 Ny post"},
        // The inbox made anew: the original is read for there by its size and its Message-ID.
        {"mail-move-lost-move", "validity INBOX 70", "Archive: 9 Faktura | INBOX: 1 Ny post", {}, 2},
        {"mail-uidplus-lost-copy", "validity INBOX 70", "Archive: 9 Faktura | INBOX: 1 Faktura, 2 Ny post",
         {copied_not_removed}, 2},
        {"mail-none-lost-copy", "validity INBOX 70", "Archive: 9 Faktura | INBOX: 1 Faktura, 2 Ny post",
         {copied_not_removed}, 2},
    };
    for (const auto& k : kinds) {
        for (size_t n = 0; n < k.forms; ++n) {
            const Form& f = forms[n];
            SCOPED_TRACE(std::string(k.mode) + " " + k.meanwhile + " " + f.written);
            MailStoreBed b(k.mode);
            b.fake.other_client(std::string("written INBOX 2 ") + f.written);
            testing::exec_or_fail(b.bed.db(), "UPDATE messages SET message_id = '" + std::string(f.read) +
                                                  "' WHERE id = " + std::to_string(b.message));
            ASSERT_TRUE(choose(b, Choice::Archive).ok());
            auto cut = b.run("INBOX");
            ASSERT_FALSE(cut.ok());
            EXPECT_EQ(cut.error().cls, ErrorClass::Network) << cut.error().detail;
            if (*k.meanwhile) b.fake.other_client(k.meanwhile);
            b.whole();
            b.whole();

            EXPECT_EQ(b.on_server(), k.store);
            std::set<std::string> folders;
            EXPECT_EQ(b.held(&folders), b.on_server(folders));
            Db& db = b.bed.db();
            // Listed once, in the archive (and in the inbox where the server kept it there).
            EXPECT_EQ(query_text(db, "SELECT group_concat(name) FROM (SELECT b.name FROM messages m JOIN mailboxes b ON "
                                     "b.id = m.mailbox_id WHERE m.subject = 'Faktura' AND m.server_deleted = 0 AND NOT "
                                     "EXISTS (SELECT 1 FROM message_ops o WHERE o.message_id = m.id) ORDER BY b.name)"),
                      k.failed.empty() ? "Archive" : "Archive,INBOX");
            EXPECT_EQ(b.sent(std::string(" UID ") + (std::string(k.mode) == "mail-move-lost-move" ? "MOVE" : "COPY") +
                             " 2 Archive"),
                      1);
            EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM message_ops"), 0);
            EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sent_ops"), 0);
            auto failed = failed_ops(b.state(), b.bed.account().id);
            ASSERT_TRUE(failed.ok());
            EXPECT_EQ(*failed, k.failed);
        }
    }
}

// What is read of a target for a lost command's copy is bounded: from the UIDNEXT recorded, the
// copies looked for and 500 more. A copy beyond (more arrivals than that between the STATUS and the
// command) is not seen, and what was not seen decides nothing: a move whose message left is not
// said to be elsewhere, and the original of a COPY is never removed (the COPY goes again).
TEST(MailboxServer, ACopyBeyondTheMessagesReadDecidesNothing) {
    for (const std::string mode : {"mail-move-lost-move", "mail-uidplus-lost-copy"}) {
        SCOPED_TRACE(mode);
        MailStoreBed b(mode);
        std::string arrivals;
        for (int i = 0; i < 501; ++i) arrivals += "\nduring add Archive <liste" + std::to_string(i) + "@example.test> Nyhedsbrev";
        b.fake.other_client(arrivals.substr(1));
        ASSERT_TRUE(choose(b, Choice::Archive).ok());
        ASSERT_FALSE(b.run("INBOX").ok());
        auto settled = b.run("INBOX");
        ASSERT_TRUE(settled.ok()) << settled.error().detail << " " << int(settled.error().cls);

        EXPECT_EQ(b.sent(" UID FETCH 9:509 (RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID)])"), 1);
        auto failed = failed_ops(b.state(), b.bed.account().id);
        ASSERT_TRUE(failed.ok());
        EXPECT_EQ(*failed, std::vector<std::string>{});
        const bool move = mode == "mail-move-lost-move";
        EXPECT_EQ(b.sent(move ? " UID MOVE 2 Archive" : " UID COPY 2 Archive"), move ? 1 : 2);
        EXPECT_EQ(b.on_server({"INBOX"}), "INBOX: 3 Ny post");
        const nlohmann::json archive = b.fake.folders()["Archive"];
        EXPECT_EQ(archive.size(), move ? 502u : 503u);
        EXPECT_EQ(archive["510"]["subject"], "Faktura");
        EXPECT_EQ(query_int(b.bed.db(), "SELECT COUNT(*) FROM sent_ops"), 0);
    }
}

// Runs the inbox on a thread of its own while the scripted server holds `verb`; `meanwhile` runs
// once the server has it, then the server goes on as `how` says.
CommandResult<SyncResult> run_held(MailStoreBed& b, const std::string& verb, const std::string& how,
                                   const std::function<void()>& meanwhile) {
    std::optional<CommandResult<SyncResult>> result;
    std::thread run([&] { result = b.run("INBOX"); });
    for (int i = 0; i < 2000 && b.sent(verb) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(b.sent(verb), 1) << verb;
    meanwhile();
    b.fake.release(how);
    run.join();
    return *result;
}

// The program ends (killed, the machine off) while a command waits for its answer: the next start
// finds the store as it was written when the command left, and sends that command no second time,
// leaving one copy; killed after a COPY was answered, before its flag STORE was, too.
TEST(MailboxServer, AProgramEndedWhileACommandWaitedSendsItNoSecondTime) {
    struct Case {
        const char* mode;
        const char* verb;  // the command the program ended on
        const char* how;   // whether the server carried it out
    };
    const std::vector<Case> cases = {
        {"mail-none-hang-store", " UID STORE ", "drop"},
        {"mail-uidplus-hang-store", " UID STORE ", "drop"},
        {"mail-none-hang-copy", " UID COPY ", "answer"},
        {"mail-move-hang-move", " UID MOVE ", "answer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        MailStoreBed b(c.mode);
        ASSERT_TRUE(archive_messages(b.state(), {b.message}).ok());
        const std::filesystem::path killed = b.bed.fixture().dir() / "killed.db";
        (void)run_held(b, c.verb, c.how, [&] {
            auto other = open_database(b.state().db_path);
            ASSERT_TRUE(other.ok());
            ASSERT_TRUE(other->exec("VACUUM INTO '" + killed.string() + "'").ok());
        });
        // A fresh start on that file.
        {
            auto fresh = open_database(killed);
            ASSERT_TRUE(fresh.ok());
            auto db = b.state().db.lock();
            *db = std::move(fresh).value();
            ASSERT_TRUE(apply_pragmas(*db).ok());
            b.state().db_path = killed;
            b.state().ops_in_flight.clear();
        }
        const int copies = b.sent(" UID COPY "), moves = b.sent(" UID MOVE ");
        b.settle();
        EXPECT_EQ(b.sent(" UID COPY "), copies);
        EXPECT_EQ(b.sent(" UID MOVE "), moves);
        EXPECT_EQ(b.live_copies(), std::vector<std::string>{"Archive"});
        Db& db = b.bed.db();
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM message_ops"), 0);
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sent_ops"), 0);
        EXPECT_EQ(query_text(db, "SELECT COALESCE(group_concat(b.name), '') FROM messages m JOIN mailboxes b ON b.id = "
                                 "m.mailbox_id WHERE m.message_id LIKE '%f@example.test%' AND m.server_deleted = 0"),
                  "Archive");
    }
}

// The user deletes a message while its archiving waits for the server's answer, then undoes the
// delete: the archiving goes on, and the row follows the message to where the server put it.
TEST(MailboxServer, UndoOfANewerChoiceMadeDuringAReplayLeavesTheRowWhereTheServerPutTheMessage) {
    for (const auto& [mode, verb] : {std::pair{"mail-move-hang-move", " UID MOVE "}, std::pair{"mail-uidplus-hang-copy", " UID COPY "}}) {
        SCOPED_TRACE(mode);
        MailStoreBed b(mode);
        ASSERT_TRUE(archive_messages(b.state(), {b.message}).ok());
        auto run = run_held(b, verb, "answer", [&] {
            auto trashed = delete_messages(b.state(), {b.message});
            ASSERT_TRUE(trashed.ok());
            EXPECT_EQ(trashed.value().queued, 1u);
            auto undone = undo_ops(b.state(), trashed.value().batch);
            ASSERT_TRUE(undone.ok());
            EXPECT_EQ(*undone, 1u);
        });
        ASSERT_TRUE(run.ok()) << run.error().detail;
        EXPECT_EQ(b.live_copies(), std::vector<std::string>{"Archive"});
        Db& db = b.bed.db();
        EXPECT_EQ(query_text(db, "SELECT b.name || ' ' || m.uid FROM messages m JOIN mailboxes b ON b.id = m.mailbox_id "
                                 "WHERE m.id = " + std::to_string(b.message)),
                  "Archive 9");
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM message_ops"), 0);
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sent_ops"), 0);
    }
}

// A move into a folder the account may add to but not read ("Hemmelig" refuses SELECT with
// NO [NOPERM]), its COPY's answer lost: each run counts the settlement that cannot read the
// target as an attempt of the move and goes on with the folder, whose new mail is fetched; after
// the usual attempts the move is given up with a text that names the target, the message shows
// in the inbox again, and no second COPY was sent.
TEST(MailboxServer, ATargetThatCannotBeReadGivesTheMoveUpAfterItsAttemptsWhileTheFolderGoesOn) {
    for (const char* mode : {"mail-none-lost-copy", "mail-uidplus-lost-copy"}) {
        SCOPED_TRACE(mode);
        MailStoreBed b(mode, 2);
        ASSERT_TRUE(move_messages(b.state(), {b.message}, b.folder("Hemmelig")).ok());
        ASSERT_FALSE(b.run("INBOX").ok());
        Db& db = b.bed.db();
        for (int attempt = 1; attempt <= kMaxOpAttempts; ++attempt) {
            auto r = b.run("INBOX");
            ASSERT_TRUE(r.ok()) << attempt << ": " << r.error().detail;
            if (attempt == 1) {
                EXPECT_EQ(r.value().new_subjects, std::vector<std::string>{"Ny post"});
            }
            if (attempt < kMaxOpAttempts) {
                EXPECT_EQ(query_int(db, "SELECT attempts FROM message_ops"), attempt);
            }
        }
        // Given up, the row follows the server: the message shows in the inbox, where it still is.
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM message_ops"), 0);
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages WHERE mailbox_id = " + std::to_string(b.folder("INBOX")) +
                                    " AND uid = 2 AND server_deleted = 0"),
                  1);
        EXPECT_EQ(query_int(db, "SELECT last_uid FROM mailboxes WHERE name = 'INBOX'"), 3);
        auto failed = failed_ops(b.state(), b.bed.account().id);
        ASSERT_TRUE(failed.ok());
        ASSERT_EQ(failed->size(), 1u);
        EXPECT_EQ((*failed)[0].rfind("Faktura: kunne ikke se i Hemmelig, om beskeden blev kopieret dertil (den er ikke fjernet herfra): ", 0), 0u)
            << (*failed)[0];
        EXPECT_EQ(b.sent(" UID COPY "), 1);
        EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sent_ops"), 0);
        EXPECT_EQ(b.live_copies(), (std::vector<std::string>{"Hemmelig", "INBOX"}));
    }
}

TEST(MailboxServer, HighestPossibleLastUidSearchesNoNewMail) {
    testsrv::FakeImap fake("caps-move");
    SyncTestbed bed("x@example.test", "pw", fake.port());
    bed.mailbox().uidvalidity = 7;
    bed.mailbox().last_uid = 4294967295u;
    bed.mailbox().history_uid = 1;
    bed.mailbox().history_done = true;
    auto r = bed.run(2);
    ASSERT_TRUE(r.ok()) << error_chain_text(r.error());
    EXPECT_EQ(r->last_uid, 4294967295u);
    // No search for new mail (last + 1 would wrap to 0).
    for (const auto& line : fake.received()) EXPECT_EQ(line.find(":*"), std::string::npos) << line;
}

// A connection cut at chosen byte offsets of a worker's stream: the folder fails as network,
// only whole chunks are stored, and the next run fills the gap without duplicates.
TEST(MailboxServer, ConnectionCutMidFetchIsNetworkAndTheNextRunFillsTheGap) {
    const std::string email = user(4);
    for (int i = 1; i <= 250; ++i) {
        MessageSpec s;
        s.number = i;
        s.shape = i % 2 ? MessageShape::Alternative : MessageShape::Plain;
        s.body_bytes = 2000 + (i % 5) * 1500;
        dovecot().deliver(email, "INBOX", testing::make_message(s));
    }
    // Connection 1 is the folder's own session, 2 and 3 the workers.
    for (size_t offset : {2500u, 9000u, 60000u, 300000u, 700000u}) {
        SCOPED_TRACE(offset);
        SyncTestbed bed(email, kPassword, dovecot().tls_port());
        testsrv::CutProxy proxy(dovecot().tls_port(), offset, 2);
        bed.account().port = proxy.port();
        auto cut = bed.run(2);
        ASSERT_FALSE(cut.ok());
        EXPECT_EQ(classify_error(cut.error()), ErrorClass::Network) << error_chain_text(cut.error());
        const int64_t stored = bed.count();
        EXPECT_LT(stored, 250);
        // Chunks are whole or absent: 100, 100, 50 UIDs, newest first.
        for (auto [lo, hi] : {std::pair{151, 250}, std::pair{51, 150}, std::pair{1, 50}}) {
            int64_t n = bed.count("uid BETWEEN " + std::to_string(lo) + " AND " + std::to_string(hi));
            EXPECT_TRUE(n == 0 || n == hi - lo + 1) << lo << ".." << hi << ": " << n;
        }

        bed.account().port = dovecot().tls_port();
        auto next = bed.run(2);
        ASSERT_TRUE(next.ok()) << error_chain_text(next.error());
        EXPECT_EQ(next->last_uid, 250u);
        EXPECT_EQ(next->fetched, 250u);
        EXPECT_EQ(bed.last_sink().stored, static_cast<uint32_t>(250 - stored));
        EXPECT_EQ(bed.count(), 250);
        EXPECT_EQ(query_int(bed.db(), "SELECT COUNT(DISTINCT uid) FROM messages"), 250);
    }
}

}  // namespace
}  // namespace lunaro
