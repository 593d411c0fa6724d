// Sessions kept between an account's folder runs, against a private Dovecot whose session
// records show each login: a backfill of many runs logs in once per session it keeps, stores
// the same rows as runs with sessions of their own, and every kept session is logged out in
// the end.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/error_model.h"
#include "support/imap_servers.h"
#include "support/mail_corpus.h"
#include "support/sync_testbed.h"
#include "sync/session_pool.h"

namespace lunaro {
namespace {

using testing::MessageShape;
using testing::MessageSpec;
using testing::SyncTestbed;
using testsrv::Dovecot;

const std::string kPassword = "hemmelig";

std::string user(int n) { return "kept" + std::to_string(n) + "@example.test"; }

Dovecot& dovecot() {
    static Dovecot d([] {
        std::vector<testsrv::MailUser> users;
        for (int i = 0; i < 6; ++i) users.push_back({user(i), kPassword});
        return users;
    }());
    return d;
}

void deliver_many(const std::string& email, int from, int to) {
    for (int i = from; i <= to; ++i) {
        MessageSpec s;
        s.number = i;
        s.shape = i % 3 == 0 ? MessageShape::Alternative : (i % 3 == 1 ? MessageShape::Plain : MessageShape::WithAttachment);
        dovecot().deliver(email, "INBOX", testing::make_message(s));
    }
}

size_t session_count() { return dovecot().session_records().size(); }

// Runs until the history is done; answers the number of runs and adds up the sessions the runs
// would open each for itself (the calling one and one per worker).
int backfill(SyncTestbed& bed, size_t& own_sessions) {
    int runs = 0;
    for (;;) {
        auto r = bed.run(4);
        EXPECT_TRUE(r.ok()) << error_chain_text(r.error());
        if (!r.ok()) return runs;
        ++runs;
        own_sessions += 1 + r->connections;
        bed.apply(*r);
        if (r->history_done) return runs;
    }
}

// Every column a stored message has that depends neither on the order chunks were stored in
// nor on the UID the server gave it (two users' copies of one corpus get their UIDs in the order
// the server happens to find the files), by Message-ID.
std::vector<std::string> stored_rows(SyncTestbed& bed) {
    auto st = Stmt::prepare(bed.db(),
                            "SELECT message_id, subject, sender_name, sender_addr, COALESCE(date, -1), seen, has_attachments, "
                            "size, body, body_html, to_addrs, cc_addrs, message_id, refs, in_reply_to, bulk, "
                            "obligation, server_deleted, subject_key, subject_is_reply, "
                            "(SELECT COUNT(*) FROM attachments a WHERE a.message_id = m.id) "
                            "FROM messages m WHERE mailbox_id = ?1 ORDER BY message_id");
    EXPECT_TRUE(st.ok());
    std::vector<std::string> rows;
    if (!st.ok()) return rows;
    EXPECT_TRUE(st->bind_all(bed.mailbox().id).ok());
    for (auto more = st->step(); more.ok() && *more; more = st->step()) {
        std::string row;
        for (int c = 0; c < 21; ++c) {
            const unsigned char* t = sqlite3_column_text(st->handle(), c);
            row += t ? reinterpret_cast<const char*>(t) : "<null>";
            row += '\x1f';
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The session records the server has once `n` sessions beyond `before` ended with LOGOUT;
// waits for the server to write them down.
std::vector<std::vector<std::string>> ended_sessions(size_t before) {
    std::vector<std::vector<std::string>> out;
    for (int attempt = 0; attempt < 300; ++attempt) {
        out.clear();
        const auto records = dovecot().session_records();
        bool all = true;
        for (size_t i = before; i < records.size(); ++i) {
            out.push_back(Dovecot::session_lines(records[i]));
            const auto& lines = out.back();
            if (lines.empty() || lines.back().find("LOGOUT") == std::string::npos) all = false;
        }
        if (all) return out;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return out;
}

bool every_one_logged_out(const std::vector<std::vector<std::string>>& sessions) {
    for (const auto& lines : sessions)
        if (lines.empty() || lines.back().find("LOGOUT") == std::string::npos) return false;
    return true;
}

TEST(KeptSessions, ABackfillOfManyRunsLogsInOncePerKeptSessionAndStoresTheSameRows) {
    deliver_many(user(0), 1, 1250);
    deliver_many(user(1), 1, 1250);

    // Sessions of their own: one login per session per run.
    SyncTestbed own(user(0), kPassword, dovecot().tls_port());
    size_t own_expected = 0;
    size_t before = session_count();
    const int own_runs = backfill(own, own_expected);
    ASSERT_EQ(own_runs, 3);
    EXPECT_EQ(session_count() - before, own_expected);

    SessionPool pool(std::chrono::minutes(10));
    SyncTestbed kept(user(1), kPassword, dovecot().tls_port());
    kept.use_sessions(&pool);
    size_t unused = 0;
    before = session_count();
    ASSERT_EQ(backfill(kept, unused), 3);
    const size_t opened = session_count() - before;
    // Each run's calling session logs in (a changed password shows at once); the at most four
    // workers log in once, in the first run, and are kept.
    EXPECT_GE(opened, 4u);
    EXPECT_LE(opened, 3u + 4u);
    EXPECT_EQ(pool.idle_count(), opened - 3u);

    EXPECT_EQ(kept.count(), 1250);
    const auto a = stored_rows(own);
    const auto b = stored_rows(kept);
    ASSERT_EQ(a.size(), 1250u);
    for (size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i] != b[i]) {
            ADD_FAILURE() << "the rows stored with kept sessions differ, first at\n" << a[i] << "\n" << b[i];
            break;
        }
    EXPECT_EQ(a.size(), b.size());

    // New mail on a later run comes in through a kept session: only the run's own session logs in.
    deliver_many(user(1), 1251, 1260);
    before = session_count();
    auto later = kept.run(4);
    ASSERT_TRUE(later.ok()) << error_chain_text(later.error());
    EXPECT_EQ(later->fetched, 10u);
    EXPECT_EQ(later->connections, 1u);
    EXPECT_EQ(session_count(), before + 1);
    EXPECT_EQ(kept.count(), 1260);
    // The workers started beside the calling session that one chunk did not need are kept too.
    EXPECT_EQ(pool.idle_count(), opened - 3u);

    pool.close_all();
    EXPECT_EQ(pool.idle_count(), 0u);
    const auto sessions = ended_sessions(session_count() - opened);
    EXPECT_EQ(sessions.size(), opened);
    EXPECT_TRUE(every_one_logged_out(sessions));
}

TEST(KeptSessions, OnlyTheSameAccountAndCredentialTakeAKeptSession) {
    deliver_many(user(2), 1, 20);
    SessionPool pool(std::chrono::minutes(10));
    SyncTestbed bed(user(2), kPassword, dovecot().tls_port());
    bed.use_sessions(&pool);
    ASSERT_TRUE(bed.run(1).ok());
    ASSERT_EQ(pool.idle_count(), 1u);  // one session: the calling one, then the worker's

    AccountInfo other = bed.account();
    other.id += 1000;
    EXPECT_EQ(pool.take(other, bed.credential()), nullptr);
    const LoginCredential wrong = PasswordCredential{user(2), "forkert"};
    EXPECT_EQ(pool.take(bed.account(), wrong), nullptr);
    AccountInfo moved = bed.account();
    moved.port = static_cast<uint16_t>(moved.port + 1);
    EXPECT_EQ(pool.take(moved, bed.credential()), nullptr);
    ImapSession s = pool.take(bed.account(), bed.credential());
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->select("INBOX").ok());
    EXPECT_EQ(pool.idle_count(), 0u);
}

TEST(KeptSessions, AKeptSessionTheServerEndedIsReplacedByANewOne) {
    deliver_many(user(3), 1, 30);
    SessionPool pool(std::chrono::minutes(10));
    SyncTestbed bed(user(3), kPassword, dovecot().tls_port());
    bed.use_sessions(&pool);
    auto first = bed.run(1);
    ASSERT_TRUE(first.ok()) << error_chain_text(first.error());
    bed.apply(*first);
    ASSERT_EQ(pool.idle_count(), 1u);

    dovecot().doveadm({"kick", user(3)});
    deliver_many(user(3), 31, 35);
    const size_t before = session_count();
    auto second = bed.run(1);
    ASSERT_TRUE(second.ok()) << error_chain_text(second.error());
    EXPECT_EQ(second->fetched, 5u);
    EXPECT_EQ(bed.count(), 35);
    EXPECT_EQ(session_count(), before + 2);  // the run's own session and the worker's new one
    EXPECT_EQ(pool.idle_count(), 1u);
}

TEST(KeptSessions, ASessionIdleBeyondTheLimitIsLoggedOut) {
    deliver_many(user(4), 1, 250);
    SessionPool pool(std::chrono::seconds(20));
    SyncTestbed bed(user(4), kPassword, dovecot().tls_port());
    bed.use_sessions(&pool);
    const size_t before = session_count();
    ASSERT_TRUE(bed.run(4).ok());
    const size_t opened = session_count() - before;
    ASSERT_GE(opened, 1u);
    EXPECT_GE(pool.idle_count(), 1u);  // kept at first
    // Nothing calls the pool again: its own clock ends the sessions.
    for (int i = 0; i < 1200 && pool.idle_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pool.idle_count(), 0u);
    const auto sessions = ended_sessions(before);
    EXPECT_EQ(sessions.size(), opened);
    EXPECT_TRUE(every_one_logged_out(sessions));
}

}  // namespace
}  // namespace lunaro
