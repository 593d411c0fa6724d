// Read-only connections beside the writer's: they read what it committed and never write, a
// lease hands a connection to one holder at a time, refreshed statistics reach them, and a read
// spread over several of them can tell whether a commit fell between their starts.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.h"
#include "core/commit_watch.h"
#include "core/read_pool.h"
#include "core/store/migrations.h"
#include "core/store/schema.h"
#include "support/scratch_dir.h"

namespace lunaro {
namespace {

namespace fs = std::filesystem;
using testing::query_int;

Db writer(const fs::path& file) {
    auto db = open_database(file);
    EXPECT_TRUE(db.ok());
    EXPECT_TRUE(apply_pragmas(*db).ok());
    return std::move(*db);
}

// Column 3 of EXPLAIN QUERY PLAN holds the readable step, such as "SEARCH t USING INDEX t_a
// (a=?)". Joining the steps one per line lets two plans be compared as plain strings.
std::string plan(Db& db, const std::string& sql) {
    auto st = Stmt::prepare(db, "EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().text);
    std::string out;
    while (st.ok() && *st->step()) out += *st->get_text(3) + "\n";
    return out;
}

TEST(ReadPool, ConnectionsReadTheWritersCommitsWriteNothingAndAreLentOneHolderAtATime) {
    testing::ScratchDir dir;
    const fs::path file = dir.path() / "store.db";
    Db db = writer(file);
    ASSERT_TRUE(db.exec("CREATE TABLE t (n INTEGER PRIMARY KEY, v TEXT); INSERT INTO t (v) VALUES ('a')").ok());

    auto pool = ReadPool::open(file, 2);
    ASSERT_TRUE(pool.ok()) << pool.error().text;
    auto first = (*pool)->acquire();
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(query_int(**first, "SELECT COUNT(*) FROM t"), 1);
    ASSERT_TRUE(db.exec("INSERT INTO t (v) VALUES ('b')").ok());
    // Outside a transaction each finished SELECT ends its own snapshot, so the same lease sees the
    // new row without being taken again.
    EXPECT_EQ(query_int(**first, "SELECT COUNT(*) FROM t"), 2);
    const Status write = (*first)->exec("INSERT INTO t (v) VALUES ('c')");
    ASSERT_FALSE(write.ok());
    // The low byte of an extended SQLite result code is the primary code, so the mask accepts
    // every variant of read-only.
    EXPECT_EQ(write.error().code & 0xFF, SQLITE_READONLY);

    // The writer commits while a reader's transaction is open; the reader keeps its state.
    ASSERT_TRUE((*first)->exec("BEGIN").ok());
    // A plain BEGIN takes no snapshot; the first read after it does. Without this count before the
    // insert, the next one would already see three rows.
    EXPECT_EQ(query_int(**first, "SELECT COUNT(*) FROM t"), 2);
    ASSERT_TRUE(db.exec("INSERT INTO t (v) VALUES ('d')").ok());
    EXPECT_EQ(query_int(**first, "SELECT COUNT(*) FROM t"), 2);
    ASSERT_TRUE((*first)->exec("COMMIT").ok());
    EXPECT_EQ(query_int(**first, "SELECT COUNT(*) FROM t"), 3);

    sqlite3* lent = (*first)->handle();
    {
        // The first lease is still out, so of the two connections one is left for this call and
        // none for the next. An exhausted pool is a successful result holding no lease, not an
        // error.
        auto second = (*pool)->try_acquire();
        ASSERT_TRUE(second.ok() && second->has_value());
        EXPECT_NE((**second)->handle(), lent);
        auto third = (*pool)->try_acquire();
        ASSERT_TRUE(third.ok());
        EXPECT_FALSE(third->has_value());
    }
    // Leaving the block gave the second connection back while the first is still lent, so this
    // succeeds only if the end of a lease returns its connection.
    auto again = (*pool)->try_acquire();
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(again->has_value());
}

TEST(ReadPool, RefusesADatabaseNotInWalMode) {
    testing::ScratchDir dir;
    const fs::path file = dir.path() / "store.db";
    auto db = open_database(file);
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->exec("CREATE TABLE t (n INTEGER PRIMARY KEY)").ok());
    // The table makes this a real database file, still in SQLite's default rollback journal
    // because apply_pragmas was not run. The refusal is therefore about the mode, unlike the
    // missing file below.
    auto pool = ReadPool::open(file, 1);
    EXPECT_FALSE(pool.ok());
    EXPECT_FALSE(ReadPool::open(dir.path() / "missing.db", 1).ok());
}

TEST(ReadPool, RefreshedStatisticsReachTheConnectionsLentAfterwards) {
    testing::ScratchDir dir;
    const fs::path file = dir.path() / "store.db";
    Db db = writer(file);
    // Statistics taken while the table was empty; then `a` turns out to be the unselective column.
    ASSERT_TRUE(db.exec("CREATE TABLE t (n INTEGER PRIMARY KEY, a INTEGER, b INTEGER);"
                        "CREATE INDEX t_b ON t(b); CREATE INDEX t_a ON t(a); ANALYZE;"
                        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 2000)"
                        " INSERT INTO t (a, b) SELECT x % 2, x % 1000 FROM c;")
                    .ok());
    // Of the 2000 rows, a = 1 matches 1000, while b = 1 matches two, x = 1 and x = 1001. With true
    // figures the planner should prefer t_b.
    const std::string query = "SELECT n FROM t WHERE a = 1 AND b = 1";
    auto pool = ReadPool::open(file, 1);
    ASSERT_TRUE(pool.ok());
    // Opened outside the pool and held across the refresh, as the contrast to a connection that is
    // returned and lent again.
    auto stale = open_read_connection(file);
    ASSERT_TRUE(stale.ok());
    const std::string before = plan(*stale, query);
    EXPECT_NE(before.find("t_a"), std::string::npos) << before;
    {
        // Planning here makes the pool's only connection load the old statistics. The block then
        // returns it, so the lease taken after the refresh has something outdated to replace.
        auto lease = (*pool)->acquire();
        ASSERT_TRUE(lease.ok());
        EXPECT_EQ(plan(**lease, query), before);
    }
    EXPECT_EQ(plan(db, query), before);  // the planner's use marks the table for the refresh

    ASSERT_TRUE(refresh_statistics(db).ok());
    const std::string after = plan(db, query);
    EXPECT_NE(after.find("t_b"), std::string::npos) << after;
    EXPECT_EQ(plan(*stale, query), before);  // a connection kept open keeps the old statistics
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease.ok());
    EXPECT_EQ(plan(**lease, query), after);
}

TEST(ReadPool, ReadsTakeTheWritersConnectionWhereNoPoolWasOpened) {
    testing::ScratchDir dir;
    AppState state;
    state.db_path = dir.path() / "store.db";
    *state.db.lock() = writer(state.db_path);
    sqlite3* const writing = state.db.lock()->handle();
    {
        // With read_pool unset, reads fall back to the connection in state.db, hence the same
        // handle. The block lets go of it before the pool is set.
        auto c = read_connection(state);
        EXPECT_FALSE(c.is_read_only());
        EXPECT_EQ(c->handle(), writing);
    }
    auto pool = ReadPool::open(state.db_path, 1);
    ASSERT_TRUE(pool.ok());
    state.read_pool = *pool;
    auto c = read_connection(state);
    EXPECT_TRUE(c.is_read_only());
    EXPECT_NE(c->handle(), writing);
}

TEST(CommitWatch, TellsWhetherACommitFellBetweenTwoMoments) {
    testing::ScratchDir dir;
    Db db = writer(dir.path() / "store.db");
    ASSERT_TRUE(db.exec("CREATE TABLE t (n INTEGER PRIMARY KEY)").ok());

    struct Case {
        const char* what;
        const char* sql;  // run on the watched connection between the mark and the check
        bool commits;
    };
    // What counts is a commit, not a changed row: the rolled-back insert leaves the mark valid,
    // while an empty BEGIN IMMEDIATE and COMMIT spends it.
    const Case cases[] = {
        {"nothing", nullptr, false},
        {"a read", "SELECT COUNT(*) FROM t", false},
        {"a rolled-back write", "BEGIN; INSERT INTO t DEFAULT VALUES; ROLLBACK", false},
        {"an autocommit write", "INSERT INTO t DEFAULT VALUES", true},
        {"a transaction", "BEGIN IMMEDIATE; INSERT INTO t DEFAULT VALUES; COMMIT", true},
        {"a transaction that wrote nothing", "BEGIN IMMEDIATE; COMMIT", true},
    };
    for (const auto& c : cases) {
        // Each case takes a fresh mark, so commits made by earlier cases do not affect its answer.
        const auto mark = commit_mark();
        ASSERT_TRUE(mark.has_value()) << c.what;  // no commit is under way between statements
        if (c.sql) (void)db.exec(c.sql);
        EXPECT_EQ(no_commit_since(*mark), !c.commits) << c.what;
    }
    EXPECT_TRUE(commit_mark().has_value());
}

}  // namespace
}  // namespace lunaro
