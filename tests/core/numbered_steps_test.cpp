// The numbered schema steps: each taken once, in order, with its progress shown, and a step cut
// short leaves the store as it was so that the next start takes it again.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/migrations.h"
#include "core/store/migrations.h"
#include "core/store/schema.h"
#include "support/scratch_dir.h"

using namespace lunaro;
using lunaro::testing::query_int;
using lunaro::testing::ScratchDir;

namespace {

// Each test gets a new scratch database with a small table `t`, hands a list of steps or a rebuild
// to the migration code, then reads back `user_version`, `sqlite_master` and the progress lines.
// `user_version` is what ties runs together: it holds the number of the last step taken, and the
// next run starts after it.
class NumberedSteps : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_database(dir.path() / "lunaro.db");
        ASSERT_TRUE(opened.ok());
        db = std::move(opened).value();
        ASSERT_TRUE(apply_pragmas(db).ok());
        ASSERT_TRUE(db.exec("CREATE TABLE t (a INTEGER, b INTEGER); INSERT INTO t VALUES (1, 2), (3, 4);").ok());
    }
    // `t` has no primary key or unique column, so SQLite adds no index of its own and this counts
    // just those the steps made.
    int64_t indexes() { return query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND tbl_name = 't'"); }

    // Declared before `db` so that it is destroyed after it: the connection goes first, then the
    // directory its file lies in.
    ScratchDir dir;
    Db db;
    std::vector<std::string> lines;
    MigrationProgress record = [this](const std::string& line) { lines.push_back(line); };
};

TEST_F(NumberedSteps, EachStepIsTakenOnceInOrderWithItsProgress) {
    const std::vector<NumberedStep> steps = {
        {1, "indeks a", {"CREATE INDEX ia ON t(a);"}},
        {2, "indeks b", {"CREATE INDEX ib ON t(b);", "CREATE INDEX iab ON t(a, b);"}},
    };
    ASSERT_TRUE(run_numbered_steps(db, steps, record).ok());
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), 2);
    EXPECT_EQ(indexes(), 3);
    // One line per statement plus a closing line per step: (1 + 1) + (2 + 1) = 5. So `lines[1]`
    // closes step 1 and step 2 begins at `lines[2]`.
    ASSERT_EQ(lines.size(), 5u);
    // `rfind(prefix, 0) == 0` means "starts with"; whatever follows the prefix is left unchecked.
    EXPECT_EQ(lines[0].rfind("databasen opdateres, trin 1 (indeks a): 1 af 1, ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[2].rfind("databasen opdateres, trin 2 (indeks b): 1 af 2, ", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("databasen opdateres, trin 2 (indeks b): 2 af 2, ", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4].rfind("databasen opdateret, trin 2 (indeks b): færdig efter ", 0), 0u) << lines[4];

    // Taken steps are not taken again (a repeat would fail: the index exists).
    lines.clear();
    // Step 2 has fewer statements here than in the first run and is still skipped, since the
    // number decides, not the content.
    const std::vector<NumberedStep> repeat = {{1, "indeks a", {"CREATE INDEX ia ON t(a);"}},
                                              {2, "indeks b", {"CREATE INDEX ib ON t(b);"}}};
    ASSERT_TRUE(run_numbered_steps(db, repeat, record).ok());
    EXPECT_TRUE(lines.empty());
}

TEST_F(NumberedSteps, AStepCutShortLeavesTheStoreAsItWasAndIsTakenAgain) {
    // Step 2 fails at its second statement, after `ib` has been made, so there is work to roll
    // back. Step 1 is committed on its own and must survive.
    const std::vector<NumberedStep> broken = {
        {1, "indeks a", {"CREATE INDEX ia ON t(a);"}},
        {2, "indeks b", {"CREATE INDEX ib ON t(b);", "CREATE INDEX bad ON missing(x);"}},
    };
    Status st = run_numbered_steps(db, broken, record);
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().text.find("kunne ikke opdatere databasen, trin 2 (indeks b)"), std::string::npos) << st.error().text;
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), 1);
    EXPECT_EQ(indexes(), 1);  // ib went with the step

    const std::vector<NumberedStep> mended = {
        {1, "indeks a", {"CREATE INDEX ia ON t(a);"}},
        {2, "indeks b", {"CREATE INDEX ib ON t(b);"}},
    };
    // Goes on from version 1. Had `ib` been left behind, creating it again would fail here.
    ASSERT_TRUE(run_numbered_steps(db, mended, record).ok());
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), 2);
    EXPECT_EQ(indexes(), 2);
}

TEST_F(NumberedSteps, StartUpGivesTheListIndexesAndTheirStatistics) {
    ASSERT_TRUE(create_schema(db).ok());
    // The rows must be there before the migrations run: ANALYZE writes no `sqlite_stat1` rows for
    // an empty table.
    ASSERT_TRUE(db.exec("INSERT INTO accounts (id, email, host, port) VALUES (1, 'a@example.dk', 'imap.example.dk', 993);"
                        "INSERT INTO mailboxes (id, account_id, name) VALUES (1, 1, 'INBOX');"
                        "INSERT INTO messages (account_id, mailbox_id, uid, thread_id) VALUES (1, 1, 1, 1), (1, 1, 2, 1);")
                    .ok());
    ASSERT_TRUE(run_database_migrations(db).ok());
    // Compared with the last number in the list, so a step added at the end needs no change here.
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), numbered_steps().back().number);
    for (const char* idx : {"idx_messages_mailbox_time", "idx_messages_mailbox_thread", "idx_messages_mailbox_unread",
                            "idx_messages_mailbox_newest"})
        EXPECT_EQ(query_int(db, std::string("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '") + idx + "'"), 1) << idx;
    // The folder-count index that read each row for the server's deletion flag is gone.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_messages_mailbox_seen'"), 0);
    EXPECT_GT(query_int(db, "SELECT COUNT(*) FROM sqlite_stat1 WHERE tbl = 'messages'"), 0);
    // The doubled quotes are SQL escapes; the text looked for in the stored CREATE statement is
    // `prefix='2 3'`.
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'messages_fts' AND sql LIKE '%prefix=''2 3''%'"), 1);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'search_index_fill'"), 0);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'uid'"), 0);
}

// A start killed while the search index is rebuilt: the next start goes on from the last part
// committed, and the index ends up holding every message exactly once.
TEST_F(NumberedSteps, TheSearchIndexRebuildGoesOnWhereAKilledStartLeftIt) {
    ASSERT_TRUE(create_schema(db).ok());
    std::string sql = "INSERT INTO accounts (id, email, host, port) VALUES (1, 'a@example.dk', 'imap.example.dk', 993);"
                      "INSERT INTO mailboxes (id, account_id, name) VALUES (1, 1, 'INBOX');";
    const char* words[] = {"faktura", "møde", "blåbær", "ærø", "rapport", "mandag", "fa", "mø"};
    // Ids run 3, 6, ... 900, so an id is never the same as a count of messages and a mix-up of the
    // two would show. Each body holds "nummer", which the last check counts.
    for (int i = 1; i <= 300; ++i)
        sql += "INSERT INTO messages (id, account_id, mailbox_id, uid, subject, body) VALUES (" + std::to_string(i * 3) +
               ", 1, 1, " + std::to_string(i) + ", '" + words[i % 8] + " " + words[(i / 8) % 8] + "', '" +
               words[(i * 7) % 8] + " nummer " + std::to_string(i) + "');";
    ASSERT_TRUE(db.exec(sql).ok());
    // Puts the store just before step 3, the number given to the rebuild below.
    ASSERT_TRUE(db.exec("PRAGMA user_version = 2;").ok());
    // Lets go of the connection before the fork, as an open SQLite connection must not be carried
    // into a child process.
    db = Db();

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child leaves by `_exit` so that it never returns into the test runner or runs the
    // fixture's destructors. Codes 3 (could not open) and 4 (rebuild returned unkilled) both fail
    // the signal check in the parent, which prints the status.
    if (child == 0) {
        auto opened = open_database(dir.path() / "lunaro.db");
        if (!opened.ok() || !apply_pragmas(*opened).ok()) _exit(3);
        int parts = 0;
        (void)rebuild_search_index(*opened, 3, [&](const std::string&) {
            // SIGKILL can't be caught, so no destructor or rollback runs. It falls in the third
            // progress call, with parts of 40 messages.
            if (++parts == 3) raise(SIGKILL);
        }, 40);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    auto opened = open_database(dir.path() / "lunaro.db");
    ASSERT_TRUE(opened.ok());
    db = std::move(opened).value();
    ASSERT_TRUE(apply_pragmas(db).ok());
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), 2);
    // The 120th message has id 120 * 3 = 360, and the stored mark is that id plus one, not the
    // next id in use (363). It also shows that a part is committed before its progress line is
    // given.
    EXPECT_EQ(query_int(db, "SELECT next_id FROM search_index_fill"), 361);  // after 120 messages, ids 3 to 360

    ASSERT_TRUE(rebuild_search_index(db, 3, record, 40).ok());
    // The count goes on from the 120 already done; the last part holds just 20. The child's calls
    // went to its own callback, so `lines` has the second run alone.
    const std::vector<std::string> expected = {"160 af 300 beskeder", "200 af 300 beskeder", "240 af 300 beskeder",
                                               "280 af 300 beskeder", "300 af 300 beskeder"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(query_int(db, "PRAGMA user_version"), 3);
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'search_index_fill'"), 0);
    // With rank 1, FTS5 also compares the index with an external content table, and a mismatch
    // makes the statement itself fail.
    EXPECT_TRUE(db.exec("INSERT INTO messages_fts(messages_fts, rank) VALUES ('integrity-check', 1);").ok());
    EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH 'nummer'"), 300);
}

}  // namespace
